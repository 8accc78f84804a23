// The exchange thread: owns the serial component and the reply timer, opens
// the port on demand, builds and sends request frames, parses replies, ends
// unanswered requests after ReplyTimeoutMs and tells the data manager's
// observers of every step. Other threads reach it only by posting thread
// messages; the serial component's events and the timer's ticks come through
// the same loop, so everything here runs on this one thread, one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "exchange/CommandData.h"
#include "exchange/DeviceAddress.h"
#include "exchange/LineTurn.h"
#include "platform/MessageQueue.h"
#include "platform/Thread.h"

class TComm32;
class TDataManager;
class TDataObserver;
class TReplyTimer;

// Thread messages of the exchange thread.
inline constexpr std::uint32_t WM_DATA_SEND = platform::WM_APP + 1;    // lParam: a TSendRecord
inline constexpr std::uint32_t WM_DATA_ACTIVE = platform::WM_APP + 2;  // lParam: 1 open, 0 close
inline constexpr std::uint32_t WM_DATA_PORT = platform::WM_APP + 3;    // lParam: port number

inline constexpr std::uint32_t ReplyTimeoutMs = 2000;
// On a shared loop, the longest a request waits for its turn before it is
// given up: a line quiet for no link quiet time in this long is flooded.
inline constexpr std::uint32_t TurnWaitLimitMs = 10000;
// A request wrapped in command 77 is answered only after the I/O system's own
// exchange with its sub-device, on a line of its own at 1200 baud and with
// its own retries: that much longer is waited for it.
inline constexpr std::uint32_t SubDeviceReplyAllowanceMs = 3000;
// The reply timer's interval for a request of this command.
std::uint32_t ReplyTimeoutFor(std::uint16_t Command);

// One request on its way to the exchange thread: allocated by the posting
// thread, released by the exchange thread after DoSend, whatever happens.
struct TSendRecord {
    std::uint16_t Command = 0;
    TDeviceAddress Address{};
    TCommandData Data{};
    std::int32_t DataLength = 0;
};

class TDataThread final : public platform::TThread {
public:
    // Starts at once. The thread reads PortNum itself and waits for work.
    explicit TDataThread(TDataManager& Owner);
    // Posts WM_QUIT and waits for the end; a thread still starting ends too.
    // The port is left as it is: the process ends next.
    ~TDataThread() override;

    // On the exchange thread these act at once; elsewhere they post and
    // return. A request that cannot be posted ends its exchange at once.
    void Send(std::uint16_t Command, const TDeviceAddress& Address, const TCommandData& Data, std::int32_t DataLength);
    void SetActive(bool Value);
    void SetPort(std::int32_t PortNumber);

    // Returns once the thread has made its objects and taken up PortNum, so
    // that what it reports of that is shown before the banner and prompt.
    void WaitUntilStarted();

    // Whether the port is meant to be open; false until the first request.
    bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }

protected:
    void Execute() override;

private:
    bool OnThisThread() const;
    void CreateObjects();
    void FreeObjects() noexcept;
    void HandleThreadMessage(const platform::Message& Message);
    // Every error on this thread ends here, and the loop goes on.
    void ReportError(const std::exception& E) noexcept;
    // ReportError for a failure held as an exception_ptr: one kept to be
    // reported later, or the one being handled.
    void ReportStoredError(const std::exception_ptr& Failure) noexcept;
    // Requests left in the queue at the end: freed, and their exchange ended.
    void DropQueuedRequests() noexcept;

    void DoSend(const TSendRecord& Request);
    // Hands the built frame to the port and starts the reply timer.
    void SendFrame(const TSendRecord& Request, std::vector<std::uint8_t>& Frame);
    // On a shared loop: sends the waiting request when this master may
    // start, otherwise looks again when the line may allow it.
    void TrySendPending();
    // What the bytes of one piece of a received block tell of the line.
    void HearPiece(std::span<const std::uint8_t> Piece, TLineClock::time_point At);
    // The master bit this program speaks with: that of the waiting or the
    // last request.
    TMasterRole OwnRole() const;
    void DoSetActive(bool Value);
    void DoSetPort(std::int32_t Number);
    // Takes the port's number (reopening an open port under it) without storing it.
    void UsePort(std::int32_t Number);
    // Opens the serial component with the reply end of the options.
    void OpenPort();
    void HandleTimer();
    void HandleReceiveData(TComm32* Sender, const std::uint8_t* Buffer, std::uint16_t BufferLength);
    void HandleRequestHangup(TComm32* Sender);
    // Ends the exchange in flight once all its lines are shown: a refused
    // store of its address is reported last, then the waiting thread goes on.
    void EndExchange() noexcept;
    // Shows an end of the exchange through every observer (a failure to show
    // it is reported as what it is), then ends the exchange.
    void ShowThenEnd(const std::function<void(const TDataObserver*)>& Show) noexcept;

    std::unique_ptr<TComm32> Comm;
    std::unique_ptr<TReplyTimer> Timer;
    // On a shared loop (SharedLoop): whose turn it is, the time of the last
    // byte received (written by the port's reading side), the request that
    // waits for its turn and the timer that looks again, and how many frames
    // of other stations were heard since this program's last request.
    std::unique_ptr<TLineTurn> Turn;
    std::shared_ptr<std::atomic<TLineClock::rep>> LastByte = std::make_shared<std::atomic<TLineClock::rep>>(0);
    struct TPendingSend {
        TSendRecord Request;
        std::vector<std::uint8_t> Frame;
        TLineClock::time_point Since;
    };
    std::optional<TPendingSend> Pending;
    std::unique_ptr<TReplyTimer> TurnTimer;
    std::uint32_t OtherFrames = 0;
    TDataManager& Manager;
    std::int32_t PortNumber = 0;
    std::atomic<bool> FActive{false};
    std::exception_ptr PendingWriteFailure;
    std::promise<void> Started;
    // A hang-up closed the port; the next request opens it again.
    bool HungUp = false;
};
