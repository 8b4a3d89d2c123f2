#include "transfer/retry_policy.h"

#include <algorithm>

namespace {
constexpr int64_t CAP_MS = 30 * 1000;
}  // namespace

Retry_Policy::Retry_Policy(int retries, int64_t budget_seconds, uint64_t seed)
    : retries_(retries), budget_ms_(budget_seconds * 1000), random_(seed) {}

std::optional<int64_t> Retry_Policy::Wait_Before(int retry, const Transfer_Failure& failure) {
  if (retry < 1 || retry > retries_ || !failure.Transient()) return std::nullopt;
  if (failure.retry_after > RETRY_AFTER_MAX_SECONDS) return std::nullopt;
  const int64_t asked = failure.retry_after > 0 ? failure.retry_after * 1000 : 0;
  const int64_t left = budget_ms_ - waited_ms_;
  if (asked > left) return std::nullopt;
  const int64_t backoff = retry >= 15 ? CAP_MS : std::min(CAP_MS, int64_t{1000} << retry);
  // Clients refused together are told the same Retry-After: within a window shorter than it
  // they would all come back at once, as they were refused.
  std::uniform_int_distribution<int64_t> jitter(0, std::max(backoff, asked));
  const int64_t wait = std::min(asked + jitter(random_), left);
  waited_ms_ += wait;
  return wait;
}
