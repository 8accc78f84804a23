// Start-up and shut-down steps of the module App.
#pragma once

void AppStartup();
void AppShutdown();
