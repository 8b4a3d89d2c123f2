#include "transfer/warm_connections.h"

#include <string>


namespace {
// A connection left idle this long may have been closed by the server in the meantime.
constexpr auto FRESH_FOR = std::chrono::seconds(5);
}  // namespace

Warm_Connections::~Warm_Connections() { Close_All(); }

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

void Warm_Connections::Close_All() {
  for (const Warm& warm : warm_) Close_Socket(warm.socket);
  warm_.clear();
}
