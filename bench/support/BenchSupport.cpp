#include "BenchSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace bench {

namespace {

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

void StopChild(pid_t& pid, int signal) {
    if (pid <= 0) return;
    kill(pid, signal);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

TTempFolder::TTempFolder(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    Dir = tmpl;
}

TTempFolder::~TTempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
}

void TTempFolder::Write(const std::string& name, const std::string& content) const {
    std::ofstream(File(name), std::ios::binary) << content;
}

TChild::TChild(const std::string& program, const std::string& cwd) : Cwd(cwd) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    std::vector<std::string> args = {program};
    std::vector<char*> argv = Argv(args);
    std::vector<std::string> env = {"LANG=C.UTF-8", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp = Argv(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (cwd + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int spawned = posix_spawn(&ChildPid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    In = in[1];
    Out = out[0];
    if (spawned != 0) {
        ChildPid = -1;
        throw std::runtime_error("cannot start " + program + ": " + strerror(spawned));
    }
    fcntl(Out, F_SETFL, fcntl(Out, F_GETFL) | O_NONBLOCK);
}

TChild::~TChild() {
    if (In >= 0) close(In);
    if (Out >= 0) close(Out);
    StopChild(ChildPid, SIGKILL);
}

void TChild::Type(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(In, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot write to the program: " + std::string(strerror(errno)));
        done += static_cast<std::size_t>(n);
    }
}

bool TChild::Pump(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd p{Out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left) + 1) <= 0) return Clock::now() < deadline;
    char buf[65536];
    const ssize_t n = read(Out, buf, sizeof buf);
    if (n > 0) Output.append(buf, static_cast<std::size_t>(n));
    else if (n == 0) return false;  // the program closed its output
    return true;
}

bool TChild::WaitFor(const std::string& text, int timeoutMs) { return WaitForCount(text, 1, timeoutMs); }

bool TChild::WaitForCount(const std::string& text, int count, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t from = Consumed;
    int found = 0;
    for (;;) {
        const std::size_t at = Output.find(text, from);
        if (at != std::string::npos) {
            from = at + text.size();
            if (++found == count) {
                Consumed = from;
                return true;
            }
            continue;
        }
        // Look again only at what is new, keeping a possible partial match.
        from = Output.size() >= text.size() ? std::max(from, Output.size() - text.size() + 1) : from;
        if (!Pump(deadline)) return false;
    }
}

int TChild::Occurrences(const std::string& text) const {
    int n = 0;
    for (std::size_t at = Output.find(text); at != std::string::npos; at = Output.find(text, at + text.size())) ++n;
    return n;
}

std::string TChild::Errors() const {
    std::ifstream in(Cwd + "/stderr.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int TChild::WaitExit(int timeoutMs) {
    if (In >= 0) {
        close(In);
        In = -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        if (waitpid(ChildPid, &status, WNOHANG) == ChildPid) {
            ChildPid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Drain its output so that it never blocks on a full pipe.
        if (!Pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(10))) && Clock::now() >= deadline)
            return -1;
    }
}

std::int64_t TChild::CpuNs() const {
    clockid_t clock;
    timespec ts{};
    if (clock_getcpuclockid(ChildPid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t TChild::MainThreadCpuNs() const {
    // The first field of schedstat: time on a CPU, in nanoseconds.
    std::ifstream stat("/proc/" + std::to_string(ChildPid) + "/task/" + std::to_string(ChildPid) + "/schedstat");
    std::int64_t ns = -1;
    return stat >> ns ? ns : -1;
}

long TChild::RssKb() const {
    std::ifstream status("/proc/" + std::to_string(ChildPid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

std::string GenerateProtocol(int commands) {
    static const char* const formats[] = {"byte", "bin", "float", "text", "date"};
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hart>\n  <commands>\n";
    for (int c = 0; c < commands; ++c) {
        xml += "    <command>\n      <id>" + std::to_string(c) + "</id>\n";
        xml += "      <desc>Команда номер " + std::to_string(c) + "</desc>\n      <indata>\n";
        for (int p = 0; p < 4; ++p)
            xml += std::string("        <param format=\"") + formats[(c + p) % 5] +
                   "\" length=\"4\">Параметр запроса " + std::to_string(p) + "</param>\n";
        xml += "      </indata>\n      <outdata>\n";
        for (int p = 0; p < 4; ++p)
            xml += std::string("        <param format=\"") + formats[(c + p + 2) % 5] +
                   "\" length=\"0x8\">Параметр ответа " + std::to_string(p) + "</param>\n";
        xml += "      </outdata>\n    </command>\n";
    }
    xml += "  </commands>\n  <statuses>\n";
    for (int s = 0; s < 64; ++s)
        xml += "    <status id=\"" + std::to_string(s * 256) + "\">Код ответа " + std::to_string(s) + "</status>\n";
    xml += "  </statuses>\n</hart>\n";
    return xml;
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double rank = share * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(rank));
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

int CountArgument(int argc, char** argv, int fallback, const char* usage) {
    const int count = argc > 1 ? std::atoi(argv[1]) : fallback;
    if (count < 1) {
        std::fprintf(stderr, "usage: %s\n", usage);
        std::exit(2);
    }
    return count;
}

double OwnCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace bench
