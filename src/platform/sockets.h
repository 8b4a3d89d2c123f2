// What the transfer layer asks of the system's sockets beyond what libcurl does with them.
#pragma once

// A socket as the system names it.
using Native_Socket = int;
inline constexpr Native_Socket NO_SOCKET = -1;

// A new socket of the address family, type and protocol given, not inherited by programs the
// run starts. NO_SOCKET when the system gives none; Socket_Error then says why.
Native_Socket Open_Socket(int family, int type, int protocol);
int Close_Socket(Native_Socket socket);
// The system's error number of the last socket call that failed.
int Socket_Error();
// True when the error number says the process or the system has no descriptor to spare.
bool Is_Out_Of_Descriptors(int error);
// True when the peer sent something that has not been read yet, or closed its side, or the
// socket failed: a connection in any of these states cannot carry a new request.
bool Has_Unread_Input(Native_Socket socket);
// The local port the socket is bound to; -1 when it has none.
int Local_Port(Native_Socket socket);
// Ends both directions of the connection without closing the socket: whoever holds it finds
// it unusable at the next send, and the holder still closes it.
void Shut_Down(Native_Socket socket);
