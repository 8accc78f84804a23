// Console input and output. Text handed to the console is Windows-1251 and is
// converted to the terminal's character set on the way out; lines read are
// returned as the terminal delivers them. On a terminal, lines are read with
// Readline (line editing, in-session history, an editable typed-ahead start);
// otherwise (a pipe, a file) plain lines are read and type-ahead has no effect.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Cp1251.h"

namespace platform {

class TConsole {
public:
    // The longest line read, its line break not counted.
    static constexpr std::size_t MaxLineLength = 65536;

    virtual ~TConsole() = default;

    // True when standard input and output are both terminals: the standard
    // console then edits lines, and Ctrl-C is the operator's interrupt.
    static bool StandardIsTerminal();
    // Console for the process's standard input and output. On a terminal it
    // remembers the terminal's modes and gives them back when it is destroyed.
    static std::unique_ptr<TConsole> CreateStandard();

    // Writes text, then a line break when newLine. Safe from any thread; a
    // line written while another thread edits its input appears above the
    // edited line, which is then drawn again. Raises EInOutError on failure.
    // Output that does not move (Ctrl-S, a pipe nobody reads) is waited for;
    // a pending interrupt (Ctrl-C, or the program asked to end) ends the
    // wait with EAbort, and what was not shown is dropped.
    virtual void Write(std::string_view ansiText, bool newLine) = 0;

    // Reads one line, without its line break. The text written since the last
    // line break is the prompt. Nothing at the end of input.
    // Raises EAbort when an interrupt is pending (InterruptPending: Ctrl-C, or
    // the program asked to end) or comes while it waits; on a terminal the
    // line being edited is then dropped and the cursor goes to a fresh line.
    // Raises EInOutError when reading fails; when the next read fails too,
    // the input counts as ended, so that an error that never clears ends the
    // input instead of repeating. A line longer than MaxLineLength is dropped
    // whole with EInOutError, without ever being held in memory.
    virtual std::optional<std::string> ReadLine() = 0;

    // The next line read starts with this text, as if typed.
    virtual void TypeAhead(std::string_view ansiText) = 0;

    // A line read, in Windows-1251, for comparing it with the program's
    // texts: lines come in the terminal's character set.
    virtual std::string LineToAnsi(std::string_view line) const { return cp1251::FromLocaleCharset(line); }

protected:
    // Raises the EInOutError that drops a line longer than MaxLineLength.
    [[noreturn]] static void RaiseLineTooLong();
};

}  // namespace platform
