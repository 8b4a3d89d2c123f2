// The settings that every request of one attempt carries: agent, proxy, time-outs.
#pragma once

#include <climits>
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
};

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
