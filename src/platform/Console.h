// Console input and output. Text handed to the console is Windows-1251 and is
// converted to the terminal's character set on the way out; lines read are
// returned as the terminal delivers them. On a terminal, lines are read with
// Readline (line editing, in-session history, an editable typed-ahead start);
// otherwise (a pipe, a file) plain lines are read and type-ahead has no effect.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class TConsole {
public:
    virtual ~TConsole() = default;

    // Console for the process's standard input and output.
    static std::unique_ptr<TConsole> CreateStandard();
    // Console reading plain lines from inFd and writing to outFd (tests).
    static std::unique_ptr<TConsole> CreatePlain(int inFd, int outFd);

    // Writes text, then a line break when newLine. Safe from any thread; a
    // line written while another thread edits its input appears above the
    // edited line, which is then drawn again. Raises EInOutError on failure.
    virtual void Write(std::string_view ansiText, bool newLine) = 0;

    // Reads one line, without its line break. The text written since the last
    // line break is the prompt. Nothing at the end of input; raises
    // EInOutError when reading fails.
    virtual std::optional<std::string> ReadLine() = 0;

    // The next line read starts with this text, as if typed.
    virtual void TypeAhead(std::string_view ansiText) = 0;
};

// Windows-1251 text in the terminal's character set; characters it cannot
// show become "?". A plain C/POSIX locale counts as UTF-8.
std::string ToTerminalCharset(std::string_view ansiText);
// The same for a named character set (an iconv name such as "KOI8-R").
std::string ToCharset(std::string_view ansiText, const char* codeset);
