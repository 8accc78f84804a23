// Start-up and shut-down steps of the module Actns.
#pragma once

void ActnsStartup();
void ActnsShutdown();
