#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/sockets.h"

namespace {

static_assert(sizeof(Socket_Address::bytes) >= sizeof(sockaddr_storage));
static_assert(sizeof(Socket_Handle) == sizeof(SOCKET));

SOCKET As_Socket(Socket_Handle socket) { return static_cast<SOCKET>(socket); }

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
    v4.sin_port = htons(static_cast<u_short>(port));
    made.size = sizeof v4;
  } else if (inet_pton(AF_INET6, ip, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<u_short>(port));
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

Socket_Handle New_Socket(int family, int type, int protocol) {
  // Overlapped, as the sockets libcurl makes itself are; never inherited.
  const SOCKET made = WSASocketW(family, type, protocol, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return made == INVALID_SOCKET ? NO_SOCKET : static_cast<Socket_Handle>(made);
}

Socket_Handle Start_Connect(const Socket_Address& address) {
  const auto* peer = reinterpret_cast<const sockaddr*>(address.bytes);
  const Socket_Handle socket = New_Socket(peer->sa_family, SOCK_STREAM, 0);
  if (socket == NO_SOCKET) return NO_SOCKET;
  u_long non_blocking = 1;
  if (ioctlsocket(As_Socket(socket), FIONBIO, &non_blocking) != 0 ||
      (connect(As_Socket(socket), peer, static_cast<int>(address.size)) != 0 &&
       WSAGetLastError() != WSAEWOULDBLOCK)) {
    closesocket(As_Socket(socket));
    return NO_SOCKET;
  }
  return socket;
}

bool Still_Connecting(Socket_Handle socket) {
  WSAPOLLFD state{As_Socket(socket), POLLOUT, 0};
  return WSAPoll(&state, 1, 0) == 0;
}

bool Idle_And_Open(Socket_Handle socket) {
  WSAPOLLFD state{As_Socket(socket), POLLOUT | POLLIN, 0};
  if (WSAPoll(&state, 1, 0) != 1) return false;
  if ((state.revents & (POLLIN | POLLHUP | POLLERR)) != 0) return false;
  int error = 0;
  int size = sizeof error;
  return (state.revents & POLLOUT) != 0 &&
         getsockopt(As_Socket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                    &size) == 0 &&
         error == 0;
}

bool Peer_Has_Address(Socket_Handle socket, const char* ip) {
  in6_addr expected{};
  if (!As_Ipv6(ip, expected)) return false;
  sockaddr_storage address{};
  int size = sizeof address;
  in6_addr peer{};
  if (getpeername(As_Socket(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      !As_Ipv6(address, peer)) {
    return false;
  }
  return std::memcmp(&peer, &expected, sizeof peer) == 0;
}

void Close_Socket(Socket_Handle socket) { closesocket(As_Socket(socket)); }

bool Has_Unread_Input(Socket_Handle socket) {
  WSAPOLLFD state{As_Socket(socket), POLLIN, 0};
  if (WSAPoll(&state, 1, 0) != 1) return false;
  return (state.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int Local_Port(Socket_Handle socket) {
  sockaddr_storage address{};
  int size = sizeof address;
  if (getsockname(As_Socket(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

void Shut_Down(Socket_Handle socket) { shutdown(As_Socket(socket), SD_BOTH); }
