// Runs a program as an operator would meet it: in a real pseudo-terminal
// (forkpty), typing into it and reading what it shows; or with its standard
// input and output on pipes.
#pragma once

#include <functional>
#include <string>
#include <vector>

class TTerminal {
public:
    // Runs in the child just before the program starts (to drop privileges,
    // for one); a failure there should end the child with _exit.
    using ChildStep = std::function<void()>;

    // Starts program in folder cwd, with LANG=C.UTF-8 and a plain xterm.
    TTerminal(const std::string& program, const std::string& cwd, const std::vector<std::string>& args = {},
              const ChildStep& inChild = nullptr);
    ~TTerminal();
    TTerminal(const TTerminal&) = delete;
    TTerminal& operator=(const TTerminal&) = delete;

    void Type(const std::string& keys);
    // Waits until text appears after what earlier waits consumed; the text
    // and everything before it is then consumed. False on time-out.
    bool WaitFor(const std::string& text, int timeoutMs = 5000);
    // Reads what the program shows for ms milliseconds, whatever it is.
    void Idle(int ms);
    // Everything the program has shown so far, escape sequences included.
    const std::string& Output() const { return Screen; }
    // Everything not yet consumed by WaitFor.
    std::string Unconsumed() const { return Screen.substr(Consumed); }
    // The program's process, while it runs.
    int ProcessId() const { return Pid; }
    // Hangs the terminal up, as when its window is closed: the program's side
    // reads the end of input and gets SIGHUP.
    void HangUp();
    // Exit status, -1 on time-out (the program is then killed), 128+n for a signal.
    int WaitExit(int timeoutMs = 5000);

private:
    void Pump(int timeoutMs);

    int Master = -1;
    int Pid = -1;
    int Status = -1;
    std::string Screen;
    std::size_t Consumed = 0;
};

struct TPipedRun {
    std::string Output;
    int Status = -1;
};

// Runs program in cwd with input on its standard input (then closed), and
// collects standard output; standard error is dropped unless stderrOut given.
TPipedRun RunPiped(const std::string& program, const std::string& cwd, const std::string& input,
                   std::string* stderrOut = nullptr, int timeoutMs = 10000);
