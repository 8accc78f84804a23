// A socket's state on Linux: its descriptor and, over UDP, the server's
// address. The shared half (Socket.cpp beside Socket.h, which includes this
// by its bare name from the system's folder) keeps the UDP peer; only the
// Socket.cpp files include this.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/SocketInternal.h"

namespace platform {

struct Socket::TState : TUdpPeer {
    int Fd = -1;
};

}  // namespace platform
