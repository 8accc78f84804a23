#include "platform/Paths.h"

#include <vector>

#include "platform/win/Win32.h"

namespace platform {

// Paths are in the ANSI code page, as the narrow Win32 calls take them.
std::string ExecutableDirectory() {
    std::vector<char> buf(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return ".\\";
        if (n < buf.size()) {
            std::string exe(buf.data(), n);
            std::size_t slash = exe.find_last_of("\\/");
            return slash == std::string::npos ? std::string(".\\") : exe.substr(0, slash + 1);
        }
        buf.resize(buf.size() * 2);  // cut short: a longer path
    }
}

std::string FullPath(const std::string& path) {
    DWORD n = ::GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::string full(n, '\0');
    n = ::GetFullPathNameA(path.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    return full;
}

}  // namespace platform
