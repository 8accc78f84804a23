#include "exchange/Module.h"

#include "exchange/DataManager.h"

void DataXchgStartup() { DataManager = new TDataManager(); }

void DataXchgShutdown() { delete DataManager; }
