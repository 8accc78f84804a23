// The line as the scan uses it: one request at a time through hartcon's own
// frames and serial component, on the calling thread, which runs the
// component's message loop while it waits. A reply is the frame in the
// received bytes that answers the request; burst frames, noise, frames for
// other masters and late replies around it are passed over.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exchange/DeviceAddress.h"
#include "platform/MessageQueue.h"

class TComm32;

struct TScanRequest {
    std::uint8_t Command = 0;
    TDeviceAddress Address{};  // short: Bytes[0] is the polling address 0..63
    std::vector<std::uint8_t> Data;
    std::int32_t Preambles = 5;
};

// One reply frame of a field device, as received.
struct TScanReply {
    bool Short = true;                      // the kind of its address
    std::array<std::uint8_t, 5> Address{};  // one or five bytes, the rest zero
    std::uint8_t Command = 0;
    std::array<std::uint8_t, 2> Status{};
    std::vector<std::uint8_t> Data;
    bool Burst() const { return (Address[0] & 0x40) != 0; }
    // Bit 7 of the first status byte: the device received the request damaged.
    bool CommunicationError() const { return (Status[0] & 0x80) != 0; }
};

// The whole frames in one received block, each from its delimiter through its
// checksum, in order; bytes that make no frame are left out.
std::vector<std::span<const std::uint8_t>> WholeFrames(std::span<const std::uint8_t> block);

// The reply a frame (delimiter through checksum) is, when it answers
// `request`: a slave's reply with the request's kind of address, its master
// bit and device (the burst-mode bit aside; command 11 to the all-zero
// address takes any device), its command, a sound checksum.
std::optional<TScanReply> MatchReply(std::span<const std::uint8_t> frame, const TScanRequest& request);

// Any slave's reply frame with a sound checksum, for what the scan notes
// beside its requests (a reply that came after its time-out).
std::optional<TScanReply> ReadReply(std::span<const std::uint8_t> frame);

// HART's own timing of an unanswered request, for hartcon's line at 1200
// baud, 11 bits a character: a slave starts its reply within its time-out of
// 28 characters after the request's last byte, and a master that has heard
// no start of a reply within its link quiet time RT1 (33 characters as the
// primary master, 41 as the secondary, hartcon's) may go on.
inline constexpr double HartCharacterMs = 11.0 * 1000.0 / 1200.0;
inline constexpr int PrimaryQuietCharacters = 33;
inline constexpr int SecondaryQuietCharacters = 41;
// Added to RT1 for what lies between this program and the line: a USB
// modem's latency timer (16 ms by default on the common adapters) and the
// carrier's start.
inline constexpr std::uint32_t LinkLatencyMarginMs = 20;
// The longest a frame takes once it has started: twenty preambles and a long
// frame of 255 data bytes, rounded up.
inline constexpr int LongestFrameCharacters = 300;

// The wait for the start of a reply to a request of `frameBytes` bytes whose
// address carries `masterBit` (0x80: the primary master), counted from the
// hand-over of the frame, as the component's time-out counts: the request's
// line time, RT1 of that master, and LinkLatencyMarginMs.
std::uint32_t HartReplyStartMs(std::size_t frameBytes, std::uint8_t masterBit);

enum class TExchangeEnd { Reply, Timeout, Hangup, NotSent };

struct TExchangeResult {
    TExchangeEnd End = TExchangeEnd::Timeout;
    TScanReply Reply;  // with End == Reply
};

class TScanLine {
public:
    // Opens the port (a COM name, resolved as hartcon resolves it, or a path)
    // with hartcon's line settings and waits the pause hartcon leaves before
    // its first frame. Raises ECommsError with the system's reason when the
    // port does not open.
    explicit TScanLine(const std::string& portName);
    ~TScanLine();
    TScanLine(const TScanLine&) = delete;
    TScanLine& operator=(const TScanLine&) = delete;

    // Sends the request and waits until its reply has come, timeoutMs have
    // passed since the frame was handed to the component (as hartcon's reply
    // timer counts), or the line hung up. Without timeoutMs the wait is
    // HART's: HartReplyStartMs for the start of a reply, then, while bytes
    // that make no whole frame yet are coming, until they are whole or the
    // line has been quiet for the component's reading interval (at most
    // LongestFrameCharacters longer). Reads end with each whole frame, as
    // ReplyEnd=Frame ends hartcon's. After a hang-up every later exchange
    // ends at once as a hang-up.
    TExchangeResult Exchange(const TScanRequest& request, std::optional<std::uint32_t> timeoutMs);

    // Replies that answered no request in flight (a reply after its
    // time-out, in the first place), taken out by the call.
    std::vector<TScanReply> TakeStrayReplies();
    // Runs the message loop for ms milliseconds with no request in flight, so
    // that a reply still coming for the last request is taken as a stray.
    void Linger(std::uint32_t ms);
    // Why the link hung up, in words, when it can tell (a HART-IP session
    // that ended), in Windows-1251; empty otherwise.
    std::string HangupReason() const;

    // What the reads have seen of a frame still arriving; shared with the
    // read rule, which runs on the port's own thread.
    struct TReadProgress;

private:
    // Runs this thread's messages until an outcome is set, with a fresh timer
    // of ms milliseconds, which is stopped at the end.
    void RunUntilOutcome(std::uint32_t ms);
    void HandleBlock(std::span<const std::uint8_t> block);
    void HandleTimer();

    std::shared_ptr<TReadProgress> Progress;
    std::unique_ptr<TComm32> Comm;
    platform::WindowHandle TimerWindow = 0;
    std::uintptr_t TimerId = 0;
    const TScanRequest* Awaited = nullptr;
    bool HartTiming = false;
    bool Lingering = false;  // in Linger: the timer ends the wait with no request in flight
    std::chrono::steady_clock::time_point LongestWait{};
    std::optional<TExchangeResult> Outcome;
    bool HungUp = false;
    std::vector<TScanReply> Strays;
};
