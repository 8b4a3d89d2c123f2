/*
 * Checks how long a failed transfer waits before its next try, and when it gives up. The policy
 * takes the number of retries allowed, a budget for all waits in seconds, and a seed for its
 * random draws. Wait_Before answers in milliseconds, or with nothing when the failure must not be
 * retried. Granted waits add up in the policy, so calls on one object affect later ones.
 */
#include "transfer/retry_policy.h"

#include <gtest/gtest.h>

namespace {
Transfer_Failure Status(long code, int64_t retry_after = -1) {
  return Http_Status_Failure(code, retry_after);
}
}  // namespace

TEST(Retry_Policy, WaitsAtRandomUpToTwoToTheRetrySecondsCappedAtThirty) {
  Retry_Policy policy(100, 1000000, 7);
  for (int retry = 1; retry <= 8; ++retry) {
    // Retry 1 may wait up to 2000 ms and retry 4 up to 16000; retry 5 would give 32000 and is held
    // at 30000.
    const int64_t cap = std::min<int64_t>(30000, int64_t{1000} << retry);
    int64_t lowest = cap;
    int64_t highest = 0;
    for (int draw = 0; draw < 200; ++draw) {
      const std::optional<int64_t> wait = policy.Wait_Before(retry, Status(503));
      ASSERT_TRUE(wait);
      lowest = std::min(lowest, *wait);
      highest = std::max(highest, *wait);
    }
    EXPECT_GE(lowest, 0) << retry;
    EXPECT_LE(highest, cap) << retry;
    // Spread over the whole range, so that clients that failed together come back apart.
    EXPECT_LT(lowest, cap / 4) << retry;
    EXPECT_GT(highest, cap * 3 / 4) << retry;
  }
}

TEST(Retry_Policy, HonoursRetryAfterUpToItsLimitAndLeavesLongerOnesForTheNextLocation) {
  Retry_Policy policy(3, 1000000, 1);
  // Clients refused together with one Retry-After come back spread over as long again, not
  // within the first retry's two seconds all at once.
  int64_t lowest = 14000;
  int64_t highest = 0;
  for (int draw = 0; draw < 200; ++draw) {
    // A new policy with its own seed for each draw stands for a separate client.
    const std::optional<int64_t> wait = Retry_Policy(3, 1000000, draw).Wait_Before(1, Status(503, 7));
    ASSERT_TRUE(wait);
    lowest = std::min(lowest, *wait);
    highest = std::max(highest, *wait);
  }
  EXPECT_GE(lowest, 7000);
  EXPECT_LT(lowest, 8000);
  EXPECT_LE(highest, 14000);
  EXPECT_GT(highest, 13000);
  // The limit itself is still waited for; one second more is not.
  EXPECT_TRUE(policy.Wait_Before(1, Status(429, RETRY_AFTER_MAX_SECONDS)));
  EXPECT_FALSE(policy.Wait_Before(1, Status(503, RETRY_AFTER_MAX_SECONDS + 1)));
}

TEST(Retry_Policy, RetriesOnlyTransientFailuresAndOnlyAsOftenAsAllowed) {
  Retry_Policy policy(2, 1000000, 3);
  for (long code : {401L, 403L, 404L, 410L}) EXPECT_FALSE(policy.Wait_Before(1, Status(code)));
  Transfer_Failure tls;
  tls.kind = FAILURE_TLS;
  EXPECT_FALSE(policy.Wait_Before(1, tls));
  Transfer_Failure reset;
  reset.kind = FAILURE_BROKEN;
  EXPECT_TRUE(policy.Wait_Before(1, reset));
  EXPECT_TRUE(policy.Wait_Before(2, reset));
  // Two retries are allowed, so the third is refused although the failure is of a kind that is
  // retried.
  EXPECT_FALSE(policy.Wait_Before(3, reset));
  EXPECT_FALSE(Retry_Policy(0, 1000, 3).Wait_Before(1, reset));
}

TEST(Retry_Policy, TheRunsBudgetBoundsAllWaitsTogether) {
  Retry_Policy policy(100, 3, 5);
  int64_t waited = 0;
  for (int retry = 1; retry <= 100; ++retry) {
    const std::optional<int64_t> wait = policy.Wait_Before(retry, Status(502));
    if (!wait) break;
    waited += *wait;
  }
  EXPECT_LE(waited, 3000);
  EXPECT_EQ(policy.Waited(), waited);
  // A Retry-After beyond what is left is not waited for at all.
  Retry_Policy small(3, 4, 5);
  EXPECT_FALSE(small.Wait_Before(1, Status(503, 5)));
  // A refused wait is not charged to the budget.
  EXPECT_EQ(small.Waited(), 0);
}
