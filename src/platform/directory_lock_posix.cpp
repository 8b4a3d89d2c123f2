#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "platform/directory_lock.h"

namespace {
// How often a waiting run looks again: short against any wait worth giving, long enough not
// to cost anything while it waits.
constexpr std::chrono::milliseconds RETRY_INTERVAL{50};

// flock takes a directory's descriptor and a file's alike.
Lock_Result Lock_Descriptor(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LOCK_TAKEN;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return LOCK_TAKEN;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return LOCK_BUSY;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(RETRY_INTERVAL,
                                                                               deadline - now));
  }
}
}  // namespace

Lock_Result Lock_Directory(const Directory& dir, std::chrono::steady_clock::time_point deadline) {
  return Lock_Descriptor(dir.Handle(), deadline);
}

File_Descriptor Open_Lock_File(const std::string& path) {
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return File_Descriptor(fd);
}

Lock_Result Lock_File(const File_Descriptor& file, std::chrono::steady_clock::time_point deadline) {
  return Lock_Descriptor(file.Get(), deadline);
}
