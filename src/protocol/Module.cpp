#include "protocol/Module.h"

#include "platform/Paths.h"
#include "protocol/Protocol.h"

TProtocol* Protocol = nullptr;

// The description is looked up in the working directory, not beside the
// executable; an installed hartcon falls back on its installed copy. A failed
// load leaves Protocol null and ends the start-up.
void PrtclStartup() { Protocol = new TProtocol(platform::DataFile(WorkingProtocolFile)); }

void PrtclShutdown() {
    delete Protocol;
    Protocol = nullptr;
}
