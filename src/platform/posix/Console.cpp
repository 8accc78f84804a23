#include "platform/Console.h"
#include "platform/posix/ConsoleInternal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mutex>
#include <thread>
#include <utility>

#include <readline/history.h>
#include <readline/readline.h>

#include "platform/Cp1251.h"
#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/Interrupt.h"
#include "platform/LastError.h"
#include "platform/Signals.h"
#include "platform/posix/FileIoInternal.h"
#include "platform/posix/SignalsInternal.h"

namespace platform {
namespace {

[[noreturn]] void RaiseIoError(int error) { throw EInOutError("I/O error: " + ErrnoMessage(error)); }

// Waits until fd has input or an interrupt is pending, without a time limit.
void WaitForInputOrInterrupt(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {static_cast<int>(InterruptHandle()), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) RaiseIoError(errno);
}

// A descriptor of its own, non-blocking, on the pipe or terminal that fd
// writes to, so that a write which cannot go on (a pipe nobody reads, a
// terminal stopped by Ctrl-S) waits where a signal can end the wait, without
// changing the mode of the descriptor the program shares with its shell. -1
// for anything else (a file, a socket, a descriptor not open for writing),
// which is written as it is.
int NonBlockingTwin(int fd) {
    struct stat st {};
    const int mode = ::fcntl(fd, F_GETFL);
    if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY || ::fstat(fd, &st) != 0) return -1;
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return -1;
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    int twin = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat same {};
    if (twin >= 0 && (::fstat(twin, &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino)) {
        ::close(twin);
        twin = -1;
    }
    return twin;
}

// Shared by both consoles: conversion, writing, and the text since the last
// line break (the prompt of the next read).
class TConsoleBase : public TConsole {
public:
    TConsoleBase(int inFd, int outFd) : In(inFd), Out(outFd), Twin(NonBlockingTwin(outFd)) {}
    ~TConsoleBase() override {
        if (Twin >= 0) ::close(Twin);
    }

protected:
    // Writes data whole; 0, EINTR when output that does not move was given
    // up for a pending interrupt or the request to end, or the errno.
    int WriteOut(std::string_view data) noexcept { return WriteAllWhileMoving(Twin >= 0 ? Twin : Out, data, -1, true); }

    void WriteConverted(const std::string& text, bool newLine) {
        std::string data = text;
        if (newLine) data += '\n';
        if (int error = WriteOut(data)) {
            if (error == EINTR) throw EAbort();
            RaiseIoError(error);
        }
        std::size_t nl = data.rfind('\n');
        if (nl == std::string::npos) Tail += data;
        else Tail = data.substr(nl + 1);
    }

    int In;
    int Out;
    int Twin;
    std::string Tail;
    std::mutex Mutex;
};

// Lines from a pipe or a file. The input is kept in one buffer that is
// searched for a line break only where it has not been searched before, so a
// line costs time in proportion to its length; a line that outgrows the limit
// is skipped to its end without being kept.
class TPlainConsole final : public TConsoleBase {
public:
    using TConsoleBase::TConsoleBase;

    void Write(std::string_view ansiText, bool newLine) override {
        std::lock_guard lock(Mutex);
        WriteConverted(cp1251::ToLocaleCharset(ansiText), newLine);
    }

    std::optional<std::string> ReadLine() override {
        {
            std::lock_guard lock(Mutex);
            Tail.clear();
        }
        for (;;) {
            if (InterruptPending()) throw EAbort();
            if (std::optional<std::string> line = TakeLine()) return line;
            if (Ended) return TakeRest();
            WaitForInputOrInterrupt(In);
            if (!InterruptPending()) ReadMore();
        }
    }

    void TypeAhead(std::string_view) override {}

private:
    static void DropCarriageReturn(std::string& line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }

    // The next complete line in the buffer, or nothing.
    std::optional<std::string> TakeLine() {
        std::size_t nl = Buffer.find('\n', Scanned);
        if (nl == std::string::npos) {
            Scanned = Buffer.size();
            // The limit, and room for a CR before the line break.
            if (Buffer.size() - Begin > MaxLineLength + 1) {
                Buffer.clear();
                Begin = Scanned = 0;
                Skipping = true;
                RaiseLineTooLong();
            }
            return std::nullopt;
        }
        std::string line = Buffer.substr(Begin, nl - Begin);
        Begin = Scanned = nl + 1;
        if (Begin >= Buffer.size()) {
            Buffer.clear();
            Begin = Scanned = 0;
        } else if (Begin > Buffer.size() / 2) {
            Buffer.erase(0, Begin);
            Begin = Scanned = 0;
        }
        DropCarriageReturn(line);
        if (line.size() > MaxLineLength) RaiseLineTooLong();
        return line;
    }

