#include "update/compare_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

TEST(Compare_Ahead, GivesEveryResultInTurnWhateverTheThreads) {
  for (unsigned threads : {1u, 2u, 8u}) {
    std::atomic<int> calls{0};
    Compare_Ahead ahead(
        1000, [&](size_t k) { ++calls; return static_cast<int>(k % 3); }, threads, 16);
    for (size_t k = 0; k < 1000; ++k) ASSERT_EQ(ahead.Take(k), static_cast<int>(k % 3)) << threads;
    EXPECT_EQ(calls.load(), 1000) << "each job computed exactly once, threads " << threads;
  }
}

TEST(Compare_Ahead, RunsNoFurtherAheadThanItsWindow) {
  std::mutex mutex;
  std::set<size_t> started;
  Compare_Ahead ahead(
      100,
      [&](size_t k) {
        std::lock_guard lock(mutex);
        started.insert(k);
        return 0;
      },
      4, 8);
  ahead.Take(0);
  // Give the workers every chance to run too far.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(mutex);
  EXPECT_LE(*started.rbegin(), 8u);
}

TEST(Compare_Ahead, DroppedJobsAndAnEarlyEndAreFine) {
  std::atomic<int> calls{0};
  {
    Compare_Ahead ahead(
        10000, [&](size_t k) { ++calls; return static_cast<int>(k); }, 4, 32);
    EXPECT_EQ(ahead.Take(0), 0);
    EXPECT_EQ(ahead.Take(500), 500);  // jobs 1..499 dropped
    EXPECT_EQ(ahead.Take(501), 501);
  }
  EXPECT_LT(calls.load(), 700);
}

TEST(Compare_Ahead, OneThreadComputesOnlyWhatIsTaken) {
  std::atomic<int> calls{0};
  Compare_Ahead ahead(
      10, [&](size_t k) { ++calls; return static_cast<int>(k); }, 1, 64);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(ahead.Take(3), 3);
  EXPECT_EQ(calls.load(), 1);
}
