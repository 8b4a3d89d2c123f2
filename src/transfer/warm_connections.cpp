#include "transfer/warm_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>


namespace {
// A connection left idle this long may have been closed by the server in the meantime.
constexpr auto FRESH_FOR = std::chrono::seconds(5);

bool Same_Peer(const sockaddr* a, socklen_t a_size, const sockaddr_storage& b,
               socklen_t b_size) {
  if (a_size != b_size || a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET) {
    const auto& x = *reinterpret_cast<const sockaddr_in*>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    const auto& x = *reinterpret_cast<const sockaddr_in6*>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// The connection is established, and the peer has neither sent anything nor closed it.
bool Ready(int fd) {
  pollfd state{fd, POLLOUT | POLLIN | POLLRDHUP, 0};
  if (poll(&state, 1, 0) != 1) return false;
  if ((state.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return (state.revents & POLLOUT) != 0 &&
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Still connecting: neither established nor failed yet.
bool Pending(int fd) {
  pollfd state{fd, POLLOUT, 0};
  return poll(&state, 1, 0) == 0;
}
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
  sockaddr_storage peer{};
  socklen_t size = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
  if (inet_pton(AF_INET, ip, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof v4;
  } else if (inet_pton(AF_INET6, ip, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof v6;
  } else {
    return;
  }
  peer_ = peer;
  peer_size_ = size;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), size) != 0 &&
        errno != EINPROGRESS) {
      close(fd);
      return;
    }
    warm_.push_back({fd, std::chrono::steady_clock::now()});
  }
}

int Warm_Connections::Take(const sockaddr* address, socklen_t size) {
  if (!Same_Peer(address, size, peer_, peer_size_)) return -1;
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < warm_.size();) {
    const Warm warm = warm_[i];
    if (now - warm.opened < FRESH_FOR && Pending(warm.fd)) {
      ++i;
      continue;
    }
    warm_.erase(warm_.begin() + static_cast<std::ptrdiff_t>(i));
    if (now - warm.opened < FRESH_FOR && Ready(warm.fd)) return warm.fd;
    close(warm.fd);
  }
  return -1;
}

void Warm_Connections::Close_All() {
  for (const Warm& warm : warm_) close(warm.fd);
  warm_.clear();
}
