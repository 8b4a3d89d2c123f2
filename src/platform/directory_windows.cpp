#include "platform/directory.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/system_error.h"
// After windows.h, which it needs.
#include "platform/win32.h"
#include <winioctl.h>

namespace {

// What a directory handle of the program may do: list and pass through it, tell what it is.
constexpr ACCESS_MASK DIRECTORY_ACCESS =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;
// The newer forms of rename and delete: the name goes at once, as on POSIX, even while others
// hold the file open, and a read-only file counts as any other. Older systems refuse them.
constexpr DWORD RENAME_IGNORE_READONLY = 0x40;  // FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE
constexpr DWORD DELETE_IGNORE_READONLY = 0x10;  // FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE
// The headers name these two only for a newer _WIN32_WINNT than the one built for.
constexpr auto DISPOSITION_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
// A directory junction's reparse data, as FSCTL_SET_REPARSE_POINT takes it.
struct Mount_Point_Header {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};
constexpr size_t MOUNT_POINT_DATA_OFFSET = 8;  // tag, data length and reserved come first
// The native form of a link, as the native calls give it.
struct Link_Information {
  BOOLEAN replace_if_exists;
  HANDLE root_directory;
  ULONG name_length;
  WCHAR name[1];
};
constexpr int FILE_LINK_INFORMATION_CLASS = 11;

// `handle`, checked to be no link; null with ELOOP when it is one.
HANDLE Refuse_Link(HANDLE handle) {
  if (handle == nullptr) return nullptr;
  File_Info info;
  if (Windows_Info(handle, info, NO_OWNER) && info.Is_Link()) {
    CloseHandle(handle);
    errno = ELOOP;
    return nullptr;
  }
  return handle;
}

// The full path of the open `handle` in the \\?\ form; "" with errno set when the system
// cannot give it.
std::wstring Final_Path(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetFinalPathNameByHandleW(handle, path.data(),
                                                 static_cast<DWORD>(path.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0) {
      Set_Errno_From(GetLastError());
      return L"";
    }
    if (size < path.size()) {
      path.resize(size);
      return path;
    }
    path.resize(size);
  }
}

// Deletes what `handle` is open on (opened with DELETE access). Returns 0 or the errno value.
int Delete_Open(HANDLE handle) {
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                 FILE_DISPOSITION_FLAG_POSIX_SEMANTICS | DELETE_IGNORE_READONLY};
  if (SetFileInformationByHandle(handle, DISPOSITION_INFO_EX, &posix, sizeof posix)) return 0;
  DWORD error = GetLastError();
  if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
      error == ERROR_INVALID_FUNCTION) {
    // An older system: the name goes when the last handle on the file closes. A read-only file
    // must lose that attribute first.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      FILE_BASIC_INFO changed{};
      changed.FileAttributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
      if (changed.FileAttributes == 0) changed.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(handle, FileBasicInfo, &changed, sizeof changed);
    }
    FILE_DISPOSITION_INFO classic{TRUE};
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic)) return 0;
    error = GetLastError();
  }
  return Errno_From(error);
}

// A rename of the open `handle` to `name` in `root`, in the newer form and else the older one.
// Returns the Windows error, 0 for success.
DWORD Rename_Open(HANDLE handle, HANDLE root, const std::wstring& name, Replace_Rule replace) {
  const size_t size = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]());
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  rename->RootDirectory = root;
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, name.data(), rename->FileNameLength);
  rename->Flags = FILE_RENAME_FLAG_POSIX_SEMANTICS | RENAME_IGNORE_READONLY |
                  (replace == REPLACE_EXISTING ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS : 0);
  if (SetFileInformationByHandle(handle, RENAME_INFO_EX, rename, static_cast<DWORD>(size))) {
    return 0;
  }
  DWORD error = GetLastError();
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
      error != ERROR_INVALID_FUNCTION) {
    return error;
  }
  rename->Flags = 0;
  rename->ReplaceIfExists = replace == REPLACE_EXISTING;
  if (SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(size))) {
    return 0;
  }
  error = GetLastError();
  if (error != ERROR_INVALID_PARAMETER) return error;
  // Wine takes no directory handle here: the target by its full path then, the directory's
  // path read from its handle just before.
  const std::wstring folder = Final_Path(root);
  if (folder.empty()) return error;
  const std::wstring full = L"\\??\\" + folder.substr(4) + L"\\" + name;
  const size_t full_size = sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t);
  std::unique_ptr<unsigned char[]> full_buffer(new unsigned char[full_size]());
  auto* by_path = reinterpret_cast<FILE_RENAME_INFO*>(full_buffer.get());
  by_path->ReplaceIfExists = replace == REPLACE_EXISTING;
  by_path->RootDirectory = nullptr;
  by_path->FileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
  std::memcpy(by_path->FileName, full.data(), by_path->FileNameLength);
  return SetFileInformationByHandle(handle, FileRenameInfo, by_path, static_cast<DWORD>(full_size))
             ? 0
             : GetLastError();
}

