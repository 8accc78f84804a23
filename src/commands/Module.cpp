#include "commands/Module.h"

void ActnsStartup() {}

void ActnsShutdown() {}
