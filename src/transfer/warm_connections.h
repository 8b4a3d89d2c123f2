// Connections opened ahead of the requests that will want them, so that a transfer can begin
// with its request instead of a handshake.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <unordered_set>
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
  // Lets `easy` take a warm connection to the address it is about to connect to, when one is
  // established by then and its peer has not closed it; otherwise it connects as always.
  void Offer_To(CURL* easy);

 private:
  struct Warm {
    Socket_Handle socket;
    std::chrono::steady_clock::time_point opened;
  };

  static curl_socket_t Open_Socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int Socket_Options(void* self, curl_socket_t socket, curlsocktype purpose);
  // A warm connection to the system's socket address `address` (`size` bytes), taken out of
  // the list; NO_SOCKET when none is ready.
  Socket_Handle Take(const void* address, size_t size);

  Socket_Address peer_;
  std::vector<Warm> warm_;
  std::unordered_set<Socket_Handle> handed_;  // given to libcurl as connected
};
