// What the benchmark programs share: temporary folders, the simulator and
// hartcon as child processes, their CPU time and resident memory, generated
// protocol descriptions and the statistics of a series.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/SimProcess.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TTempFolder {
public:
    explicit TTempFolder(const std::string& prefix);
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    const std::string& Path() const { return Dir; }
    std::string File(const std::string& name) const { return Dir + "/" + name; }
    void Write(const std::string& name, const std::string& content) const;

private:
    std::string Dir;
};

// A hart-sim process whose terminal is linked as `link`, its messages
// dropped; stopped by SIGTERM when the object goes. Throws
// std::runtime_error when it does not come up.
class THartSim : public TSimLink {
public:
    THartSim(const std::string& program, const std::string& link, const std::vector<std::string>& args)
        : TSimLink(program.c_str(), link, args, "/dev/null") {
        if (!Ready()) throw std::runtime_error(program + " did not come up");
    }
};

// A program in its own folder with its standard input and output on pipes
// and its standard error in a file of that folder; killed when the object
// goes if it is still running.
class TChild {
public:
    TChild(const std::string& program, const std::string& cwd);
    ~TChild();
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    pid_t Pid() const { return ChildPid; }
    void Type(const std::string& text);
    // Reads until `text` appears after what earlier waits consumed, then
    // consumes it and everything before it. False after timeoutMs.
    bool WaitFor(const std::string& text, int timeoutMs);
    // Like WaitFor, for the nth appearance counted from the current point.
    bool WaitForCount(const std::string& text, int count, int timeoutMs);
    // How often text appears in all the output so far.
    int Occurrences(const std::string& text) const;
    // The output not yet consumed, and the standard error so far (for reports).
    std::string Unconsumed() const { return Output.substr(Consumed); }
    std::string Errors() const;
    // Exit status; -1 when it does not end within timeoutMs.
    int WaitExit(int timeoutMs);

    // CPU time of the whole process (every thread, ended ones included), ns.
    std::int64_t CpuNs() const;
    // CPU time of the process's main thread alone, ns; -1 when it cannot be read.
    std::int64_t MainThreadCpuNs() const;
    // VmRSS of /proc/PID/status, kB; -1 when it cannot be read.
    long RssKb() const;

private:
    bool Pump(Clock::time_point deadline);

    pid_t ChildPid = -1;
    int In = -1;
    int Out = -1;
    std::string Cwd;
    std::string Output;
    std::size_t Consumed = 0;
};

// A protocol description of `commands` commands, each with four request and
// four reply parameters, UTF-8 with Russian captions, and 64 statuses.
std::string GenerateProtocol(int commands);

// The value below which `share` of the sorted values lie (0.5: the median).
double Percentile(std::vector<double> values, double share);

// The benchmark's one count argument (its first), or `fallback` without
// one; a count below 1 prints "usage: `usage`" and ends the program with 2.
int CountArgument(int argc, char** argv, int fallback, const char* usage);

// Process CPU time of the calling process, ms.
double OwnCpuMs();

}  // namespace bench
