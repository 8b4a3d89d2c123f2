#include <cerrno>
#include <random>

#include "platform/directory.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/win32.h"

namespace {

// Reads and writes ask for no more than this at once: the calls count in 32 bits.
constexpr DWORD LARGEST_CALL = 1u << 30;

// Opens the file at `path` as CreateFileW does. Null with errno set.
HANDLE Open_Path(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                 PSECURITY_DESCRIPTOR security = nullptr) {
  std::wstring wide;
  if (!Wide_Full_Path(path, wide)) return nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
  HANDLE handle = CreateFileW(wide.c_str(), access, SHARE_ALL, security ? &attributes : nullptr,
                              disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Set_Errno_From(GetLastError());
    return nullptr;
  }
  return handle;
}

// The access that new files and directories with `permissions` get: their own when nobody but
// the owner may use them (0600, 0700), else what the parent passes on. Null for the latter, and
// when it cannot be made.
struct Security_For {
  explicit Security_For(unsigned permissions)
      : security((permissions & 077) == 0 ? Private_Security() : nullptr) {}
  ~Security_For() { LocalFree(security); }
  Security_For(const Security_For&) = delete;
  Security_For& operator=(const Security_For&) = delete;
  PSECURITY_DESCRIPTOR security;
};

// True when `handle` is open on a directory.
bool Is_Directory(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  return GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
         (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The errno value for a failed read of `handle`: a directory reads as EISDIR, as on POSIX.
int Read_Error(HANDLE handle, DWORD error) {
  if (error == ERROR_INVALID_FUNCTION && Is_Directory(handle)) return errno = EISDIR;
  return Set_Errno_From(error);
}

// Runs `change` on `handle`, and once more on a handle of the same file opened for changing its
// attributes when `handle` was opened without that right (a file opened for reading).
template <typename Change>
int With_Attribute_Access(HANDLE handle, Change change) {
  if (change(handle)) return 0;
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    HANDLE again = ReOpenFile(handle, FILE_WRITE_ATTRIBUTES, SHARE_ALL, 0);
    if (again != INVALID_HANDLE_VALUE) {
      const bool changed = change(again);
      error = changed ? 0 : GetLastError();
      CloseHandle(again);
      if (changed) return 0;
    }
  }
  return Errno_From(error);
}

// The directory that holds `path`.
std::string Parent_Of(const std::string& path) {
  const std::string parent = Parent_Path(path);
  return parent.empty() ? "." : parent;
}

// Removes `name` of `parent` and, when it is a directory, what it holds first; a link is
// removed itself.
void Remove_Tree_At(const Directory& parent, const std::string& name) {
  File_Info info;
  if (!parent.Info(name, info)) return;
  if (!info.Is_Directory()) {
    parent.Remove(name);
    return;
  }
  {
    const Directory tree = parent.Open_Directory(name, NOFOLLOW_LINKS);
    if (tree.Valid()) {
      for (const std::string& entry : tree.Names()) Remove_Tree_At(tree, entry);
    }
  }
  parent.Remove_Directory(name);
}

}  // namespace

int Close_File(File_Handle file) { return CloseHandle(file) ? 0 : Errno_From(GetLastError()); }

bool Info_Of(File_Handle file, File_Info& info, Owner_Query owner) {
  return Windows_Info(file, info, owner);
}

bool Info_Of_Path(const std::string& path, File_Info& info, Link_Rule links) {
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (links == NOFOLLOW_LINKS ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  File_Descriptor file(Open_Path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags));
  return file.Valid() && Windows_Info(file.Get(), info, NO_OWNER);
}

File_Descriptor Open_For_Reading(const std::string& path, unsigned flags) {
  // A directory opens too, as on POSIX; reading it fails.
  const DWORD how = FILE_FLAG_BACKUP_SEMANTICS |
                    ((flags & OPEN_NO_FOLLOW) != 0 ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  File_Descriptor file(Open_Path(path, GENERIC_READ, OPEN_EXISTING, how));
  if (file.Valid() && (flags & OPEN_NO_FOLLOW) != 0) {
    File_Info info;
    if (Windows_Info(file.Get(), info, NO_OWNER) && info.Is_Link()) {
      errno = ELOOP;
      return File_Descriptor();
    }
  }
  return file;
}

int64_t Read_Some(File_Handle file, void* data, size_t size) {
  DWORD got = 0;
  const DWORD ask = size > LARGEST_CALL ? LARGEST_CALL : static_cast<DWORD>(size);
  if (ReadFile(file, data, ask, &got, nullptr)) return got;
  const DWORD error = GetLastError();
  if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
  Read_Error(file, error);
  return -1;
}

int64_t Read_At(File_Handle file, void* data, size_t size, int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  const DWORD ask = size > LARGEST_CALL ? LARGEST_CALL : static_cast<DWORD>(size);
  if (ReadFile(file, data, ask, &got, &at)) return got;
  const DWORD error = GetLastError();
  if (error == ERROR_HANDLE_EOF) return 0;
  Read_Error(file, error);
  return -1;
}

int Write_All(File_Handle file, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    DWORD written = 0;
    const DWORD ask = size > LARGEST_CALL ? LARGEST_CALL : static_cast<DWORD>(size);
    if (!WriteFile(file, bytes, ask, &written, nullptr)) return Errno_From(GetLastError());
    if (written == 0) return EIO;
    bytes += written;
    size -= written;
  }
  return 0;
}

bool Seek_To(File_Handle file, int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) return true;
  Set_Errno_From(GetLastError());
  return false;
}

