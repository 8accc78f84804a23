// The console shell: console output with log mirroring, the banner, the
// prompt loop, the registry of operator commands and the options store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Console.h"
#include "platform/Exception.h"
#include "platform/IniFile.h"

// An operator command "class": one stateless object whose four operations
// are, in slot order, Keyword, ParamsHint, Description and Execute.
class TAction {
public:
    virtual std::string Keyword() const = 0;
    virtual std::string ParamsHint() const = 0;
    virtual std::string Description() const = 0;
    // Runs the command on the whole line as read; reports failure by raising.
    virtual void Execute(const std::string& CommandLine) const = 0;

protected:
    ~TAction() = default;
};

struct TResponseFrame;

// An exchange observer "class": four operations called on the exchange
// thread for every registered observer, in slot order.
class TDataObserver {
public:
    virtual void RequestSent(std::uint16_t Command, const std::uint8_t* Frame, bool Short, std::int32_t DataLength,
                             std::int32_t FrameLength) const = 0;
    virtual void ResponseReceived(const TResponseFrame& Response) const = 0;
    virtual void ResponseTimeout() const = 0;
    virtual void RequestHangup() const = 0;

protected:
    ~TDataObserver() = default;
};

// A value handed to WriteOption: integer, Boolean or text.
using TOptionValue = std::variant<std::int32_t, bool, std::string>;

// The conversions callers apply to the text that ReadOption returns.
// Both raise EConvertError when the text does not convert.
std::int32_t OptionToInt(const std::string& Text);
bool OptionToBool(const std::string& Text);

// Splits a command line into words: blanks separate words, runs of blanks give
// no empty words, text between a pair of ' or " stays in one word with its
// blanks and the quote characters.
std::vector<std::string> SplitCommandLine(std::string_view Line);

class TApplication {
public:
    // Binds the options store to "Options.ini" beside the executable.
    TApplication();
    // For tests: another options file and console.
    TApplication(std::string OptionsPath, std::unique_ptr<platform::TConsole> Console);
    ~TApplication();

    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    void Print(std::string_view Text, bool NewLine, bool ToLog);
    void ShowError(const Exception& E);
    void ShowBanner();
    void Run();
    void Finish() {}

    void RegisterAction(const TAction* Action);
    int ActionCount() const;
    const TAction* Actions(int Index) const;

    void Terminate() { TerminatedFlag = true; }
    bool Terminated() const { return TerminatedFlag; }

    // Prompts, reads a line and finds its command; EAbort for an empty line.
    std::pair<const TAction*, std::string> ReadCommand();
    // Reads one line of an answer after a prompt printed by the caller;
    // nothing at the end of input.
    std::optional<std::string> ReadLine();
    void TypeAhead(std::string_view Text);
    void SetLogFile(const std::string& Name);
    std::string LogFileName() const;

    // The options store.
    static std::string DefaultOption(std::string_view Name);
    std::string ReadOption(std::string_view Name) const;
    // A value of another section of the options file, such as "ports";
    // nothing when absent.
    std::optional<std::string> ReadSetting(std::string_view Section, std::string_view Name) const;
    void WriteOption(std::string_view Name, const TOptionValue& Value);
    const std::string& OptionsPath() const { return OptionsFile.Path(); }

private:
    platform::TIniFile OptionsFile;
    std::vector<const TAction*> ActionList;
    bool TerminatedFlag = false;
    std::string LogFile;
    mutable std::shared_mutex Lock;
    std::unique_ptr<platform::TConsole> Console;
};

// The single instance, owned by the module App.
extern TApplication* Application;
