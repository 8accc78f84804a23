// A small program on the real console stand-in, for the terminal tests of
// type-ahead and of lines printed by another thread while a line is edited.
//   t: prompts, types a default ahead, reads the answer and shows it
//   a: like t, while another thread prints a line during the editing
#include <chrono>
#include <string>
#include <thread>

#include "platform/Cp1251.h"
#include "platform/Regional.h"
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
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                Application->Print("Данные получены: 0000"_ansi, true, false);
            });
        Application->Print("Адрес устройства: 0x"_ansi, false, false);
        Application->TypeAhead("3E00000000");
        std::optional<std::string> line = Application->ReadLine();
        if (other.joinable()) other.join();
        Application->Print("got <" + line.value_or("EOF") + ">", true, false);
    }

private:
    const char* Word;
    bool Async;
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
    regional::Load();
    static const TProbeAction typeAhead("t", false), async("a", true);
    static const TQuit quit;
    TApplication app;
    Application = &app;
    app.RegisterAction(&typeAhead);
    app.RegisterAction(&async);
    app.RegisterAction(&quit);
    app.Run();
    Application = nullptr;
    return 0;
}
