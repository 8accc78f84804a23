#include "platform/SerialIo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "platform/ComNames.h"
#include "platform/Paths.h"
#include "platform/win/Win32.h"

namespace platform {

struct NativeCommState {
    ::DCB Settings{};
};

// How long a cancelled operation may take to end. The system ends one at
// once, as a rule; a USB or Bluetooth adapter's driver that never completes
// a cancelled request would otherwise hold "n" or "q" for ever.
constexpr DWORD CancelWaitMs = 2000;

// The port is the system's own overlapped COM handle; each of our records
// goes with a record of the system's, one for the read, the write and the
// comm-event wait. The system's reads and writes use buffers of the port's
// own, copied to and from the caller's, so that a port given up on (below)
// leaves nothing the driver may still write to.
//
// Where the system cannot wait for comm events (wine on a pseudo-terminal
// ends every wait, unasked, as aborted), a wait is held here instead: it
// ends only when the mask changes, it is cancelled or the port closes, so
// nothing spins and the read alone carries the exchange. To tell that apart,
// the system's wait signals an event of the port's own, and a pool thread
// decides what the caller's event learns.
//
// With a block-end rule, a read ends at the last byte of a block: the system
// ends a read only by its byte count or its time-outs, so the port reads one
// byte at a time (the driver keeps what comes meanwhile) on a thread of its
// own, asks the rule after each, and keeps the quiet time itself: once a
// byte has come, a read that brings none within the interval ends the block
// with what it holds (noise, a broken frame). A read that has no byte yet
// waits for one without end, as the system's read does.
//
// A cancelled operation whose end does not come within CancelWaitMs gives
// the port up: every operation then fails, and the port, its handle and its
// records are left to the system, never freed or closed, until the process
// ends; a line on standard error says so.
class SerialPort::Impl {
public:
    explicit Impl(HANDLE h)
        : H(h),
          WaitSignal(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          ReadSignal(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          Wake(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        if (WaitSignal == nullptr || ReadSignal == nullptr || Wake == nullptr) {
            for (HANDLE e : {WaitSignal, ReadSignal, Wake})
                if (e) ::CloseHandle(e);
            throw std::bad_alloc();
        }
    }
    // Only for a port that Close ended.
    ~Impl() {
        ForgetRegistration();
        ::CloseHandle(H);
        for (HANDLE e : {WaitSignal, ReadSignal, Wake}) ::CloseHandle(e);
    }

    // Ends every pending operation, aborted; false when the port had to be
    // given up, and must then be left as it is.
    bool Close() {
        ::CancelIoEx(H, nullptr);
        {
            std::unique_lock lock(Mutex);
            for (Op* op : {&Read, &Write}) EndCancelled(*op);
            AwaitSystemWait(lock);
            if (Wait.Ours) Complete(Wait, ERROR_OPERATION_ABORTED, 0);
            if (Abandoned) return false;
            Stopping = true;
        }
        ::SetEvent(Wake);
        if (Reader.joinable()) Reader.join();
        return true;
    }

    struct Op {
        ::OVERLAPPED Native{};
        OVERLAPPED* Ours = nullptr;
        DWORD Mask = 0;  // what the system reports to a comm-event wait
        std::uint32_t* CallerMask = nullptr;
        bool Held = false;           // a wait kept here, not by the system
        bool Cancelling = false;     // the end of the system's wait was asked for
        bool NativePending = false;  // the system still holds Native (a read or a write)
        bool ByteWise = false;       // a read carried on here, a byte at a time
    };

    // The owner's block-end rule (SetReadBlockEnd), the bytes taken past the
    // end of the last block, and the caller's buffer of the read under way
    // with the bytes it holds so far.
    ReadBlockEndRule BlockEnd;
    std::vector<std::uint8_t> Held;
    std::uint8_t* ReadBuffer = nullptr;
    std::uint32_t ReadSize = 0;
    std::uint32_t Have = 0;
    DWORD Interval = INFINITE;  // the read interval time-out, for byte-wise reads
    std::vector<std::uint8_t> Incoming, Outgoing;

    // The end of the first whole block in the read's bytes, or 0.
    std::size_t BlockEndIn(std::uint32_t count) const {
        if (!BlockEnd || count == 0) return 0;
        const std::size_t end = BlockEnd(std::span<const std::uint8_t>(ReadBuffer, count));
        return end <= count ? end : 0;
    }

    // The bytes of the system's last read, after those the read holds.
    void Take(DWORD n) {
        n = std::min<DWORD>(n, ReadSize - Have);
        if (n > 0) std::copy(Incoming.begin(), Incoming.begin() + n, ReadBuffer + Have);
        Have += n;
    }

    // Ends the caller's read with what it holds, cut where the rule finds the
    // end of a block; what lies past it is held for the next read. With
    // `signal`, the caller's event learns of it (the system does that itself
    // for a read it ends).
    void CompleteRead(ErrorCode status, bool signal) {
        OVERLAPPED* ours = Read.Ours;
        if (!ours) return;
        std::uint32_t total = status == ERROR_SUCCESS ? Have : 0;
        if (status == ERROR_SUCCESS) {
            const std::size_t end = BlockEndIn(total);
            if (end > 0 && end < total) {
                Held.insert(Held.begin(), ReadBuffer + end, ReadBuffer + total);
                total = static_cast<std::uint32_t>(end);
            }
        }
        Have = 0;
        Event* event = ours->hEvent;
        Complete(Read, status, total);
        if (signal && event) event->Set();
    }

    Op* Find(OVERLAPPED* ours) {
        for (Op* op : {&Read, &Write, &Wait})
            if (op->Ours == ours && ours != nullptr) return op;
        return nullptr;
    }

    void Start(Op& op, OVERLAPPED* ours) {
        op = Op{};
        op.Ours = ours;
        op.Native.hEvent = ours->hEvent ? win::ToHandle(ours->hEvent->Handle()) : nullptr;
        ours->Pending = true;
        ours->Internal = ERROR_IO_PENDING;
        ours->InternalHigh = 0;
    }

    // Starts a read or a write on op; false, with the last error set, while
    // op is still in flight or once the port is abandoned.
    bool StartTransfer(Op& op, OVERLAPPED* ours) {
        if (op.Ours || Abandoned) {
            ::SetLastError(Abandoned ? ERROR_OPERATION_ABORTED : ERROR_INVALID_PARAMETER);
            return false;
        }
        Start(op, ours);
        return true;
    }

    void Complete(Op& op, ErrorCode status, std::uint32_t transferred) {
        OVERLAPPED* ours = op.Ours;
        if (!ours) return;
        ours->Internal = status;
        ours->InternalHigh = transferred;
        ours->Pending = false;
        if (&op == &Wait && op.CallerMask) *op.CallerMask = status == ERROR_SUCCESS ? op.Mask : 0;
        op.Ours = nullptr;
        Done.notify_all();
    }

    // Takes the outcome of the system's read or write, once it has one.
    // False while it is still pending.
    bool TakeNative(Op& op, ErrorCode& status, DWORD& n) {
        n = 0;
        status = ERROR_SUCCESS;
        if (!op.NativePending) return true;
        if (!::GetOverlappedResult(H, &op.Native, &n, FALSE)) {
            status = ::GetLastError();
            if (status == ERROR_IO_INCOMPLETE) return false;
        }
        op.NativePending = false;
        return true;
    }

    // The same, waiting for it (after a cancel) at most CancelWaitMs; past
    // that the port is given up.
    bool AwaitNative(Op& op, ErrorCode& status, DWORD& n) {
        const ULONGLONG deadline = ::GetTickCount64() + CancelWaitMs;
        for (;;) {
            if (TakeNative(op, status, n)) return true;
            const ULONGLONG now = ::GetTickCount64();
            if (now >= deadline) {
                GiveUp();
                return false;
            }
            ::WaitForSingleObject(op.Native.hEvent ? op.Native.hEvent : H, static_cast<DWORD>(deadline - now));
        }
    }

    void GiveUp() {
        if (Abandoned) return;
        Abandoned = true;
        std::fputs(
            "hartcon: the serial port's driver did not end a cancelled request within 2 s; the port is "
            "left open until hartcon ends\n",
            stderr);
        std::fflush(stderr);
    }

    // Takes the outcome of a pending read or write from the system, if it
    // has one. False while it is still pending.
    bool Finish(Op& op) {
        if (!op.Ours) return true;
        if (op.ByteWise) return false;  // the reader thread ends it
        ErrorCode status;
        DWORD n;
        if (!TakeNative(op, status, n)) return false;
        if (&op == &Read) {
            if (status == ERROR_SUCCESS) Take(n);
            CompleteRead(status, false);
        } else {
            Complete(op, status, status == ERROR_SUCCESS ? n : 0);
        }
        return true;
    }

    // After the system was asked to cancel the operation: its end, within
    // CancelWaitMs; the caller's record ends either way.
    void EndCancelled(Op& op) {
        if (!op.Ours) return;
        ErrorCode status = ERROR_OPERATION_ABORTED;
        DWORD n = 0;
        if (op.NativePending && !AwaitNative(op, status, n)) status = ERROR_OPERATION_ABORTED;
        if (&op == &Read) {
            // A byte-wise read's bytes go with it; a plain read keeps what
            // the system gave it.
            if (op.ByteWise) status = ERROR_OPERATION_ABORTED;
            else if (status == ERROR_SUCCESS) Take(n);
            CompleteRead(status, op.ByteWise);
            ::SetEvent(Wake);
        } else {
            Complete(op, status, status == ERROR_SUCCESS ? n : 0);
        }
    }

    // Carries a byte-wise read on: asks for the next byte until the read
    // holds a whole block or its buffer is full. True when the read has
    // ended (the caller's record is complete), false while the system holds
    // the next byte's read.
    bool ContinueByteWise() {
        for (;;) {
            if (Have == ReadSize || BlockEndIn(Have) > 0) {
                CompleteRead(ERROR_SUCCESS, false);
                return true;
            }
            Read.Native = ::OVERLAPPED{};
            Read.Native.hEvent = ReadSignal;
            DWORD n = 0;
            if (::ReadFile(H, Incoming.data(), 1, &n, &Read.Native)) {
                if (n == 0) {  // a time-out of the system's own: the read ends as the system's would
                    CompleteRead(ERROR_SUCCESS, false);
                    return true;
                }
                Take(n);
                continue;
            }
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING) {
                CompleteRead(error, false);
                return true;
            }
            Read.NativePending = true;
            return false;
        }
    }

    // The thread of byte-wise reads: waits for the system's read of the
    // next byte, or for the quiet time after the last one, and carries the
    // read on.
    void RunReader() {
        std::unique_lock lock(Mutex);
        while (!Stopping) {
            const bool reading = Read.Ours && Read.ByteWise && Read.NativePending;
            const DWORD timeout = reading && Have > 0 ? Interval : INFINITE;
            HANDLE waits[2] = {Wake, ReadSignal};
            lock.unlock();
            const DWORD r = ::WaitForMultipleObjects(reading ? 2 : 1, waits, FALSE, timeout);
            lock.lock();
            if (Stopping || r == WAIT_OBJECT_0 || r == WAIT_FAILED) continue;
            if (!(Read.Ours && Read.ByteWise && Read.NativePending)) continue;
            Event* event = Read.Ours->hEvent;
            ErrorCode status;
            DWORD n;
            if (TakeNative(Read, status, n)) {
                if (status != ERROR_SUCCESS || n == 0) {
                    // A failure, or a time-out of the system's own: the read
                    // ends as the system's would.
                    CompleteRead(status, false);
                } else {
                    Take(n);
                    if (!ContinueByteWise()) continue;
                }
            } else if (r == WAIT_TIMEOUT) {
                // The quiet time has passed: the block ends with what came.
                ::CancelIoEx(H, &Read.Native);
                if (AwaitNative(Read, status, n) && status == ERROR_SUCCESS) Take(n);
                CompleteRead(Abandoned ? ERROR_OPERATION_ABORTED : ERROR_SUCCESS, false);
            } else {
                continue;
            }
            if (event) event->Set();
        }
    }

    bool SystemWaitPending() const { return Wait.Ours && !Wait.Held; }

    // Asks the system to end its wait (its mask is changing, or it is
    // cancelled) and waits until the pool thread has taken the outcome, at
    // most CancelWaitMs.
    void AwaitSystemWait(std::unique_lock<std::mutex>& lock) {
        if (!SystemWaitPending()) return;
        Wait.Cancelling = true;
        if (!Done.wait_for(lock, std::chrono::milliseconds(CancelWaitMs), [this] { return !SystemWaitPending(); })) {
            GiveUp();
            Complete(Wait, ERROR_OPERATION_ABORTED, 0);
        }
    }

    // Ends a held wait as the system ends a wait whose mask changes.
    void ReleaseHeld(ErrorCode status) {
        if (!Wait.Ours || !Wait.Held) return;
        Event* event = Wait.Ours->hEvent;
        Wait.Mask = 0;
        Complete(Wait, status, 0);
        if (event) event->Set();
    }

    // On a pool thread, once the system's wait has ended.
    static VOID CALLBACK OnWaitSignal(PVOID context, BOOLEAN) {
        auto* impl = static_cast<Impl*>(context);
        std::lock_guard lock(impl->Mutex);
        Op& op = impl->Wait;
        if (!op.Ours || op.Held) return;
        DWORD n = 0;
        ErrorCode status = ERROR_SUCCESS;
        if (!::GetOverlappedResult(impl->H, &op.Native, &n, FALSE)) status = ::GetLastError();
        if (status == ERROR_IO_INCOMPLETE) return;
        if (status == ERROR_OPERATION_ABORTED && !op.Cancelling) {
            impl->WaitUnsupported = true;
            op.Held = true;
            impl->Done.notify_all();
            return;
        }
        Event* event = op.Ours->hEvent;
        impl->Complete(op, status, 0);
        if (event) event->Set();
    }

    // The pool's registration of the last system wait; its callback has
    // done its part once that wait is no longer pending.
    void ForgetRegistration() {
        if (Registration) ::UnregisterWaitEx(Registration, INVALID_HANDLE_VALUE);
        Registration = nullptr;
    }

    const HANDLE H;
    const HANDLE WaitSignal;
    const HANDLE ReadSignal;  // the system's byte-wise reads end here
    const HANDLE Wake;        // tells the reader thread that the read changed
    HANDLE Registration = nullptr;
    std::mutex Mutex;
    std::condition_variable Done;
    Op Read, Write, Wait;
    bool WaitUnsupported = false;
    bool Abandoned = false;
    bool Stopping = false;
    std::thread Reader;
};

SerialPort::SerialPort(std::unique_ptr<Impl> impl) : P(std::move(impl)) {}

SerialPort::~SerialPort() {
    // A port given up on keeps its handle and records for the rest of the
    // process: the driver may still complete what it holds.
    if (!P->Close()) (void)P.release();
}

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& name) {
    const std::string device = ResolveComName(name);
    // The name is the operator's text (a "ports" entry may name any device).
    HANDLE h = ::CreateFileW(win::WidePath(PathOfText(device)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    try {
        return std::unique_ptr<SerialPort>(new SerialPort(std::make_unique<Impl>(h)));
    } catch (...) {
        ::CloseHandle(h);
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

std::uint32_t SerialPort::GetFileType() const noexcept { return ::GetFileType(P->H); }

bool SerialPort::GetCommState(DCB& dcb) {
    auto native = std::make_shared<NativeCommState>();
    native->Settings.DCBlength = sizeof(::DCB);
    if (!::GetCommState(P->H, &native->Settings)) return false;
    dcb.BaudRate = native->Settings.BaudRate;
    dcb.ByteSize = native->Settings.ByteSize;
    dcb.Parity = native->Settings.Parity;
    dcb.StopBits = native->Settings.StopBits;
    dcb.Native = std::move(native);
    return true;
}

bool SerialPort::SetCommState(const DCB& dcb) {
    ::DCB d{};
    if (dcb.Native) d = dcb.Native->Settings;
    d.DCBlength = sizeof(::DCB);
    d.BaudRate = dcb.BaudRate;
    d.ByteSize = dcb.ByteSize;
    d.Parity = dcb.Parity;
    d.StopBits = dcb.StopBits;
    // Raw bytes: no XON/XOFF, no handshake on the modem lines, nothing dropped.
    // DTR and RTS are on, whatever an earlier program left in the driver's
    // state: many HART modems take their power from them.
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.fBinary = TRUE;
    d.fParity = dcb.Parity != NOPARITY;
    d.fOutxCtsFlow = FALSE;
    d.fOutxDsrFlow = FALSE;
    d.fDsrSensitivity = FALSE;
    d.fOutX = FALSE;
    d.fInX = FALSE;
    d.fNull = FALSE;
    d.fErrorChar = FALSE;
    d.fAbortOnError = FALSE;
    return ::SetCommState(P->H, &d) != FALSE;
}

bool SerialPort::GetCommTimeouts(COMMTIMEOUTS& timeouts) {
    ::COMMTIMEOUTS t{};
    if (!::GetCommTimeouts(P->H, &t)) return false;
    timeouts = {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
                t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
    return true;
}

bool SerialPort::SetCommTimeouts(const COMMTIMEOUTS& timeouts) {
    ::COMMTIMEOUTS t{timeouts.ReadIntervalTimeout, timeouts.ReadTotalTimeoutMultiplier,
                     timeouts.ReadTotalTimeoutConstant, timeouts.WriteTotalTimeoutMultiplier,
                     timeouts.WriteTotalTimeoutConstant};
    if (!::SetCommTimeouts(P->H, &t)) return false;
    std::lock_guard lock(P->Mutex);
    P->Interval = timeouts.ReadIntervalTimeout == 0 || timeouts.ReadIntervalTimeout == MAXDWORD
                      ? INFINITE
                      : timeouts.ReadIntervalTimeout;
    return true;
}

bool SerialPort::SetCommMask(std::uint32_t mask) {
    std::unique_lock lock(P->Mutex);
    if (P->SystemWaitPending()) P->Wait.Cancelling = true;
    if (!::SetCommMask(P->H, mask)) return false;
    P->ReleaseHeld(ERROR_SUCCESS);
    // The system ends its own wait with a mask of 0; once this returns the
    // record is no longer the port's.
    P->AwaitSystemWait(lock);
    return true;
}

bool SerialPort::WaitCommEvent(std::uint32_t* eventMask, OVERLAPPED* overlapped) {
    std::lock_guard lock(P->Mutex);
    Impl::Op& op = P->Wait;
    if (op.Ours) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    P->ForgetRegistration();
    P->Start(op, overlapped);
    op.CallerMask = eventMask;
    if (!P->WaitUnsupported) {
        op.Native.hEvent = P->WaitSignal;
        ::ResetEvent(P->WaitSignal);
        if (::WaitCommEvent(P->H, &op.Mask, &op.Native)) {
            P->Complete(op, ERROR_SUCCESS, 0);
            if (overlapped->hEvent) overlapped->hEvent->Set();
            return true;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_IO_PENDING) {
            if (!::RegisterWaitForSingleObject(&P->Registration, P->WaitSignal, Impl::OnWaitSignal, P.get(), INFINITE,
                                               WT_EXECUTEONLYONCE)) {
                const DWORD failure = ::GetLastError();
                ::CancelIoEx(P->H, &op.Native);
                // Its end within the bound; past it the port is given up.
                if (::WaitForSingleObject(P->WaitSignal, CancelWaitMs) != WAIT_OBJECT_0) P->GiveUp();
                P->Complete(op, failure, 0);
                ::SetLastError(failure);
                return false;
            }
            if (overlapped->hEvent) overlapped->hEvent->Reset();
            ::SetLastError(ERROR_IO_PENDING);
            return false;
        }
        if (error != ERROR_OPERATION_ABORTED) {
            P->Complete(op, error, 0);
            ::SetLastError(error);
            return false;
        }
        P->WaitUnsupported = true;
    }
    op.Held = true;
    if (overlapped->hEvent) overlapped->hEvent->Reset();
    ::SetLastError(ERROR_IO_PENDING);
    return false;
}

bool SerialPort::ClearCommError(std::uint32_t* errors, COMSTAT* stat) {
    DWORD e = 0;
    ::COMSTAT s{};
    if (!::ClearCommError(P->H, &e, &s)) return false;
    if (errors) *errors = e;
    std::lock_guard lock(P->Mutex);
    if (stat) *stat = {s.cbInQue + static_cast<DWORD>(P->Held.size()), s.cbOutQue};
    return true;
}

bool SerialPort::PurgeComm(std::uint32_t flags) {
    std::lock_guard lock(P->Mutex);
    bool ok = ::PurgeComm(P->H, flags) != FALSE;
    if (flags & PURGE_RXCLEAR) P->Held.clear();
    // Some drivers (wine's among them) leave a pending read or write running
    // after the purge: it is cancelled, and its end awaited, here.
    if ((flags & PURGE_RXABORT) && P->Read.Ours) {
        ::CancelIoEx(P->H, &P->Read.Native);
        P->EndCancelled(P->Read);
    }
    if ((flags & PURGE_TXABORT) && P->Write.Ours) {
        ::CancelIoEx(P->H, &P->Write.Native);
        P->EndCancelled(P->Write);
    }
    if (P->Abandoned) {
        ::SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    return ok;
}

bool SerialPort::SetReadBlockEnd(ReadBlockEndRule rule) {
    std::lock_guard lock(P->Mutex);
    // With a rule, reads go a byte at a time, so that one ends at the last
    // byte of its block (see Impl); without, the system's reads end by the
    // time-outs alone.
    P->BlockEnd = std::move(rule);
    if (P->BlockEnd && !P->Reader.joinable()) P->Reader = std::thread([impl = P.get()] { impl->RunReader(); });
    return true;
}

bool SerialPort::ReadFile(void* buffer, std::uint32_t size, std::uint32_t* read, OVERLAPPED* overlapped) {
    std::lock_guard lock(P->Mutex);
    Impl::Op& op = P->Read;
    if (!P->StartTransfer(op, overlapped)) return false;
    P->ReadBuffer = static_cast<std::uint8_t*>(buffer);
    P->ReadSize = size;
    P->Have = 0;
    auto completedAtOnce = [&] {
        if (read) *read = overlapped->InternalHigh;
        ::SetLastError(overlapped->Internal);
        return overlapped->Internal == ERROR_SUCCESS;
    };
    if (!P->Held.empty() && size > 0) {
        // Bytes taken past the last block begin this one; when they already
        // hold a whole block, the read ends with it at once.
        const std::uint32_t prefix = static_cast<std::uint32_t>(std::min<std::size_t>(P->Held.size(), size));
        std::copy(P->Held.begin(), P->Held.begin() + prefix, P->ReadBuffer);
        P->Held.erase(P->Held.begin(), P->Held.begin() + prefix);
        P->Have = prefix;
        if (P->BlockEndIn(prefix) > 0 || prefix == size) {
            P->CompleteRead(ERROR_SUCCESS, false);
            return completedAtOnce();
        }
    }
    if (P->BlockEnd) {
        op.ByteWise = true;
        P->Incoming.resize(1);
        if (P->ContinueByteWise()) return completedAtOnce();
        if (overlapped->hEvent) overlapped->hEvent->Reset();
        ::SetEvent(P->Wake);
        ::SetLastError(ERROR_IO_PENDING);
        return false;
    }
    DWORD n = 0;
    P->Incoming.resize(size - P->Have);
    if (::ReadFile(P->H, P->Incoming.data(), size - P->Have, &n, &op.Native)) {
        P->Take(n);
        P->CompleteRead(ERROR_SUCCESS, false);
        return completedAtOnce();
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) op.NativePending = true;
    else P->CompleteRead(error, false);
    ::SetLastError(error);
    return false;
}

bool SerialPort::WriteFile(const void* buffer, std::uint32_t size, std::uint32_t* written, OVERLAPPED* overlapped) {
    std::lock_guard lock(P->Mutex);
    Impl::Op& op = P->Write;
    if (!P->StartTransfer(op, overlapped)) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    P->Outgoing.assign(bytes, bytes + size);
    DWORD n = 0;
    if (::WriteFile(P->H, P->Outgoing.data(), size, &n, &op.Native)) {
        P->Complete(op, ERROR_SUCCESS, n);
        if (written) *written = n;
        return true;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) op.NativePending = true;
    else P->Complete(op, error, 0);
    ::SetLastError(error);
    return false;
}

bool SerialPort::GetOverlappedResult(OVERLAPPED* overlapped, std::uint32_t* transferred, bool wait) {
    for (;;) {
        {
            std::lock_guard lock(P->Mutex);
            Impl::Op* op = P->Find(overlapped);
            // The comm-event wait is ended by its pool thread, a byte-wise
            // read by the reader thread, anything else here.
            if (op && op != &P->Wait) P->Finish(*op);
            if (!overlapped->Pending) {
                if (transferred) *transferred = overlapped->InternalHigh;
                ::SetLastError(overlapped->Internal);
                return overlapped->Internal == ERROR_SUCCESS;
            }
            if (!wait) {
                ::SetLastError(ERROR_IO_INCOMPLETE);
                return false;
            }
        }
        // Until the operation's event is set; it is set whichever way it ends.
        if (overlapped->hEvent) ::WaitForSingleObject(win::ToHandle(overlapped->hEvent->Handle()), INFINITE);
        else ::Sleep(1);
    }
}

bool SerialPort::CancelIoEx(OVERLAPPED* overlapped) {
    std::unique_lock lock(P->Mutex);
    Impl::Op* op = P->Find(overlapped);
    if (!op) {
        ::SetLastError(ERROR_NOT_FOUND);
        return false;
    }
    if (op == &P->Wait) {
        if (op->Held) {
            P->ReleaseHeld(ERROR_OPERATION_ABORTED);
        } else {
            op->Cancelling = true;
            ::CancelIoEx(P->H, &op->Native);
            P->AwaitSystemWait(lock);
        }
        return true;
    }
    ::CancelIoEx(P->H, &op->Native);
    P->EndCancelled(*op);
    if (P->Abandoned) {
        ::SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    return true;
}

}  // namespace platform
