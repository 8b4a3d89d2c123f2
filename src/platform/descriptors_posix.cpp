#include "platform/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {
// More than any run could want at once.
constexpr int PLENTY = 1 << 20;
}  // namespace

int Spare_Descriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return PLENTY;
  const long allowed = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, PLENTY));
  // Each entry of /proc/self/fd is an open descriptor; the directory's own is one of them.
  DIR* open_now = opendir("/proc/self/fd");
  if (open_now == nullptr) return PLENTY;
  long count = -1;
  while (readdir(open_now) != nullptr) ++count;
  closedir(open_now);
  count -= 2;  // "." and ".."
  return static_cast<int>(std::max(0L, allowed - count));
}

bool Wait_For_Descriptor(int error, int& tries) {
  constexpr int MOST_WAITS = 2000;
  if ((error != EMFILE && error != ENFILE) || tries >= MOST_WAITS) return false;
  ++tries;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}
