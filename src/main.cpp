// Program body: the module start-up steps in their fixed order, then the
// shut-down steps in reverse order.
#include "commands/Module.h"
#include "exchange/Module.h"
#include "protocol/Module.h"
#include "serial/Module.h"
#include "shell/Module.h"

int main() {
    PrtclStartup();
    AppStartup();
    Comm32Startup();
    DataXchgStartup();
    ActnsStartup();
    ActnsShutdown();
    DataXchgShutdown();
    Comm32Shutdown();
    AppShutdown();
    PrtclShutdown();
    return 0;
}
