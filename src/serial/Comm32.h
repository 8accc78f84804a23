// The serial port component: opens a COM port with a fixed line format (odd
// parity, one stop bit, speed and byte size from its properties), runs a read
// and a write thread on it, and raises its events on the thread that created
// it, through a hidden window that thread's message loop dispatches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Events.h"
#include "platform/Exception.h"
#include "platform/LastError.h"
#include "platform/MessageQueue.h"
#include "platform/SerialIo.h"
#include "platform/Thread.h"

HARTCON_EXCEPTION_CLASS(ECommsError, Exception);

// Posted to the hidden window (by the read thread: wParam bytes, lParam a
// block of wParam bytes and one zero byte) and to the write thread's queue
// (by SendData: wParam bytes, lParam a copy of them). The receiver frees the
// block with delete[] on a std::uint8_t*.
inline constexpr std::uint32_t UM_COMM_DATA = platform::WM_USER + 1;
// Posted to the hidden window by either thread: the line is no longer usable.
inline constexpr std::uint32_t UM_COMM_HANGUP = platform::WM_USER + 2;

class TComm32;

// Buffer holds BufferLength bytes and one zero byte; valid only during the call.
using TReceiveDataEvent =
    std::function<void(TComm32* Sender, const std::uint8_t* Buffer, std::uint16_t BufferLength)>;
using TNotifyEvent = std::function<void(TComm32* Sender)>;

// The trace writers shared by the component and its threads. Lines are
// written only while a trace file name is set, each line whole under one lock.
void WriteTrace(std::string_view text);
// For code 0 the prefix and " Out of memory"; otherwise the prefix, the
// system's text for the code and the code: "Unable to SetCommMask: Input/output
// error (31)". A prefix that does not end in a blank is followed by ": ".
void WriteErrorTrace(platform::ErrorCode code, const char* prefix);
// Module shut-down: a trace file still open is closed, tracing ends.
void CloseCommTrace() noexcept;

// What both threads of a component share: copies of its three handles, set
// before the thread starts and never closed by it, and the hang-up request.
class TCommThread : public platform::TThread {
public:
    platform::SerialPort* PortHandle = nullptr;
    platform::Event* StopEvent = nullptr;
    platform::WindowHandle NotifyWindow = 0;

protected:
    void PostHangupRequest();
};

// The receiving half: keeps a read of up to 2048 bytes and a line-error wait
// outstanding and posts every block it reads to the component's window.
class TReadThread final : public TCommThread {
public:
    // Joined here, in the most derived class, so the body never runs on a
    // partly destroyed object.
    ~TReadThread() override { Join(); }

protected:
    void Execute() override;

private:
    bool SetupReadEvent(platform::OVERLAPPED& record, std::uint8_t* buffer, std::uint32_t size,
                        std::uint32_t& bytesRead);
    bool HandleReadEvent(platform::OVERLAPPED& record, std::uint8_t* buffer, std::uint32_t size,
                         std::uint32_t& bytesRead);
    bool DeliverData(const std::uint8_t* bytes, std::uint32_t count);
    bool SetupCommEvent(platform::OVERLAPPED& record, std::uint32_t& eventMask);
    bool HandleCommEvent(platform::OVERLAPPED* record, std::uint32_t eventMask, bool pending);
    bool PostDataMessage(std::uint8_t* block, std::uint32_t count);
};

// The sending half: writes every block posted to its queue completely, in order.
class TWriteThread final : public TCommThread {
public:
    ~TWriteThread() override { Join(); }

protected:
    void Execute() override;

private:
    bool WriteBlock(platform::OVERLAPPED& record, const std::uint8_t* bytes, std::uint32_t count);
};

class TComm32 {
public:
    // On the owner's thread, which must run a message loop for the events.
    TComm32();
    // Closes the port first when it is still open, so that no thread outlives
    // the handles it works on.
    ~TComm32();
    TComm32(const TComm32&) = delete;
    TComm32& operator=(const TComm32&) = delete;

    // Plain values, applied by the next OpenPort.
    std::uint32_t BaudRate = 0;
    std::uint32_t Bits = 0;        // low 8 bits: the byte size
    std::uint32_t StopBits = 0;    // kept only: the line runs with one stop bit
    std::string CommPort = "COM2"; // a COM name or a device path (see ComNames.h)
    TReceiveDataEvent OnReceiveData;
    TNotifyEvent OnRequestHangup;
    std::int32_t ReadInterval = 25;  // ms of quiet that end a read

    const std::string& CommsLogFileName() const noexcept { return FCommsLogFileName; }
    // Also switches tracing on (non-empty) or off for the whole module.
    void SetCommsLogFileName(const std::string& name);

    // Raises ECommsError (or EInOutError for the trace file); false when the
    // stop event cannot be made.
    bool OpenPort();
    void ClosePort();
    bool SendData(const void* data, std::uint16_t count);
    bool IsOpen() const noexcept { return PortHandle != nullptr; }

    void HandleWindowMessage(platform::WindowMessage& Message);
    void FireReceiveData(const std::uint8_t* Buffer, std::uint16_t Count);
    void FireRequestHangup();

    platform::WindowHandle NotifyWindowHandle() const noexcept { return NotifyWindow; }

private:
    // Creates a thread suspended, hands it the handles, starts it and sets
    // its priority; a failed creation is traced and raised with `failure`.
    template <class T>
    std::unique_ptr<T> StartThread(const char* failure, int priority);
    void StopReadThread();
    void StopWriteThread();

    std::unique_ptr<TReadThread> ReadThread;
    std::unique_ptr<TWriteThread> WriteThread;
    std::string FCommsLogFileName;
    std::unique_ptr<platform::Event> StopEvent;
    platform::WindowHandle NotifyWindow = 0;
    std::unique_ptr<platform::SerialPort> PortHandle;
    bool OpenedTraceFile = false;
};
