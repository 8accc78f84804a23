#include "shell/Module.h"

void AppStartup() {}

void AppShutdown() {}
