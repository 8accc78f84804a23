// The scripted master of the hart-sim tests: a hart-sim process on a real
// pseudo-terminal and the frames a master writes and reads, built by hand.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/SimProcess.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline Bytes Hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    return out;
}

inline std::string Text(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", b);
        s += buf;
    }
    return s;
}

inline std::uint8_t Xor(const Bytes& bytes, std::size_t from, std::size_t to) {
    std::uint8_t x = 0;
    for (std::size_t i = from; i < to; ++i) x ^= bytes[i];
    return x;
}

// A request as a master writes it: 5 preambles, delimiter, address, command,
// byte count, data, checksum.
inline Bytes Request(const Bytes& address, std::uint8_t command, const Bytes& data = {}) {
    Bytes f(5, 0xFF);
    f.push_back(address.size() == 5 ? 0x82 : 0x02);
    f.insert(f.end(), address.begin(), address.end());
    f.push_back(command);
    f.push_back(static_cast<std::uint8_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(Xor(f, 5, f.size()));
    return f;
}

// The default device's long address, with the master bit clear (a secondary
// master asks) and set (the primary master asks).
inline const Bytes Long0 = {0x3E, 0, 0, 0, 0};
inline const Bytes Primary0 = {0xBE, 0, 0, 0, 0};

// A float as it travels, most significant byte first.
inline Bytes FloatBytes(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A reply as read off the line, field by field.
struct TReplyFields {
    int Preambles = 0;
    std::uint8_t Delimiter = 0;
    Bytes Address;
    std::uint8_t Command = 0, ByteCount = 0, ResponseCode = 0, Status = 0;
    Bytes Data;
    bool ChecksumOk = false;
};

inline TReplyFields Parse(const Bytes& b) {
    TReplyFields r;
    std::size_t i = 0;
    while (i < b.size() && b[i] == 0xFF) ++i;
    r.Preambles = static_cast<int>(i);
    const std::size_t start = i;
    if (b.size() < i + 1) return r;
    r.Delimiter = b[i++];
    const std::size_t alen = (r.Delimiter & 0x80) ? 5 : 1;
    if (b.size() < i + alen + 5) return r;
    r.Address.assign(b.begin() + i, b.begin() + i + alen);
    i += alen;
    r.Command = b[i++];
    r.ByteCount = b[i++];
    r.ResponseCode = b[i++];
    r.Status = b[i++];
    const std::size_t n = r.ByteCount >= 2 ? r.ByteCount - 2u : 0;
    if (b.size() != i + n + 1) return r;
    r.Data.assign(b.begin() + i, b.begin() + i + n);
    r.ChecksumOk = Xor(b, start, b.size() - 1) == b.back();
    return r;
}

inline float Float(const Bytes& d, std::size_t at) {
    const std::uint32_t bits =
        (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// The length of the first whole frame in the bytes, preambles included, by
// its byte count; 0 while it is not complete.
inline std::size_t FrameLength(const Bytes& b) {
    std::size_t i = 0;
    while (i < b.size() && b[i] == 0xFF) ++i;
    if (i >= b.size()) return 0;
    const std::size_t count = i + 1 + ((b[i] & 0x80) ? 5 : 1) + 1;  // the byte count's position
    if (b.size() <= count) return 0;
    const std::size_t length = count + 1 + b[count] + 1;
    return b.size() >= length ? length : 0;
}

inline bool CompleteFrame(const Bytes& b) { return FrameLength(b) != 0; }

// Bytes read off the line, with the time each read returned.
struct TReceived {
    Bytes All;
    std::vector<std::pair<Clock::time_point, std::size_t>> Chunks;  // when, how many
    bool HungUp = false;
    Clock::duration Spread() const { return Chunks.empty() ? 0s : Chunks.back().first - Chunks.front().first; }
    Clock::duration LongestPause() const {
        Clock::duration most{};
        for (std::size_t i = 1; i < Chunks.size(); ++i) most = std::max(most, Chunks[i].first - Chunks[i - 1].first);
        return most;
    }
};

// One hart-sim process with its link in a temporary folder, and the master's
// end of the line opened on that link.
class TSim {
public:
    explicit TSim(const std::vector<std::string>& args)
        : Dir(MakeFolder()),
          Link(Dir + "/line"),
          Process(HART_SIM_PATH, Link, args, Dir + "/stderr"),
          Path(Process.TerminalPath()) {
        Fd = open(Link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (Fd >= 0) {
            tcgetattr(Fd, &AsFound);
            termios tio = AsFound;
            cfmakeraw(&tio);
            tcsetattr(Fd, TCSANOW, &tio);
        }
    }
    ~TSim() {
        if (Fd >= 0) close(Fd);
        Process.Stop(SIGTERM);
        std::filesystem::remove_all(Dir);
    }

    bool Up() const { return Fd >= 0 && !Path.empty(); }

    void Write(const Bytes& bytes) { ASSERT_EQ(write(Fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    // Reads until `quiet` passes without a byte after the first one, or
    // `patience` passes with nothing at all; with `whole`, also as soon as the
    // bytes make one complete frame.
    TReceived Read(Clock::duration patience = 1s, Clock::duration quiet = 400ms, bool whole = true) {
        TReceived r;
        const auto start = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            const auto deadline = r.All.empty() ? start + patience : r.Chunks.back().first + quiet;
            if (now >= deadline) return r;
            if (!Readable(deadline)) continue;
            std::uint8_t buf[256];
            const ssize_t n = read(Fd, buf, sizeof buf);
            if (n > 0) {
                r.All.insert(r.All.end(), buf, buf + n);
                r.Chunks.emplace_back(Clock::now(), static_cast<std::size_t>(n));
                if (whole && CompleteFrame(r.All)) return r;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                r.HungUp = true;
                return r;
            }
        }
    }

    // Whether the line has bytes to read before the deadline.
    bool Readable(Clock::time_point deadline) const {
        pollfd p{Fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)) + 1) > 0;
    }

    Bytes Exchange(const Bytes& request, Clock::duration patience = 1s) {
        Write(request);
        return Read(patience).All;
    }

    TReplyFields Ask(const Bytes& address, std::uint8_t command, const Bytes& data = {}) {
        return Parse(Exchange(Request(address, command, data)));
    }

    // The next whole frame off the line and when it was complete, or nothing
    // after `patience`. Bytes past the frame wait for the next call.
    struct TFrame {
        Bytes Raw;
        Clock::time_point At;
    };
    std::optional<TFrame> NextFrame(Clock::duration patience) {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            if (const std::size_t n = FrameLength(Pending)) {
                TFrame frame{Bytes(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(n)), PendingAt};
                Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(n));
                return frame;
            }
            const auto now = Clock::now();
            if (now >= deadline) return std::nullopt;
            if (!Readable(deadline)) continue;
            std::uint8_t buf[256];
            const ssize_t n = read(Fd, buf, sizeof buf);
            if (n <= 0) continue;
            Pending.insert(Pending.end(), buf, buf + n);
            PendingAt = Clock::now();
        }
    }

    // Sends the signal and returns the exit status (-1 when not a normal exit).
    int Stop(int sig) { return Process.Stop(sig); }
    // Waits for the process to end by itself (-2 while it still runs).
    int WaitExit(Clock::duration patience) { return Process.WaitExit(patience); }

    static std::string MakeFolder() {
        char tmpl[] = "/tmp/hart-sim-test-XXXXXX";
        return mkdtemp(tmpl);
    }

    std::string Dir, Link;
    TSimLink Process;
    std::string Path;  // the terminal the link points at
    int Fd = -1;
    termios AsFound{};  // the line's settings before the master changed them
    Bytes Pending;
    Clock::time_point PendingAt{};
};

inline std::vector<std::string> Fast(std::vector<std::string> more = {}) {
    more.insert(more.begin(), "--no-pacing");
    return more;
}

}  // namespace simtest
