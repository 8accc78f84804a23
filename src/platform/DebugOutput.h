// Debugger output: one line to the system log at debug level.
#pragma once

#include <string_view>

namespace platform {

void OutputDebugString(std::string_view text);

}  // namespace platform
