// Where the program's own files live.
#pragma once

#include <string>

namespace platform {

// The directory of the running executable, with its trailing "/".
std::string ExecutableDirectory();

// An absolute form of a path relative to the working directory, for messages.
std::string FullPath(const std::string& path);

}  // namespace platform
