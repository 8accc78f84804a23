// Measures the data manager on a real pseudo-terminal with a device that
// answers at once:
//  - how soon SendCommand returns after the reply block has reached the
//    exchange thread: the reply's last byte + the 200 ms quiet time that ends
//    a block is the earliest moment the block can arrive, so the figure also
//    holds the serial component's own delivery time;
//  - the process's CPU time over 10 s with the port open and no request
//    outstanding (exchange thread, serial threads and the port's service
//    thread all waiting).
// Usage: exchange_bench [exchanges] [idle seconds]
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ExchangeSession.h"
#include "support/PtyPair.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int exchanges = argc > 1 ? std::atoi(argv[1]) : 30;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
    constexpr int ReadInterval = 200;

    bench::TTempFolder folder("hartcon-exchange-bench-");
    PtyPair pty;
    bench::TExchangeSession session(folder, "[ports]\nCOM1=" + pty.SlavePath + "\n");

    // The device: reads one request (14 bytes: 6 preambles, long address,
    // command 0, no data) and answers at once with a reply without data.
    const std::string reply("\xFF\xFF\xFF\xFF\xFF\x86\x3E\x00\x00\x00\x00\x00\x02\x00\x00\xBA", 16);
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> replied{0};
    std::thread device([&] {
        std::string in;
        while (!stop) {
            pollfd p{pty.Master, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(pty.Master, buf, sizeof buf);
            if (n <= 0) continue;
            in.append(buf, static_cast<std::size_t>(n));
            if (in.size() < 14) continue;
            in.clear();
            pty.Write(reply);
            replied = Clock::now().time_since_epoch().count();
        }
    });

    std::vector<double> late;
    for (int i = 0; i < exchanges; ++i) {
        DataManager->SendCommand(0, session.Address, session.Data, 0);
        const auto returned = Clock::now();
        const Clock::time_point written{Clock::duration(replied.load())};
        late.push_back(std::chrono::duration<double, std::milli>(returned - written).count() - ReadInterval);
    }
    std::sort(late.begin(), late.end());
    std::printf(
        "SendCommand after the reply block reached the exchange thread, %d exchanges: median %.2f ms, "
        "max %.2f ms (target <= 5 ms); time-outs %d\n",
        exchanges, late[late.size() / 2], late.back(), session.Observer.Timeouts.load());

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = bench::OwnCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double idle = bench::OwnCpuMs() - before;
    std::printf("idle: %d s with the port open and no request, CPU time %.3f ms (target < 10 ms)\n", idleSeconds, idle);

    stop = true;
    device.join();
    return late.back() <= 5.0 && idle < 10.0 ? 0 : 2;
}
