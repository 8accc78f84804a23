#include "platform/SerialIo.h"

#include <mutex>

#include "platform/ComNames.h"
#include "platform/win/Win32.h"

namespace platform {

struct NativeCommState {
    ::DCB Settings{};
};

// The port is the system's own overlapped COM handle; each of our records
// goes with a record of the system's, one for the read, the write and the
// comm-event wait. Where the system cannot wait for comm events (wine on a
// pseudo-terminal ends every wait at once, aborted), a wait is held here
// instead: it ends only when the mask changes or the port closes, so nothing
// spins and the read alone carries the exchange.
class SerialPort::Impl {
public:
    explicit Impl(HANDLE h) : H(h) {}
    ~Impl() {
        ::CancelIoEx(H, nullptr);
        for (Op* op : {&Read, &Write, &Wait}) Finish(*op, true);
        ::CloseHandle(H);
    }

    struct Op {
        ::OVERLAPPED Native{};
        OVERLAPPED* Ours = nullptr;
        DWORD Mask = 0;  // what the system reports to a comm-event wait
        std::uint32_t* CallerMask = nullptr;
        bool Held = false;  // a wait kept here, not by the system
    };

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

    void Complete(Op& op, ErrorCode status, std::uint32_t transferred) {
        OVERLAPPED* ours = op.Ours;
        if (!ours) return;
        ours->Internal = status;
        ours->InternalHigh = transferred;
        ours->Pending = false;
        if (&op == &Wait && op.CallerMask) *op.CallerMask = status == ERROR_SUCCESS ? op.Mask : 0;
        op.Ours = nullptr;
    }

    // Takes the outcome of a pending operation from the system; with `wait`
    // until it has one. False while it is still pending.
    bool Finish(Op& op, bool wait) {
        if (!op.Ours) return true;
        if (op.Held) {
            if (!wait) return false;
            op.Mask = 0;
            Complete(op, ERROR_OPERATION_ABORTED, 0);
            return true;
        }
        DWORD n = 0;
        if (::GetOverlappedResult(H, &op.Native, &n, wait ? TRUE : FALSE)) {
            Complete(op, ERROR_SUCCESS, n);
            return true;
        }
        DWORD error = ::GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return false;
        Complete(op, error, n);
        return true;
    }

    // Ends a held wait as the system ends a wait when the mask changes.
    void ReleaseHeld(ErrorCode status) {
        if (!Wait.Ours || !Wait.Held) return;
        Event* event = Wait.Ours->hEvent;
        Wait.Mask = 0;
        Complete(Wait, status, 0);
        if (event) event->Set();
    }

    const HANDLE H;
    std::mutex Mutex;
    Op Read, Write, Wait;
    bool WaitUnsupported = false;
};

SerialPort::SerialPort(std::unique_ptr<Impl> impl) : P(std::move(impl)) {}

SerialPort::~SerialPort() = default;

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& name) {
    const std::string device = ResolveComName(name);
    HANDLE h = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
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
    if (dcb.Native) {
        d = dcb.Native->Settings;
    } else {
        d.fDtrControl = DTR_CONTROL_ENABLE;
        d.fRtsControl = RTS_CONTROL_ENABLE;
    }
    d.DCBlength = sizeof(::DCB);
    d.BaudRate = dcb.BaudRate;
    d.ByteSize = dcb.ByteSize;
    d.Parity = dcb.Parity;
    d.StopBits = dcb.StopBits;
    // Raw bytes: no XON/XOFF, no handshake on the modem lines, nothing dropped.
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
    return ::SetCommTimeouts(P->H, &t) != FALSE;
}

bool SerialPort::SetCommMask(std::uint32_t mask) {
    std::lock_guard lock(P->Mutex);
    if (!::SetCommMask(P->H, mask)) return false;
    P->ReleaseHeld(ERROR_SUCCESS);
    // The system ends its own wait with a mask of 0; take that outcome now,
    // so that the record is no longer the port's once this returns.
    if (P->Wait.Ours && !P->Wait.Held) P->Finish(P->Wait, true);
    return true;
}

