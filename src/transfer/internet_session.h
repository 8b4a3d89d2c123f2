// The settings that every request of one attempt carries: agent, proxy, time-outs.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>

// libcurl keeps its time-outs in milliseconds within an int: the longest it takes, in seconds
// (24 days).
inline constexpr long MAX_TIMEOUT_SECONDS = INT_MAX / 1000;

// Everything a session's requests carry. Connect_Server fills it from the run's options, in one
// place; the transfer layer reads only this.
struct Session_Options {
  std::string agent;  // "" sends no User-Agent
  // 0: the system's configured proxy (http_proxy, ftp_proxy, no_proxy); 1: direct; 2: `proxy`.
  int connection_type = 1;
  std::string proxy;
  std::string proxy_user;  // credentials are set only when it is not empty
  std::string proxy_password;
  bool keep_alive = true;   // HTTP requests ask for a persistent connection
  std::string ca_file;      // a PEM bundle trusted instead of the system's CA store; "" for that
  std::string pinned_keys;  // "sha256//..." pins separated by ";"; "" for none
  // Bytes a second that an answer must average over each window of the stall time-out; 0 none.
  int64_t min_rate = 0;
  // When the run ends, whatever its requests are doing; max() for never.
  std::chrono::steady_clock::time_point run_deadline = std::chrono::steady_clock::time_point::max();
  long run_deadline_seconds = 0;  // the same, as the setting said it
};

// The floor rate that bounds a request's time when MinRate is off.
inline constexpr int64_t DEFAULT_MIN_RATE = 1024;

// The seconds that `max_bytes` take at `min_rate` bytes a second (DEFAULT_MIN_RATE when 0), plus
// one `window`: the longest a request for at most that many bytes may take. At most
// MAX_TIMEOUT_SECONDS.
long Time_Bound_Seconds(uint64_t max_bytes, int64_t min_rate, long window);

class Internet_Session {
 public:
  explicit Internet_Session(Session_Options options);
  Internet_Session(std::string agent, int connection_type, std::string proxy,
                   std::string proxy_user, std::string proxy_password);

  const Session_Options& Options() const { return options_; }
  const std::string& Agent() const { return options_.agent; }
  int Connection_Type() const { return options_.connection_type; }
  const std::string& Proxy() const { return options_.proxy; }
  const std::string& Proxy_User() const { return options_.proxy_user; }
  const std::string& Proxy_Password() const { return options_.proxy_password; }
  // Seconds for connecting and for a stalled transfer: NORVANE_TIMEOUT (at most
  // MAX_TIMEOUT_SECONDS), else 60.
  long Timeout_Seconds() const { return timeout_seconds_; }

 private:
  Session_Options options_;
  long timeout_seconds_;
};
