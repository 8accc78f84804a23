#include "platform/Console.h"

#include <string>

#include "platform/Exception.h"

namespace platform {

void TConsole::RaiseLineTooLong() {
    throw EInOutError("Input line too long (more than " + std::to_string(MaxLineLength) + " bytes); it was dropped");
}

}  // namespace platform
