// Start-up and shut-down steps of the module Prtcl.
#pragma once

void PrtclStartup();
void PrtclShutdown();
