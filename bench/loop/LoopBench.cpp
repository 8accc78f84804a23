// hartcon's requests on a loop it shares with another master or a bursting
// device: the data manager runs in this process with SharedLoop on and off,
// on a hart-sim whose line is a shared half-duplex loop at 1200 baud. Each
// scenario sends N requests of command 1, each after a random pause, so that
// they are handed over at every point of the other stations' traffic.
//
// With SharedLoop on the targets are no collision, and a median time from
// hand-over to reply within 1.05 x the floor the link rules allow: from the
// hand-over to the end of the next device frame that gives this (secondary)
// master the link (none when the hand-over falls inside such a grant), then
// the request's own exchange on the line (request and reply bytes at 11/1200 s
// each and the device's turnaround). The floor of each request is taken from
// the simulator's transcript, which dates every frame it puts on the line.
// With SharedLoop off the collisions are only reported.
// Usage: loop_bench [requests per scenario]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ExchangeSession.h"
#include "exchange/Frames.h"

using namespace bench;

namespace {

constexpr double ByteMs = 11.0 * 1000.0 / 1200.0;
constexpr int TurnaroundMs = 40;
constexpr double GrantMs = 8 * ByteMs - 2 * ByteMs;  // the link grant less HOLD
constexpr double MedianTarget = 1.05;
constexpr int MaxPauseMs = 600;

// Milliseconds since local midnight, as the transcript dates its lines.
double LocalDayMs(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    const double ms =
        std::chrono::duration<double, std::milli>(t - std::chrono::system_clock::from_time_t(seconds)).count();
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000.0 + ms;
}

struct TRequestTime {
    double HandedOver = 0;  // local day ms
    double Ms = 0;          // to the reply
    double OwnLineMs = 0;   // request, turnaround and reply on the line
    bool Replied = false;
};

struct TLoopRun {
    std::vector<TRequestTime> Requests;
    std::vector<double> GrantEnds;  // local day ms of device frames to the primary master
    std::string Report;             // the simulator's last line
    int Collisions = -1;
};

// Ends of the device frames that grant the secondary master the link, and the
// simulator's report, from its transcript.
void ReadTranscript(const std::string& path, TLoopRun& run) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        int h = 0, m = 0, s = 0, ms = 0;
        char direction[3] = {};
        if (std::sscanf(line.c_str(), "%d:%d:%d.%d %2s", &h, &m, &s, &ms, direction) != 5) continue;
        if (line.find("shared loop:") != std::string::npos) {
            run.Report = line.substr(line.find("shared loop:"));
            const auto at = line.find("collisions ");
            if (at != std::string::npos) run.Collisions = std::atoi(line.c_str() + at + 11);
            continue;
        }
        if (std::string(direction) != "TX") continue;
        std::istringstream hex(line.substr(16));
        std::vector<int> bytes;
        std::string word;
        while (hex >> word && word.size() == 2) bytes.push_back(std::stoi(word, nullptr, 16));
        std::size_t at = 0;
        while (at < bytes.size() && bytes[at] == 0xFF) ++at;
        if (at + 1 >= bytes.size() || !(bytes[at + 1] & 0x80)) continue;
        const double start = ((h * 60 + m) * 60 + s) * 1000.0 + ms;
        run.GrantEnds.push_back(start + static_cast<double>(bytes.size()) * ByteMs);
    }
}

double FloorMs(const TLoopRun& run, const TRequestTime& r) {
    double wait = -1;
    for (double end : run.GrantEnds) {
        if (end <= r.HandedOver && r.HandedOver <= end + GrantMs) return r.OwnLineMs;
        if (end > r.HandedOver) {
            wait = end - r.HandedOver;
            break;
        }
    }
    return wait < 0 ? -1 : wait + r.OwnLineMs;
}

