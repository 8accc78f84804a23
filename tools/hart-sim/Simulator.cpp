#include "Simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <optional>
#include <stdexcept>

namespace hartsim {

namespace {

using Clock = std::chrono::steady_clock;

// 11 bits a byte (start, 8 data, parity, stop) at 1200 baud.
constexpr std::chrono::nanoseconds ByteTime{11'000'000'000LL / 1200};

// After every frame a device sends, the line stays quiet for this long before
// a burst, so that the master the frame did not go to can talk: the longer of
// the two masters' waits for a quiet line, 41 byte times.
constexpr auto QuietGap = 41 * ByteTime;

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

// The faults that apply to one request.
struct TActiveFaults {
    bool Silent = false, Garbage = false, WrongAddress = false, BadChecksum = false;
    bool Busy = false, Delayed = false, UpdateFailure = false, MoreStatus = false, IgnoreErrors = false;
    bool WrongSequence = false, BadHeader = false;
    bool DamagedPreamble = false, GluedBurst = false, StatusOnly = false;
    int DelayMs = -1, SplitMs = -1, Stray = -1;
    std::optional<int> Corrupt;
};

// The device a request is for.
struct TTarget {
    TSimDevice* Device = nullptr;
    std::size_t Index = 0;
    bool Broadcast = false;  // to the all-zero long address: the reply carries the device's own
    std::string Name() const { return "device " + std::to_string(Index + 1); }
};

std::string CommandText(std::uint8_t command) {
    std::string text = "command " + std::to_string(command);
    if (const char* name = TSimDevice::CommandName(command)) text += std::string(" (") + name + ")";
    return text;
}

std::string RequestText(const TRequest& r) {
    return "request " + std::string(r.Long() ? "long " : "short ") + HexWord(r.Address) + " " + CommandText(r.Command) +
           ", " + std::to_string(r.Data.size()) + " data bytes";
}

std::string CommErrorText(const TRequest& r) {
    std::string text;
    auto add = [&](const std::string& what) { text += (text.empty() ? "" : ", ") + what; };
    if (r.LineErrors & ceParity) add("parity error");
    if (r.LineErrors & ceOverrun) add("overrun");
    if (r.LineErrors & ceFraming) add("framing error");
    if (!r.ChecksumOk()) add("checksum " + HexWord({r.Checksum}) + " should be " + HexWord({r.Computed}));
    if (r.Data.size() > ReceiveBufferSize) add("receive buffer overflow");
    return text;
}

class TLine {
public:
    explicit TLine(const TSimConfig& config) : Config(config), Faults(config.Faults) {
        for (const auto& d : config.Devices) Devices.emplace_back(d);
        Bursts.resize(Devices.size());
    }
    ~TLine() { Close(); }

    const std::string& Open();  // returns the terminal's path
    int Run();
    // HART-IP in place of the terminal; returns the port served.
    int OpenHartIp();
    int RunHartIp();

private:
    struct TBurst {
        Clock::time_point Last{};  // when the last burst began
        bool Primary = true;       // the master the next burst goes to
    };

    bool Stopping() const;
    bool SleepUntil(Clock::time_point until);  // false when a stop signal came
    bool SleepMs(int ms) { return SleepUntil(Clock::now() + std::chrono::milliseconds(ms)); }
    bool Send(const Bytes& frame, int splitMs);
    // When the request's last byte would have arrived on the line.
    Clock::time_point RequestEnd(const TRequest& request) const;

    bool HandleRequest(TRequest request);  // false ends the run
    TTarget FindDevice(const TRequest& request);
    TActiveFaults ApplyFaults(const TTarget& target, std::uint8_t command);
    bool SendReply(const TRequest& request, const TTarget& target, std::uint8_t firstStatus, std::uint8_t deviceStatus,
                   const Bytes& data, const TActiveFaults& faults, std::string text);
    std::optional<Clock::time_point> NextBurst(std::size_t index) const;
    // The burst frame the device at `index` sends to one of the masters now.
    Bytes BurstFrame(std::size_t index, bool primary, std::uint8_t* deviceStatus = nullptr);
    bool SendBurst(std::size_t index);
    // One step of the flood fault; false when a stop signal came.
    bool Flood();
    void Transcript(const char* direction, const Bytes& bytes, const std::string& meaning);
    void Close();

    // --- HART-IP ---
    struct THeader {
        std::uint8_t Version = 1, Type = 0, Id = 0, Status = 0;
        std::uint16_t Sequence = 0, Count = 8;
    };
    struct TSession {
        int Fd = -1;  // TCP connection, or the UDP socket of this session
        bool Udp = false;
        sockaddr_in Peer{};  // UDP: the client
        bool Initiated = false;
        std::uint32_t TimerMs = 0;
        Clock::time_point LastHeard{};
        Bytes Stream;      // TCP: bytes of a message not yet whole
        std::string Name;  // "tcp ADDRESS:PORT" of the client, for the transcript
        bool Closed = false;
    };
    void AcceptTcp();
    void ReadTcp(TSession& session);
    void ReadUdpListener();
    void ReadUdpSession(TSession& session);
    // One whole message from a client; false when the session is to end.
    bool HandleMessage(TSession& session, const THeader& header, const Bytes& body);
    void SendMessage(TSession& session, THeader header, const Bytes& body);
    void EndSession(TSession& session, const std::string& why);
    std::string PeerName(const TSession& session) const;

    int TcpListener = -1, UdpListener = -1;
    std::list<TSession> Sessions;
    // Where frames a device sends go: the terminal, or the HART-IP reply
    // being made (requests) and every session (bursts).
    Bytes* Capture = nullptr;
    TActiveFaults LastFaults;

    const TSimConfig& Config;
    std::vector<TFault> Faults;
    std::vector<int> FaultSeen;  // per fault: requests its device and command limits let through
    std::vector<TSimDevice> Devices;
    std::vector<TBurst> Bursts;
    Clock::time_point LastFrameEnd{};
    int Master = -1;
    int Slave = -1;
    std::string SlavePath;
    bool LinkMade = false;
    FILE* TranscriptFile = nullptr;
    int Requests = 0;
    unsigned GarbageSeed = 12345;
    std::optional<Clock::time_point> FloodUntil;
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
    for (TSession& session : Sessions)
        if (session.Fd >= 0) close(session.Fd);
    Sessions.clear();
    if (TcpListener >= 0) close(TcpListener);
    if (UdpListener >= 0) close(UdpListener);
    TcpListener = UdpListener = -1;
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
        if (ppoll(&p, 1, &ts, nullptr) > 0) return false;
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
    if (Config.HartIpPort >= 0) {
        // A message carries the frame from its delimiter on.
        std::size_t from = 0;
        while (from < frame.size() && frame[from] == 0xFF) ++from;
        const Bytes pdu(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.end());
        if (splitMs >= 0 && !SleepMs(splitMs)) return false;
        if (Capture) {
            Capture->insert(Capture->end(), pdu.begin(), pdu.end());
        } else {
            for (TSession& session : Sessions)
                if (session.Initiated && !session.Closed) SendMessage(session, THeader{1, 2, 3, 0, 0, 0}, pdu);
        }
        return true;
    }
    const std::size_t split = splitMs >= 0 ? frame.size() / 2 : frame.size();
    auto next = Clock::now();
    for (std::size_t i = 0; i < frame.size();) {
        if (i == split && i != 0) {
            if (!SleepMs(splitMs)) return false;
            next = Clock::now();
        }
        // Paced: one byte per byte time, each handed over when its stop bit
        // is through, as a receiving UART would. Unpaced: each part in one write.
        const std::size_t end = Config.Pacing ? i + 1 : (i < split ? split : frame.size());
        if (Config.Pacing) {
            next += ByteTime;
            if (!SleepUntil(next)) return false;
        }
        ssize_t n;
        do n = write(Master, frame.data() + i, end - i);
        while (n < 0 && errno == EINTR);
        // A full terminal buffer means nobody reads the line: the bytes are lost.
        if (n < 0 && errno != EAGAIN) return true;
        i = end;
        if (!Config.Pacing && Stopping()) return false;
    }
    return true;
}

Clock::time_point TLine::RequestEnd(const TRequest& request) const {
    const auto now = Clock::now();
    if (!Config.Pacing || Config.HartIpPort >= 0) return now;  // no line to cross
    // A pseudo-terminal hands over the whole request the moment the master
    // writes it; on a modem line its last byte is through only after every
    // byte's 11 bits at 1200 baud.
    return std::max(now, request.FirstByteAt + static_cast<long>(request.Raw.size()) * ByteTime);
}

// --- One request: the device, the faults, the answer ---------------------------

TTarget TLine::FindDevice(const TRequest& request) {
    // The all-zero long address reaches every device; the one whose tag
    // command 11 names takes it.
    const std::uint8_t* a = request.Address.data();
    const bool broadcast = request.Long() && (a[0] & 0x3F) == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
    for (std::size_t i = 0; i < Devices.size(); ++i) {
        TSimDevice& d = Devices[i];
        const bool match = broadcast ? d.AnswersBroadcast(request.Command, request.Data)
                                     : (request.Long() ? d.MatchesLong(a) : d.MatchesShort(a[0]));
        if (match) return TTarget{&d, i, broadcast};
    }
    return TTarget{};
}

TActiveFaults TLine::ApplyFaults(const TTarget& target, std::uint8_t command) {
    FaultSeen.resize(Faults.size());
    TActiveFaults active;
    for (std::size_t i = 0; i < Faults.size(); ++i) {
        const TFault& f = Faults[i];
        if (f.Device != 0 && f.Device != static_cast<int>(target.Index) + 1) continue;
        if (f.Command >= 0 && f.Command != command) continue;
        if (++FaultSeen[i] != f.Request && f.Request != 0) continue;
        switch (f.Kind) {
            case TFaultKind::Silent:
                active.Silent = true;
                break;
            case TFaultKind::Delay:
                active.DelayMs = f.Value;
                break;
            case TFaultKind::Garbage:
                active.Garbage = true;
                break;
            case TFaultKind::Split:
                active.SplitMs = f.Value;
                break;
            case TFaultKind::WrongAddress:
                active.WrongAddress = true;
                break;
            case TFaultKind::BadChecksum:
                active.BadChecksum = true;
                break;
            case TFaultKind::Busy:
                active.Busy = true;
                break;
            case TFaultKind::Delayed:
                active.Delayed = true;
                break;
            case TFaultKind::UpdateFailure:
                active.UpdateFailure = true;
                break;
            case TFaultKind::MoreStatus:
                active.MoreStatus = true;
                break;
            case TFaultKind::Corrupt:
                active.Corrupt = active.Corrupt.value_or(0) | f.Value;
                break;
            case TFaultKind::IgnoreErrors:
                active.IgnoreErrors = true;
                break;
            case TFaultKind::WrongSequence:
                active.WrongSequence = true;
                break;
            case TFaultKind::BadHeader:
                active.BadHeader = true;
                break;
            case TFaultKind::Stray:
                active.Stray = f.Value;
                break;
            case TFaultKind::DamagedPreamble:
                active.DamagedPreamble = true;
                break;
            case TFaultKind::GluedBurst:
                active.GluedBurst = true;
                break;
            case TFaultKind::StatusOnly:
                active.StatusOnly = true;
                break;
        }
    }
    return active;
}

bool TLine::HandleRequest(TRequest request) {
    std::string meaning = RequestText(request);
    const TTarget target = FindDevice(request);
    if (!target.Device) {
        // A request for another device, or one whose address came damaged: silence.
        const std::string errors = CommErrorText(request);
        Transcript("RX", request.Raw, meaning + (errors.empty() ? "" : "; " + errors) + "; no device answers it");
        return true;
    }
    if (Config.HangupAfter >= 0 && Requests >= Config.HangupAfter) {
        Transcript("RX", request.Raw, meaning + "; fault: hanging up");
        std::fprintf(stderr, "hart-sim: hanging up after %d requests\n", Requests);
        return false;
    }
    ++Requests;
    if (Config.FloodMs >= 0 && !FloodUntil) {
        FloodUntil = Clock::now() + std::chrono::milliseconds(Config.FloodMs);
        Transcript("--", {}, "fault: flooding the line for " + std::to_string(Config.FloodMs) + " ms");
    }
    const TActiveFaults faults = ApplyFaults(target, request.Command);
    LastFaults = faults;
    meaning += " to " + target.Name();
    if (faults.Corrupt) {
        // As if the line had damaged it: a bit of the checksum, or the errors the line reports.
        if (*faults.Corrupt == 0) {
            request.Checksum ^= 0x01;
            request.Raw.back() ^= 0x01;
        }
        request.LineErrors |= static_cast<std::uint8_t>(*faults.Corrupt);
        meaning += "; fault: corrupted";
    }

    if (const std::uint8_t errors = request.CommErrors()) {
        Transcript("RX", request.Raw, meaning + "; " + CommErrorText(request));
        if (faults.IgnoreErrors) {
            Transcript("--", {}, "fault: communication error not answered");
            return true;
        }
        // The command is not carried out; the reply says what went wrong.
        return SendReply(request, target, errors, 0, {}, faults,
                         "reply " + CommandText(request.Command) + ", communication error " + HexWord({errors}));
    }

    Transcript("RX", request.Raw, meaning);
    TDeviceRequest asked;
    asked.Command = request.Command;
    asked.Data = request.Data;
    asked.Primary = request.Primary();
    asked.ShortFrame = !request.Long();
    asked.Broadcast = target.Broadcast;
    asked.Busy = faults.Busy;
    asked.Delayed = faults.Delayed;
    asked.UpdateFailure = faults.UpdateFailure;
    asked.MoreStatus = faults.MoreStatus;
    const std::optional<TReply> reply = target.Device->Handle(asked);
    if (!reply) {
        Transcript("--", {}, target.Name() + " stays silent");
        return true;
    }
    return SendReply(request, target, reply->ResponseCode, reply->DeviceStatus, reply->Data, faults,
                     "reply " + CommandText(request.Command) + ", response code " +
                         std::to_string(reply->ResponseCode) + ", device status " + HexWord({reply->DeviceStatus}) +
                         ", " + std::to_string(reply->Data.size()) + " data bytes");
}

bool TLine::SendReply(const TRequest& request, const TTarget& target, std::uint8_t firstStatus,
                      std::uint8_t deviceStatus, const Bytes& data, const TActiveFaults& faults, std::string text) {
    if (faults.Silent) {
        Transcript("--", {}, "fault: no answer");
        return true;
    }
    // The reply carries the address the request went to, even when the
    // request (command 6) has just changed it, so the master can match it.
    // The all-zero address is answered with the device's own. The master bit
    // is echoed as received; the burst bit tells whether the device bursts.
    Bytes address = request.Address;
    if (target.Broadcast) {
        const auto own = target.Device->LongAddress();
        address.assign(own.begin(), own.end());
    }
    address[0] = static_cast<std::uint8_t>((address[0] & 0x3F) | (request.Address[0] & MasterBit) |
                                           (target.Device->Bursting() ? BurstBit : 0));
    std::string notes;
    if (faults.WrongAddress) {
        address.back() ^= 0x01;
        notes += "; fault: wrong address";
    }
    Bytes frame = BuildFrame(target.Device->Preambles(), request.Long() ? AckLong : AckShort, address, request.Command,
                             firstStatus, deviceStatus, faults.StatusOnly ? Bytes{} : data);
    if (faults.StatusOnly) notes += "; fault: status bytes only";
    if (faults.BadChecksum) {
        frame.back() ^= 0xFF;
        notes += "; fault: checksum inverted";
    }
    if (faults.Garbage) {
        // Bytes without a single 0xFF, so nothing in them can pass for a frame.
        for (auto& b : frame) {
            GarbageSeed = GarbageSeed * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>((GarbageSeed >> 16) % 0xFF);
        }
        text = "fault: garbage in place of the reply";
        notes.clear();
    }
    if (faults.DamagedPreamble && !frame.empty() && frame.front() == 0xFF) {
        frame.front() = 0x7F;
        notes += "; fault: first preamble damaged";
    }
    if (faults.Stray >= 0) {
        frame.insert(frame.begin(), static_cast<std::uint8_t>(faults.Stray));
        notes += "; fault: stray byte " + HexWord({static_cast<std::uint8_t>(faults.Stray)}) + " first";
    }
    if (faults.GluedBurst) {
        const Bytes burst = BurstFrame(target.Index, true);
        frame.insert(frame.begin(), burst.begin(), burst.end());
        notes += "; fault: burst frame glued before it";
    }
    const int turnaround = faults.DelayMs >= 0 ? faults.DelayMs : (Config.Pacing ? Config.TurnaroundMs : 0);
    if (!SleepUntil(RequestEnd(request) + std::chrono::milliseconds(turnaround))) return false;
    if (faults.SplitMs >= 0) notes += "; fault: split by " + std::to_string(faults.SplitMs) + " ms";
    Transcript("TX", frame, text + notes);
    const bool ok = Send(frame, faults.SplitMs);
    LastFrameEnd = Clock::now();
    return ok;
}

// --- Burst mode ---------------------------------------------------------------

std::optional<Clock::time_point> TLine::NextBurst(std::size_t index) const {
    const TSimDevice& d = Devices[index];
    if (!d.Bursting()) return std::nullopt;
    return std::max(Bursts[index].Last + std::chrono::milliseconds(d.BurstPeriodMs()), LastFrameEnd + QuietGap);
}

Bytes TLine::BurstFrame(std::size_t index, bool primary, std::uint8_t* deviceStatus) {
    TSimDevice& d = Devices[index];
    const TReply reply = d.BurstReply(primary);
    if (deviceStatus) *deviceStatus = reply.DeviceStatus;
    const auto own = d.LongAddress();
    Bytes address(own.begin(), own.end());
    address[0] |= static_cast<std::uint8_t>((primary ? MasterBit : 0) | BurstBit);
    return BuildFrame(d.Preambles(), BackLong, address, d.BurstCommand(), reply.ResponseCode, reply.DeviceStatus,
                      reply.Data);
}

bool TLine::Flood() {
    // Whole frames of some 2 kB every 2 ms (about 1 MB/s, whatever the
    // pacing), each time the line takes more.
    pollfd p[2] = {{Master, POLLOUT, 0}, {StopPipe[0], POLLIN, 0}};
    if (poll(p, 2, 5) <= 0 || p[1].revents) return !p[1].revents;
    if (!(p[0].revents & POLLOUT)) return SleepMs(5);
    Bytes chunk;
    while (chunk.size() < 2000) {
        const Bytes frame = BurstFrame(0, true);
        chunk.insert(chunk.end(), frame.begin(), frame.end());
    }
    ssize_t n;
    do n = write(Master, chunk.data(), chunk.size());
    while (n < 0 && errno == EINTR);
    LastFrameEnd = Clock::now();
    return SleepMs(2);
}

bool TLine::SendBurst(std::size_t index) {
    TSimDevice& d = Devices[index];
    TBurst& burst = Bursts[index];
    // Bursts go to the two masters in turn, so that each gets the line after one.
    const bool primary = burst.Primary;
    burst.Primary = !burst.Primary;
    burst.Last = Clock::now();
    std::uint8_t deviceStatus = 0;
    const Bytes frame = BurstFrame(index, primary, &deviceStatus);
    Transcript("TX", frame,
               "burst from device " + std::to_string(index + 1) + " to the " + (primary ? "primary" : "secondary") +
                   " master, " + CommandText(d.BurstCommand()) + ", device status " + HexWord({deviceStatus}));
    const bool ok = Send(frame, -1);
    LastFrameEnd = Clock::now();
    return ok;
}

int TLine::Run() {
    TRequestScanner scanner;
    for (auto& b : Bursts) b.Last = Clock::now();
    std::uint8_t buffer[512];
    for (;;) {
        int timeout = -1;
        for (std::size_t i = 0; i < Devices.size(); ++i) {
            const auto due = NextBurst(i);
            if (!due) continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now()).count();
            const int ms = left > 0 ? static_cast<int>(left) + 1 : 0;
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        const bool flooding = FloodUntil && Clock::now() < *FloodUntil;
        if (flooding) timeout = 0;
        pollfd p[2] = {{Master, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
        const int r = poll(p, 2, timeout);
        if (r < 0 && errno != EINTR) return 1;
        if (p[1].revents) return 0;
        if (p[0].revents & POLLIN) {
            const ssize_t n = read(Master, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                if (auto request = scanner.Feed(buffer[i], Clock::now())) {
                    if (!HandleRequest(std::move(*request))) return 0;
                }
            }
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            if (!SleepMs(50)) return 0;
        }
        if (flooding && !Flood()) return 0;
        for (std::size_t i = 0; i < Devices.size(); ++i) {
            const auto due = NextBurst(i);
            if (due && Clock::now() >= *due && !SendBurst(i)) return 0;
        }
    }
}

// --- HART-IP ------------------------------------------------------------------
//
// Messages: an 8-byte header, big-endian (version, message type, message id,
// status, sequence number, byte count of the whole message), then the body.
// Types: 0 request, 1 response, 2 publish, 3 error, 15 NAK. Ids: 0 session
// initiate, 1 session close, 2 keep-alive, 3 token-passing PDU.

namespace {

constexpr std::size_t IpHeaderSize = 8;
constexpr std::size_t IpMaxMessage = 512;
constexpr std::uint8_t IpRequest = 0, IpResponse = 1, IpError = 3;
constexpr std::uint8_t IpInitiate = 0, IpClose = 1, IpKeepAlive = 2, IpPdu = 3;
constexpr std::uint8_t IpAllSessionsInUse = 15, IpTimerSet = 8;
constexpr std::size_t IpMaxSessions = 4;

bool ReadIpHeader(const std::uint8_t* b, std::size_t n, std::uint8_t out[8]) {
    if (n < IpHeaderSize) return false;
    std::memcpy(out, b, IpHeaderSize);
    return true;
}

}  // namespace

std::string TLine::PeerName(const TSession& session) const {
    if (!session.Name.empty()) return session.Name;
    sockaddr_in peer = session.Peer;
    if (!session.Udp) {
        socklen_t length = sizeof peer;
        getpeername(session.Fd, reinterpret_cast<sockaddr*>(&peer), &length);
    }
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return std::string(session.Udp ? "udp " : "tcp ") + text + ":" + std::to_string(ntohs(peer.sin_port));
}

int TLine::OpenHartIp() {
    // Loopback only: nothing is ever served beyond this machine.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 20; ++attempt) {
        TcpListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        UdpListener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (TcpListener < 0 || UdpListener < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
        const int one = 1;
        setsockopt(TcpListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        address.sin_port = htons(static_cast<std::uint16_t>(Config.HartIpPort));
        if (bind(TcpListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(TcpListener, 8) != 0)
            throw std::runtime_error("cannot serve TCP port " + std::to_string(Config.HartIpPort) + ": " +
                                     strerror(errno));
        socklen_t length = sizeof address;
        getsockname(TcpListener, reinterpret_cast<sockaddr*>(&address), &length);
        // UDP on the same number; a port the system picked for TCP may be
        // taken for UDP, and then another is tried.
        if (bind(UdpListener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        if (Config.HartIpPort != 0)
            throw std::runtime_error("cannot serve UDP port " + std::to_string(Config.HartIpPort) + ": " +
                                     strerror(errno));
        close(TcpListener);
        close(UdpListener);
        TcpListener = UdpListener = -1;
        address.sin_port = 0;
    }
    if (UdpListener < 0) throw std::runtime_error("no port free for both TCP and UDP");
    const int port = ntohs(address.sin_port);
    if (!Config.TranscriptPath.empty()) {
        TranscriptFile = Config.TranscriptPath == "-" ? stderr : std::fopen(Config.TranscriptPath.c_str(), "w");
        if (!TranscriptFile) throw std::runtime_error("cannot write " + Config.TranscriptPath + ": " + strerror(errno));
    }
    if (!Config.PortFile.empty()) {
        // Written whole under another name first, so a reader never sees half of it.
        const std::string temporary = Config.PortFile + ".new";
        FILE* f = std::fopen(temporary.c_str(), "w");
        if (!f) throw std::runtime_error("cannot write " + temporary + ": " + strerror(errno));
        std::fprintf(f, "%d\n", port);
        std::fclose(f);
        if (rename(temporary.c_str(), Config.PortFile.c_str()) != 0)
            throw std::runtime_error("cannot write " + Config.PortFile + ": " + strerror(errno));
    }
    return port;
}

void TLine::SendMessage(TSession& session, THeader h, const Bytes& body) {
    h.Count = static_cast<std::uint16_t>(IpHeaderSize + body.size());
    Bytes message = {h.Version,
                     h.Type,
                     h.Id,
                     h.Status,
                     static_cast<std::uint8_t>(h.Sequence >> 8),
                     static_cast<std::uint8_t>(h.Sequence),
                     static_cast<std::uint8_t>(h.Count >> 8),
                     static_cast<std::uint8_t>(h.Count)};
    message.insert(message.end(), body.begin(), body.end());
    Transcript("IP>", message, PeerName(session));
    ssize_t n;
    if (session.Udp)
        n = sendto(session.Fd, message.data(), message.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&session.Peer), sizeof session.Peer);
    else n = send(session.Fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(message.size())) session.Closed = true;
}

void TLine::EndSession(TSession& session, const std::string& why) {
    if (session.Closed) return;
    Transcript("--", {}, PeerName(session) + ": " + why);
    session.Closed = true;
}

void TLine::AcceptTcp() {
    const int fd = accept4(TcpListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    TSession session;
    session.Fd = fd;
    session.LastHeard = Clock::now();
    session.Name = PeerName(session);  // the peer is gone once it has closed
    Sessions.push_back(std::move(session));
    Transcript("--", {}, PeerName(Sessions.back()) + ": connected");
}

void TLine::ReadTcp(TSession& session) {
    std::uint8_t buffer[1024];
    const ssize_t n = recv(session.Fd, buffer, sizeof buffer, 0);
    if (n == 0) return EndSession(session, "connection closed by the client");
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) EndSession(session, std::string("receive: ") + strerror(errno));
        return;
    }
    session.LastHeard = Clock::now();
    session.Stream.insert(session.Stream.end(), buffer, buffer + n);
    while (!session.Closed) {
        std::uint8_t h[8];
        if (!ReadIpHeader(session.Stream.data(), session.Stream.size(), h)) return;
        const std::size_t count = static_cast<std::size_t>(h[6] << 8 | h[7]);
        if (h[0] != 1 || count < IpHeaderSize || count > IpMaxMessage)
            return EndSession(session, "malformed header " + HexText(Bytes(h, h + 8)));
        if (session.Stream.size() < count) return;
        const Bytes body(session.Stream.begin() + IpHeaderSize, session.Stream.begin() + static_cast<long>(count));
        Transcript("IP<", Bytes(session.Stream.begin(), session.Stream.begin() + static_cast<long>(count)),
                   PeerName(session));
        session.Stream.erase(session.Stream.begin(), session.Stream.begin() + static_cast<long>(count));
        if (!HandleMessage(session,
                           THeader{h[0], h[1], h[2], h[3], static_cast<std::uint16_t>(h[4] << 8 | h[5]),
                                   static_cast<std::uint16_t>(count)},
                           body))
            return;
    }
}

void TLine::ReadUdpListener() {
    // Every session of a UDP client goes on from a socket of its own, so the
    // session initiate is answered from another port, as servers may.
    std::uint8_t buffer[1024];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(UdpListener, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    std::uint8_t h[8];
    if (n < 0 || !ReadIpHeader(buffer, static_cast<std::size_t>(n), h)) return;
    TSession session;
    session.Udp = true;
    session.Peer = from;
    session.LastHeard = Clock::now();
    if (h[2] != IpInitiate || h[1] != IpRequest) {
        // Nothing but a session initiate is served here: answered from this port.
        session.Fd = UdpListener;
        Transcript("IP<", Bytes(buffer, buffer + n), PeerName(session) + ": no session");
        SendMessage(session, THeader{1, IpError, h[2], 16, static_cast<std::uint16_t>(h[4] << 8 | h[5]), 0}, {});
        return;
    }
    session.Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (session.Fd < 0 || bind(session.Fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
        connect(session.Fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        if (session.Fd >= 0) close(session.Fd);
        return;
    }
    Sessions.push_back(session);
    TSession& s = Sessions.back();
    Transcript("IP<", Bytes(buffer, buffer + n), PeerName(s));
    const std::size_t count = static_cast<std::size_t>(h[6] << 8 | h[7]);
    if (h[0] != 1 || count < IpHeaderSize || count > static_cast<std::size_t>(n))
        return EndSession(s, "malformed header " + HexText(Bytes(h, h + 8)));
    HandleMessage(s,
                  THeader{h[0], h[1], h[2], h[3], static_cast<std::uint16_t>(h[4] << 8 | h[5]),
                          static_cast<std::uint16_t>(count)},
                  Bytes(buffer + IpHeaderSize, buffer + count));
}

void TLine::ReadUdpSession(TSession& session) {
    std::uint8_t buffer[1024];
    const ssize_t n = recv(session.Fd, buffer, sizeof buffer, 0);
    std::uint8_t h[8];
    if (n < 0 || !ReadIpHeader(buffer, static_cast<std::size_t>(n), h)) return;
    session.LastHeard = Clock::now();
    Transcript("IP<", Bytes(buffer, buffer + n), PeerName(session));
    const std::size_t count = static_cast<std::size_t>(h[6] << 8 | h[7]);
    if (h[0] != 1 || count < IpHeaderSize || count > static_cast<std::size_t>(n))
        return EndSession(session, "malformed header " + HexText(Bytes(h, h + 8)));
    HandleMessage(session,
                  THeader{h[0], h[1], h[2], h[3], static_cast<std::uint16_t>(h[4] << 8 | h[5]),
                          static_cast<std::uint16_t>(count)},
                  Bytes(buffer + IpHeaderSize, buffer + count));
}

bool TLine::HandleMessage(TSession& session, const THeader& h, const Bytes& body) {
    if (h.Type != IpRequest) return true;  // responses of a client need nothing
    THeader reply{1, IpResponse, h.Id, 0, h.Sequence, 0};
    switch (h.Id) {
        case IpInitiate: {
            std::size_t open = 0;
            for (const TSession& other : Sessions) open += other.Initiated && !other.Closed;
            if (Config.RefuseSession || open >= IpMaxSessions || body.size() < 5) {
                reply.Status = body.size() < 5 ? 5 : IpAllSessionsInUse;
                SendMessage(session, reply, body);
                EndSession(session, "session refused");
                return false;
            }
            std::uint32_t timer = static_cast<std::uint32_t>(body[1]) << 24 |
                                  static_cast<std::uint32_t>(body[2]) << 16 | static_cast<std::uint32_t>(body[3]) << 8 |
                                  body[4];
            if (Config.HartIpTimerMs > 0 && static_cast<std::uint32_t>(Config.HartIpTimerMs) != timer) {
                timer = static_cast<std::uint32_t>(Config.HartIpTimerMs);
                reply.Status = IpTimerSet;
            }
            session.Initiated = true;
            session.TimerMs = timer;
            SendMessage(session, reply,
                        {body[0], static_cast<std::uint8_t>(timer >> 24), static_cast<std::uint8_t>(timer >> 16),
                         static_cast<std::uint8_t>(timer >> 8), static_cast<std::uint8_t>(timer)});
            return true;
        }
        case IpClose:
            SendMessage(session, reply, {});
            EndSession(session, "session closed by the client");
            return false;
        case IpKeepAlive:
            if (Config.NoKeepAlive) {
                Transcript("--", {}, "fault: keep-alive not answered");
                return true;
            }
            SendMessage(session, reply, {});
            return true;
        case IpPdu:
            break;
        default:
            reply.Type = IpError;
            reply.Status = 14;  // not supported
            SendMessage(session, reply, {});
            return true;
    }
    if (!session.Initiated) {
        reply.Type = IpError;
        reply.Status = 16;  // no session
        SendMessage(session, reply, {});
        return true;
    }
    // The frame as a device would take it off the line.
    TRequestScanner scanner;
    std::optional<TRequest> request;
    const auto now = Clock::now();
    scanner.Feed(0xFF, now);
    scanner.Feed(0xFF, now);
    for (std::size_t i = 0; i < body.size() && !request; ++i) request = scanner.Feed(body[i], now);
    if (!request) {
        reply.Status = 5;  // too few data bytes
        SendMessage(session, reply, {});
        return true;
    }
    Bytes frame;
    Capture = &frame;
    LastFaults = TActiveFaults{};
    const bool goOn = HandleRequest(std::move(*request));
    Capture = nullptr;
    if (!goOn) {
        // The hang-up: the session ends, over TCP with its connection, over
        // UDP by the server's session close.
        if (session.Udp) SendMessage(session, THeader{1, IpRequest, IpClose, 0, 0, 0}, {});
        EndSession(session, "fault: hanging up");
        return false;
    }
    if (frame.empty()) return true;
    if (LastFaults.WrongSequence) reply.Sequence = static_cast<std::uint16_t>(reply.Sequence + 0x1000);
    if (LastFaults.BadHeader) reply.Type |= 0x40;
    SendMessage(session, reply, frame);
    return true;
}

int TLine::RunHartIp() {
    for (auto& b : Bursts) b.Last = Clock::now();
    for (;;) {
        // Sessions that ended go; an expired one goes without a word, as
        // servers drop them.
        const auto now = Clock::now();
        for (auto it = Sessions.begin(); it != Sessions.end();) {
            if (!it->Closed && it->Initiated && it->TimerMs > 0 &&
                now - it->LastHeard > std::chrono::milliseconds(it->TimerMs))
                EndSession(*it, "inactivity timer ran out");
            if (it->Closed) {
                if (it->Fd >= 0 && it->Fd != UdpListener) close(it->Fd);
                it = Sessions.erase(it);
            } else {
                ++it;
            }
        }
        int timeout = -1;
        auto limit = [&](Clock::time_point due) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            const int ms = left > 0 ? static_cast<int>(left) + 1 : 0;
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        for (std::size_t i = 0; i < Devices.size(); ++i)
            if (const auto due = NextBurst(i); due && !Sessions.empty()) limit(*due);
        for (const TSession& session : Sessions)
            if (session.Initiated && session.TimerMs > 0)
                limit(session.LastHeard + std::chrono::milliseconds(session.TimerMs));
        std::vector<pollfd> fds = {{StopPipe[0], POLLIN, 0}, {TcpListener, POLLIN, 0}, {UdpListener, POLLIN, 0}};
        for (const TSession& session : Sessions) fds.push_back({session.Fd, POLLIN, 0});
        const int r = poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) return 1;
        if (fds[0].revents) return 0;
        if (fds[1].revents & POLLIN) AcceptTcp();
        if (fds[2].revents & POLLIN) ReadUdpListener();
        std::size_t k = 3;
        for (auto it = Sessions.begin(); it != Sessions.end() && k < fds.size(); ++it, ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)) || it->Closed) continue;
            if (it->Udp) ReadUdpSession(*it);
            else ReadTcp(*it);
        }
        for (std::size_t i = 0; i < Devices.size(); ++i) {
            const auto due = NextBurst(i);
            if (due && Clock::now() >= *due && !Sessions.empty() && !SendBurst(i)) return 0;
        }
    }
}

}  // namespace

int RunSimulator(const TSimConfig& config) {
    InstallStopSignals();
    TLine line(config);
    if (config.HartIpPort >= 0) {
        const int port = line.OpenHartIp();
        std::printf("127.0.0.1:%d\n", port);
        std::fflush(stdout);
        std::fprintf(stderr, "hart-sim: %zu device(s) on HART-IP 127.0.0.1:%d, TCP and UDP\n", config.Devices.size(),
                     port);
        return line.RunHartIp();
    }
    const std::string& path = line.Open();
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "hart-sim: %zu device(s) on %s%s%s\n", config.Devices.size(), path.c_str(),
                 config.LinkPath.empty() ? "" : ", linked as ", config.LinkPath.c_str());
    return line.Run();
}

}  // namespace hartsim
