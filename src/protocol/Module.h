// Start-up and shut-down steps of the module Prtcl.
#pragma once

// The description's file name in the working directory.
inline constexpr const char* WorkingProtocolFile = "Protocol.xml";

// Loads Protocol from the working directory's description, or, when the
// working directory has none, from the installed copy (platform::DataFile).
void PrtclStartup();
void PrtclShutdown();
