#include "platform/directory_lock.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/file_info.h"
#include "platform/win32.h"

namespace {

// How often a run that waits for a lock this process holds itself looks again.
constexpr std::chrono::milliseconds RETRY_INTERVAL{50};

// The locks this process holds: a mutex admits its owning thread again, where a second
// Directory of one directory must wait as on POSIX.
std::mutex held_mutex;
std::set<std::wstring> held_names;

// The mutex's name: the directory's volume and file identity, which every path to it shares
// (a drive letter, a share, a junction). In the global namespace, so that runs in other
// sessions (a task as SYSTEM, a user at the console) meet it too.
bool Lock_Name(HANDLE dir, std::wstring& name) {
  wchar_t text[96];
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(dir, FileIdInfo, &id, sizeof id)) {
    uint64_t high = 0;
    uint64_t low = 0;
    std::memcpy(&low, id.FileId.Identifier, sizeof low);
    std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
    std::swprintf(text, sizeof text / sizeof text[0], L"Global\\norvane-%016llx-%016llx%016llx",
                  static_cast<unsigned long long>(id.VolumeSerialNumber),
                  static_cast<unsigned long long>(high), static_cast<unsigned long long>(low));
  } else {
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!GetFileInformationByHandle(dir, &basic)) return false;
    std::swprintf(text, sizeof text / sizeof text[0], L"Global\\norvane-%08lx-%08lx%08lx",
                  static_cast<unsigned long>(basic.dwVolumeSerialNumber),
                  static_cast<unsigned long>(basic.nFileIndexHigh),
                  static_cast<unsigned long>(basic.nFileIndexLow));
  }
  name = text;
  return true;
}

// The lock while it is held: released with the Directory, or by the system when the process
// ends (a mutex whose owner died is "abandoned", and the next waiter takes it).
struct Mutex_Lock : Directory::Held_Lock {
  Mutex_Lock(HANDLE mutex_handle, std::wstring lock_name)
      : mutex(mutex_handle), name(std::move(lock_name)) {}
  ~Mutex_Lock() override {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    std::lock_guard guard(held_mutex);
    held_names.erase(name);
  }
  HANDLE mutex;
  std::wstring name;
};

}  // namespace

Lock_Result Lock_Directory(const Directory& dir, std::chrono::steady_clock::time_point deadline) {
  if (dir.Lock_Holder()) return LOCK_TAKEN;
  std::wstring name;
  // No identity to lock by: there is nothing to take, as on a file system without locks.
  if (!Lock_Name(dir.Handle(), name)) return LOCK_TAKEN;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  // One that a run of another user made may be opened where it cannot be created.
  if (mutex == nullptr) mutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    bool ours = false;
    {
      std::lock_guard guard(held_mutex);
      ours = held_names.count(name) != 0;
    }
    if (!ours && mutex != nullptr) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero());
      const DWORD waited = WaitForSingleObject(mutex, static_cast<DWORD>(left.count()));
      if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        std::lock_guard guard(held_mutex);
        held_names.insert(name);
        dir.Lock_Holder() = std::make_unique<Mutex_Lock>(mutex, name);
        return LOCK_TAKEN;
      }
      if (waited != WAIT_TIMEOUT) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Held by this process, or by a run whose mutex this user may not open: look again.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        RETRY_INTERVAL, deadline - std::chrono::steady_clock::now()));
    if (mutex == nullptr) mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  }
  if (mutex != nullptr) CloseHandle(mutex);
  return LOCK_BUSY;
}

File_Descriptor Open_Lock_File(const std::string& path) {
  std::wstring wide;
  if (!Wide_Full_Path(path, wide)) return File_Descriptor();
  // Mode 0600's form: the run's user, SYSTEM and Administrators alone.
  PSECURITY_DESCRIPTOR security = Private_Security();
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL,
                              security != nullptr ? &attributes : nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  LocalFree(security);
  if (handle == INVALID_HANDLE_VALUE) {
    Set_Errno_From(error);
    return File_Descriptor();
  }
  File_Descriptor file(handle);
  File_Info info;
  if (!Windows_Info(handle, info, NO_OWNER)) return File_Descriptor();
  if (info.Is_Link()) {
    errno = ELOOP;
    return File_Descriptor();
  }
  return file;
}

Lock_Result Lock_File(const File_Descriptor& file, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Its first byte, whether or not the file holds one: the system releases the lock when the
    // handle closes and when the process ends.
    OVERLAPPED at{};
    if (LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at)) {
      return LOCK_TAKEN;
    }
    const DWORD error = GetLastError();
    // A file system that has no locks has nothing to take.
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return LOCK_TAKEN;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return LOCK_BUSY;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(RETRY_INTERVAL,
                                                                               deadline - now));
  }
}
