#include "Simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace hartsim {

namespace {

using Clock = std::chrono::steady_clock;

// 11 bits a byte (start, 8 data, parity, stop) at 1200 baud.
constexpr std::chrono::nanoseconds kByteTime{11'000'000'000LL / 1200};

int StopPipe[2] = {-1, -1};

void OnStopSignal(int) {
    const char c = 1;
    // Nothing to do if the pipe is full: a stop is already pending.
    [[maybe_unused]] ssize_t n = write(StopPipe[1], &c, 1);
}

void InstallStopSignals() {
    if (pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);  // the terminal it was started from went away
    signal(SIGPIPE, SIG_IGN);
}

class TLine {
public:
    explicit TLine(const TSimConfig& config) : Config(config) {
        for (const auto& d : config.Devices) Devices.emplace_back(d);
    }
    ~TLine() { Close(); }

    const std::string& Open();  // returns the terminal's path
    int Run();

private:
    bool Stopping() const;
    bool SleepUntil(Clock::time_point until);  // false when a stop signal came
    bool SleepMs(int ms) { return SleepUntil(Clock::now() + std::chrono::milliseconds(ms)); }
    bool Send(const Bytes& frame, int splitMs);
    bool HandleRequest(const TRequest& request);  // false ends the run
    bool SendBurst();
    void Transcript(const char* direction, const Bytes& bytes, const std::string& meaning);
    void Close();

    const TSimConfig& Config;
    std::vector<TSimDevice> Devices;
    int Master = -1;
    int Slave = -1;
    std::string SlavePath;
    bool LinkMade = false;
    FILE* TranscriptFile = nullptr;
    int Requests = 0;
    unsigned GarbageSeed = 12345;
};

const std::string& TLine::Open() {
    Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal: " + std::string(strerror(errno)));
    const char* name = ptsname(Master);
    if (!name) throw std::runtime_error("ptsname: " + std::string(strerror(errno)));
    SlavePath = name;
    // Holding our own end open keeps the line up while no master has it open,
    // as a modem stays on the line between sessions.
    Slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (Slave < 0) throw std::runtime_error("cannot open " + SlavePath + ": " + strerror(errno));
    termios tio{};
    tcgetattr(Slave, &tio);
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | CSTOPB);
    // 8 data bits, odd parity, one stop bit. Linux keeps PARENB off on a
    // pseudo-terminal whatever is asked, since there is no parity to check.
    tio.c_cflag |= CS8 | PARENB | PARODD | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B1200);
    cfsetospeed(&tio, B1200);
    if (tcsetattr(Slave, TCSANOW, &tio) != 0) throw std::runtime_error("tcsetattr: " + std::string(strerror(errno)));
    fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);

    if (!Config.LinkPath.empty()) {
        struct stat st {};
        if (lstat(Config.LinkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) throw std::runtime_error(Config.LinkPath + " exists and is not a symbolic link");
            unlink(Config.LinkPath.c_str());
        }
        if (symlink(SlavePath.c_str(), Config.LinkPath.c_str()) != 0)
            throw std::runtime_error("cannot link " + Config.LinkPath + ": " + strerror(errno));
        LinkMade = true;
    }
    if (!Config.TranscriptPath.empty()) {
        TranscriptFile = Config.TranscriptPath == "-" ? stderr : std::fopen(Config.TranscriptPath.c_str(), "w");
        if (!TranscriptFile) throw std::runtime_error("cannot write " + Config.TranscriptPath + ": " + strerror(errno));
    }
    return SlavePath;
}

void TLine::Close() {
    if (LinkMade) {
        // Remove the link only while it still names our terminal.
        char target[256];
        const ssize_t n = readlink(Config.LinkPath.c_str(), target, sizeof target - 1);
        if (n > 0 && SlavePath == std::string(target, static_cast<std::size_t>(n))) unlink(Config.LinkPath.c_str());
        LinkMade = false;
    }
    if (Master >= 0) close(Master);
    if (Slave >= 0) close(Slave);
    Master = Slave = -1;
    if (TranscriptFile && TranscriptFile != stderr) std::fclose(TranscriptFile);
    TranscriptFile = nullptr;
}

