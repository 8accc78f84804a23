#include "serial/Module.h"

#include "serial/Comm32.h"

// Nothing is needed before the first component is made.
void Comm32Startup() {}

// A trace file some component left open is closed with the module.
void Comm32Shutdown() { CloseCommTrace(); }
