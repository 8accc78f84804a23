// Overlapped I/O on a serial device (a tty), in the shape the serial
// component's threads expect of a COM port handle.
//
// Each open port has one service thread that carries out the pending
// operations: at most one read, one write and one comm-event wait at a time.
// An operation that cannot finish at once returns false with
// ERROR_IO_PENDING; when it finishes, its record's event is set and
// GetOverlappedResult gives its outcome. All completions happen under the
// port's lock, so once PurgeComm, SetCommMask or the destructor has returned,
// the port no longer touches the buffers and records of what they ended.
//
// Reads follow the time-outs: with only an interval a read ends when its
// buffer is full or, once a byte has come, when no further byte comes within
// the interval; with all time-outs 0 it ends only when the buffer is full.
// A write ends when all its bytes have been taken (or its total time-out
// passes, with fewer). The comm-event wait knows EV_ERR only: it ends when the
// device's line-error counters rise, which a pseudo-terminal never does. A
// device that vanishes (a hung-up tty, an unplugged adapter) ends pending
// operations with ERROR_GEN_FAILURE.
#pragma once

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Events.h"
#include "platform/LastError.h"

namespace platform {

inline constexpr std::uint32_t FILE_TYPE_UNKNOWN = 0;
inline constexpr std::uint32_t FILE_TYPE_DISK = 1;
inline constexpr std::uint32_t FILE_TYPE_CHAR = 2;
inline constexpr std::uint32_t FILE_TYPE_PIPE = 3;

inline constexpr std::uint8_t NOPARITY = 0;
inline constexpr std::uint8_t ODDPARITY = 1;
inline constexpr std::uint8_t EVENPARITY = 2;
inline constexpr std::uint8_t MARKPARITY = 3;
inline constexpr std::uint8_t SPACEPARITY = 4;
inline constexpr std::uint8_t ONESTOPBIT = 0;
inline constexpr std::uint8_t ONE5STOPBITS = 1;
inline constexpr std::uint8_t TWOSTOPBITS = 2;

inline constexpr std::uint32_t EV_ERR = 0x0080;

inline constexpr std::uint32_t PURGE_TXABORT = 0x0001;
inline constexpr std::uint32_t PURGE_RXABORT = 0x0002;
inline constexpr std::uint32_t PURGE_TXCLEAR = 0x0004;
inline constexpr std::uint32_t PURGE_RXCLEAR = 0x0008;

inline constexpr std::uint32_t CE_RXOVER = 0x0001;
inline constexpr std::uint32_t CE_OVERRUN = 0x0002;
inline constexpr std::uint32_t CE_RXPARITY = 0x0004;
inline constexpr std::uint32_t CE_FRAME = 0x0008;
inline constexpr std::uint32_t CE_BREAK = 0x0010;

inline constexpr std::uint32_t MAXDWORD = 0xFFFFFFFFu;

// The comm state. Native holds everything else the device reported (flow
// control, modem lines, special characters); SetCommState keeps it.
struct DCB {
    std::uint32_t BaudRate = 0;
    std::uint8_t ByteSize = 0;
    std::uint8_t Parity = NOPARITY;
    std::uint8_t StopBits = ONESTOPBIT;
    termios Native{};
};

struct COMMTIMEOUTS {
    std::uint32_t ReadIntervalTimeout = 0;
    std::uint32_t ReadTotalTimeoutMultiplier = 0;
    std::uint32_t ReadTotalTimeoutConstant = 0;
    std::uint32_t WriteTotalTimeoutMultiplier = 0;
    std::uint32_t WriteTotalTimeoutConstant = 0;
};

struct COMSTAT {
    std::uint32_t cbInQue = 0;
    std::uint32_t cbOutQue = 0;
};

// The record of one overlapped operation. The caller sets hEvent; the other
// fields belong to the port while the operation is pending.
struct OVERLAPPED {
    Event* hEvent = nullptr;
    ErrorCode Internal = ERROR_SUCCESS;  // outcome
    std::uint32_t InternalHigh = 0;      // bytes transferred
    bool Pending = false;
};

// The termios for a comm state: dcb.Native with the line settings of dcb,
// raw (no line-discipline processing, no XON/XOFF) and with modem lines ignored. False,
// with the last error ERROR_INVALID_PARAMETER, for a speed, byte size, parity
// or stop bits the tty cannot take.
bool MakeTermios(const DCB& dcb, termios& out);

class SerialPort {
public:
    // Opens a device by its COM name or path (see ComNames.h), non-blocking,
    // for this process alone (an advisory lock and the tty's exclusive mode).
    // Null, with the last error set, on failure.
    static std::unique_ptr<SerialPort> Open(const std::string& name);
    // Ends every pending operation with ERROR_OPERATION_ABORTED, then closes.
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    std::uint32_t GetFileType() const noexcept { return FileType; }

