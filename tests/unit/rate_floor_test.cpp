#include "transfer/rate_floor.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "transfer/internet_session.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
const auto START = Rate_Floor::Clock::time_point() + seconds(1000);

TEST(Rate_Floor, JudgesEveryWholeWindowAgainstTheFloor) {
  // 1000 bytes a second over 10 s: 10,000 bytes in every window of 10 s.
  const struct {
    const char* what;
    std::vector<std::pair<int, int64_t>> arrivals;  // (ms after the start, bytes)
    int judged_at;                                  // ms after the start
    bool below;
    bool silent;
  } cases[] = {
      {"not a whole window yet", {}, 9999, false, false},
      {"nothing in the first window", {}, 10000, true, true},
      {"the floor exactly", {{5000, 10000}}, 10000, false, false},
      {"a byte short", {{5000, 9999}}, 10000, true, false},
      {"steady above it", {{1000, 2000}, {3000, 2000}, {5000, 2000}, {7000, 2000},
                            {9000, 2000}, {11000, 2000}}, 12000, false, false},
      // A burst now and then that keeps a short-term rate up fails over the whole window.
      {"bursts that average below it", {{0, 6000}, {9000, 3000}, {18000, 3000}}, 19000, true,
       false},
      {"what came long ago no longer counts", {{500, 100000}}, 25000, true, true},
  };
  for (const auto& c : cases) {
    Rate_Floor floor(1000, seconds(10), START);
    for (const auto& [at, bytes] : c.arrivals) floor.Add(bytes, START + milliseconds(at));
    EXPECT_EQ(floor.Below(START + milliseconds(c.judged_at)), c.below) << c.what;
    EXPECT_EQ(floor.Silent(START + milliseconds(c.judged_at)), c.silent) << c.what;
  }
}

TEST(Rate_Floor, NoFloorNeverFails) {
  Rate_Floor floor(0, seconds(10), START);
  EXPECT_FALSE(floor.Below(START + seconds(3600)));
  EXPECT_FALSE(floor.Silent(START + seconds(3600)));
}

TEST(Time_Bound_Seconds, IsTheCapAtTheFloorRatePlusAWindow) {
  EXPECT_EQ(Time_Bound_Seconds(4096, 1024, 60), 64);
  EXPECT_EQ(Time_Bound_Seconds(4097, 1024, 60), 65);
  // With the floor off, its default still bounds the file.
  EXPECT_EQ(Time_Bound_Seconds(4096, 0, 5), 9);
  EXPECT_EQ(Time_Bound_Seconds(uint64_t{1} << 62, 1, 60), MAX_TIMEOUT_SECONDS);
}

}  // namespace
