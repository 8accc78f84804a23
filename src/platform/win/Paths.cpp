#include "platform/Paths.h"

#include <cerrno>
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

// hartcon on Windows is a portable program: Options.ini beside the
// executable, Protocol.xml in the working directory, as the program has always
// kept them. There is no installed layout to find data in.
std::string InstalledDataFolder(const std::string&) { return std::string(); }

std::string UserConfigFolder(const char*, const char*) { return std::string(); }

namespace {

bool EntryExists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

TOptionsLocation OptionsLocation(const std::string& exeDir, const std::string& configFolder) {
    const std::string beside = exeDir + "Options.ini";
    if (configFolder.empty() || EntryExists(beside)) return {beside, false};
    return {configFolder + "Options.ini", true};
}

TOptionsLocation OptionsLocation() { return OptionsLocation(ExecutableDirectory(), std::string()); }

std::string ChooseDataFile(const std::string& workingCopy, const std::string& installedCopy) {
    if (EntryExists(workingCopy) || installedCopy.empty() || !EntryExists(installedCopy)) return workingCopy;
    return installedCopy;
}

std::string DataFile(const std::string& name) { return name; }

int CreateFoldersFor(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos || slash == 0) return 0;
    const std::string folder = path.substr(0, slash);
    if (folder.empty() || folder.back() == ':' || IsFolder(folder)) return 0;
    if (int error = CreateFoldersFor(folder)) return error;
    if (!::CreateDirectoryA(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return EACCES;
    return IsFolder(folder) ? 0 : ENOTDIR;
}

}  // namespace platform
