#include "platform/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {
// Descriptors open now, counted by trying each number up to `limit`.
int Open_Below(int limit) {
  int open = 0;
  for (int fd = 0; fd < limit; ++fd) open += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return open;
}
}  // namespace

// Spare_Descriptors is checked against what the process can really open: copies of one
// descriptor until the system says there are none left. Both sides of the listing's threshold
// are covered: a low limit, and one in the thousands.
TEST(Spare_Descriptors, IsWhatCanBeOpenedAndNoneWhenEveryOneIsTaken) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  for (const int headroom : {7, 5000}) {
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(Open_Below(static_cast<int>(
                       std::min<rlim_t>(saved.rlim_cur, 1 << 16))) + headroom);
    if (saved.rlim_max != RLIM_INFINITY && low.rlim_cur > saved.rlim_max) {
      continue;  // the hard limit leaves no room for this case
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int reported = Spare_Descriptors();
    std::vector<int> taken;
    for (;;) {
      const int fd = fcntl(base, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        EXPECT_EQ(errno, EMFILE);
        break;
      }
      taken.push_back(fd);
    }
    EXPECT_EQ(reported, static_cast<int>(taken.size())) << "headroom " << headroom;
    // With every descriptor taken there is none to spare, not an unknown number.
    EXPECT_EQ(Spare_Descriptors(), 0) << "headroom " << headroom;
    for (const int fd : taken) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  close(base);
}
