#include "shell/Module.h"

#include "platform/ComNames.h"
#include "shell/Application.h"

void AppStartup() {
    Application = new TApplication();
    // "COMn" names the device given by key COMn of section "ports".
    platform::SetPortsLookup([](const std::string& comName) { return Application->ReadSetting("ports", comName); });
}

void AppShutdown() {
    platform::SetPortsLookup(nullptr);
    delete Application;
}
