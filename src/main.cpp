// Program body: the module start-up steps in their fixed order, the banner and
// the command loop, then the shut-down steps in reverse order.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "commands/Module.h"
#include "exchange/Module.h"
#include "platform/Console.h"
#include "platform/Exception.h"
#include "platform/Regional.h"
#include "protocol/Module.h"
#include "serial/Module.h"
#include "shell/Application.h"
#include "shell/Module.h"

namespace {

struct TModuleSteps {
    const char* Name;
    void (*Startup)();
    void (*Shutdown)();
};

const TModuleSteps Modules[] = {
    {"Prtcl", PrtclStartup, PrtclShutdown},
    {"App", AppStartup, AppShutdown},
    {"Comm32", Comm32Startup, Comm32Shutdown},
    {"DataXchg", DataXchgStartup, DataXchgShutdown},
    {"Actns", ActnsStartup, ActnsShutdown},
};
constexpr int ModuleCount = sizeof Modules / sizeof Modules[0];

// Shut-down of the modules whose start-up has begun, newest first.
void ShutDown(int begun) {
    for (int i = begun - 1; i >= 0; --i) {
        try {
            Modules[i].Shutdown();
        } catch (...) {
            // A shut-down step that fails must not keep the others from running.
        }
    }
}

}  // namespace

int main() {
    // A closed output ends in a write error that is reported, not in SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    regional::Load();

    int begun = 0;
    try {
        for (; begun < ModuleCount;) {
            ++begun;
            Modules[begun - 1].Startup();
        }
    } catch (const std::exception& e) {
        ShutDown(begun);
        // The run-time's one-line report goes to standard output; the reason,
        // which an engineer needs to mend the set-up, goes to standard error.
        std::fputs("Runtime error 217\n", stdout);
        std::fflush(stdout);
        const auto* failure = dynamic_cast<const Exception*>(&e);
        std::string reason = ToTerminalCharset(e.what());
        std::fprintf(stderr, "hartcon: start-up failed in module %s: %s: %s\n", Modules[begun - 1].Name,
                     failure ? failure->ClassName() : "Exception", reason.c_str());
        return 217;
    }

    try {
        Application->ShowBanner();
        Application->Run();
        Application->Finish();
    } catch (const Exception& e) {
        std::string line = std::string(e.ClassName()) + ": " + e.GetMessage() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::string line = std::string("Exception: ") + e.what() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    ShutDown(ModuleCount);
    return 0;
}