TLoopRun Measure(const TTempFolder& folder, bool polite, const std::vector<std::string>& simArgs, int requests,
                 unsigned seed) {
    const std::string transcript = folder.File(std::string("loop-") + (polite ? "on" : "off") + ".transcript");
    TLoopRun run;
    {
        std::vector<std::string> args = {"--loop",   "shared",       "--transcript",
                                         transcript, "--turnaround", std::to_string(TurnaroundMs)};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        THartSim sim(HART_SIM_PATH, folder.File("loop"), args);
        TExchangeSession session(folder, std::string("[common]\nSharedLoop=") + (polite ? "True" : "False") +
                                             "\n[ports]\nCOM1=" + sim.Link() + "\n");
        const TCountingObserver& observer = session.Observer;
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> pause(0, MaxPauseMs);

        session.Exchange(1);  // opens the port
        for (int i = 0; i < requests; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            TRequestTime r;
            r.HandedOver = LocalDayMs(std::chrono::system_clock::now());
            const int failed = observer.Failed();
            r.Ms = session.Exchange(1);
            r.Replied = observer.Failed() == failed;
            r.OwnLineMs = (observer.RequestBytes + observer.ReplyBytes) * ByteMs + TurnaroundMs;
            run.Requests.push_back(r);
        }
    }  // the simulator ends and writes its report
    ReadTranscript(transcript, run);
    return run;
}

// Prints one scenario; true when its targets are met.
bool Report(const char* name, bool polite, const TLoopRun& run) {
    std::vector<double> times, ratios;
    int replied = 0;
    for (const TRequestTime& r : run.Requests) {
        if (!r.Replied) continue;
        ++replied;
        times.push_back(r.Ms);
        if (const double floor = FloorMs(run, r); floor > 0) ratios.push_back(r.Ms / floor);
    }
    const int n = static_cast<int>(run.Requests.size());
    std::printf("  %s, SharedLoop=%s: %d of %d requests answered, collisions %d (%.1f %% of the requests)\n", name,
                polite ? "True" : "False", replied, n, run.Collisions, n ? 100.0 * run.Collisions / n : 0.0);
    std::printf("    hart-sim: %s\n", run.Report.c_str());
    if (times.empty()) return !polite;
    std::printf("    hand-over to reply: median %.1f ms, p90 %.1f ms, max %.1f ms\n", Percentile(times, 0.5),
                Percentile(times, 0.9), Percentile(times, 1.0));
    if (!polite) return true;
    const double median = ratios.empty() ? 0 : Percentile(ratios, 0.5);
    const bool met = run.Collisions == 0 && replied == n && !ratios.empty() && median <= MedianTarget;
    std::printf(
        "    against the link rules' floor (wait for the turn + own exchange on the line), per request: median "
        "%.4f x (target <= %.2f), p90 %.4f x, collisions %d (target 0) %s\n",
        median, MedianTarget, ratios.empty() ? 0 : Percentile(ratios, 0.9), run.Collisions, met ? "met" : "MISSED");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = CountArgument(argc, argv, 100, "loop_bench [requests per scenario]");
    TTempFolder folder("hartcon-loop-bench-");
    std::printf(
        "hartcon on hart-sim's shared loop (1200 baud, turnaround %d ms): %d requests of command 1 per scenario, "
        "each after a random pause of 0 to %d ms\n",
        TurnaroundMs, requests, MaxPauseMs);
    const std::vector<std::string> polling = {};
    const std::vector<std::string> bursting = {"--other-master", "none", "--fault", "burst=500"};
    bool met = true;
    met = Report("a primary master polling command 3", true, Measure(folder, true, polling, requests, 1)) && met;
    met = Report("a primary master polling command 3", false, Measure(folder, false, polling, requests, 1)) && met;
    met = Report("a device bursting every 500 ms", true, Measure(folder, true, bursting, requests, 2)) && met;
    met = Report("a device bursting every 500 ms", false, Measure(folder, false, bursting, requests, 2)) && met;
    return met ? 0 : 2;
}