// Clears the read-only attribute of `name` in `root` so that a rename may replace it, as a
// rename replaces a read-only file on POSIX. Returns its attributes before, 0 when it had none
// to clear or cannot be changed.
DWORD Clear_Read_Only(HANDLE root, const std::wstring& name) {
  HANDLE target = Open_Relative(root, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL,
                                FILE_OPEN, FILE_OPEN_REPARSE_POINT);
  if (target == nullptr) return 0;
  FILE_BASIC_INFO basic{};
  DWORD before = 0;
  if (GetFileInformationByHandleEx(target, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO changed{};
    changed.FileAttributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
    if (changed.FileAttributes == 0) changed.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(target, FileBasicInfo, &changed, sizeof changed)) {
      before = basic.FileAttributes;
    }
  }
  CloseHandle(target);
  return before;
}

// Gives `name` in `root` the attributes `attributes` again.
void Restore_Attributes(HANDLE root, const std::wstring& name, DWORD attributes) {
  HANDLE target = Open_Relative(root, name, FILE_WRITE_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                                FILE_OPEN_REPARSE_POINT);
  if (target == nullptr) return;
  FILE_BASIC_INFO changed{};
  changed.FileAttributes = attributes;
  SetFileInformationByHandle(target, FileBasicInfo, &changed, sizeof changed);
  CloseHandle(target);
}

// The reparse data of the junction or link open as `handle` into `data`. False when it is
// none.
bool Read_Reparse(HANDLE handle, std::unique_ptr<unsigned char[]>& data, DWORD& size) {
  data.reset(new unsigned char[MAXIMUM_REPARSE_DATA_BUFFER_SIZE]);
  return DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.get(),
                         MAXIMUM_REPARSE_DATA_BUFFER_SIZE, &size, nullptr) != 0 &&
         size >= sizeof(Mount_Point_Header);
}

// The path a junction's reparse data leads to: its substitute name without the "\??\" of the
// native names.
std::wstring Junction_Target(const unsigned char* data, DWORD size) {
  Mount_Point_Header header;
  std::memcpy(&header, data, sizeof header);
  if (header.tag != IO_REPARSE_TAG_MOUNT_POINT ||
      sizeof header + header.substitute_offset + header.substitute_length > size) {
    return L"";
  }
  std::wstring target(header.substitute_length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), data + sizeof header + header.substitute_offset,
              header.substitute_length);
  if (target.rfind(L"\\??\\", 0) == 0) target.erase(0, 4);
  return target;
}

// Without the \\?\ that Final_Path puts in front.
std::wstring Plain_Path(std::wstring path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

}  // namespace

Directory Directory::Open(const std::string& path) {
  std::wstring wide;
  if (!Wide_Full_Path(path, wide)) return Directory();
  HANDLE handle = CreateFileW(wide.c_str(), DIRECTORY_ACCESS | SYNCHRONIZE, SHARE_ALL, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Set_Errno_From(GetLastError());
    return Directory();
  }
  File_Descriptor held(handle);
  File_Info info;
  if (!Windows_Info(handle, info, NO_OWNER)) return Directory();
  if (!info.Is_Directory()) {
    errno = ENOTDIR;
    return Directory();
  }
  return Directory(std::move(held));
}

