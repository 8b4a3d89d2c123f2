#include "platform/path_status.h"

#include <cerrno>

#include "platform/file_info.h"
#include "platform/files.h"
#include "platform/win32.h"

namespace {

// What the open `handle` is: Windows' devices (NUL, CON, COM1) and pipes answer as such.
Path_Status Status_Of_Handle(HANDLE handle) {
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      return {PATH_DEVICE, 0};
    case FILE_TYPE_PIPE:
      return {PATH_FIFO, 0};
    default:
      break;
  }
  File_Info info;
  if (!Windows_Info(handle, info, NO_OWNER)) return {PATH_UNKNOWN, errno};
  switch (info.kind) {
    case KIND_REGULAR:
      return {PATH_REGULAR, 0};
    case KIND_DIRECTORY:
      return {PATH_DIRECTORY, 0};
    case KIND_LINK:
      return {PATH_LINK, 0};
    case KIND_OTHER:
      break;
  }
  return {PATH_UNKNOWN, EINVAL};
}

Path_Status Status_At(const std::string& path, DWORD flags) {
  std::wstring wide;
  if (!Wide_Full_Path(path, wide)) return {PATH_UNKNOWN, errno};
  HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const int error = Set_Errno_From(GetLastError());
    return {error == ENOENT ? PATH_ABSENT : PATH_UNKNOWN, error};
  }
  const Path_Status status = Status_Of_Handle(handle);
  CloseHandle(handle);
  return status;
}

}  // namespace

Path_Status Status_Of(const std::string& path) {
  return Status_At(path, FILE_FLAG_OPEN_REPARSE_POINT);
}

Path_Status Target_Status_Of(const std::string& path) { return Status_At(path, 0); }

int Directory_Write_Error(const std::string& path) {
  // Asking for the rights opens nothing for writing: the system checks them against the
  // directory's access list and its volume (a read-only medium refuses them too). Removing a
  // name is the right of each file ("Modify" gives it), not one of the directory.
  std::wstring wide;
  if (!Wide_Full_Path(path, wide)) return errno;
  HANDLE handle = CreateFileW(wide.c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, SHARE_ALL,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Errno_From(GetLastError());
  CloseHandle(handle);
  return 0;
}

int File_Read_Error(const std::string& path) {
  File_Descriptor file = Open_For_Reading(path, OPEN_NO_WAIT);
  if (!file.Valid()) return errno;
  File_Info info;
  if (!Info_Of(file.Get(), info)) return errno;
  if (info.Is_Directory()) return EISDIR;
  if (!info.Is_Regular()) return EINVAL;
  char byte = 0;
  return Read_Some(file.Get(), &byte, 1) < 0 ? errno : 0;
}
