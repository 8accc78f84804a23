#include "serial/Module.h"

void Comm32Startup() {}

void Comm32Shutdown() {}
