#include "support/Terminal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int Remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

[[noreturn]] void Exec(const std::string& program, const std::string& cwd, const std::vector<std::string>& args,
                       const TTerminal::ChildStep& inChild = nullptr) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (inChild) inChild();
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::setenv("TERM", "xterm", 1);
    ::setenv("INPUTRC", "/dev/null", 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

TTerminal::TTerminal(const std::string& program, const std::string& cwd, const std::vector<std::string>& args,
                     const ChildStep& inChild) {
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 200;
    Pid = ::forkpty(&Master, nullptr, nullptr, &ws);
    if (Pid == 0) Exec(program, cwd, args, inChild);
    if (Master >= 0) ::fcntl(Master, F_SETFL, O_NONBLOCK);
}

TTerminal::~TTerminal() {
    if (Pid > 0 && Status < 0) {
        ::kill(Pid, SIGKILL);
        int st = 0;
        ::waitpid(Pid, &st, 0);
    }
    if (Master >= 0) ::close(Master);
}

void TTerminal::HangUp() {
    if (Master >= 0) ::close(Master);
    Master = -1;
}

void TTerminal::Type(const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
        ssize_t n = ::write(Master, keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EAGAIN) {
            Pump(10);
            continue;
        }
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void TTerminal::Pump(int timeoutMs) {
    pollfd fd{Master, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(Master, buf, sizeof buf);
        if (n <= 0) return;
        Screen.append(buf, static_cast<std::size_t>(n));
    }
}

bool TTerminal::WaitFor(const std::string& text, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::size_t at = Screen.find(text, Consumed);
        if (at != std::string::npos) {
            Consumed = at + text.size();
            return true;
        }
        if (Clock::now() >= deadline) return false;
        Pump(std::min(50, Remaining(deadline)));
    }
}

void TTerminal::Idle(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) Pump(std::min(50, Remaining(deadline)));
}

int TTerminal::WaitExit(int timeoutMs) {
    if (Status >= 0) return Status;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Pump(20);
        int st = 0;
        pid_t r = ::waitpid(Pid, &st, WNOHANG);
        if (r == Pid) {
            Pump(0);
            Status = DecodeStatus(st);
            return Status;
        }
        if (Clock::now() >= deadline) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, &st, 0);
            Status = -1;
            Pid = -1;
            return -1;
        }
    }
}

TPipedRun RunPiped(const std::string& program, const std::string& cwd, const std::string& input,
                   std::string* stderrOut, int timeoutMs) {
    TPipedRun run;
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) return run;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        Exec(program, cwd, {});
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    ssize_t w = ::write(in[1], input.data(), input.size());
    (void)w;
    ::close(in[1]);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string errText;
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && Clock::now() < deadline) {
        pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, Remaining(deadline)) <= 0) break;
        char buf[4096];
        if (fds[0].revents) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n > 0) run.Output.append(buf, static_cast<std::size_t>(n)); else outOpen = false;
        }
        if (fds[1].revents) {
            ssize_t n = ::read(err[0], buf, sizeof buf);
            if (n > 0) errText.append(buf, static_cast<std::size_t>(n)); else errOpen = false;
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int st = 0;
    if (outOpen || errOpen) ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    run.Status = (outOpen || errOpen) ? -1 : DecodeStatus(st);
    if (stderrOut) *stderrOut = errText;
    return run;
}
