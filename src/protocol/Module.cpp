#include "protocol/Module.h"

void PrtclStartup() {}

void PrtclShutdown() {}