    // What is left at the end of the input: a last line without a line break.
    std::optional<std::string> TakeRest() {
        if (Begin >= Buffer.size()) return std::nullopt;
        std::string line = Buffer.substr(Begin);
        Buffer.clear();
        Begin = Scanned = 0;
        DropCarriageReturn(line);
        if (line.size() > MaxLineLength) RaiseLineTooLong();
        return line;
    }

    void ReadMore() {
        char chunk[65536];
        ssize_t n = ::read(In, chunk, sizeof chunk);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return;
            // A terminal that went away reads as the end of input, and so
            // does an error that comes again on the next read.
            if (error == EIO || FailedBefore) {
                Ended = true;
                return;
            }
            FailedBefore = true;
            RaiseIoError(error);
        }
        FailedBefore = false;
        if (n == 0) {
            Ended = true;
            return;
        }
        std::string_view data(chunk, static_cast<std::size_t>(n));
        if (Skipping) {
            // The rest of a line that was too long, up to its line break.
            std::size_t nl = data.find('\n');
            if (nl == std::string_view::npos) return;
            Skipping = false;
            data.remove_prefix(nl + 1);
        }
        Buffer.append(data);
    }

    std::string Buffer;
    std::size_t Begin = 0;    // start of the unread input in Buffer
    std::size_t Scanned = 0;  // Buffer holds no line break from Begin to here
    bool Ended = false;
    bool Skipping = false;
    bool FailedBefore = false;
};

// Readline in its callback form, so that the reading thread waits in poll()
// without holding the console: another thread may then write a line, which
// is put above the line being edited. Readline's own signal handlers are off:
// the program's handlers only raise flags, and the wait here wakes on them.
class TReadlineConsole final : public TConsoleBase {
public:
    TReadlineConsole(int inFd, int outFd) : TConsoleBase(inFd, outFd) {
        RememberTerminalModes(inFd);
        Instance = this;
        rl_readline_name = "hartcon";
        rl_instream = stdin;
        // Readline's own output (echo, redrawing) takes the same way as the
        // program's, so that it cannot hold the program either.
        cookie_io_functions_t io{};
        io.write = &TReadlineConsole::StreamWrite;
        Stream = ::fopencookie(this, "w", io);
        rl_outstream = Stream ? Stream : stdout;
        rl_catch_signals = 0;
        using_history();
    }

    ~TReadlineConsole() override {
        if (Reading) rl_callback_handler_remove();
        RestoreTerminalModes();
        rl_outstream = stdout;
        if (Stream) std::fclose(Stream);
        Instance = nullptr;
    }

    void Write(std::string_view ansiText, bool newLine) override {
        std::lock_guard lock(Mutex);
        std::string text = cp1251::ToLocaleCharset(ansiText);
        if (TakeEchoedInterrupt()) text.insert(0, "\n");  // past the terminal's "^C"
        std::fflush(rl_outstream);                        // Readline's own output goes through stdio
        if (!Reading || std::this_thread::get_id() == Reader) {
            WriteConverted(text, newLine);
            return;
        }
        // Another thread is editing a line: clear it, write, draw it again.
        rl_clear_visible_line();
        std::fflush(rl_outstream);
        std::string saved = Tail;
        WriteConverted(text, true);
        Tail = saved;
        rl_forced_update_display();
    }