bool TLine::Stopping() const {
    pollfd p{StopPipe[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

bool TLine::SleepUntil(Clock::time_point until) {
    for (;;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return !Stopping();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        pollfd p{StopPipe[0], POLLIN, 0};
        const int r = ppoll(&p, 1, &ts, nullptr);
        if (r > 0) return false;
    }
}

void TLine::Transcript(const char* direction, const Bytes& bytes, const std::string& meaning) {
    if (!TranscriptFile) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::fprintf(TranscriptFile, "%s.%03ld %s %s  %s\n", stamp, now.tv_nsec / 1'000'000, direction,
                 bytes.empty() ? "-" : HexText(bytes).c_str(), meaning.c_str());
    std::fflush(TranscriptFile);
}

bool TLine::Send(const Bytes& frame, int splitMs) {
    const std::size_t split = splitMs >= 0 ? frame.size() / 2 : frame.size();
    auto next = Clock::now();
    for (std::size_t i = 0; i < frame.size();) {
        if (i == split && i != 0 && !SleepMs(splitMs)) return false;
        // Paced: one byte per byte time. Unpaced: each part in one write.
        const std::size_t end = Config.Pacing ? i + 1 : (i < split ? split : frame.size());
        ssize_t n;
        do n = write(Master, frame.data() + i, end - i);
        while (n < 0 && errno == EINTR);
        // A full terminal buffer means nobody reads the line: the bytes are lost.
        if (n < 0 && errno != EAGAIN) return true;
        i = end;
        if (Config.Pacing) {
            next += kByteTime;
            if (!SleepUntil(next)) return false;
        } else if (Stopping()) {
            return false;
        }
    }
    return true;
}

// Command names for the transcript.
std::string CommandText(std::uint8_t command) {
    static const std::pair<std::uint8_t, const char*> kNames[] = {
        {0, "read unique identifier"},
        {1, "read primary variable"},
        {2, "read loop current and percent"},
        {3, "read dynamic variables and loop current"},
        {6, "write polling address"},
        {7, "read loop configuration"},
        {8, "read variable classifications"},
        {11, "read unique identifier by tag"},
        {12, "read message"},
        {13, "read tag, descriptor, date"},
        {14, "read transducer information"},
        {15, "read device information"},
        {16, "read final assembly number"},
        {17, "write message"},
        {18, "write tag, descriptor, date"},
        {19, "write final assembly number"},
        {20, "read long tag"},
        {38, "reset configuration changed flag"},
        {48, "read additional device status"},
    };
    std::string text = "command " + std::to_string(command);
    for (const auto& [id, name] : kNames)
        if (id == command) text += std::string(" (") + name + ")";
    return text;
}

std::string AddressText(const TRequest& r) { return (r.Long() ? "long " : "short ") + HexWord(r.Address); }

bool TLine::HandleRequest(const TRequest& request) {
    std::string meaning = "request " + AddressText(request) + " " + CommandText(request.Command) + ", " +
                          std::to_string(request.Data.size()) + " data bytes";
    if (!request.ChecksumOk()) {
        Transcript("RX", request.Raw,
                   meaning + "; checksum " + HexWord({request.Checksum}) + " should be " + HexWord({request.Computed}) +
                       ": ignored");
        return true;
    }
    // Find the addressed device. The all-zero long address reaches every
    // device; each decides whether to answer it.
    const std::uint8_t* a = request.Address.data();
    const bool broadcast = request.Long() && (a[0] & 0x3F) == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
    TSimDevice* device = nullptr;
    std::optional<TReply> reply;
    std::size_t index = 0;
    for (std::size_t i = 0; i < Devices.size() && !device; ++i) {
        TSimDevice& d = Devices[i];
        if (broadcast || (request.Long() ? d.MatchesLong(a) : d.MatchesShort(a[0]))) {
            if (Config.Faults.HangupAfter >= 0 && Requests >= Config.Faults.HangupAfter) {
                Transcript("RX", request.Raw, meaning + "; fault: hanging up");
                std::fprintf(stderr, "hart-sim: hanging up after %d requests\n", Requests);
                return false;
            }
            reply = d.Handle(request.Command, request.Data, broadcast);
            if (reply || !broadcast) {
                device = &d;
                index = i;
            }
        }
    }
    if (!device) {
        Transcript("RX", request.Raw, meaning + "; no device answers it");
        return true;
    }
    ++Requests;
    Transcript("RX", request.Raw, meaning + " to device " + std::to_string(index + 1));
    if (!reply) {
        Transcript("--", {}, "device " + std::to_string(index + 1) + " stays silent");
        return true;
    }
    if (Config.Faults.Silent) {
        Transcript("--", {}, "fault: no answer");
        return true;
    }

    const bool burstMode = Config.Faults.BurstMs > 0;
    // The reply carries the address the request went to, even when the
    // request (command 6) has just changed it, so the master can match it.
    // The all-zero address is answered with the device's own. The master bit
    // is echoed as received; the burst bit tells whether the device bursts.
    Bytes address = request.Address;
    if (broadcast) {
        const auto own = device->LongAddress();
        address.assign(own.begin(), own.end());
    }
    address[0] = static_cast<std::uint8_t>((address[0] & 0x3F) | (a[0] & kMasterBit) | (burstMode ? kBurstBit : 0));
    std::string notes;
    if (Config.Faults.WrongAddress) {
        address.back() ^= 0x01;
        notes += "; fault: wrong address";
    }
    Bytes frame = BuildFrame(Config.Preambles, request.Long() ? kAckLong : kAckShort, address, request.Command,
                             reply->ResponseCode, reply->DeviceStatus, reply->Data);
    if (Config.Faults.BadChecksum) {
        frame.back() ^= 0xFF;
        notes += "; fault: checksum inverted";
    }
    std::string text = "reply " + CommandText(request.Command) + ", response code " +
                       std::to_string(reply->ResponseCode) + ", device status " + HexWord({reply->DeviceStatus}) +
                       ", " + std::to_string(reply->Data.size()) + " data bytes";
    if (Config.Faults.Garbage) {
        // Bytes without a single 0xFF, so nothing in them can pass for a frame.
        for (auto& b : frame) {
            GarbageSeed = GarbageSeed * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>((GarbageSeed >> 16) % 0xFF);
        }
        text = "fault: garbage in place of the reply";
        notes.clear();
    }
    const int turnaround =
        Config.Faults.DelayMs >= 0 ? Config.Faults.DelayMs : (Config.Pacing ? Config.TurnaroundMs : 0);
    if (!SleepMs(turnaround)) return false;
    if (Config.Faults.SplitMs >= 0) notes += "; fault: split by " + std::to_string(Config.Faults.SplitMs) + " ms";
    Transcript("TX", frame, text + notes);
    return Send(frame, Config.Faults.SplitMs);
}

bool TLine::SendBurst() {
    TSimDevice& d = Devices.front();
    const TReply reply = d.BurstReply();
    const auto own = d.LongAddress();
    Bytes address(own.begin(), own.end());
    address[0] |= kMasterBit | kBurstBit;
    const Bytes frame =
        BuildFrame(Config.Preambles, kBackLong, address, 1, reply.ResponseCode, reply.DeviceStatus, reply.Data);
    Transcript("TX", frame, "burst command 1, device status " + HexWord({reply.DeviceStatus}));
    return Send(frame, -1);
}

int TLine::Run() {
    TRequestScanner scanner;
    const bool bursting = Config.Faults.BurstMs > 0;
    const auto burstPeriod = std::chrono::milliseconds(Config.Faults.BurstMs);
    auto nextBurst = Clock::now() + burstPeriod;
    std::uint8_t buffer[512];
    for (;;) {
        int timeout = -1;
        if (bursting) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextBurst - Clock::now()).count();
            timeout = left > 0 ? static_cast<int>(left) + 1 : 0;
        }
        pollfd p[2] = {{Master, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
        const int r = poll(p, 2, timeout);
        if (r < 0 && errno != EINTR) return 1;
        if (p[1].revents) return 0;
        if (p[0].revents & POLLIN) {
            const ssize_t n = read(Master, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                if (auto request = scanner.Feed(buffer[i], Clock::now())) {
                    if (!HandleRequest(*request)) return 0;
                }
            }
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            if (!SleepMs(50)) return 0;
        }
        if (bursting && Clock::now() >= nextBurst) {
            if (!SendBurst()) return 0;
            nextBurst = Clock::now() + burstPeriod;
        }
    }
}

}  // namespace

int RunSimulator(const TSimConfig& config) {
    InstallStopSignals();
    TLine line(config);
    const std::string& path = line.Open();
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "hart-sim: %zu device(s) on %s%s%s\n", config.Devices.size(), path.c_str(),
                 config.LinkPath.empty() ? "" : ", linked as ", config.LinkPath.c_str());
    return line.Run();
}

}  // namespace hartsim
