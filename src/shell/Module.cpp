#include "shell/Module.h"

#include "shell/Application.h"

void AppStartup() { Application = new TApplication(); }

void AppShutdown() { delete Application; }
