// Start-up and shut-down steps of the module DataXchg.
#pragma once

void DataXchgStartup();
void DataXchgShutdown();
