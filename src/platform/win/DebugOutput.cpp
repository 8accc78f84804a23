#include "platform/DebugOutput.h"

#include <string>

#include "platform/win/Win32.h"

namespace platform {

void OutputDebugString(std::string_view text) {
    std::string line(text);
    ::OutputDebugStringA(line.c_str());
}

}  // namespace platform
