// Measures, on a real pseudo-terminal:
//  - the process's CPU time while a component is open and nothing arrives
//    (the owner's loop, the read and write threads and the port's service
//    thread all waiting), over an idle period of 10 s;
//  - the delay from the end of a burst's quiet time (last byte + ReadInterval)
//    to the moment OnReceiveData runs on the owner's thread;
//  - the CPU time over 2 s after the far end has gone (nothing may spin on
//    the dead line while the owner has not yet closed the port).
// Usage: serial_bench [idle seconds] [bursts]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "serial/Comm32.h"
#include "support/PtyPair.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int bursts = argc > 2 ? std::atoi(argv[2]) : 20;
    constexpr int ReadInterval = 200;

    PtyPair pty;
    TComm32 comm;
    comm.CommPort = pty.SlavePath;
    comm.BaudRate = 1200;
    comm.Bits = 8;
    comm.StopBits = 1;
    comm.ReadInterval = ReadInterval;
    Clock::time_point delivered{};
    std::size_t deliveredBytes = 0;
    comm.OnReceiveData = [&](TComm32*, const std::uint8_t*, std::uint16_t n) {
        delivered = Clock::now();
        deliveredBytes += n;
    };
    if (!comm.OpenPort()) {
        std::fprintf(stderr, "cannot open %s\n", pty.SlavePath.c_str());
        return 1;
    }
    PumpFor(300);  // the threads settle into their waits

    const double cpuBefore = bench::OwnCpuMs();
    PumpFor(idleSeconds * 1000);
    const double idleCpu = bench::OwnCpuMs() - cpuBefore;
    std::printf("idle: %d s open and quiet, CPU time %.3f ms (target < 10 ms)\n", idleSeconds, idleCpu);

    const std::string frame("\xFF\xFF\xFF\xFF\xFF\x06\x80\x00\x0E\x00\x40\x00\x00\x00\x00\x00\x00\x00\xC8", 19);
    std::vector<double> lateness;
    for (int i = 0; i < bursts; ++i) {
        deliveredBytes = 0;
        delivered = {};
        pty.Write(frame);
        const auto quietEnds = Clock::now() + std::chrono::milliseconds(ReadInterval);
        if (!PumpUntil([&] { return deliveredBytes == frame.size(); }, 5000)) {
            std::fprintf(stderr, "burst %d not delivered\n", i);
            return 1;
        }
        lateness.push_back(std::chrono::duration<double, std::milli>(delivered - quietEnds).count());
        PumpFor(50);
    }
    std::sort(lateness.begin(), lateness.end());
    std::printf(
        "delivery after the quiet time, %d bursts of %zu bytes: median %.2f ms, max %.2f ms "
        "(target <= 5 ms)\n",
        bursts, frame.size(), lateness[lateness.size() / 2], lateness.back());

    int hangups = 0;
    comm.OnRequestHangup = [&](TComm32*) { ++hangups; };
    pty.CloseMaster();
    if (!PumpUntil([&] { return hangups > 0; }, 5000)) {
        std::fprintf(stderr, "no hang-up after the far end went\n");
        return 1;
    }
    const double deadBefore = bench::OwnCpuMs();
    PumpFor(2000);
    const double deadCpu = bench::OwnCpuMs() - deadBefore;
    std::printf("after the far end went: CPU time %.3f ms over 2 s\n", deadCpu);
    comm.ClosePort();
    return idleCpu < 10.0 && lateness.back() <= 5.0 && deadCpu < 10.0 ? 0 : 2;
}
