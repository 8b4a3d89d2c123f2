/*
 * Puts the chunk store's file operations on top of the handle functions of files.h and on direct
 * Win32 calls. Several functions share their name with one in files.h and call it; the argument
 * lists alone choose the overload. Failures come back as errno values, either read from errno
 * after a helper failed or converted from GetLastError.
 */
#include "platform/file_io.h"

#include <cerrno>

#include "platform/file_info.h"
#include "platform/win32.h"

int Open_Regular_File(const std::string& path, File_Descriptor& out) {
  File_Descriptor file = Open_For_Reading(path, OPEN_NO_WAIT | OPEN_NO_FOLLOW);
  if (!file.Valid()) return errno;
  File_Info info;
  if (!Info_Of(file.Get(), info)) return errno;
  if (!info.Is_Regular()) return EINVAL;
  out = std::move(file);
  return 0;
}

int Read_At(File_Handle fd, uint64_t offset, void* buffer, size_t size, size_t& got) {
  size_t done = 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (done < size) {
    // Four arguments select the files.h overload, which returns a count or -1 and asks the system
    // for at most 1 << 30 bytes at once. A read of 3 GiB therefore takes at least three rounds.
    const int64_t part =
        Read_At(fd, bytes + done, size - done, static_cast<int64_t>(offset + done));
    if (part < 0) return errno;
    if (part == 0) break;
    done += static_cast<size_t>(part);
  }
  got = done;
  return 0;
}

int Read_Exactly_At(File_Handle fd, uint64_t offset, void* buffer, size_t size) {
  size_t got = 0;
  if (const int error = Read_At(fd, offset, buffer, size, got); error != 0) return error;
  return got == size ? 0 : EIO;
}

int File_Size(File_Handle fd, uint64_t& size) {
  File_Info info;
  if (!Info_Of(fd, info)) return errno;
  size = static_cast<uint64_t>(info.size);
  return 0;
}

int Create_New_File(const std::string& path, File_Descriptor& out) {
  // The mode selects the overload that returns a descriptor. 0644 & 077 is 044, not 0, so the file
  // gets the access its directory passes on instead of a private one.
  File_Descriptor file = Create_New_File(path, 0644);
  if (!file.Valid()) return errno;
  out = std::move(file);
  return 0;
}

int Link_New_Name(const std::string& from, const std::string& to) {
  std::wstring wide_from;
  std::wstring wide_to;
  if (!Wide_Full_Path(from, wide_from) || !Wide_Full_Path(to, wide_to)) return errno;
  // CreateHardLinkW takes the new name first, the reverse of link(), and fails when that name is
  // taken.
  if (CreateHardLinkW(wide_to.c_str(), wide_from.c_str(), nullptr)) return 0;
  const int error = Errno_From(GetLastError());
  if (error != EOPNOTSUPP) return error;
  // FAT and some network file systems have no hard links; a rename that replaces nothing.
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  return Errno_From(GetLastError());
}

int Remove_File(const std::string& path) {
  std::wstring wide;
  if (!Wide_Full_Path(path, wide)) return errno;
  return DeleteFileW(wide.c_str()) ? 0 : Errno_From(GetLastError());
}

int Make_Directory(const std::string& path) {
  const int error = Make_Directory(path, 0755);
  if (error != EEXIST) return error;
  File_Info info;
  // The link is not followed, so one that points to a directory counts as something else and gives
  // ENOTDIR.
  if (!Info_Of_Path(path, info, NOFOLLOW_LINKS)) return errno;
  return info.Is_Directory() ? 0 : ENOTDIR;
}

int Sync_File_System(const std::string& path) {
  // Only an administrator may flush a whole volume. For anyone else the files stay with the
  // system's lazy writer, which writes them out within seconds: the durability of each single
  // file, not of the set, is what is left then.
  std::wstring wide;
  if (!Wide_Full_Path(path, wide)) return errno;
  wchar_t volume[MAX_PATH + 1];
  if (!GetVolumePathNameW(wide.c_str(), volume, MAX_PATH + 1)) return 0;
  std::wstring device(volume);
  // With its trailing backslash the name would mean the root directory, not the volume. `\\?\C:\`
  // becomes `\\?\C:` here and `\\.\C:`, the device form, in the next step.
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  if (device.rfind(L"\\\\?\\", 0) == 0) device.replace(0, 4, L"\\\\.\\");
  HANDLE handle = CreateFileW(device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  // Once the volume is open, a failed flush is reported, unlike a failure to find or open the
  // volume. The error is taken before CloseHandle can replace it.
  const int error = FlushFileBuffers(handle) ? 0 : Errno_From(GetLastError());
  CloseHandle(handle);
  return error;
}
