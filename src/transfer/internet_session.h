// The settings that every request of one attempt carries: agent, proxy, time-outs.
#pragma once

#include <climits>
#include <string>

// libcurl keeps its time-outs in milliseconds within an int: the longest it takes, in seconds
// (24 days).
inline constexpr long MAX_TIMEOUT_SECONDS = INT_MAX / 1000;

class Internet_Session {
 public:
  // `connection_type` 0: the system's configured proxy (http_proxy, ftp_proxy, no_proxy);
  // 1: direct; 2: through `proxy`. Proxy credentials are set only when `proxy_user` is not empty.
  Internet_Session(std::string agent, int connection_type, std::string proxy,
                   std::string proxy_user, std::string proxy_password);

  const std::string& Agent() const { return agent_; }
  int Connection_Type() const { return connection_type_; }
  const std::string& Proxy() const { return proxy_; }
  const std::string& Proxy_User() const { return proxy_user_; }
  const std::string& Proxy_Password() const { return proxy_password_; }
  // Seconds for connecting and for a stalled transfer: NORVANE_TIMEOUT (at most
  // MAX_TIMEOUT_SECONDS), else 60.
  long Timeout_Seconds() const { return timeout_seconds_; }

 private:
  std::string agent_;
  int connection_type_;
  std::string proxy_;
  std::string proxy_user_;
  std::string proxy_password_;
  long timeout_seconds_;
};