int Truncate_Empty(File_Handle file) {
  if (!Seek_To(file, 0)) return errno;
  return SetEndOfFile(file) ? 0 : Errno_From(GetLastError());
}

int Sync_File(File_Handle file) {
  // A directory cannot be flushed without write access to it, and needs none: NTFS keeps its
  // entries in its journal.
  if (Is_Directory(file)) return 0;
  return FlushFileBuffers(file) ? 0 : Errno_From(GetLastError());
}

void Advise_Sequential(File_Handle) {}

int Set_File_Times(File_Handle file, const File_Time& accessed, const File_Time& modified) {
  const FILETIME access_time = To_File_Time(accessed);
  const FILETIME write_time = To_File_Time(modified);
  return With_Attribute_Access(file, [&](HANDLE handle) {
    return SetFileTime(handle, nullptr, &access_time, &write_time) != 0;
  });
}

int Set_Permissions(File_Handle, unsigned) { return 0; }

int Set_Attributes(File_Handle file, uint32_t attributes) {
  constexpr DWORD KEPT = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return Errno_From(GetLastError());
  }
  // Zero times leave the times as they are.
  FILE_BASIC_INFO changed{};
  changed.FileAttributes = (basic.FileAttributes & ~KEPT) | (attributes & KEPT);
  if (changed.FileAttributes == 0) changed.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return With_Attribute_Access(file, [&](HANDLE handle) {
    return SetFileInformationByHandle(handle, FileBasicInfo, &changed, sizeof changed) != 0;
  });
}

File_Descriptor Create_New_File(const std::string& path, unsigned permissions) {
  const Security_For access(permissions);
  // CREATE_NEW refuses whatever stands at the name, a link included.
  return File_Descriptor(Open_Path(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                   access.security));
}

int Make_Directory(const std::string& path, unsigned permissions) {
  std::wstring wide;
  if (!Wide_Full_Path(path, wide)) return errno;
  const Security_For access(permissions);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, access.security, FALSE};
  if (CreateDirectoryW(wide.c_str(), access.security ? &attributes : nullptr)) return 0;
  return Errno_From(GetLastError());
}

int Remove_Directory(const std::string& path) {
  std::wstring wide;
  if (!Wide_Full_Path(path, wide)) return errno;
  return RemoveDirectoryW(wide.c_str()) ? 0 : Errno_From(GetLastError());
}

int Remove_Path(const std::string& path) {
  const Directory parent = Directory::Open(Parent_Of(path));
  if (!parent.Valid()) return errno;
  const std::string name = Last_Component(path);
  File_Info info;
  if (!parent.Info(name, info)) return errno;
  return info.Is_Directory() ? parent.Remove_Directory(name) : parent.Remove(name);
}

void Remove_Tree(const std::string& path) {
  const Directory parent = Directory::Open(Parent_Of(path));
  if (!parent.Valid()) return;
  Remove_Tree_At(parent, Last_Component(path));
}

int Rename_Path(const std::string& from, const std::string& to) {
  std::wstring wide_from;
  std::wstring wide_to;
  if (!Wide_Full_Path(from, wide_from) || !Wide_Full_Path(to, wide_to)) return errno;
  const DWORD error = Retry_While_Held([&]() -> DWORD {
    return MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : GetLastError();
  });
  return Errno_From(error);
}

bool Real_Path(const std::string& path, std::string& out) {
  File_Descriptor file(
      Open_Path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!file.Valid()) return false;
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetFinalPathNameByHandleW(file.Get(), final_path.data(),
                                                 static_cast<DWORD>(final_path.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0) {
      Set_Errno_From(GetLastError());
      return false;
    }
    if (size < final_path.size()) {
      final_path.resize(size);
      break;
    }
    final_path.resize(size);
  }
  out = Name_From_Wide(final_path);
  return true;
}

bool Current_Directory(std::string& out) {
  const DWORD size = GetCurrentDirectoryA(0, nullptr);
  if (size == 0) return false;
  std::string directory(size, '\0');
  const DWORD got = GetCurrentDirectoryA(size, directory.data());
  if (got == 0 || got >= size) return false;
  directory.resize(got);
  out = directory;
  return true;
}

int Make_Private_Temp_Directory(const std::string& prefix, std::string& out) {
  char base[MAX_PATH + 1];
  const DWORD size = GetTempPathA(sizeof base, base);
  std::string parent = size > 0 && size < sizeof base ? std::string(base, size) : ".\\";
  if (parent.back() != '\\' && parent.back() != '/') parent += '\\';
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  int error = EEXIST;
  for (int tries = 0; tries < 100 && error == EEXIST; ++tries) {
    std::string name = prefix + ".";
    for (int i = 0; i < 6; ++i) name += LETTERS[source() % (sizeof LETTERS - 1)];
    out = parent + name;
    error = Make_Directory(out, 0700);
  }
  return error;
}

unsigned long Process_Number() { return GetCurrentProcessId(); }

bool Is_In_Use_Error(int error) {
  // What stays after the retries: held without sharing, locked, mapped as a running program or
  // library, which Windows reports as access denied.
  for (const DWORD code : {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_ACCESS_DENIED,
                           ERROR_USER_MAPPED_FILE}) {
    if (error == WINDOWS_ERROR_BASE + static_cast<int>(code)) return true;
  }
  return false;
}
