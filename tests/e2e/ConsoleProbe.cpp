// A small program on the real console stand-in, for the terminal tests of
// type-ahead, of lines printed by another thread while a line is edited, and
// of interrupting a dialogue.
//   t: prompts, types a default ahead, reads the answer and shows it
//   a: like t, while another thread prints a line during the editing; that
//      line comes when the test sends SIGUSR1, once it sees the edit made
//   w: waits for the operator's interrupt, as a command repeating requests does
#include <signal.h>

#include <string>
#include <thread>

#include "platform/Console.h"
#include "platform/Cp1251.h"
#include "platform/Interrupt.h"
#include "platform/Regional.h"
#include "platform/Signals.h"
#include "shell/Application.h"

namespace {

class TProbeAction final : public TAction {
public:
    TProbeAction(const char* word, bool async) : Word(word), Async(async) {}
    std::string Keyword() const override { return Word; }
    std::string ParamsHint() const override { return ""; }
    std::string Description() const override { return "probe"; }
    void Execute(const std::string&) const override {
        std::thread other;
        if (Async)
            other = std::thread([] {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGUSR1);
                int sig = 0;
                sigwait(&set, &sig);
                Application->Print("Данные получены: 0000"_ansi, true, false);
            });
        Application->Print("Адрес устройства: 0x"_ansi, false, false);
        Application->TypeAhead("3E00000000");
        std::optional<std::string> line;
        try {
            line = Application->ReadLine();
        } catch (...) {
            if (other.joinable()) {
                ::pthread_kill(other.native_handle(), SIGUSR1);
                other.join();
            }
            throw;
        }
        if (other.joinable()) other.join();
        Application->Print("got <" + line.value_or("EOF") + ">", true, false);
    }

private:
    const char* Word;
    bool Async;
};

class TWaitAction final : public TAction {
public:
    std::string Keyword() const override { return "w"; }
    std::string ParamsHint() const override { return ""; }
    std::string Description() const override { return "wait"; }
    void Execute(const std::string&) const override {
        Application->Print("waiting", true, false);
        Application->Print(platform::WaitForInterrupt(60'000) ? "interrupted" : "timed out", true, false);
    }
};

class TQuit final : public TAction {
public:
    std::string Keyword() const override { return "q"; }
    std::string ParamsHint() const override { return ""; }
    std::string Description() const override { return "quit"; }
    void Execute(const std::string&) const override { Application->Terminate(); }
};

}  // namespace

int main() {
    // SIGUSR1 waits for the line printer alone; the rest as hartcon has it.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    platform::InstallSignalHandling(platform::TConsole::StandardIsTerminal());
    platform::ReceiveSignals();
    regional::Load();
    static const TProbeAction typeAhead("t", false), async("a", true);
    static const TWaitAction wait;
    static const TQuit quit;
    TApplication app;
    Application = &app;
    app.RegisterAction(&typeAhead);
    app.RegisterAction(&async);
    app.RegisterAction(&wait);
    app.RegisterAction(&quit);
    app.Run();
    Application = nullptr;
    return platform::TerminationSignal() ? 128 + platform::TerminationSignal() : 0;
}
