#include "platform/Console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <readline/history.h>
#include <readline/readline.h>

#include "platform/Cp1251.h"
#include "platform/Exception.h"

namespace {

bool IsUtf8Codeset(const char* codeset) {
    if (codeset == nullptr || *codeset == '\0') return true;
    std::string_view cs(codeset);
    return cs == "UTF-8" || cs == "utf8" || cs == "UTF8" || cs == "ANSI_X3.4-1968" || cs == "ASCII" ||
           cs == "US-ASCII";
}

std::string SystemErrorText(int error) { return cp1251::FromUtf8(std::strerror(error)); }

void WriteAllOrRaise(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EInOutError("I/O error: " + SystemErrorText(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

// Shared by both consoles: conversion, writing, and the text since the last
// line break (the prompt of the next read).
class TConsoleBase : public TConsole {
public:
    TConsoleBase(int inFd, int outFd) : In(inFd), Out(outFd) {}

protected:
    void WriteConverted(const std::string& text, bool newLine) {
        std::string data = text;
        if (newLine) data += '\n';
        WriteAllOrRaise(Out, data);
        std::size_t nl = data.rfind('\n');
        if (nl == std::string::npos)
            Tail += data;
        else
            Tail = data.substr(nl + 1);
    }

    int In;
    int Out;
    std::string Tail;
    std::mutex Mutex;
};

class TPlainConsole final : public TConsoleBase {
public:
    using TConsoleBase::TConsoleBase;

    void Write(std::string_view ansiText, bool newLine) override {
        std::lock_guard lock(Mutex);
        WriteConverted(ToTerminalCharset(ansiText), newLine);
    }

    std::optional<std::string> ReadLine() override {
        {
            std::lock_guard lock(Mutex);
            Tail.clear();
        }
        for (;;) {
            std::size_t nl = Buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = Buffer.substr(0, nl);
                Buffer.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (Ended) {
                if (Buffer.empty()) return std::nullopt;
                std::string line;
                line.swap(Buffer);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            char chunk[4096];
            ssize_t n = ::read(In, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A terminal that went away reads as the end of input.
                if (errno == EIO) {
                    Ended = true;
                    continue;
                }
                throw EInOutError("I/O error: " + SystemErrorText(errno));
            }
            if (n == 0)
                Ended = true;
            else
                Buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void TypeAhead(std::string_view) override {}

private:
    std::string Buffer;
    bool Ended = false;
};

// Readline in its callback form, so that the reading thread waits in poll()
// without holding the console: another thread may then write a line, which
// is put above the line being edited.
class TReadlineConsole final : public TConsoleBase {
public:
    TReadlineConsole(int inFd, int outFd) : TConsoleBase(inFd, outFd) {
        Instance = this;
        rl_readline_name = "hartcon";
        rl_instream = stdin;
        rl_outstream = stdout;
        using_history();
    }

    ~TReadlineConsole() override { Instance = nullptr; }

    void Write(std::string_view ansiText, bool newLine) override {
        std::lock_guard lock(Mutex);
        std::string text = ToTerminalCharset(ansiText);
        std::fflush(stdout);  // Readline's own output goes through stdio
        if (!Reading || std::this_thread::get_id() == Reader) {
            WriteConverted(text, newLine);
            return;
        }
        // Another thread is editing a line: clear it, write, draw it again.
        rl_clear_visible_line();
        std::fflush(stdout);
        std::string saved = Tail;
        WriteConverted(text, true);
        Tail = saved;
        rl_forced_update_display();
    }

    std::optional<std::string> ReadLine() override {
        std::unique_lock lock(Mutex);
        std::string prompt = Tail;
        Tail.clear();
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
            pollfd fds{In, POLLIN, 0};
            int r = ::poll(&fds, 1, -1);
            lock.lock();
            if (r < 0) {
                if (errno == EINTR) continue;
                Finish();
                throw EInOutError("I/O error: " + SystemErrorText(errno));
            }
            if (fds.revents & POLLIN) {
                rl_callback_read_char();
            } else if (fds.revents & (POLLHUP | POLLERR | POLLNVAL)) {
                Finish();
                return std::nullopt;
            }
        }
        Reading = false;
        std::optional<std::string> line = std::move(Line);
        if (line && !line->empty()) {
            HIST_ENTRY* last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
            if (last == nullptr || *line != last->line) add_history(line->c_str());
        }
        return line;
    }

    void TypeAhead(std::string_view ansiText) override {
        std::lock_guard lock(Mutex);
        Pending += ToTerminalCharset(ansiText);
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
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        self->Done = true;
    }

    void Finish() {
        rl_callback_handler_remove();
        Reading = false;
    }

    static inline TReadlineConsole* Instance = nullptr;
    bool Reading = false;
    bool Done = false;
    std::thread::id Reader;
    std::optional<std::string> Line;
    std::string Pending;
};

}  // namespace

namespace {

// One character at a time, so that a character the target lacks becomes "?"
// and the rest still converts.
std::string ConvertWith(iconv_t cd, std::string_view ansiText) {
    std::string out;
    out.reserve(ansiText.size());
    for (char c : ansiText) {
        char in[1] = {c};
        char buf[8];
        char* ip = in;
        char* op = buf;
        std::size_t il = 1, ol = sizeof buf;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1))
            out += '?';
        else
            out.append(buf, static_cast<std::size_t>(op - buf));
    }
    return out;
}

}  // namespace

std::string ToCharset(std::string_view ansiText, const char* codeset) {
    if (IsUtf8Codeset(codeset)) return cp1251::ToUtf8(ansiText);
    iconv_t cd = iconv_open(codeset, "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) return cp1251::ToUtf8(ansiText);
    std::string out = ConvertWith(cd, ansiText);
    iconv_close(cd);
    return out;
}

std::string ToTerminalCharset(std::string_view ansiText) {
    static const std::string codeset = nl_langinfo(CODESET);
    static const bool utf8 = IsUtf8Codeset(codeset.c_str());
    if (utf8) return cp1251::ToUtf8(ansiText);

    static std::mutex mutex;
    static iconv_t cd = iconv_open(codeset.c_str(), "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) return cp1251::ToUtf8(ansiText);
    std::lock_guard lock(mutex);
    return ConvertWith(cd, ansiText);
}

std::unique_ptr<TConsole> TConsole::CreateStandard() {
    if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO))
        return std::make_unique<TReadlineConsole>(STDIN_FILENO, STDOUT_FILENO);
    return std::make_unique<TPlainConsole>(STDIN_FILENO, STDOUT_FILENO);
}

std::unique_ptr<TConsole> TConsole::CreatePlain(int inFd, int outFd) {
    return std::make_unique<TPlainConsole>(inFd, outFd);
}