bool SerialPort::WaitCommEvent(std::uint32_t* eventMask, OVERLAPPED* overlapped) {
    std::lock_guard lock(P->Mutex);
    Impl::Op& op = P->Wait;
    if (op.Ours) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    P->Start(op, overlapped);
    op.CallerMask = eventMask;
    if (!P->WaitUnsupported) {
        if (::WaitCommEvent(P->H, &op.Mask, &op.Native)) {
            if (op.Mask != 0) {
                P->Complete(op, ERROR_SUCCESS, 0);
                return true;
            }
        } else if (::GetLastError() == ERROR_IO_PENDING) {
            if (!P->Finish(op, false)) {
                ::SetLastError(ERROR_IO_PENDING);
                return false;
            }
            if (overlapped->Internal == ERROR_SUCCESS && op.Mask != 0) return true;
            // Ended at once with nothing to report: the system cannot wait.
            P->Start(op, overlapped);
            op.CallerMask = eventMask;
        } else if (::GetLastError() != ERROR_OPERATION_ABORTED) {
            DWORD error = ::GetLastError();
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
    if (stat) *stat = {s.cbInQue, s.cbOutQue};
    return true;
}

bool SerialPort::PurgeComm(std::uint32_t flags) {
    std::lock_guard lock(P->Mutex);
    bool ok = ::PurgeComm(P->H, flags) != FALSE;
    // Some drivers (wine's among them) leave a pending read or write running
    // after the purge: it is cancelled, and its end awaited, here.
    if ((flags & PURGE_RXABORT) && P->Read.Ours) {
        ::CancelIoEx(P->H, &P->Read.Native);
        P->Finish(P->Read, true);
    }
    if ((flags & PURGE_TXABORT) && P->Write.Ours) {
        ::CancelIoEx(P->H, &P->Write.Native);
        P->Finish(P->Write, true);
    }
    return ok;
}

bool SerialPort::ReadFile(void* buffer, std::uint32_t size, std::uint32_t* read, OVERLAPPED* overlapped) {
    std::lock_guard lock(P->Mutex);
    Impl::Op& op = P->Read;
    if (op.Ours) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    P->Start(op, overlapped);
    DWORD n = 0;
    if (::ReadFile(P->H, buffer, size, &n, &op.Native)) {
        P->Complete(op, ERROR_SUCCESS, n);
        if (read) *read = n;
        return true;
    }
    DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) P->Complete(op, error, 0);
    ::SetLastError(error);
    return false;
}

bool SerialPort::WriteFile(const void* buffer, std::uint32_t size, std::uint32_t* written, OVERLAPPED* overlapped) {
    std::lock_guard lock(P->Mutex);
    Impl::Op& op = P->Write;
    if (op.Ours) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    P->Start(op, overlapped);
    DWORD n = 0;
    if (::WriteFile(P->H, buffer, size, &n, &op.Native)) {
        P->Complete(op, ERROR_SUCCESS, n);
        if (written) *written = n;
        return true;
    }
    DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) P->Complete(op, error, 0);
    ::SetLastError(error);
    return false;
}

bool SerialPort::GetOverlappedResult(OVERLAPPED* overlapped, std::uint32_t* transferred, bool wait) {
    for (;;) {
        {
            std::lock_guard lock(P->Mutex);
            Impl::Op* op = P->Find(overlapped);
            if (op && !(op->Held && wait)) P->Finish(*op, false);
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
    std::lock_guard lock(P->Mutex);
    Impl::Op* op = P->Find(overlapped);
    if (!op) {
        ::SetLastError(ERROR_NOT_FOUND);
        return false;
    }
    if (op->Held) {
        P->ReleaseHeld(ERROR_OPERATION_ABORTED);
        return true;
    }
    ::CancelIoEx(P->H, &op->Native);
    P->Finish(*op, true);
    return true;
}

}  // namespace platform
