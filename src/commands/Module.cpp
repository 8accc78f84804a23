#include "commands/Module.h"

#include "commands/BuiltinActions.h"
#include "commands/SendCommandAction.h"
#include "commands/ServiceActions.h"
#include "commands/StdDataObserver.h"
#include "exchange/DataManager.h"

namespace {

// The order of the help listing and of matching a typed command word.
const TAction* const OperatorCommands[] = {
    &HelpAction,       &CommandListAction,      &SendCommandAction, &SetPortAction, &SetPreambulsAction,
    &SetLogFileAction, &SetCommandFormatAction, &RepeatAction,      &QuitAction,
};

}  // namespace

void ActnsStartup() {
    DataManager->RegisterObserver(&StdDataObserver);
    for (const TAction* action : OperatorCommands) Application->RegisterAction(action);
}

void ActnsShutdown() {}
