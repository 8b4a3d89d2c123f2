#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sockets.h"

namespace {

static_assert(sizeof(Socket_Address::bytes) >= sizeof(sockaddr_storage));

// An address as IPv6, IPv4 mapped into it, so that either family compares with the other.
bool As_Ipv6(const sockaddr_storage& address, in6_addr& out) {
  if (address.ss_family == AF_INET6) {
    out = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    return true;
  }
  if (address.ss_family != AF_INET) return false;
  const in_addr& v4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
  std::memset(&out, 0, sizeof out);
  out.s6_addr[10] = 0xFF;
  out.s6_addr[11] = 0xFF;
  std::memcpy(&out.s6_addr[12], &v4, sizeof v4);
  return true;
}

bool As_Ipv6(const char* text, in6_addr& out) {
  sockaddr_storage address{};
  if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(address).sin6_addr) == 1) {
    address.ss_family = AF_INET6;
  } else if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(address).sin_addr) == 1) {
    address.ss_family = AF_INET;
  } else {
    return false;
  }
  return As_Ipv6(address, out);
}

}  // namespace

bool Make_Socket_Address(const char* ip, int port, Socket_Address& out) {
  Socket_Address made;
  auto& v4 = *reinterpret_cast<sockaddr_in*>(made.bytes);
  auto& v6 = *reinterpret_cast<sockaddr_in6*>(made.bytes);
  if (inet_pton(AF_INET, ip, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    made.size = sizeof v4;
  } else if (inet_pton(AF_INET6, ip, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    made.size = sizeof v6;
  } else {
    return false;
  }
  out = made;
  return true;
}

bool Same_Socket_Address(const void* address, size_t size, const Socket_Address& other) {
  const auto* a = static_cast<const sockaddr*>(address);
  const auto* b = reinterpret_cast<const sockaddr*>(other.bytes);
  if (size != other.size || a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    const auto& x = *reinterpret_cast<const sockaddr_in*>(a);
    const auto& y = *reinterpret_cast<const sockaddr_in*>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    const auto& x = *reinterpret_cast<const sockaddr_in6*>(a);
    const auto& y = *reinterpret_cast<const sockaddr_in6*>(b);
    return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

Socket_Handle Start_Connect(const Socket_Address& address) {
  const auto* peer = reinterpret_cast<const sockaddr*>(address.bytes);
  const int fd = socket(peer->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return NO_SOCKET;
  if (connect(fd, peer, static_cast<socklen_t>(address.size)) != 0 && errno != EINPROGRESS) {
    close(fd);
    return NO_SOCKET;
  }
  return fd;
}

Socket_Handle New_Socket(int family, int type, int protocol) {
  const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  return fd >= 0 ? fd : NO_SOCKET;
}

bool Still_Connecting(Socket_Handle socket) {
  pollfd state{socket, POLLOUT, 0};
  return poll(&state, 1, 0) == 0;
}

bool Idle_And_Open(Socket_Handle socket) {
  pollfd state{socket, POLLOUT | POLLIN | POLLRDHUP, 0};
  if (poll(&state, 1, 0) != 1) return false;
  if ((state.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return (state.revents & POLLOUT) != 0 &&
         getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool Peer_Has_Address(Socket_Handle socket, const char* ip) {
  in6_addr expected{};
  if (!As_Ipv6(ip, expected)) return false;
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  in6_addr peer{};
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      !As_Ipv6(address, peer)) {
    return false;
  }
  return std::memcmp(&peer, &expected, sizeof peer) == 0;
}

void Close_Socket(Socket_Handle socket) { close(socket); }

bool Has_Unread_Input(Socket_Handle socket) {
  pollfd state{socket, POLLIN | POLLRDHUP, 0};
  if (poll(&state, 1, 0) != 1) return false;
  return (state.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int Local_Port(Socket_Handle socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

void Shut_Down(Socket_Handle socket) { shutdown(socket, SHUT_RDWR); }
