// One exchange over HART-IP on loopback. The data manager runs in this
// process; a real hart-sim process serves the device over TCP and UDP on
// 127.0.0.1 and answers each token-passing PDU after its turnaround, with no
// line time. SendCommand of command 1 is timed from its call to its return,
// side by side (one after the other, in turn) with a plain client of this
// benchmark that sends the same frame over a session of its own and waits for
// the reply on a blocking socket: what SendCommand takes beyond the plain
// client is this side's cost (the session's thread, the component's window,
// the exchange thread and the hand-over to SendCommand's caller).
// Usage: hartip_bench [exchanges per transport]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ExchangeSession.h"
#include "exchange/Frames.h"
#include "serial/HartIp.h"
#include "support/HartIpSim.h"

using namespace bench;

namespace {

constexpr int TurnaroundMs = 40;
// This side's share of an exchange: the median within 0.5 ms of the plain
// client's, the slowest in a hundred within 2 ms of its slowest in a hundred.
constexpr double MedianBeyondMs = 0.5;
constexpr double TailBeyondMs = 2.0;

// The plain client: one HART-IP session on a socket of its own, one request
// frame at a time, the reply awaited on the blocking socket.
class TPlainClient {
public:
    TPlainClient(bool udp, int port) : Udp(udp) {
        Fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
        To.sin_family = AF_INET;
        To.sin_port = htons(static_cast<std::uint16_t>(port));
        To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (Fd < 0 || (!udp && ::connect(Fd, reinterpret_cast<const sockaddr*>(&To), sizeof To) != 0))
            throw std::runtime_error("the plain client cannot reach hart-sim");
        const int one = 1;
        if (!udp) ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval wait{5, 0};
        ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // Over UDP the server answers from the session's own port, which
        // takes the requests from then on.
        if (!Ask(hartip::TMessageId::SessionInitiate, hartip::SessionInitiateBody(hartip::MasterPrimary, 30000)))
            throw std::runtime_error("hart-sim refused the plain client's session");
    }
    ~TPlainClient() { ::close(Fd); }

    // One exchange; false when no reply came.
    bool Exchange(const std::vector<std::uint8_t>& frame) { return Ask(hartip::TMessageId::TokenPassingPdu, frame); }

private:
    bool Ask(hartip::TMessageId id, const std::vector<std::uint8_t>& body) {
        hartip::THeader header;
        header.Id = id;
        header.Sequence = Sequence++;
        const auto bytes = hartip::Encode(header, body);
        if (!Send(bytes)) return false;
        std::uint8_t buffer[hartip::MaxMessageSize];
        for (;;) {
            std::size_t got = 0, want = hartip::HeaderSize;
            if (Udp) {
                sockaddr_in from{};
                socklen_t size = sizeof from;
                const ssize_t n = ::recvfrom(Fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
                if (n < static_cast<ssize_t>(hartip::HeaderSize)) return false;
                To = from;
                got = static_cast<std::size_t>(n);
            } else {
                while (got < want) {
                    const ssize_t n = ::recv(Fd, buffer + got, want - got, 0);
                    if (n <= 0) return false;
                    got += static_cast<std::size_t>(n);
                    if (got >= hartip::HeaderSize) {
                        const auto read = hartip::ReadHeader(std::span<const std::uint8_t>(buffer, got));
                        if (!read || read->Fault != hartip::THeaderFault::None) return false;
                        want = read->Header.ByteCount;
                    }
                }
            }
            const auto read = hartip::ReadHeader(std::span<const std::uint8_t>(buffer, got));
            if (!read) return false;
            // A keep-alive of the server is answered; only the reply to this request ends the wait.
            if (read->Header.Id == hartip::TMessageId::KeepAlive &&
                read->Header.Type == hartip::TMessageType::Request) {
                hartip::THeader answer = read->Header;
                answer.Type = hartip::TMessageType::Response;
                Send(hartip::Encode(answer, {}));
                continue;
            }
            if (read->Header.Id == id && read->Header.Sequence == header.Sequence) return true;
        }
    }

    bool Send(const std::vector<std::uint8_t>& bytes) {
        const ssize_t n =
            Udp ? ::sendto(Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&To), sizeof To)
                : ::send(Fd, bytes.data(), bytes.size(), 0);
        return n == static_cast<ssize_t>(bytes.size());
    }

    bool Udp;
    int Fd = -1;
    std::uint16_t Sequence = 0;
    sockaddr_in To{};
};

}  // namespace

int main(int argc, char** argv) {
    const int exchanges = CountArgument(argc, argv, 200, "hartip_bench [exchanges per transport]");
    TTempFolder folder("hartcon-hartip-bench-");
    THartIpSim sim(HART_SIM_PATH, folder.Path(), {"--turnaround", std::to_string(TurnaroundMs)});
    if (sim.Port <= 0) {
        std::fprintf(stderr, "hart-sim did not come up\n");
        return 2;
    }
    const std::string port = std::to_string(sim.Port);
    TExchangeSession session(
        folder, "[ports]\nCOM1=hart-ip://127.0.0.1:" + port + "\nCOM2=hart-ip+udp://127.0.0.1:" + port + "\n");
    const TCountingObserver& observer = session.Observer;

    std::printf(
        "SendCommand over HART-IP on 127.0.0.1 against hart-sim's %d ms turnaround (no line time); "
        "%d exchanges of command 1 per transport\n",
        TurnaroundMs, exchanges);
    bool met = true;
    for (const int com : {1, 2}) {
        DataManager->SetPortNumber(com);
        // The first request opens the session.
        session.Exchange(1);
        TPlainClient plain(com == 2, sim.Port);
        const std::vector<std::uint8_t> frame = BuildRequestFrame(0, 1, session.Address, session.Data, 0);
        std::vector<double> times, plainTimes;
        int plainFailed = 0;
        for (int i = 0; i < exchanges; ++i) {
            times.push_back(session.Exchange(1));
            const auto start = Clock::now();
            if (plain.Exchange(frame))
                plainTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            else ++plainFailed;
        }
        if (plainTimes.empty()) {
            std::printf("  %s: the plain client had no reply\n", com == 1 ? "TCP" : "UDP");
            met = false;
            continue;
        }
        const double median = Percentile(times, 0.5), tail = Percentile(times, 0.99);
        const double plainMedian = Percentile(plainTimes, 0.5), plainTail = Percentile(plainTimes, 0.99);
        const bool ok = median - plainMedian <= MedianBeyondMs && tail - plainTail <= TailBeyondMs && !plainFailed;
        met = met && ok;
        std::printf(
            "  %s: SendCommand median %.2f ms, p99 %.2f ms, min %.2f ms; plain client median %.2f ms, p99 %.2f ms "
            "(hart-sim's own turnaround of %d ms on loopback); beyond it: median + %.2f (target <= %.1f), p99 + "
            "%.2f (target <= %.1f) %s\n",
            com == 1 ? "TCP" : "UDP", median, tail, Percentile(times, 0), plainMedian, plainTail, TurnaroundMs,
            median - plainMedian, MedianBeyondMs, tail - plainTail, TailBeyondMs, ok ? "met" : "MISSED");
    }
    if (observer.Failed()) {
        std::printf("  time-outs and hang-ups: %d\n", observer.Failed());
        met = false;
    }
    return met ? 0 : 2;
}
