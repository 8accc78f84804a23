// What the kernel tells of a running process through /proc: its CPU time,
// resident memory, open files and threads.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace proc {

// User and system CPU time of the whole process so far, in milliseconds;
// -1 when it cannot be read.
inline long CpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name in parentheses may hold blanks: count fields after it.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = -1, stime = -1;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    if (utime < 0 || stime < 0) return -1;
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// CPU milliseconds the process used while `during` ran.
inline long CpuMsWhile(pid_t pid, const std::function<void()>& during) {
    const long before = CpuMs(pid);
    during();
    const long after = CpuMs(pid);
    return before < 0 || after < 0 ? -1 : after - before;
}

// Resident memory in kB (VmRSS), -1 when it cannot be read.
inline long ResidentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

inline int EntriesOf(const std::string& folder) {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return ec ? -1 : n;
}

// Open file descriptors and threads of the process.
inline int OpenFiles(pid_t pid) { return EntriesOf("/proc/" + std::to_string(pid) + "/fd"); }
inline int Threads(pid_t pid) { return EntriesOf("/proc/" + std::to_string(pid) + "/task"); }

}  // namespace proc
