// Locales for the tests that need one the machine may lack: made once per test
// program with localedef into a folder of its own, and used by pointing
// LOCPATH at it. Nothing of the machine's own locales is changed.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/TempDir.h"
#include "support/Terminal.h"

class TTestLocales {
public:
    // The environment that selects locale `name` ("ru_RU.KOI8-R": source
    // ru_RU, character map KOI8-R), or nothing when it cannot be made; why
    // then says what is missing, for the test's skip message.
    static std::optional<TEnvironment> Environment(const std::string& name, std::string& why) {
        static TTestLocales locales;
        return locales.Make(name, why);
    }

private:
    std::optional<TEnvironment> Make(const std::string& name, std::string& why) {
        auto known = Made.find(name);
        if (known == Made.end()) {
            std::size_t dot = name.find('.');
            std::string command = "localedef -i " + name.substr(0, dot) + " -f " + name.substr(dot + 1) + " '" +
                                  Folder.File(name) + "' >/dev/null 2>&1";
            int status = dot == std::string::npos ? -1 : std::system(command.c_str());
            known = Made.emplace(name, status == 0 && std::filesystem::exists(Folder.File(name) + "/LC_CTYPE")).first;
        }
        if (!known->second) {
            why = "cannot make locale " + name + " with localedef (install the package locales)";
            return std::nullopt;
        }
        return TEnvironment{{"LOCPATH", Folder.Path()}, {"LANG", name}};
    }

    TTempDir Folder;
    std::map<std::string, bool> Made;
};

// True when the C library has Russian messages (the package libc-l10n).
inline bool HasRussianSystemMessages() { return std::filesystem::exists("/usr/share/locale/ru/LC_MESSAGES/libc.mo"); }