Directory Directory::Open_Directory(const std::string& name, Link_Rule links) const {
  if (name == ".") {
    HANDLE again = ReOpenFile(Handle(), DIRECTORY_ACCESS | SYNCHRONIZE, SHARE_ALL,
                              FILE_FLAG_BACKUP_SEMANTICS);
    if (again == INVALID_HANDLE_VALUE) {
      Set_Errno_From(GetLastError());
      return Directory();
    }
    return Directory(File_Descriptor(again));
  }
  const ULONG no_follow = links == NOFOLLOW_LINKS ? FILE_OPEN_REPARSE_POINT : 0;
  HANDLE handle = Open_Relative(Handle(), Wide_Name(name), DIRECTORY_ACCESS, SHARE_ALL, FILE_OPEN,
                                FILE_DIRECTORY_FILE | no_follow);
  if (links == NOFOLLOW_LINKS) handle = Refuse_Link(handle);
  return Directory(File_Descriptor(handle));
}

File_Descriptor Directory::Create_File(const std::string& name, unsigned permissions) const {
  PSECURITY_DESCRIPTOR security = (permissions & 077) == 0 ? Private_Security() : nullptr;
  // FILE_CREATE refuses whatever stands at the name, a link included.
  HANDLE handle = Open_Relative(Handle(), Wide_Name(name), GENERIC_READ | GENERIC_WRITE,
                                SHARE_ALL, FILE_CREATE,
                                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                                FILE_ATTRIBUTE_NORMAL, security);
  const int error = errno;
  LocalFree(security);
  errno = error;
  return File_Descriptor(handle);
}

File_Descriptor Directory::Open_File(const std::string& name, File_Access access) const {
  // A directory opens for reading, as on POSIX; reading it fails.
  const ACCESS_MASK rights =
      access == ACCESS_READ_WRITE ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  const ULONG kind = access == ACCESS_READ_WRITE ? FILE_NON_DIRECTORY_FILE : 0;
  return File_Descriptor(Refuse_Link(Open_Relative(Handle(), Wide_Name(name), rights, SHARE_ALL,
                                                   FILE_OPEN, kind | FILE_OPEN_REPARSE_POINT)));
}

bool Directory::Info(const std::string& name, File_Info& info, Owner_Query owner) const {
  if (name == ".") return Windows_Info(Handle(), info, owner);
  const ACCESS_MASK rights = FILE_READ_ATTRIBUTES | (owner == WITH_OWNER ? READ_CONTROL : 0);
  File_Descriptor file(Open_Relative(Handle(), Wide_Name(name), rights, SHARE_ALL, FILE_OPEN,
                                     FILE_OPEN_REPARSE_POINT));
  return file.Valid() && Windows_Info(file.Get(), info, owner);
}

int Directory::Remove(const std::string& name) const {
  File_Descriptor file(Open_Relative(Handle(), Wide_Name(name),
                                     DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                     SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT));
  if (!file.Valid()) return errno;
  File_Info info;
  if (!Windows_Info(file.Get(), info, NO_OWNER)) return errno;
  // As POSIX's unlink: a link goes, a junction too, a directory stays.
  if (info.Is_Directory()) return EISDIR;
  return Delete_Open(file.Get());
}

int Directory::Remove_Directory(const std::string& name) const {
  File_Descriptor dir(Open_Relative(Handle(), Wide_Name(name), DELETE | FILE_READ_ATTRIBUTES,
                                    SHARE_ALL, FILE_OPEN,
                                    FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT));
  if (!dir.Valid()) return errno;
  File_Info info;
  if (!Windows_Info(dir.Get(), info, NO_OWNER)) return errno;
  if (info.Is_Link()) return ENOTDIR;
  return Delete_Open(dir.Get());
}

int Directory::Make_Directory(const std::string& name, unsigned permissions) const {
  PSECURITY_DESCRIPTOR security = (permissions & 077) == 0 ? Private_Security() : nullptr;
  HANDLE handle = Open_Relative(Handle(), Wide_Name(name), FILE_LIST_DIRECTORY, SHARE_ALL,
                                FILE_CREATE, FILE_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, security);
  const int error = errno;
  LocalFree(security);
  if (handle == nullptr) return error;
  CloseHandle(handle);
  return 0;
}

