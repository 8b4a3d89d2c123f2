// Connections opened ahead of the requests that will want them, so that a transfer can begin
// with its request instead of a handshake.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

class Warm_Connections {
 public:
  Warm_Connections() = default;
  // Closes the connections never taken.
  ~Warm_Connections();
  Warm_Connections(const Warm_Connections&) = delete;
  Warm_Connections& operator=(const Warm_Connections&) = delete;

  // Opens `count` TCP connections, without a request, to the peer of the connection that
  // `easy` used last: the location's server, or the proxy that libcurl chose for it. Nothing
  // when that peer is not known.
  void Open(CURL* easy, int count);
  // A warm connection to `address`, taken out of the list, for a connection about to be made
  // there: one established by then whose peer has not closed it. -1 when none is ready.
  int Take(const sockaddr* address, socklen_t size);
  // Closes the connections not taken yet: their descriptors are wanted elsewhere.
  void Close_All();
  // The connections opened and not taken yet.
  int Count() const { return static_cast<int>(warm_.size()); }

 private:
  struct Warm {
    int fd;
    std::chrono::steady_clock::time_point opened;
  };

  sockaddr_storage peer_{};
  socklen_t peer_size_ = 0;
  std::vector<Warm> warm_;
};
