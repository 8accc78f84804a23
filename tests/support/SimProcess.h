// hart-sim processes for tests and benchmarks. TSimProcess is one process:
// started with its messages in a log file (for a look after a failure),
// stopped with SIGTERM and waited for at the end. TSimLink is hart-sim behind
// a pseudo-terminal linked at a path; the HART-IP launcher (HartIpSim.h)
// builds on TSimProcess too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

class TSimProcess {
public:
    TSimProcess() = default;
    ~TSimProcess() {
        if (Pid > 0) Stop(SIGTERM);
    }
    TSimProcess(const TSimProcess&) = delete;
    TSimProcess& operator=(const TSimProcess&) = delete;

    pid_t ProcessId() const { return Pid; }

    // Sends the signal and waits for the end: the exit status, or -1 when it
    // did not exit normally.
    int Stop(int signal) {
        if (Pid <= 0) return -1;
        ::kill(Pid, signal);
        int status = 0;
        ::waitpid(Pid, &status, 0);
        Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits for the process to end by itself: the exit status, -1 when it did
    // not exit normally, -2 when it still runs after `patience`.
    int WaitExit(std::chrono::steady_clock::duration patience) {
        const auto end = std::chrono::steady_clock::now() + patience;
        int status = 0;
        if (Pid <= 0) return -1;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(Pid, &status, WNOHANG) == Pid) {
                Pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10'000);
        }
        return -2;
    }

protected:
    // Starts `binary` with `args` (the program's name first); Pid is -1 when
    // it could not start. With `firstLine`, the process's standard output is
    // a pipe and the call waits up to five seconds for its first line, kept
    // there (empty when none came); otherwise the output is dropped.
    void Spawn(const char* binary, std::vector<std::string> args, const std::string& log,
               std::string* firstLine = nullptr) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2] = {-1, -1};
        if (firstLine && ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (firstLine) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&Pid, binary, &actions, nullptr, argv.data(), environ) != 0) Pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (!firstLine) return;
        ::close(out[1]);
        firstLine->clear();
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (Pid > 0 && ::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') firstLine->push_back(c);
        ::close(out[0]);
    }
    // Waits up to five seconds, while the process was started, until `ready` holds.
    template <class TReady>
    void WaitUntil(TReady ready) const {
        for (int i = 0; Pid > 0 && i < 500 && !ready(); ++i) ::usleep(10 * 1000);
    }

    pid_t Pid = -1;
};

// hart-sim with its terminal linked at `link` and its messages in `log`
// (beside the link unless named). Its first line of output is the
// terminal's path, printed once the line is up: the constructor waits for it.
class TSimLink : public TSimProcess {
public:
    TSimLink(const char* binary, const std::string& link, const std::vector<std::string>& options,
             const std::string& log = {})
        : LinkPath(link) {
        std::vector<std::string> args = {binary, "--link", link};
        args.insert(args.end(), options.begin(), options.end());
        Spawn(binary, std::move(args), log.empty() ? link + ".log" : log, &Terminal);
    }

    bool Ready() const { return Pid > 0 && !Terminal.empty(); }
    const std::string& Link() const { return LinkPath; }
    // The terminal the link points at.
    const std::string& TerminalPath() const { return Terminal; }

private:
    std::string LinkPath;
    std::string Terminal;
};
