#include "platform/Console.h"

#include <io.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Cp1251.h"
#include "platform/Exception.h"
#include "platform/Interrupt.h"
#include "platform/LastError.h"
#include "platform/win/ConsoleRead.h"
#include "platform/win/Win32.h"

namespace platform {
namespace {

[[noreturn]] void RaiseIoError(DWORD error) { throw EInOutError("I/O error: " + SystemErrorText(error)); }

bool IsConsole(HANDLE h) {
    DWORD mode;
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

std::wstring WidenAnsi(std::string_view ansi) {
    std::wstring wide;
    wide.reserve(ansi.size());
    for (char c : ansi) wide.push_back(static_cast<wchar_t>(cp1251::ToCodePoint(static_cast<unsigned char>(c))));
    return wide;
}

std::string NarrowToAnsi(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (wchar_t w : wide) {
        int b = cp1251::FromCodePoint(static_cast<char32_t>(w));
        out.push_back(b < 0 ? '?' : static_cast<char>(b));
    }
    return out;
}

void DropCarriageReturn(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Reads a pipe or a file on a thread of its own, so that a reader waits on
// an event beside the interrupt's instead of inside ReadFile. The thread owns
// its share of the state and is left to end with the process when the input
// never ends.
struct TInputPump {
    explicit TInputPump(HANDLE in) : In(in), Ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~TInputPump() { ::CloseHandle(Ready); }

    static void Run(std::shared_ptr<TInputPump> self) {
        char chunk[65536];
        for (;;) {
            {
                // A reader that falls behind holds the pump back.
                std::unique_lock lock(self->Mutex);
                self->Room.wait(lock, [&] { return self->Data.size() < 4 * TConsole::MaxLineLength; });
            }
            DWORD n = 0;
            BOOL ok = ::ReadFile(self->In, chunk, sizeof chunk, &n, nullptr);
            DWORD error = ok ? 0 : ::GetLastError();
            std::lock_guard lock(self->Mutex);
            if (ok && n > 0) {
                self->Data.append(chunk, n);
            } else {
                // The end of a pipe or a file, or a failure that stays.
                self->Ended = true;
                if (error != 0 && error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) self->Error = error;
            }
            ::SetEvent(self->Ready);
            if (self->Ended) return;
        }
    }

    const HANDLE In;
    const HANDLE Ready;  // set while Data holds something unread or the input has ended
    std::mutex Mutex;
    std::condition_variable Room;
    std::string Data;
    bool Ended = false;
    DWORD Error = 0;
};

class TWin32Console final : public TConsole {
public:
    TWin32Console(HANDLE in, HANDLE out) : In(in), Out(out), InConsole(IsConsole(in)), OutConsole(IsConsole(out)) {
        if (InConsole && ::GetConsoleMode(In, &SavedMode)) {
            ::SetConsoleMode(In, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT | ENABLE_INSERT_MODE |
                                     ENABLE_EXTENDED_FLAGS | (SavedMode & ENABLE_QUICK_EDIT_MODE));
            RestoreMode = true;
        }
    }
    ~TWin32Console() override {
        if (RestoreMode) ::SetConsoleMode(In, SavedMode);
    }

    void Write(std::string_view ansiText, bool newLine) override {
        std::lock_guard lock(Mutex);
        std::string text(ansiText);
        if (newLine) text += "\r\n";
        if (OutConsole) {
            std::wstring wide = WidenAnsi(text);
            std::size_t done = 0;
            while (done < wide.size()) {
                DWORD n = 0;
                DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
                if (!::WriteConsoleW(Out, wide.data() + done, chunk, &n, nullptr)) RaiseIoError(::GetLastError());
                done += n;
            }
            return;
        }
        std::string data = cp1251::ToLocaleCharset(text);
        std::size_t done = 0;
        while (done < data.size()) {
            DWORD n = 0;
            if (!::WriteFile(Out, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr))
                RaiseIoError(::GetLastError());
            done += n;
        }
    }

    std::optional<std::string> ReadLine() override {
        if (InterruptPending()) throw EAbort();
        return InConsole ? ReadConsoleLine() : ReadPlainLine();
    }

    // On a console the text goes into its input as keys, so that the line
    // editor shows it ready to be edited; elsewhere it has no effect.
    void TypeAhead(std::string_view ansiText) override {
        if (!InConsole || ansiText.empty()) return;
        std::wstring wide = WidenAnsi(ansiText);
        std::vector<INPUT_RECORD> keys;
        for (wchar_t c : wide) {
            INPUT_RECORD r{};
            r.EventType = KEY_EVENT;
            r.Event.KeyEvent.bKeyDown = TRUE;
            r.Event.KeyEvent.wRepeatCount = 1;
            r.Event.KeyEvent.uChar.UnicodeChar = c;
            keys.push_back(r);
            r.Event.KeyEvent.bKeyDown = FALSE;
            keys.push_back(r);
        }
        DWORD n = 0;
        ::WriteConsoleInputW(In, keys.data(), static_cast<DWORD>(keys.size()), &n);
    }

    // The console's lines are taken into Windows-1251 as they are read.
    std::string LineToAnsi(std::string_view line) const override {
        return InConsole ? std::string(line) : cp1251::FromLocaleCharset(line);
    }

private:
    // The console's own line editing: the line comes when Enter is pressed.
    // Ctrl-C ends the read with nothing (the control handler cancels it where
    // the console does not); Ctrl-Z or Ctrl-D alone on a line is the end of
    // input.
    std::optional<std::string> ReadConsoleLine() {
        std::wstring line;
        bool tooLong = false;
        for (;;) {
            wchar_t buf[4096];
            DWORD n = 0;
            win::BeginConsoleRead();
            BOOL ok = ::ReadConsoleW(In, buf, 4096, &n, nullptr);
            DWORD error = ok ? 0 : ::GetLastError();
            const bool injected = win::EndConsoleRead();
            if (InterruptPending() || error == ERROR_OPERATION_ABORTED || (ok && n == 0 && line.empty())) {
                // The control handler may still be on its way.
                if (WaitForInterrupt(200)) {
                    // The Enter the handler typed, if this read did not take
                    // it, goes with the line dropped: one fresh prompt only.
                    if (injected) ::FlushConsoleInputBuffer(In);
                    FreshLine();
                    throw EAbort();
                }
                if (ok) return std::nullopt;
            }
            if (!ok) {
                if (FailedBefore) return std::nullopt;
                FailedBefore = true;
                RaiseIoError(error);
            }
            FailedBefore = false;
            if (!tooLong) line.append(buf, n);
            if (line.size() > MaxLineLength + 2) {
                tooLong = true;
                line.clear();
            }
            if (n > 0 && buf[n - 1] == L'\n') break;
            if (n == 0) break;
        }
        if (tooLong) RaiseLineTooLong();
        while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
        // Ctrl-Z, the console's end of input, or Ctrl-D as on Linux.
        if (line == L"\x1A" || line == L"\x04") return std::nullopt;
        if (line.size() > MaxLineLength) RaiseLineTooLong();
        return NarrowToAnsi(line);
    }

    // The cursor to the start of a line, unless it is there already (the
    // Enter that ended an interrupted read has moved it).
    void FreshLine() {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (OutConsole && ::GetConsoleScreenBufferInfo(Out, &info) && info.dwCursorPosition.X == 0) return;
        Write("", true);
    }

    // Lines of a pipe or a file, as their bytes come.
    std::optional<std::string> ReadPlainLine() {
        if (!Pump) {
            Pump = std::make_shared<TInputPump>(In);
            std::thread(TInputPump::Run, Pump).detach();
        }
        for (;;) {
            {
                std::lock_guard lock(Pump->Mutex);
                std::string& data = Pump->Data;
                std::size_t nl = data.find('\n');
                if (Skipping) {
                    // The rest of a line that was too long, up to its line break.
                    if (nl == std::string::npos) {
                        data.clear();
                    } else {
                        data.erase(0, nl + 1);
                        Skipping = false;
                        nl = data.find('\n');
                    }
                }
                if (nl != std::string::npos) {
                    std::string line = data.substr(0, nl);
                    data.erase(0, nl + 1);
                    Pump->Room.notify_all();
                    DropCarriageReturn(line);
                    if (line.size() > MaxLineLength) RaiseLineTooLong();
                    return line;
                }
                if (!Skipping && data.size() > MaxLineLength + 1) {
                    data.clear();
                    Skipping = !Pump->Ended;
                    Pump->Room.notify_all();
                    RaiseLineTooLong();
                }
                if (Pump->Ended) {
                    if (Pump->Error != 0 && !ReportedError) {
                        ReportedError = true;
                        RaiseIoError(Pump->Error);
                    }
                    if (data.empty()) return std::nullopt;
                    std::string line;
                    line.swap(data);
                    DropCarriageReturn(line);
                    return line;
                }
                ::ResetEvent(Pump->Ready);
                Pump->Room.notify_all();
            }
            HANDLE waits[2] = {Pump->Ready, win::ToHandle(InterruptHandle())};
            ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (InterruptPending()) throw EAbort();
        }
    }

    const HANDLE In;
    const HANDLE Out;
    const bool InConsole;
    const bool OutConsole;
    DWORD SavedMode = 0;
    bool RestoreMode = false;
    bool FailedBefore = false;
    bool Skipping = false;
    bool ReportedError = false;
    std::shared_ptr<TInputPump> Pump;
    std::mutex Mutex;
};

}  // namespace

namespace win {
namespace {

// The read in progress (each read its own number), and whether the handler
// ended it with an Enter. The handler decides and types under the mutex, so
// an Enter is typed only while the read that was waiting at the Ctrl-C still
// waits (never into the next prompt's), and that read learns of it.
std::mutex ReadMutex;
bool Reading = false;
bool Injected = false;
unsigned long long ReadNumber = 0;

HANDLE ReadEnded() {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    return event;
}

}  // namespace

void BeginConsoleRead() {
    std::lock_guard lock(ReadMutex);
    ::ResetEvent(ReadEnded());
    Reading = true;
    Injected = false;
    ++ReadNumber;
}

bool EndConsoleRead() {
    std::lock_guard lock(ReadMutex);
    Reading = false;
    ::SetEvent(ReadEnded());
    return std::exchange(Injected, false);
}

void EndPendingConsoleRead() {
    unsigned long long interrupted = 0;
    {
        std::lock_guard lock(ReadMutex);
        if (!Reading) return;
        interrupted = ReadNumber;
    }
    if (::WaitForSingleObject(ReadEnded(), 100) != WAIT_TIMEOUT) return;
    std::lock_guard lock(ReadMutex);
    if (!Reading || ReadNumber != interrupted) return;
    Injected = true;
    INPUT_RECORD keys[2]{};
    for (int i = 0; i < 2; ++i) {
        keys[i].EventType = KEY_EVENT;
        keys[i].Event.KeyEvent.bKeyDown = i == 0;
        keys[i].Event.KeyEvent.wRepeatCount = 1;
        keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
        keys[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
    }
    DWORD n = 0;
    ::WriteConsoleInputW(::GetStdHandle(STD_INPUT_HANDLE), keys, 2, &n);
}

}  // namespace win

bool TConsole::StandardIsTerminal() {
    return IsConsole(::GetStdHandle(STD_INPUT_HANDLE)) && IsConsole(::GetStdHandle(STD_OUTPUT_HANDLE));
}

std::unique_ptr<TConsole> TConsole::CreateStandard() {
    return std::make_unique<TWin32Console>(::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE));
}

}  // namespace platform
