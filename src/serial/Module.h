// Start-up and shut-down steps of the module Comm32.
#pragma once

void Comm32Startup();
void Comm32Shutdown();
