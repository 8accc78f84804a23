// The network sockets against a peer on the loopback interface, made here
// with the system's own calls: the same tests run on Linux and, for Winsock,
// under wine.
#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using NativeSocket = SOCKET;
constexpr NativeSocket NoSocket = INVALID_SOCKET;
inline void CloseNative(NativeSocket s) { ::closesocket(s); }
using AddressLength = int;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using NativeSocket = int;
constexpr NativeSocket NoSocket = -1;
inline void CloseNative(NativeSocket s) { ::close(s); }
using AddressLength = socklen_t;
#endif

using platform::Socket;
using platform::SocketKind;

namespace {

// One socket of the test's side, bound to 127.0.0.1 on a port the system
// picks; blocking, so that a test reads what it expects in order.
class TPeer {
public:
    explicit TPeer(int type) {
#if defined(_WIN32)
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
        Fd = ::socket(AF_INET, type, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        AddressLength length = sizeof address;
        if (Fd == NoSocket || ::bind(Fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        Port = ntohs(address.sin_port);
    }
    ~TPeer() { Close(); }
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    void Close() {
        if (Fd != NoSocket) CloseNative(Fd);
        Fd = NoSocket;
    }

    NativeSocket Fd = NoSocket;
    std::uint16_t Port = 0;
};

std::string Received(NativeSocket fd, sockaddr_in* from = nullptr) {
    char buffer[64];
    AddressLength length = sizeof(sockaddr_in);
    const int n = static_cast<int>(
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(from), from ? &length : nullptr));
    return n > 0 ? std::string(buffer, n) : std::string();
}

void SendTo(NativeSocket fd, const std::string& text, const sockaddr_in& to) {
    ::sendto(fd, text.data(), static_cast<int>(text.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool Send(Socket& socket, const std::string& text) {
    int error = -1;
    return socket.Send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, error) && error == 0;
}

// One Receive: the text, or "<n error>" when it gave no bytes.
std::string Receive(Socket& socket) {
    std::uint8_t buffer[64];
    int error = -1;
    const long n = socket.Receive(buffer, sizeof buffer, error);
    if (n <= 0) return "<" + std::to_string(n) + " " + std::to_string(error) + ">";
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

TEST(Socket, TcpCarriesBothWaysStopsOnRequestAndSeesThePeerClose) {
    TPeer listener(SOCK_STREAM);
    ASSERT_NE(listener.Port, 0);
    ASSERT_EQ(::listen(listener.Fd, 1), 0);
    int error = -1;
    auto socket = Socket::Connect(SocketKind::Tcp, "127.0.0.1", listener.Port, 2000, error);
    ASSERT_TRUE(socket) << error;
    const NativeSocket server = ::accept(listener.Fd, nullptr, nullptr);
    ASSERT_NE(server, NoSocket);

    EXPECT_TRUE(Send(*socket, "request"));
    EXPECT_EQ(Received(server), "request");

    // Nothing there yet: a read takes nothing, a wait runs out or is stopped.
    EXPECT_EQ(Receive(*socket), "<-1 0>");
    EXPECT_EQ(socket->Wait(nullptr, 30), Socket::WaitResult::TimedOut);
    auto stop = platform::Event::Create(true);
    stop->Set();
    EXPECT_EQ(socket->Wait(stop.get(), 2000), Socket::WaitResult::Stopped);

    ::send(server, "reply", 5, 0);
    EXPECT_EQ(socket->Wait(nullptr, 2000), Socket::WaitResult::Readable);
    EXPECT_EQ(Receive(*socket), "reply");

    CloseNative(server);
    EXPECT_EQ(socket->Wait(nullptr, 2000), Socket::WaitResult::Readable);
    EXPECT_EQ(Receive(*socket), "<0 0>");
}

TEST(Socket, ARefusedConnectionSaysSo) {
    TPeer bound(SOCK_STREAM);  // the port is ours, and nobody listens on it
    ASSERT_NE(bound.Port, 0);
    int error = 0;
    EXPECT_FALSE(Socket::Connect(SocketKind::Tcp, "127.0.0.1", bound.Port, 2000, error));
    EXPECT_EQ(error, ECONNREFUSED);
}

TEST(Socket, UdpTakesTheServersAddressUntilItFollowsOneSender) {
    TPeer server(SOCK_DGRAM), other(SOCK_DGRAM);
    ASSERT_NE(server.Port, 0);
    ASSERT_NE(other.Port, 0);
    int error = -1;
    auto socket = Socket::Connect(SocketKind::Udp, "127.0.0.1", server.Port, 2000, error);
    ASSERT_TRUE(socket) << error;

    EXPECT_TRUE(Send(*socket, "hello"));
    sockaddr_in client{};
    EXPECT_EQ(Received(server.Fd, &client), "hello");

    // The server's address answers from another port: taken, and followed.
    SendTo(other.Fd, "from the session port", client);
    EXPECT_EQ(socket->Wait(nullptr, 2000), Socket::WaitResult::Readable);
    EXPECT_EQ(Receive(*socket), "from the session port");
    socket->FollowLastSender();
    EXPECT_TRUE(Send(*socket, "next"));
    EXPECT_EQ(Received(other.Fd), "next");

    // From now on the first port is another sender, whose datagram is dropped.
    SendTo(server.Fd, "stale", client);
    EXPECT_EQ(socket->Wait(nullptr, 2000), Socket::WaitResult::Readable);
    EXPECT_EQ(Receive(*socket), "<-1 0>");
    SendTo(other.Fd, "again", client);
    EXPECT_EQ(socket->Wait(nullptr, 2000), Socket::WaitResult::Readable);
    EXPECT_EQ(Receive(*socket), "again");
}
