#include "ScanLine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "exchange/CommandData.h"
#include "exchange/FrameScan.h"
#include "exchange/Frames.h"
#include "exchange/LineSettings.h"
#include "platform/LastError.h"
#include "serial/Comm32.h"

using namespace platform;

namespace {

constexpr std::uint8_t AddressBits = 0x3F;  // the address without the master and burst-mode bits
constexpr std::uint8_t FindByTagCommand = 11;

std::size_t LeadingPreambles(std::span<const std::uint8_t> bytes) {
    std::size_t n = 0;
    while (n < bytes.size() && bytes[n] == 0xFF) ++n;
    return n;
}

// Where the frame that ends at `end` has its delimiter.
std::size_t DelimiterOf(std::span<const std::uint8_t> bytes, std::size_t end) {
    for (std::size_t d = 0; d < end; ++d) {
        if (!IsFrameDelimiter(bytes[d])) continue;
        const TFrameExtent extent = FrameExtentAt(bytes.subspan(d));
        if (extent.State == TFrameState::Whole && d + extent.Length == end) return d;
    }
    return end;
}

bool IsBroadcast(const TScanRequest& request) {
    const auto& a = request.Address.Bytes;
    return request.Command == FindByTagCommand && !request.Address.Short && (a[0] & AddressBits) == 0 && a[1] == 0 &&
           a[2] == 0 && a[3] == 0 && a[4] == 0;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// Until when the bytes of the current read may still be coming: the reading
// interval after the rule last found bytes that make no whole frame (and
// the line time of the bytes a known frame length still lacks), or after it
// cut a frame with bytes behind it; the epoch when it last found its bytes
// whole. In steady-clock ticks, for the port's thread to store.
struct TScanLine::TReadProgress {
    std::atomic<Clock::rep> ComingUntil{0};
};

std::uint32_t HartReplyStartMs(std::size_t frameBytes, std::uint8_t masterBit) {
    const int quiet = (masterBit & MasterAddressBit) ? PrimaryQuietCharacters : SecondaryQuietCharacters;
    return static_cast<std::uint32_t>(std::ceil((static_cast<double>(frameBytes) + quiet) * HartCharacterMs)) +
           LinkLatencyMarginMs;
}

std::vector<std::span<const std::uint8_t>> WholeFrames(std::span<const std::uint8_t> block) {
    std::vector<std::span<const std::uint8_t>> frames;
    std::size_t pos = 0;
    while (pos < block.size()) {
        const auto rest = block.subspan(pos);
        const std::size_t end = WholeFrameEnd(rest);
        if (end == 0) {
            // The first frame that starts here never completes, and holds
            // back what follows it: look again past its delimiter.
            const std::size_t lead = LeadingPreambles(rest);
            if (lead < rest.size() && IsFrameDelimiter(rest[lead])) {
                pos += lead + 1;
                continue;
            }
            const auto start = FindFrameStart(rest);
            if (!start) break;
            pos += start->Delimiter + 1;
            continue;
        }
        const std::size_t delimiter = DelimiterOf(rest, end);
        if (delimiter < end) frames.push_back(rest.subspan(delimiter, end - delimiter));
        pos += end;
    }
    return frames;
}

std::optional<TScanReply> ReadReply(std::span<const std::uint8_t> frame) {
    if (frame.empty() || (frame[0] & 0x07) != 0x06 || !IsFrameDelimiter(frame[0])) return std::nullopt;
    const bool isShort = (frame[0] & 0x80) == 0;
    const std::size_t addressLength = isShort ? 1 : LongAddressSize;
    // The scan sends one-byte commands only; an expanded command answers none of them.
    if (frame.size() <= addressLength + 1 || frame[1 + addressLength] == TwoByteCommandMark) return std::nullopt;
    const std::optional<TFrameRead> read = ReadFrame(frame, isShort);
    if (!read || read->Length != frame.size()) return std::nullopt;
    const TResponseFrame& f = read->Frame;
    if (f.ByteCount < 2 || f.Checksum != f.ComputedChecksum) return std::nullopt;
    TScanReply reply;
    reply.Short = isShort;
    std::copy_n(f.Address.Bytes.begin(), addressLength, reply.Address.begin());
    reply.Command = static_cast<std::uint8_t>(f.Command);
    reply.Status = f.Status;
    reply.Data.assign(f.Data.begin(), f.Data.begin() + (f.ByteCount - 2));
    return reply;
}

std::optional<TScanReply> MatchReply(std::span<const std::uint8_t> frame, const TScanRequest& request) {
    auto reply = ReadReply(frame);
    if (!reply || reply->Short != request.Address.Short || reply->Command != request.Command) return std::nullopt;
    const auto& asked = request.Address.Bytes;
    if ((reply->Address[0] & MasterAddressBit) != (asked[0] & MasterAddressBit)) return std::nullopt;
    if (IsBroadcast(request)) return reply;
    if ((reply->Address[0] & AddressBits) != (asked[0] & AddressBits)) return std::nullopt;
    if (!reply->Short && !std::equal(asked.begin() + 1, asked.end(), reply->Address.begin() + 1)) return std::nullopt;
    return reply;
}

TScanLine::TScanLine(const std::string& portName) : Progress(std::make_shared<TReadProgress>()) {
    TimerWindow = CreateHiddenWindow([this](WindowMessage& m) {
        if (m.Msg == WM_TIMER && m.WParam == TimerId && (Awaited || Lingering) && !Outcome) HandleTimer();
    });
    if (TimerWindow == 0) throw ECommsError("Unable to create the reply timer");
    try {
        Comm = std::make_unique<TComm32>();
        SetUpHartLine(*Comm);
        Comm->CommPort = portName;
        // Each whole frame ends its read at once, as with ReplyEnd=Frame; the
        // rule also notes whether bytes are still coming, for the wait.
        const Clock::duration interval = std::chrono::milliseconds(Comm->ReadInterval);
        Comm->ReadBlockEnd = [progress = Progress, interval](std::span<const std::uint8_t> received) {
            const std::size_t end = FrameEndOrLength(received);
            // Bytes of a frame whose length is known may come without a look
            // at each: they are counted as coming at the line's pace.
            Clock::rep until = 0;
            if (end == 0 || end != received.size()) {
                const double rest = end > received.size() ? static_cast<double>(end - received.size()) : 0;
                until = (Clock::now() + interval +
                         std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double, std::milli>(rest * HartCharacterMs)))
                            .time_since_epoch()
                            .count();
            }
            progress->ComingUntil.store(until, std::memory_order_relaxed);
            return end;
        };
        Comm->WriteStopLook = 0;
        Comm->OnReceiveData = [this](TComm32*, const std::uint8_t* buffer, std::uint16_t length) {
            HandleBlock({buffer, length});
        };
        Comm->OnRequestHangup = [this](TComm32*) {
            HungUp = true;
            if (Awaited && !Outcome) Outcome = TExchangeResult{TExchangeEnd::Hangup, {}};
        };
        Comm->OpenPort();
    } catch (const ECommsError& e) {
        // The system's reason, taken before the clean-up can change it; the
        // component's own message when there is none (no serial device).
        const ErrorCode code = GetLastError();
        Comm.reset();
        DestroyHiddenWindow(TimerWindow);
        throw ECommsError(code != ERROR_SUCCESS ? SystemErrorText(code) : e.GetMessage());
    } catch (...) {
        Comm.reset();
        DestroyHiddenWindow(TimerWindow);
        throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(OpenSettleMs));
}

TScanLine::~TScanLine() {
    Comm.reset();
    DestroyHiddenWindow(TimerWindow);
}

TExchangeResult TScanLine::Exchange(const TScanRequest& request, std::optional<std::uint32_t> timeoutMs) {
    if (HungUp) return {TExchangeEnd::Hangup, {}};
    TCommandData data{};
    const std::size_t length = std::min<std::size_t>(request.Data.size(), data.size());
    std::copy_n(request.Data.begin(), length, data.begin());
    const std::vector<std::uint8_t> frame =
        BuildRequestFrame(request.Preambles, request.Command, request.Address, data, static_cast<std::int32_t>(length));
    Outcome.reset();
    Awaited = &request;
    if (!Comm->SendData(frame.data(), static_cast<std::uint16_t>(frame.size()))) {
        Awaited = nullptr;
        return {TExchangeEnd::NotSent, {}};
    }
    const std::uint32_t wait = timeoutMs ? *timeoutMs : HartReplyStartMs(frame.size(), request.Address.Bytes[0]);
    HartTiming = !timeoutMs;
    LongestWait = Clock::now() + std::chrono::milliseconds(wait) +
                  std::chrono::milliseconds(static_cast<int>(LongestFrameCharacters * HartCharacterMs));
    RunUntilOutcome(wait);
    Awaited = nullptr;
    return Outcome.value_or(TExchangeResult{});
}

void TScanLine::RunUntilOutcome(std::uint32_t ms) {
    ++TimerId;
    SetTimer(TimerWindow, TimerId, ms);
    Message message;
    while (!Outcome && GetMessage(message)) {
        TranslateMessage(message);
        DispatchMessage(message);
    }
    KillTimer(TimerWindow, TimerId);
}

void TScanLine::HandleTimer() {
    // With HART's timing a reply that has started is heard out: the wait goes
    // on while bytes are coming, and the frame they make ends it.
    if (HartTiming) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point coming{Clock::duration(Progress->ComingUntil.load(std::memory_order_relaxed))};
        if (coming > now && now < LongestWait) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(coming, LongestWait) - now);
            SetTimer(TimerWindow, TimerId, static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 1)));
            return;
        }
    }
    Outcome = TExchangeResult{};
}

std::vector<TScanReply> TScanLine::TakeStrayReplies() { return std::exchange(Strays, {}); }

void TScanLine::Linger(std::uint32_t ms) {
    Outcome.reset();
    Awaited = nullptr;
    HartTiming = false;
    Lingering = true;
    RunUntilOutcome(ms);
    Lingering = false;
}

std::string TScanLine::HangupReason() const { return Comm ? Comm->HangupReason() : std::string(); }

void TScanLine::HandleBlock(std::span<const std::uint8_t> block) {
    for (const auto frame : WholeFrames(block)) {
        if (Awaited && !Outcome) {
            if (auto reply = MatchReply(frame, *Awaited)) {
                Outcome = TExchangeResult{TExchangeEnd::Reply, std::move(*reply)};
                continue;
            }
        }
        if (auto reply = ReadReply(frame)) Strays.push_back(std::move(*reply));
    }
}