    std::optional<std::string> ReadLine() override {
        std::unique_lock lock(Mutex);
        std::string prompt = Tail;
        Tail.clear();
        if (InterruptPending()) {
            Pending.clear();
            FreshLine();
            throw EAbort();
        }
        Done = false;
        Line.reset();
        Reading = true;
        Reader = std::this_thread::get_id();
        // The prompt is already on the screen; Readline still needs its text
        // to draw the line again after an edit or another thread's output.
        rl_already_prompted = 1;
        rl_callback_handler_install(prompt.c_str(), &TReadlineConsole::OnLine);
        if (!Pending.empty()) {
            rl_insert_text(Pending.c_str());
            Pending.clear();
            rl_redisplay();
        }
        while (!Done) {
            lock.unlock();
            pollfd fds[3] = {
                {In, POLLIN, 0}, {static_cast<int>(InterruptHandle()), POLLIN, 0}, {ContinuedDescriptor(), POLLIN, 0}};
            int r = ::poll(fds, 3, -1);
            lock.lock();
            if (r < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                Abandon(false);
                RaiseIoError(error);
            }
            if (InterruptPending()) {
                // Ctrl-C shows as the terminal would echo it; a request to
                // end the program just leaves the line.
                Abandon(!TerminationRequested());
                throw EAbort();
            }
            // Back from Ctrl-Z: the screen shows the shell's lines now.
            if (TakeContinued()) rl_forced_update_display();
            if (fds[0].revents & POLLIN) {
                rl_callback_read_char();
                if (!Done && static_cast<std::size_t>(rl_end) > MaxLineLength) {
                    // Too long: the rest of the line is still read up to its
                    // Enter, and dropped as it comes, so that none of it is
                    // taken for the next command line; what is held is emptied.
                    Overlong = true;
                    rl_replace_line("", 1);
                    rl_point = 0;
                    rl_redisplay();
                }
            } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                rl_callback_handler_remove();
                Reading = false;
                Overlong = false;
                return std::nullopt;
            }
        }
        Reading = false;
        std::optional<std::string> line = std::move(Line);
        // Readline may take a whole burst of typed keys, Enter included, in
        // one step: the finished line is measured too.
        const bool overlong = std::exchange(Overlong, false) || (line && line->size() > MaxLineLength);
        if (overlong && line) RaiseLineTooLong();
        if (line && !line->empty()) {
            HIST_ENTRY* last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
            if (last == nullptr || *line != last->line) add_history(line->c_str());
        }
        return line;
    }

    void TypeAhead(std::string_view ansiText) override {
        std::lock_guard lock(Mutex);
        Pending += cp1251::ToLocaleCharset(ansiText);
    }

private:
    static void OnLine(char* text) {
        TReadlineConsole* self = Instance;
        rl_callback_handler_remove();
        if (text) {
            self->Line = std::string(text);
            std::free(text);
        } else {
            // End of input: leave the cursor on a fresh line.
            FreshLine();
        }
        self->Done = true;
    }

    static void FreshLine() {
        std::fputc('\n', rl_outstream);
        std::fflush(rl_outstream);
    }

    // Readline's stream: what output that does not move cannot take when an
    // interrupt comes is dropped, so that stdio neither keeps nor repeats it.
    static ssize_t StreamWrite(void* self, const char* data, std::size_t size) {
        const int error = static_cast<TReadlineConsole*>(self)->WriteOut(std::string_view(data, size));
        if (error == 0 || error == EINTR) return static_cast<ssize_t>(size);
        errno = error;
        return -1;
    }

    // Drops the line being edited, gives the terminal back its modes and
    // leaves the cursor on a fresh line.
    void Abandon(bool echoInterrupt) {
        if (echoInterrupt) rl_echo_signal_char(SIGINT);
        rl_free_line_state();
        rl_callback_sigcleanup();
        rl_callback_handler_remove();
        FreshLine();
        Reading = false;
        Overlong = false;
        Pending.clear();
    }

    static inline TReadlineConsole* Instance = nullptr;
    std::FILE* Stream = nullptr;
    bool Reading = false;
    bool Done = false;
    // The line being read has passed MaxLineLength.
    bool Overlong = false;
    std::thread::id Reader;
    std::optional<std::string> Line;
    std::string Pending;
};

}  // namespace

bool TConsole::StandardIsTerminal() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

std::unique_ptr<TConsole> TConsole::CreateStandard() {
    if (StandardIsTerminal()) return std::make_unique<TReadlineConsole>(STDIN_FILENO, STDOUT_FILENO);
    return std::make_unique<TPlainConsole>(STDIN_FILENO, STDOUT_FILENO);
}

std::unique_ptr<TConsole> CreatePlainConsole(int inFd, int outFd) {
    return std::make_unique<TPlainConsole>(inFd, outFd);
}

}  // namespace platform