    bool GetCommState(DCB& dcb);
    // Applies MakeTermios; a state it refuses changes nothing.
    bool SetCommState(const DCB& dcb);
    bool GetCommTimeouts(COMMTIMEOUTS& timeouts);
    bool SetCommTimeouts(const COMMTIMEOUTS& timeouts);

    // A new mask ends a pending comm-event wait at once with a mask of 0.
    bool SetCommMask(std::uint32_t mask);
    bool WaitCommEvent(std::uint32_t* eventMask, OVERLAPPED* overlapped);
    // Gives the CE_ line errors since the last call and clears them.
    bool ClearCommError(std::uint32_t* errors, COMSTAT* stat);
    bool PurgeComm(std::uint32_t flags);

    // `read`/`written` are filled only when the operation completes at once.
    bool ReadFile(void* buffer, std::uint32_t size, std::uint32_t* read, OVERLAPPED* overlapped);
    bool WriteFile(const void* buffer, std::uint32_t size, std::uint32_t* written, OVERLAPPED* overlapped);
    bool GetOverlappedResult(OVERLAPPED* overlapped, std::uint32_t* transferred, bool wait);
    // Ends the one operation of this record with ERROR_OPERATION_ABORTED;
    // false with ERROR_NOT_FOUND when it is not pending.
    bool CancelIoEx(OVERLAPPED* overlapped);

private:
    SerialPort(int fd, std::uint32_t fileType);
    void Service();
    void ReadMore();
    void WriteMore();
    void CheckLineErrors();
    void Complete(OVERLAPPED*& op, ErrorCode status, std::uint32_t transferred);
    void Wake();
    bool ReadCounters(std::uint32_t* counters);

    const int Fd;
    const std::uint32_t FileType;

    std::mutex Mutex;
    std::condition_variable Done;
    bool Stopping = false;
    COMMTIMEOUTS Timeouts;
    std::uint32_t Mask = 0;
    std::uint32_t PendingEvents = 0;  // events that came with no wait outstanding
    std::uint32_t LineErrors = 0;     // CE_ bits not yet cleared
    bool HaveCounters = false;
    std::uint32_t Counters[5] = {};   // frame, parity, overrun, buffer overrun, break

    OVERLAPPED* ReadOp = nullptr;
    unsigned char* ReadBuffer = nullptr;
    std::uint32_t ReadSize = 0;
    std::uint32_t ReadGot = 0;
    std::chrono::steady_clock::time_point ReadLastByte;
    std::chrono::steady_clock::time_point ReadDeadline;
    bool ReadHasDeadline = false;

    OVERLAPPED* WriteOp = nullptr;
    const unsigned char* WriteBuffer = nullptr;
    std::uint32_t WriteSize = 0;
    std::uint32_t WriteDone = 0;
    std::chrono::steady_clock::time_point WriteDeadline;
    bool WriteHasDeadline = false;

    OVERLAPPED* WaitOp = nullptr;
    std::uint32_t* WaitMask = nullptr;

    std::unique_ptr<Event> WakeEvent;
    std::thread ServiceThread;
};

}  // namespace platform
