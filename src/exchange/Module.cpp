#include "exchange/Module.h"

void DataXchgStartup() {}

void DataXchgShutdown() {}
