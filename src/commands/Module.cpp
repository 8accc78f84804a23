#include "commands/Module.h"

#include "commands/BuiltinActions.h"

void ActnsStartup() {
    Application->RegisterAction(&HelpAction);
    Application->RegisterAction(&QuitAction);
}

void ActnsShutdown() {}
