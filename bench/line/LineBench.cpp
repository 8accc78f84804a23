// How close one exchange comes to what the line allows, with both ends of a
// reply block (ReplyEnd Quiet and Frame) side by side in one run. The data
// manager runs in this process on a real hart-sim process that paces its
// bytes at 1200 baud (11 bits a byte) and takes the request's own line time
// before its turnaround. For commands 0, 1 and 3 it times SendCommand from its
// call to its return and compares the time with the line's floor:
//   request bytes and reply bytes at 11/1200 s each
//   + the simulator's turnaround.
// With Quiet the design adds to that the 200 ms quiet time that ends a reply
// block (the port's ReadInterval) and the write thread's 10 ms look at its
// stop order before each block; its own floor counts them too.
// The bytes pass through a relay in this process (a pseudo-terminal of its
// own between the port and the simulator), which notes when the last byte of
// a reply went to the port and when the next request's first byte came back:
// the program's own turnaround. Beside it: the CPU time of the process per
// exchange (every thread but the relay's), and the context switches of the
// thread that calls SendCommand.
// Usage: line_bench [exchanges per command]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "ExchangeSession.h"
#include "exchange/Frames.h"

using namespace bench;

namespace {

constexpr double ByteMs = 11.0 * 1000.0 / 1200.0;
constexpr int TurnaroundMs = 40;
constexpr int QuietMs = 200;     // the exchange thread's ReadInterval
constexpr int WriteLookMs = 10;  // the write thread's look before each block, with Quiet
// Quiet against its own floor (the line's and the design's delays).
constexpr double QuietMedianTarget = 1.02;
constexpr double QuietTailTarget = 1.05;
// Frame against the line's floor.
constexpr double FrameMedianTarget = 1.005;
constexpr double FrameTailTarget = 1.02;
constexpr double FrameCpuTargetMs = 2.5;
constexpr double TurnTailTargetMs = 1.0;  // reply's last byte to the next request's first, 90th percentile
constexpr std::uint16_t Commands[] = {0, 1, 3};

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

long OwnContextSwitches() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

void MakeRaw(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

// Between the port and the simulator: a pseudo-terminal whose far end the
// port opens, and the simulator's terminal, bytes passed on as they come.
class TRelay {
public:
    explicit TRelay(const std::string& simLink) {
        Master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0)
            throw std::runtime_error("no pseudo-terminal for the relay");
        Slave = ::ptsname(Master);
        // Held open so that the port's close does not hang the terminal up.
        Hold = ::open(Slave.c_str(), O_RDWR | O_NOCTTY);
        Sim = ::open(simLink.c_str(), O_RDWR | O_NOCTTY);
        if (Hold < 0 || Sim < 0) throw std::runtime_error("cannot open the relay's terminals");
        MakeRaw(Hold);
        MakeRaw(Sim);
        if (::pipe(StopPipe) != 0) throw std::runtime_error("no pipe");
        Thread = std::thread([this] { Run(); });
    }
    ~TRelay() {
        [[maybe_unused]] ssize_t n = ::write(StopPipe[1], "x", 1);
        Thread.join();
        for (int fd : {Master, Hold, Sim, StopPipe[0], StopPipe[1]}) ::close(fd);
    }
    const std::string& Path() const { return Slave; }

    // The turnarounds seen since the last call, ms.
    std::vector<double> TakeTurns() {
        std::lock_guard lock(Lock);
        return std::exchange(Turns, {});
    }
    double CpuMs() const { return Cpu.load(); }

private:
    void Run() {
        char buffer[4096];
        Clock::time_point lastReply{};
        bool replied = false;
        for (;;) {
            pollfd p[3] = {{Master, POLLIN, 0}, {Sim, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) continue;
            if (p[2].revents) break;
            if (p[1].revents & POLLIN) {
                const ssize_t n = ::read(Sim, buffer, sizeof buffer);
                if (n > 0 && ::write(Master, buffer, static_cast<std::size_t>(n)) == n) {
                    lastReply = Clock::now();
                    replied = true;
                }
            }
            if (p[0].revents & POLLIN) {
                const ssize_t n = ::read(Master, buffer, sizeof buffer);
                if (n > 0) {
                    const auto now = Clock::now();
                    if (replied) {
                        std::lock_guard lock(Lock);
                        Turns.push_back(std::chrono::duration<double, std::milli>(now - lastReply).count());
                    }
                    replied = false;
                    [[maybe_unused]] ssize_t w = ::write(Sim, buffer, static_cast<std::size_t>(n));
                }
            }
            Cpu.store(ThreadCpuMs());
        }
    }

    int Master = -1, Hold = -1, Sim = -1;
    int StopPipe[2] = {-1, -1};
    std::string Slave;
    std::mutex Lock;
    std::vector<double> Turns;
    std::atomic<double> Cpu{0};
    std::thread Thread;
};

// The line's share of one exchange: request and reply bytes and the turnaround.
struct TFloor {
    int RequestBytes = 0, ReplyBytes = 0;
    double Request() const { return RequestBytes * ByteMs; }
    double Reply() const { return ReplyBytes * ByteMs; }
    double Line() const { return Request() + TurnaroundMs + Reply(); }
    double Design() const { return Line() + QuietMs + WriteLookMs; }
};

struct TSeries {
    std::vector<double> Times;  // ms
    TFloor Floor;
    double CpuMs = 0;           // of this process but the relay, per exchange
    double Switches = 0;        // of the calling thread, per exchange
    std::vector<double> Turns;  // reply's last byte to the next request's first, ms
    bool Complete = true;
    double Median() const { return Percentile(Times, 0.5); }
    double Tail() const { return Percentile(Times, 0.99); }
};

struct TSetting {
    const char* Name;
    std::vector<TSeries> Series;  // one per command
    int Timeouts = 0, Hangups = 0;
};

// One data manager with ReplyEnd=`name` on the simulator's line: a first
// exchange opens the port, then `exchanges` of each command.
TSetting Measure(const TTempFolder& folder, TRelay& relay, const char* name, int exchanges) {
    TExchangeSession session(folder,
                             std::string("[common]\nReplyEnd=") + name + "\n[ports]\nCOM1=" + relay.Path() + "\n");
    const TCountingObserver& observer = session.Observer;

    // The first request opens the port and waits 50 ms before it is sent.
    session.Exchange(0);

    TSetting setting{name, {}, 0, 0};
    for (const std::uint16_t command : Commands) {
        TSeries series;
        relay.TakeTurns();
        const double cpuStart = OwnCpuMs() - relay.CpuMs();
        const long switchesStart = OwnContextSwitches();
        for (int i = 0; i < exchanges; ++i) {
            const double ms = session.Exchange(command);
            if (observer.ReplyCommand != command) {
                std::printf("  %s, command %u: exchange %d ended without its reply\n", name, command, i + 1);
                series.Complete = false;
                continue;
            }
            series.Floor = TFloor{observer.RequestBytes, observer.ReplyBytes};
            series.Times.push_back(ms);
        }
        series.CpuMs = (OwnCpuMs() - relay.CpuMs() - cpuStart) / exchanges;
        series.Switches = static_cast<double>(OwnContextSwitches() - switchesStart) / exchanges;
        series.Turns = relay.TakeTurns();
        setting.Series.push_back(std::move(series));
    }
    setting.Timeouts = observer.Timeouts;
    setting.Hangups = observer.Hangups;
    return setting;
}

}  // namespace

int main(int argc, char** argv) {
    const int exchanges = CountArgument(argc, argv, 30, "line_bench [exchanges per command]");
    TTempFolder folder("hartcon-line-bench-");
    THartSim sim(HART_SIM_PATH, folder.File("line"), {"--turnaround", std::to_string(TurnaroundMs)});
    TRelay relay(sim.Link());

    std::printf(
        "Exchange time against the line's floor: hart-sim paced at 1200 baud, 11 bits a byte, turnaround "
        "%d ms; %d exchanges per command and setting, ReplyEnd=Quiet then ReplyEnd=Frame on the same "
        "simulator\n",
        TurnaroundMs, exchanges);
    const TSetting quiet = Measure(folder, relay, "Quiet", exchanges);
    const TSetting frame = Measure(folder, relay, "Frame", exchanges);

    bool met = quiet.Timeouts + quiet.Hangups + frame.Timeouts + frame.Hangups == 0;
    for (std::size_t c = 0; c < std::size(Commands); ++c) {
        const TSeries& q = quiet.Series[c];
        const TSeries& f = frame.Series[c];
        met = met && q.Complete && f.Complete;
        if (q.Times.empty() || f.Times.empty()) continue;
        const TFloor& floor = f.Floor;
        std::printf("  command %u: line floor %.1f ms = request %d B %.1f + turnaround %d + reply %d B %.1f\n",
                    Commands[c], floor.Line(), floor.RequestBytes, floor.Request(), TurnaroundMs, floor.ReplyBytes,
                    floor.Reply());

        const double fMedian = f.Median() / floor.Line(), fTail = f.Tail() / floor.Line();
        const double turn90 = f.Turns.empty() ? 0 : Percentile(f.Turns, 0.9);
        const bool fMet = fMedian <= FrameMedianTarget && fTail <= FrameTailTarget && f.CpuMs <= FrameCpuTargetMs &&
                          !f.Turns.empty() && turn90 <= TurnTailTargetMs;
        std::printf(
            "    Frame: median %.1f ms = %.4f x line floor (target <= %.3f), p99 %.1f ms = %.4f x (target <= "
            "%.2f), min %.1f ms, CPU %.3f ms per exchange (target <= %.1f), context switches of the waiting thread "
            "%.1f per exchange; reply's last byte to the next request's first: median %.3f ms, p90 %.3f ms (target "
            "<= %.1f), max %.3f ms %s\n",
            f.Median(), fMedian, FrameMedianTarget, f.Tail(), fTail, FrameTailTarget, Percentile(f.Times, 0), f.CpuMs,
            FrameCpuTargetMs, f.Switches, f.Turns.empty() ? 0 : Percentile(f.Turns, 0.5), turn90, TurnTailTargetMs,
            f.Turns.empty() ? 0 : Percentile(f.Turns, 1), fMet ? "met" : "MISSED");

        const double qMedian = q.Median() / q.Floor.Design(), qTail = q.Tail() / q.Floor.Design();
        const bool qMet = qMedian <= QuietMedianTarget && qTail <= QuietTailTarget;
        std::printf(
            "    Quiet: median %.1f ms = %.4f x line floor; against its own floor %.1f ms (+ quiet %d + write "
            "look %d) %.4f x (target <= %.2f), p99 %.4f x (target <= %.2f), CPU %.3f ms per exchange, context "
            "switches %.1f; reply's last byte to the next request's first: median %.3f ms (with its %d ms quiet and "
            "%d ms look) %s\n",
            q.Median(), q.Median() / q.Floor.Line(), q.Floor.Design(), QuietMs, WriteLookMs, qMedian, QuietMedianTarget,
            qTail, QuietTailTarget, q.CpuMs, q.Switches, q.Turns.empty() ? 0 : Percentile(q.Turns, 0.5), QuietMs,
            WriteLookMs, qMet ? "met" : "MISSED");
        std::printf("    Quiet / Frame, medians: %.3f\n", q.Median() / f.Median());
        met = met && fMet && qMet;
    }
    for (const TSetting* s : {&quiet, &frame})
        if (s->Timeouts || s->Hangups)
            std::printf("  %s: time-outs %d, hang-ups %d\n", s->Name, s->Timeouts, s->Hangups);
    return met ? 0 : 2;
}
