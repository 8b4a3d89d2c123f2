#include "platform/sockets.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

Native_Socket Open_Socket(int family, int type, int protocol) {
  const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  return fd >= 0 ? fd : NO_SOCKET;
}

int Close_Socket(Native_Socket socket) { return close(socket); }

int Socket_Error() { return errno; }

bool Is_Out_Of_Descriptors(int error) { return error == EMFILE || error == ENFILE; }

bool Has_Unread_Input(Native_Socket socket) {
  pollfd state{socket, POLLIN | POLLRDHUP, 0};
  if (poll(&state, 1, 0) != 1) return false;
  return (state.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int Local_Port(Native_Socket socket) {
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

void Shut_Down(Native_Socket socket) { shutdown(socket, SHUT_RDWR); }
