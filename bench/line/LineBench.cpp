// How close one exchange comes to what the line and the design allow. The
// data manager runs in this process on a real hart-sim process that paces its
// bytes at 1200 baud (11 bits a byte) and takes the request's own line time
// before its turnaround. For commands 0, 1 and 3 it times SendCommand from its
// call to its return and compares the time with the floor:
//   request bytes and reply bytes at 11/1200 s each
//   + the simulator's turnaround
//   + the 200 ms quiet time that ends a reply block (the port's ReadInterval)
//   + the write thread's 10 ms look at its stop order before each block.
// Usage: line_bench [exchanges per command]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "exchange/DataManager.h"
#include "exchange/Frames.h"
#include "platform/ComNames.h"
#include "shell/Application.h"

using namespace bench;

namespace {

constexpr double ByteMs = 11.0 * 1000.0 / 1200.0;
constexpr int TurnaroundMs = 40;
constexpr int QuietMs = 200;     // the exchange thread's ReadInterval
constexpr int WriteLookMs = 10;  // the write thread's look before each block
constexpr double MedianTarget = 1.02;
constexpr double TailTarget = 1.05;

// Counts what the exchange thread tells, and keeps the last frame sizes.
class TCountingObserver final : public TDataObserver {
public:
    void RequestSent(std::uint16_t, const std::uint8_t*, bool, std::int32_t, std::int32_t FrameLength) const override {
        RequestBytes = FrameLength;
    }
    void ResponseReceived(const TResponseFrame& Frame) const override {
        // Preambles, delimiter, five address bytes, command, byte count, the
        // counted status and data bytes, checksum.
        ReplyBytes = Frame.PreambleCount + 9 + Frame.ByteCount;
        ReplyCommand = Frame.Command;
        ++Ended;
    }
    void ResponseTimeout() const override {
        ++Timeouts;
        ++Ended;
    }
    void RequestHangup() const override {
        ++Hangups;
        ++Ended;
    }

    // The observers are told after Finished is set: wait for them.
    void WaitForEnded(int count) const {
        while (Ended.load() < count) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    mutable std::atomic<int> RequestBytes{0}, ReplyBytes{0}, ReplyCommand{-1};
    mutable std::atomic<int> Ended{0}, Timeouts{0}, Hangups{0};
};

struct TFloor {
    double Request = 0, Reply = 0;
    double Total() const { return Request + TurnaroundMs + Reply + QuietMs + WriteLookMs; }
};

}  // namespace

int main(int argc, char** argv) {
    const int exchanges = argc > 1 ? std::atoi(argv[1]) : 30;
    if (exchanges < 1) {
        std::fprintf(stderr, "usage: line_bench [exchanges per command]\n");
        return 2;
    }
    TTempFolder folder("hartcon-line-bench-");
    THartSim sim(HART_SIM_PATH, folder.File("line"), {"--turnaround", std::to_string(TurnaroundMs)});
    folder.Write("Options.ini", "[ports]\nCOM1=" + sim.Link() + "\n");

    int devNull = ::open("/dev/null", O_RDWR);
    Application = new TApplication(folder.File("Options.ini"), platform::TConsole::CreatePlain(devNull, devNull));
    platform::SetPortsLookup([](const std::string& name) { return Application->ReadSetting("ports", name); });
    DataManager = new TDataManager();
    TCountingObserver observer;
    DataManager->RegisterObserver(&observer);

    TDeviceAddress address{};
    address.Bytes = {0x3E, 0, 0, 0, 0};
    const TCommandData data{};

    // The first request opens the port and waits 50 ms before it is sent.
    int ended = 0;
    DataManager->SendCommand(0, address, data, 0);
    observer.WaitForEnded(++ended);

    std::printf(
        "Exchange time against the line's floor: hart-sim paced at 1200 baud, 11 bits a byte, turnaround "
        "%d ms; %d exchanges per command\n",
        TurnaroundMs, exchanges);
    bool met = observer.Timeouts == 0 && observer.Hangups == 0;
    for (const std::uint16_t command : {0, 1, 3}) {
        std::vector<double> ratios, times;
        TFloor floor;
        for (int i = 0; i < exchanges; ++i) {
            const auto start = Clock::now();
            DataManager->SendCommand(command, address, data, 0);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            observer.WaitForEnded(++ended);
            if (observer.ReplyCommand != command) {
                std::printf("  command %u: exchange %d ended without its reply\n", command, i + 1);
                met = false;
                continue;
            }
            floor = TFloor{observer.RequestBytes * ByteMs, observer.ReplyBytes * ByteMs};
            times.push_back(ms);
            ratios.push_back(ms / floor.Total());
        }
        if (ratios.empty()) continue;
        const double median = Percentile(ratios, 0.5), tail = Percentile(ratios, 0.99);
        met = met && median <= MedianTarget && tail <= TailTarget;
        std::printf(
            "  command %u: floor %.1f ms = request %d B %.1f + turnaround %d + reply %d B %.1f + quiet %d + "
            "write look %d\n",
            command, floor.Total(), observer.RequestBytes.load(), floor.Request, TurnaroundMs,
            observer.ReplyBytes.load(), floor.Reply, QuietMs, WriteLookMs);
        std::printf(
            "             median %.1f ms = %.4f x floor (target <= %.2f), p99 %.1f ms = %.4f x floor "
            "(target <= %.2f), min %.1f ms %s\n",
            Percentile(times, 0.5), median, MedianTarget, Percentile(times, 0.99), tail, TailTarget,
            Percentile(times, 0), median <= MedianTarget && tail <= TailTarget ? "met" : "MISSED");
    }
    if (observer.Timeouts || observer.Hangups)
        std::printf("  time-outs %d, hang-ups %d\n", observer.Timeouts.load(), observer.Hangups.load());

    delete DataManager;
    platform::SetPortsLookup(nullptr);
    delete Application;
    return met ? 0 : 2;
}
