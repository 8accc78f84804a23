// A temporary folder holding its own copy of the hartcon executable, so its
// own Options.ini, and the shipped Protocol.xml as the working directory's.
#pragma once

#include <filesystem>
#include <string>

#include "support/TempDir.h"

class HartconFolder : public TTempDir {
public:
    HartconFolder() {
        std::filesystem::copy_file(HARTCON_BINARY, File("hartcon"));
        std::filesystem::copy_file(std::string(HARTCON_SOURCE_DIR) + "/Protocol.xml", File("Protocol.xml"));
    }
    std::string Binary() const { return File("hartcon"); }
};