int Directory::Rename(const std::string& from, const Directory& to_dir, const std::string& to,
                      Replace_Rule replace) const {
  File_Descriptor file(Open_Relative(Handle(), Wide_Name(from), DELETE | FILE_READ_ATTRIBUTES,
                                     SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT));
  if (!file.Valid()) return errno;
  const std::wstring target = Wide_Name(to);
  DWORD error = Retry_While_Held(
      [&] { return Rename_Open(file.Get(), to_dir.Handle(), target, replace); });
  if (error == ERROR_ACCESS_DENIED && replace == REPLACE_EXISTING) {
    // An older system refuses to replace a read-only file: it loses the attribute for the
    // rename, and gets it back when the rename fails all the same.
    if (const DWORD before = Clear_Read_Only(to_dir.Handle(), target); before != 0) {
      error = Rename_Open(file.Get(), to_dir.Handle(), target, replace);
      if (error != 0) Restore_Attributes(to_dir.Handle(), target, before);
    }
  }
  return Errno_From(error);
}

int Directory::Hard_Link(const std::string& from, const Directory& to_dir,
                         const std::string& to) const {
  File_Descriptor file(Open_Relative(Handle(), Wide_Name(from), FILE_WRITE_ATTRIBUTES, SHARE_ALL,
                                     FILE_OPEN, FILE_OPEN_REPARSE_POINT));
  if (!file.Valid()) return errno;
  auto link_as = [&](HANDLE root, const std::wstring& target) {
    const size_t size = sizeof(Link_Information) + target.size() * sizeof(wchar_t);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]());
    auto* link = reinterpret_cast<Link_Information*>(buffer.get());
    link->replace_if_exists = FALSE;
    link->root_directory = root;
    link->name_length = static_cast<ULONG>(target.size() * sizeof(wchar_t));
    std::memcpy(link->name, target.data(), link->name_length);
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(file.Get(), &io, link, static_cast<ULONG>(size),
                                static_cast<FILE_INFORMATION_CLASS>(FILE_LINK_INFORMATION_CLASS));
  };
  constexpr NTSTATUS INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
  NTSTATUS status = link_as(to_dir.Handle(), Wide_Name(to));
  if (status == INVALID_PARAMETER) {
    // Wine takes no directory handle here: the new name by its full path then.
    const std::wstring folder = Final_Path(to_dir.Handle());
    if (!folder.empty()) {
      status = link_as(nullptr, L"\\??\\" + folder.substr(4) + L"\\" + Wide_Name(to));
    }
  }
  if (status >= 0) return 0;
  const int error = Set_Errno_From_Status(status);
  // A user who may not link the file can still copy it.
  return error == WINDOWS_ERROR_BASE + ERROR_ACCESS_DENIED ? EPERM : error;
}

int Directory::Touch(const std::string& name) const {
  File_Descriptor file(Open_Relative(Handle(), Wide_Name(name), FILE_WRITE_ATTRIBUTES, SHARE_ALL,
                                     FILE_OPEN, FILE_OPEN_REPARSE_POINT));
  if (!file.Valid()) return errno;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return SetFileTime(file.Get(), nullptr, &now, &now) ? 0 : Errno_From(GetLastError());
}

std::vector<std::string> Directory::Names() const {
  std::vector<std::string> names;
  // A handle of its own, so that the listing starts at the beginning whoever listed before.
  HANDLE listing = ReOpenFile(Handle(), FILE_LIST_DIRECTORY | SYNCHRONIZE, SHARE_ALL,
                              FILE_FLAG_BACKUP_SEMANTICS);
  if (listing == INVALID_HANDLE_VALUE) return names;
  const File_Descriptor held(listing);
  constexpr size_t BUFFER = 64 * 1024;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[BUFFER]);
  for (FILE_INFO_BY_HANDLE_CLASS part = FileIdBothDirectoryRestartInfo;;
       part = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(listing, part, buffer.get(), BUFFER)) break;
    for (size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.get() + at);
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(Name_From_Wide(name));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  return names;
}

size_t Directory::Name_Max() const {
  // The file systems of Windows take 255 characters; the ANSI bytes of a name are as many for
  // the code pages of one byte a character.
  return 255;
}

