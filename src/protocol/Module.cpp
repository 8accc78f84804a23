#include "protocol/Module.h"

#include "protocol/Protocol.h"

TProtocol* Protocol = nullptr;

// The description is looked up in the working directory, not beside the
// executable. A failed load leaves Protocol null and ends the start-up.
void PrtclStartup() { Protocol = new TProtocol("Protocol.xml"); }

void PrtclShutdown() {
    delete Protocol;
    Protocol = nullptr;
}
