// End-to-end sessions of the real hartcon with hart-sim: the simulator behind
// a pseudo-terminal, a folder with its own copy of hartcon (so its own
// Options.ini) whose COM ports map to the simulators, and the operator's
// dialogue steps. Needs HARTCON_BINARY, HART_SIM_BINARY and HARTCON_SOURCE_DIR.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ReplyTexts.h"
#include "support/SimProcess.h"

#include "support/TempDir.h"
#include "support/Terminal.h"

// One hart-sim behind a pseudo-terminal linked at `link`, stopped at the end.
class TSimulator : public TSimLink {
public:
    TSimulator(const std::string& link, const std::vector<std::string>& options)
        : TSimLink(HART_SIM_BINARY, link, options) {}
};

// A folder with its own hartcon (so its own Options.ini), a protocol
// description, and simulated devices mapped to COM ports.
class THartconE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(HARTCON_BINARY, Dir.File("hartcon"));
        std::filesystem::copy_file(std::string(HARTCON_SOURCE_DIR) + "/Protocol.xml", Dir.File("Protocol.xml"));
    }

    // Starts a device on the next COM port; the first one is COM1.
    void AddDevice(std::vector<std::string> options) {
        const std::string link = Dir.File("com" + std::to_string(Sims.size() + 1) + ".pty");
        Sims.push_back(std::make_unique<TSimulator>(link, std::move(options)));
        ASSERT_TRUE(Sims.back()->Ready());
        Ports["COM" + std::to_string(Sims.size())] = link;
        WritePorts();
    }
    void WritePorts() {
        std::string ini = "[ports]\n";
        for (const auto& [name, path] : Ports) ini += name + "=" + path + "\n";
        Dir.Write("Options.ini", ini);
    }
    std::unique_ptr<TTerminal> Start(TTerminal::ChildStep inChild = nullptr) {
        return std::make_unique<TTerminal>(Dir.File("hartcon"), Dir.Path(), std::vector<std::string>{}, TEnvironment{},
                                           inChild);
    }
    std::string Options() const { return Dir.Read("Options.ini"); }

    TTempDir Dir;
    std::vector<std::unique_ptr<TSimulator>> Sims;
    std::map<std::string, std::string> Ports;
};

inline std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

inline const char* const LongPrompt = "Адрес устройства: 0x";
inline const char* const ShortPrompt = "Номер устройства: ";
inline const char* const DefaultLong = "3E00000000";
inline const std::string Backspace = "\x7f";

// The prompt of a dialogue step, then the default typed ahead after it.
inline bool Offered(TTerminal& term, const std::string& prompt, const std::string& typedAhead) {
    return term.WaitFor(prompt) && term.WaitFor(typedAhead);
}

// Types a send command's line, waits for the address prompt with the
// remembered address typed ahead, and answers with keys (Enter accepts it).
inline bool SendAnswering(TTerminal& term, const std::string& line, const char* prompt, const std::string& typedAhead,
                          const std::string& keys = "\r") {
    term.Type(line + "\r");
    if (!Offered(term, prompt, typedAhead)) return false;
    term.Type(keys);
    return true;
}

// Sends command `line` to the default address and answers its parameter
// prompts in turn.
inline bool SendWith(TTerminal& term, const std::string& line,
                     std::initializer_list<std::pair<std::string, std::string>> answers) {
    if (!SendAnswering(term, line, LongPrompt, DefaultLong)) return false;
    for (const auto& [prompt, answer] : answers) {
        if (!term.WaitFor(prompt + ": ")) return false;
        term.Type(answer + "\r");
    }
    return true;
}

// Waits for each whole line in turn. The display's lines may have the next
// prompt drawn between them, since the command ends before they are shown.
inline bool WaitForLines(TTerminal& term, std::initializer_list<std::string> lines, int timeoutMs = 5000) {
    for (const std::string& line : lines)
        if (!term.WaitFor(line + "\r\n", timeoutMs)) return false;
    return true;
}
