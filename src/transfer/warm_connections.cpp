#include "transfer/warm_connections.h"

#include <string>

#include "transfer/curl_options.h"

namespace {
// A connection left idle this long may have been closed by the server in the meantime.
constexpr auto FRESH_FOR = std::chrono::seconds(5);
}  // namespace

Warm_Connections::~Warm_Connections() {
  for (const Warm& warm : warm_) Close_Socket(warm.socket);
}

void Warm_Connections::Open(CURL* easy, int count) {
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || ip == nullptr ||
      curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK || port <= 0 ||
      port > 65535) {
    return;
  }
  Socket_Address peer;
  if (!Make_Socket_Address(ip, static_cast<int>(port), peer)) return;
  peer_ = peer;
  for (int i = 0; i < count; ++i) {
    const Socket_Handle socket = Start_Connect(peer);
    if (socket == NO_SOCKET) return;
    warm_.push_back({socket, std::chrono::steady_clock::now()});
  }
}

void Warm_Connections::Offer_To(CURL* easy) {
  Set_Option(easy, CURLOPT_OPENSOCKETFUNCTION, &Warm_Connections::Open_Socket);
  Set_Option(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  Set_Option(easy, CURLOPT_SOCKOPTFUNCTION, &Warm_Connections::Socket_Options);
  Set_Option(easy, CURLOPT_SOCKOPTDATA, static_cast<void*>(this));
}

Socket_Handle Warm_Connections::Take(const void* address, size_t size) {
  if (peer_.size == 0 || !Same_Socket_Address(address, size, peer_)) return NO_SOCKET;
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < warm_.size();) {
    const Warm warm = warm_[i];
    if (now - warm.opened < FRESH_FOR && Still_Connecting(warm.socket)) {
      ++i;
      continue;
    }
    warm_.erase(warm_.begin() + static_cast<std::ptrdiff_t>(i));
    if (now - warm.opened < FRESH_FOR && Idle_And_Open(warm.socket)) return warm.socket;
    Close_Socket(warm.socket);
  }
  return NO_SOCKET;
}

curl_socket_t Warm_Connections::Open_Socket(void* self, curlsocktype purpose,
                                            curl_sockaddr* address) {
  auto& warm = *static_cast<Warm_Connections*>(self);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const Socket_Handle socket = warm.Take(&address->addr, address->addrlen);
    if (socket != NO_SOCKET) {
      warm.handed_.insert(socket);
      return static_cast<curl_socket_t>(socket);
    }
  }
  // What libcurl itself would make.
  const Socket_Handle socket = New_Socket(address->family, address->socktype, address->protocol);
  return socket != NO_SOCKET ? static_cast<curl_socket_t>(socket) : CURL_SOCKET_BAD;
}

int Warm_Connections::Socket_Options(void* self, curl_socket_t socket, curlsocktype) {
  auto& warm = *static_cast<Warm_Connections*>(self);
  return warm.handed_.erase(static_cast<Socket_Handle>(socket)) != 0
             ? CURL_SOCKOPT_ALREADY_CONNECTED
             : CURL_SOCKOPT_OK;
}
