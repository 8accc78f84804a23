// A socket's state on Windows: its socket, the event its arrivals set and,
// over UDP, the server's address. The shared half (Socket.cpp beside
// Socket.h, which includes this by its bare name from the system's folder)
// keeps the UDP peer; only the Socket.cpp files include this.
#pragma once

// Winsock before <windows.h>, which Win32.h brings in last.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/SocketInternal.h"
#include "platform/win/Win32.h"

namespace platform {

struct Socket::TState : TUdpPeer {
    SOCKET Fd = INVALID_SOCKET;
    HANDLE ReadEvent = nullptr;  // set by the system when there is something to read
};

}  // namespace platform