int Directory::Make_Link(const std::string& target, const std::string& name) const {
  const std::wstring folder = Final_Path(Handle());
  if (folder.empty()) return errno;
  // A junction leads to a path on a drive of this machine; a share has none to give.
  if (folder.rfind(L"\\\\?\\UNC\\", 0) == 0) return EOPNOTSUPP;
  const std::wstring print = Plain_Path(folder) + L"\\" + Wide_Name(target);
  const std::wstring substitute = L"\\??\\" + print;
  File_Descriptor made(Open_Relative(Handle(), Wide_Name(name),
                                     FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | DELETE, SHARE_ALL,
                                     FILE_CREATE, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT));
  if (!made.Valid()) return errno;

  const size_t substitute_bytes = substitute.size() * sizeof(wchar_t);
  const size_t print_bytes = print.size() * sizeof(wchar_t);
  // Each name ends in a NUL that the lengths leave out.
  const size_t size = sizeof(Mount_Point_Header) + substitute_bytes + print_bytes + 4;
  if (size > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
    Delete_Open(made.Get());
    return ENAMETOOLONG;
  }
  std::unique_ptr<unsigned char[]> data(new unsigned char[size]());
  Mount_Point_Header header{};
  header.tag = IO_REPARSE_TAG_MOUNT_POINT;
  header.data_length = static_cast<WORD>(size - MOUNT_POINT_DATA_OFFSET);
  header.substitute_offset = 0;
  header.substitute_length = static_cast<WORD>(substitute_bytes);
  header.print_offset = static_cast<WORD>(substitute_bytes + 2);
  header.print_length = static_cast<WORD>(print_bytes);
  std::memcpy(data.get(), &header, sizeof header);
  std::memcpy(data.get() + sizeof header, substitute.data(), substitute_bytes);
  std::memcpy(data.get() + sizeof header + header.print_offset, print.data(), print_bytes);
  DWORD returned = 0;
  if (!DeviceIoControl(made.Get(), FSCTL_SET_REPARSE_POINT, data.get(), static_cast<DWORD>(size),
                       nullptr, 0, &returned, nullptr)) {
    const int error = Errno_From(GetLastError());
    Delete_Open(made.Get());
    return error;
  }
  return 0;
}

int Directory::Replace_Link(const std::string& from, const std::string& to) const {
  File_Descriptor current(Open_Relative(Handle(), Wide_Name(to),
                                        FILE_READ_ATTRIBUTES | FILE_WRITE_DATA |
                                            FILE_WRITE_ATTRIBUTES,
                                        SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT));
  if (!current.Valid()) {
    if (errno != ENOENT) return errno;
    // Nothing to replace: the new link takes the name.
    return Rename(from, *this, to, NO_REPLACE);
  }
  File_Info info;
  if (!Windows_Info(current.Get(), info, NO_OWNER)) return errno;
  if (!info.Is_Link()) return EEXIST;
  // A directory, as a junction is, cannot be renamed over another; the junction at `to` takes
  // the new one's target instead, which readers see in one step.
  File_Descriptor spare(Open_Relative(Handle(), Wide_Name(from), FILE_READ_ATTRIBUTES | DELETE,
                                      SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT));
  if (!spare.Valid()) return errno;
  std::unique_ptr<unsigned char[]> data;
  DWORD size = 0;
  if (!Read_Reparse(spare.Get(), data, size)) return Errno_From(GetLastError());
  DWORD returned = 0;
  if (!DeviceIoControl(current.Get(), FSCTL_SET_REPARSE_POINT, data.get(), size, nullptr, 0,
                       &returned, nullptr)) {
    return Errno_From(GetLastError());
  }
  Delete_Open(spare.Get());
  return 0;
}

bool Directory::Read_Link(const std::string& name, std::string& target) const {
  File_Descriptor link(Open_Relative(Handle(), Wide_Name(name), FILE_READ_ATTRIBUTES, SHARE_ALL,
                                     FILE_OPEN, FILE_OPEN_REPARSE_POINT));
  std::unique_ptr<unsigned char[]> data;
  DWORD size = 0;
  if (!link.Valid() || !Read_Reparse(link.Get(), data, size)) return false;
  const std::wstring path = Junction_Target(data.get(), size);
  const size_t slash = path.find_last_of(L'\\');
  if (path.empty() || slash == std::wstring::npos) return false;
  // Only a junction to a directory beside it counts, as a relative link does on POSIX.
  const std::wstring folder = Plain_Path(Final_Path(Handle()));
  if (CompareStringOrdinal(path.data(), static_cast<int>(slash), folder.data(),
                           static_cast<int>(folder.size()), TRUE) != CSTR_EQUAL) {
    return false;
  }
  target = Name_From_Wide(std::wstring_view(path).substr(slash + 1));
  return true;
}
