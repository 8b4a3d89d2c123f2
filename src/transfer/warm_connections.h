// Connections opened ahead of the requests that will want them, so that a transfer can begin
// with its request instead of a handshake.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/sockets.h"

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
  // A warm connection to the system's socket address `address` (`size` bytes), taken out of
  // the list, for a connection about to be made there: one established by then whose peer has
  // not closed it. NO_SOCKET when none is ready.
  Socket_Handle Take(const void* address, size_t size);
  // Closes the connections not taken yet: their descriptors are wanted elsewhere.
  void Close_All();
  // The connections opened and not taken yet.
  int Count() const { return static_cast<int>(warm_.size()); }

 private:
  struct Warm {
    Socket_Handle socket;
    std::chrono::steady_clock::time_point opened;
  };

  Socket_Address peer_;
  std::vector<Warm> warm_;
};
