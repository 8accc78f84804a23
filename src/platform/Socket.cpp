#include "platform/Socket.h"

#include <cstring>

// This system's socket state and address types, from posix/ or win/.
#include "SocketState.h"

namespace platform {
namespace {

// The same host; the port as well when `withPort`.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b, bool withPort) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_addr.s_addr == y.sin_addr.s_addr && (!withPort || x.sin_port == y.sin_port);
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 &&
               (!withPort || x.sin6_port == y.sin6_port);
    }
    return false;
}

}  // namespace

TAddressList ResolveAddress(SocketKind kind, const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = kind == SocketKind::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return TAddressList(nullptr, nullptr);
    return TAddressList(found, ::freeaddrinfo);
}

Socket::Socket(SocketKind kind, std::unique_ptr<TState> state) : FKind(kind), State(std::move(state)) {}

bool TUdpPeer::KeepSender(const sockaddr_storage& from, TAddressLength fromLength) {
    if (!SameAddress(from, Peer, PeerPortFixed)) return false;
    LastSender = from;
    LastSenderLength = fromLength;
    return true;
}

void Socket::FollowLastSender() {
    if (FKind != SocketKind::Udp || State->LastSenderLength == 0) return;
    State->Peer = State->LastSender;
    State->PeerLength = State->LastSenderLength;
    State->PeerPortFixed = true;
}

}  // namespace platform
