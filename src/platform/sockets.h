// The few socket calls made beside the internet client: connections opened ahead of their
// requests (transfer/warm_connections.h) and the check of an FTP data connection's peer.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using Socket_Handle = uintptr_t;  // a SOCKET, as libcurl's curl_socket_t is there
inline constexpr Socket_Handle NO_SOCKET = ~static_cast<uintptr_t>(0);
#else
using Socket_Handle = int;
inline constexpr Socket_Handle NO_SOCKET = -1;
#endif

// A socket address, IPv4 or IPv6, as the system's calls take it.
struct Socket_Address {
  alignas(8) unsigned char bytes[128] = {};
  size_t size = 0;
};

// The address of `ip` (IPv4 or IPv6 text) and `port` into `out`. False for any other text.
bool Make_Socket_Address(const char* ip, int port, Socket_Address& out);

// True when the system's socket address at `address` (`size` bytes) has the family, address,
// port (and IPv6 scope) of `other`.
bool Same_Socket_Address(const void* address, size_t size, const Socket_Address& other);

// A new TCP socket for `address` that has begun to connect without waiting. NO_SOCKET when
// none can be made or the connection fails at once.
Socket_Handle Start_Connect(const Socket_Address& address);

// A new socket as the system's socket() makes it, not inherited by programs the run starts.
// NO_SOCKET when none can be made.
Socket_Handle New_Socket(int family, int type, int protocol);

// True while the connection that Start_Connect began is neither established nor failed.
bool Still_Connecting(Socket_Handle socket);

// True when the connection is established and its peer has neither sent anything nor closed
// it.
bool Idle_And_Open(Socket_Handle socket);

// True when the peer of the connected `socket` has the address `ip` (text; an IPv4 address
// equals its IPv6-mapped form).
bool Peer_Has_Address(Socket_Handle socket, const char* ip);

void Close_Socket(Socket_Handle socket);

// True when the peer sent something that has not been read yet, or closed its side, or the
// socket failed: a kept connection in any of these states cannot carry a new request.
bool Has_Unread_Input(Socket_Handle socket);

// The local port the socket is bound to; -1 when it has none.
int Local_Port(Socket_Handle socket);

// Ends both directions of the connection without closing the socket: whoever holds it finds
// it unusable at its next send, and still closes it.
void Shut_Down(Socket_Handle socket);
