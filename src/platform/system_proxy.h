// The system's proxy settings, which ConnectionType 0 uses.
#pragma once

// Makes the system's configured proxy the one that the internet client finds where it looks
// with ConnectionType 0: the environment's http_proxy, https_proxy, ftp_proxy and no_proxy. On
// POSIX they are the system's setting already, and nothing changes. On Windows the user's
// settings (WinHttpGetIEProxyConfigForCurrentUser), or else the machine's (netsh winhttp), fill
// in each of them that the environment does not set itself; a proxy script or automatic
// detection is not followed. Call it once, before the first request.
void Adopt_System_Proxy();
