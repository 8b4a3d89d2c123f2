// When a request that failed is tried again, and after how long.
#pragma once

#include <cstdint>
#include <optional>
#include <random>

#include "transfer/transfer_failure.h"

// The longest Retry-After that a retry waits for; a server that asks for more is left for the
// next location at once.
inline constexpr int64_t RETRY_AFTER_MAX_SECONDS = 120;

class Retry_Policy {
 public:
  // Up to `retries` tries after the first for each request, waiting `budget_seconds` at most
  // over the whole run; `seed` draws the waits.
  Retry_Policy(int retries, int64_t budget_seconds, uint64_t seed);

  bool Enabled() const { return retries_ > 0; }
  // The milliseconds to wait before retry number `retry` (1 for the first) of a request that
  // failed with `failure`: random between 0 and min(30 s, 2^retry s), or the Retry-After the
  // server asked for when that is longer ("full jitter", so that many clients that failed
  // together do not come back together), after that Retry-After. None when it is not to be tried again: the failure is not transient, the
  // retries are spent, the server asked for more than RETRY_AFTER_MAX_SECONDS, or the wait
  // would go past the run's budget. A wait given counts against the budget.
  std::optional<int64_t> Wait_Before(int retry, const Transfer_Failure& failure);
  // Milliseconds waited so far.
  int64_t Waited() const { return waited_ms_; }

 private:
  int retries_;
  int64_t budget_ms_;
  int64_t waited_ms_ = 0;
  std::mt19937_64 random_;
};
