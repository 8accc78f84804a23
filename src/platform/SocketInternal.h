// What the shared half of the sockets (Socket.cpp) gives each system's half:
// the look-up of addresses and a UDP socket's peer. Each system's
// SocketState.h includes this after its socket headers; only the Socket.cpp
// files include those.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Socket.h"

namespace platform {

// The length of a socket address, as the system's calls take it.
using TAddressLength = socklen_t;

using TAddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;
// The addresses of host (a name or a numeric address) and port for a socket
// of the kind; null when the name does not resolve.
TAddressList ResolveAddress(SocketKind kind, const std::string& host, std::uint16_t port);

// Over UDP, the server: where datagrams go and whose are taken, and the
// sender of the last one taken.
struct TUdpPeer {
    sockaddr_storage Peer{};
    TAddressLength PeerLength = 0;
    bool PeerPortFixed = false;  // datagrams only from Peer's port as well
    sockaddr_storage LastSender{};
    TAddressLength LastSenderLength = 0;

    // Whether a datagram from `from` is the server's; it is then remembered
    // as the last sender, for FollowLastSender.
    bool KeepSender(const sockaddr_storage& from, TAddressLength fromLength);
};

}  // namespace platform
