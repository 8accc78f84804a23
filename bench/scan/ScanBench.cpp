// A full scan of polling addresses 0 to 63 by the real hart-scan, with three
// devices on a hart-sim paced at 1200 baud, against its floor: a time-out for
// every empty address, counted as hart-scan counts it from the hand-over of
// the request, plus for each device its command 0 and command 13 exchanges at
// the line's floor (request and reply bytes at 11/1200 s each, the
// simulator's turnaround, the 200 ms quiet that ends a reply block, the write
// thread's 10 ms look), plus the 50 ms pause after the port opens.
// Usage: scan_bench [runs] [time-out ms]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"

extern char** environ;

using namespace bench;

namespace {

constexpr double ByteMs = 11.0 * 1000.0 / 1200.0;
constexpr int TurnaroundMs = 40;
constexpr int QuietMs = 200;
constexpr int WriteLookMs = 10;
constexpr int OpenSettleMs = 50;
constexpr int Addresses = 64;
constexpr int Devices = 3;
constexpr double Target = 1.02;

// Bytes on the line: hartcon's 6 preambles in a request, the simulator's 5 in
// a reply. Command 0 on a short frame: 11 B out, 34 B back (22 data bytes);
// command 13 on a long frame: 15 B out, 37 B back (21 data bytes).
constexpr int Command0Bytes = 11 + 34;
constexpr int Command13Bytes = 15 + 37;

double ExchangeFloor(int bytes) { return bytes * ByteMs + TurnaroundMs + QuietMs + WriteLookMs; }

// Runs the program with its output dropped; its exit status, -1 when it cannot start.
int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1;
    const int timeoutMs = argc > 2 ? std::atoi(argv[2]) : 1500;
    if (runs < 1 || timeoutMs < 1) {
        std::fprintf(stderr, "usage: scan_bench [runs] [time-out ms]\n");
        return 2;
    }
    TTempFolder folder("hartcon-scan-bench-");
    const std::string scan = folder.File("hart-scan");
    std::filesystem::copy_file(HART_SCAN_PATH, scan);
    THartSim sim(HART_SIM_PATH, folder.File("line"),
                 {"--turnaround", std::to_string(TurnaroundMs), "--device", "poll=0", "--device", "poll=21,id=21",
                  "--device", "poll=63,id=63"});

    const double floor = (Addresses - Devices) * double(timeoutMs) +
                         Devices * (ExchangeFloor(Command0Bytes) + ExchangeFloor(Command13Bytes)) + OpenSettleMs;
    std::printf(
        "Full scan 0-63, three devices, hart-sim paced at 1200 baud, turnaround %d ms, time-out %d ms\n"
        "  floor %.1f ms = 61 time-outs %d + 3 x (command 0 %.1f + command 13 %.1f) + open %d\n",
        TurnaroundMs, timeoutMs, floor, (Addresses - Devices) * timeoutMs, ExchangeFloor(Command0Bytes),
        ExchangeFloor(Command13Bytes), OpenSettleMs);
    bool met = true;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const int status = Run({scan, "--port", sim.Link(), "--csv", "--timeout", std::to_string(timeoutMs)});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const bool ok = status == 0 && ms <= floor * Target;
        met = met && ok;
        std::printf("  run %d: %.1f ms = %.4f x floor (target <= %.2f), exit status %d %s\n", i + 1, ms, ms / floor,
                    Target, status, ok ? "met" : "MISSED");
    }
    return met ? 0 : 2;
}
