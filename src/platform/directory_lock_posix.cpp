#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "platform/directory_lock.h"
#include "platform/files.h"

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

bool Still_Named(const Directory& dir, const std::string& path) {
  File_Info open_info;
  File_Info named_info;
  return Info_Of(dir.Handle(), open_info) && Info_Of_Path(path, named_info, FOLLOW_LINKS) &&
         Same_File(open_info, named_info);
}

bool Same_Directory(const Directory& a, const Directory& b) {
  File_Info a_info;
  File_Info b_info;
  return Info_Of(a.Handle(), a_info) && Info_Of(b.Handle(), b_info) && Same_File(a_info, b_info);
}
