#include "transfer/internet_session.h"

#include <algorithm>
#include <cstdlib>

namespace {
constexpr long DEFAULT_TIMEOUT_SECONDS = 60;

// NORVANE_TIMEOUT in whole seconds from 1 up; any other text leaves the default. A value above
// MAX_TIMEOUT_SECONDS waits that long, which is as good as for ever.
long Timeout_From_Environment() {
  const char* text = std::getenv("NORVANE_TIMEOUT");
  if (text == nullptr || *text == '\0') return DEFAULT_TIMEOUT_SECONDS;
  long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return DEFAULT_TIMEOUT_SECONDS;
    value = std::min(value * 10 + (*c - '0'), MAX_TIMEOUT_SECONDS);
  }
  return value >= 1 ? value : DEFAULT_TIMEOUT_SECONDS;
}
}  // namespace

Internet_Session::Internet_Session(Session_Options options)
    : options_(std::move(options)), timeout_seconds_(Timeout_From_Environment()) {}

Internet_Session::Internet_Session(std::string agent, int connection_type, std::string proxy,
                                   std::string proxy_user, std::string proxy_password)
    : Internet_Session([&] {
        Session_Options options;
        options.agent = std::move(agent);
        options.connection_type = connection_type;
        options.proxy = std::move(proxy);
        options.proxy_user = std::move(proxy_user);
        options.proxy_password = std::move(proxy_password);
        return options;
      }()) {}

long Time_Bound_Seconds(uint64_t max_bytes, int64_t min_rate, long window) {
  const uint64_t rate = static_cast<uint64_t>(min_rate > 0 ? min_rate : DEFAULT_MIN_RATE);
  const uint64_t seconds = (max_bytes + rate - 1) / rate + static_cast<uint64_t>(window);
  return static_cast<long>(std::min<uint64_t>(seconds, MAX_TIMEOUT_SECONDS));
}
