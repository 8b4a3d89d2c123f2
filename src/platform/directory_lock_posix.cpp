#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "platform/directory_lock.h"

namespace {
// How often a waiting run looks again: short against any wait worth giving, long enough not
// to cost anything while it waits.
constexpr std::chrono::milliseconds RETRY_INTERVAL{50};
}  // namespace

Lock_Result Lock_Directory(const Directory& dir, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (flock(dir.Handle(), LOCK_EX | LOCK_NB) == 0) return LOCK_TAKEN;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return LOCK_TAKEN;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return LOCK_BUSY;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(RETRY_INTERVAL,
                                                                               deadline - now));
  }
}
