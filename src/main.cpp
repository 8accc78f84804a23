// The program's modules, in their fixed start-up order, and the process's
// own set-up before they run.
#include "commands/Module.h"
#include "exchange/Module.h"
#include "platform/Console.h"
#include "platform/FileIo.h"
#include "platform/Regional.h"
#include "platform/Signals.h"
#include "protocol/Module.h"
#include "serial/Module.h"
#include "shell/Module.h"
#include "shell/ProgramBody.h"

namespace {

const TModuleSteps Modules[] = {
    {"Prtcl", PrtclStartup, PrtclShutdown},    {"App", AppStartup, AppShutdown},
    {"Comm32", Comm32Startup, Comm32Shutdown}, {"DataXchg", DataXchgStartup, DataXchgShutdown},
    {"Actns", ActnsStartup, ActnsShutdown},
};

}  // namespace

int main() {
    // Before anything opens a file: a closed standard descriptor must not be
    // taken by the first file opened.
    platform::ReserveStandardDescriptors();
    platform::InstallSignalHandling(platform::TConsole::StandardIsTerminal());
    regional::Load();
    return RunProgram(Modules);
}
