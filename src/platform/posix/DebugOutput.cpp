#include "platform/DebugOutput.h"

#include <syslog.h>

#include <string>

namespace platform {

void OutputDebugString(std::string_view text) {
    std::string line(text);
    syslog(LOG_DEBUG, "%s", line.c_str());
}

}  // namespace platform
