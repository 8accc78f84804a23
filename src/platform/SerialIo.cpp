#include "platform/SerialIo.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/ComNames.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Speed {
    std::uint32_t Rate;
    speed_t Code;
};

constexpr Speed Speeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedCode(std::uint32_t rate, speed_t& code) {
    for (const Speed& s : Speeds)
        if (s.Rate == rate) {
            code = s.Code;
            return true;
        }
    return false;
}

std::uint32_t SpeedRate(speed_t code) {
    for (const Speed& s : Speeds)
        if (s.Code == code) return s.Rate;
    return 0;
}

bool Fail(ErrorCode code) {
    SetLastError(code);
    return false;
}

bool FailFromErrno() {
    SetLastErrorFromErrno();
    return false;
}

// A read or write on a tty that has been hung up: the device is gone.
constexpr ErrorCode DeviceGone = ERROR_GEN_FAILURE;

}  // namespace

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& name) {
    std::string path = ResolveComName(name);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    struct stat st {};
    std::uint32_t type = FILE_TYPE_UNKNOWN;
    if (fstat(fd, &st) == 0) {
        if (S_ISCHR(st.st_mode)) type = FILE_TYPE_CHAR;
        else if (S_ISREG(st.st_mode)) type = FILE_TYPE_DISK;
        else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) type = FILE_TYPE_PIPE;
    }
    // A serial port belongs to one user at a time: the lock keeps out those
    // who ask for it, the tty's exclusive mode every other program (a
    // privileged one may still open it). A device that is no tty has no
    // exclusive mode.
    if (type == FILE_TYPE_CHAR && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        SetLastError(err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrorFromErrno(err));
        return nullptr;
    }
    if (type == FILE_TYPE_CHAR) ioctl(fd, TIOCEXCL);
    std::unique_ptr<SerialPort> port;
    try {
        port.reset(new SerialPort(fd, type));
    } catch (...) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return port;
}

SerialPort::SerialPort(int fd, std::uint32_t fileType) : Fd(fd), FileType(fileType) {
    if (FileType != FILE_TYPE_CHAR) return;  // no I/O service for what is no device
    serial_icounter_struct ic{};
    if (ioctl(Fd, TIOCGICOUNT, &ic) == 0) {
        HaveCounters = true;
        ReadCounters(Counters);
    }
    WakeEvent = Event::Create(false);
    if (!WakeEvent) throw std::bad_alloc();
    ServiceThread = std::thread([this] { Service(); });
}

SerialPort::~SerialPort() {
    {
        std::lock_guard lock(Mutex);
        Stopping = true;
        if (ReadOp) Complete(ReadOp, ERROR_OPERATION_ABORTED, ReadGot);
        if (WriteOp) Complete(WriteOp, ERROR_OPERATION_ABORTED, WriteDone);
        if (WaitOp) Complete(WaitOp, ERROR_OPERATION_ABORTED, 0);
    }
    if (ServiceThread.joinable()) {
        Wake();
        ServiceThread.join();
    }
    // The mode belongs to the tty, not to this descriptor: it is given back.
    if (FileType == FILE_TYPE_CHAR) ioctl(Fd, TIOCNXCL);
    close(Fd);
}

void SerialPort::Wake() {
    if (WakeEvent) WakeEvent->Set();
}

bool SerialPort::ReadCounters(std::uint32_t* counters) {
    serial_icounter_struct ic{};
    if (ioctl(Fd, TIOCGICOUNT, &ic) != 0) return false;
    counters[0] = static_cast<std::uint32_t>(ic.frame);
    counters[1] = static_cast<std::uint32_t>(ic.parity);
    counters[2] = static_cast<std::uint32_t>(ic.overrun);
    counters[3] = static_cast<std::uint32_t>(ic.buf_overrun);
    counters[4] = static_cast<std::uint32_t>(ic.brk);
    return true;
}

// Under Mutex. Line errors come with received bytes, so they are looked for
// whenever bytes have been read; an idle line costs nothing.
void SerialPort::CheckLineErrors() {
    if (!HaveCounters) return;
    std::uint32_t now[5];
    if (!ReadCounters(now)) return;
    static constexpr std::uint32_t Bits[5] = {CE_FRAME, CE_RXPARITY, CE_OVERRUN, CE_RXOVER, CE_BREAK};
    std::uint32_t found = 0;
    for (int i = 0; i < 5; ++i)
        if (now[i] != Counters[i]) found |= Bits[i];
    for (int i = 0; i < 5; ++i) Counters[i] = now[i];
    if (!found) return;
    LineErrors |= found;
    if (!(Mask & EV_ERR)) return;
    if (WaitOp) {
        *WaitMask = EV_ERR;
        Complete(WaitOp, ERROR_SUCCESS, 0);
    } else {
        PendingEvents |= EV_ERR;
    }
}

void SerialPort::Complete(OVERLAPPED*& op, ErrorCode status, std::uint32_t transferred) {
    op->Internal = status;
    op->InternalHigh = transferred;
    op->Pending = false;
    if (op->hEvent) op->hEvent->Set();
    op = nullptr;
    Done.notify_all();
}

bool SerialPort::GetCommState(DCB& dcb) {
    termios t{};
    if (tcgetattr(Fd, &t) != 0) return FailFromErrno();
    dcb.Native = t;
    dcb.BaudRate = SpeedRate(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
        case CS5: dcb.ByteSize = 5; break;
        case CS6: dcb.ByteSize = 6; break;
        case CS7: dcb.ByteSize = 7; break;
        default: dcb.ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB)) dcb.Parity = NOPARITY;
    else if (t.c_cflag & CMSPAR) dcb.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else dcb.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    dcb.StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    return true;
}

bool MakeTermios(const DCB& dcb, termios& out) {
    speed_t speed;
    if (!SpeedCode(dcb.BaudRate, speed)) return Fail(ERROR_INVALID_PARAMETER);
    tcflag_t size;
    switch (dcb.ByteSize) {
        case 5: size = CS5; break;
        case 6: size = CS6; break;
        case 7: size = CS7; break;
        case 8: size = CS8; break;
        default: return Fail(ERROR_INVALID_PARAMETER);
    }
    if (dcb.Parity > SPACEPARITY || dcb.StopBits > TWOSTOPBITS) return Fail(ERROR_INVALID_PARAMETER);
    termios t = dcb.Native;
    // Bytes pass as they are: no line editing, echo, signals or translation,
    // and no XON/XOFF, which would take 0x11 and 0x13 out of replies and let
    // a received 0x13 stop all output. Hardware flow control stays as it was.
    t.c_iflag &= ~(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IMAXBEL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | FLUSHO);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cflag = (t.c_cflag & ~CSIZE) | size;
    t.c_cflag &= ~(PARENB | PARODD | CMSPAR | CSTOPB);
    switch (dcb.Parity) {
        case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
        case EVENPARITY: t.c_cflag |= PARENB; break;
        case MARKPARITY: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
        case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
        default: break;
    }
    if (dcb.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    out = t;
    return true;
}

bool SerialPort::SetCommState(const DCB& dcb) {
    termios t;
    if (!MakeTermios(dcb, t)) return false;
    if (tcsetattr(Fd, TCSANOW, &t) != 0) return FailFromErrno();
    return true;
}

bool SerialPort::GetCommTimeouts(COMMTIMEOUTS& timeouts) {
    if (FileType != FILE_TYPE_CHAR) return Fail(ERROR_INVALID_FUNCTION);
    std::lock_guard lock(Mutex);
    timeouts = Timeouts;
    return true;
}

bool SerialPort::SetCommTimeouts(const COMMTIMEOUTS& timeouts) {
    if (FileType != FILE_TYPE_CHAR) return Fail(ERROR_INVALID_FUNCTION);
    std::lock_guard lock(Mutex);
    Timeouts = timeouts;
    return true;
}

bool SerialPort::SetCommMask(std::uint32_t mask) {
    if (FileType != FILE_TYPE_CHAR) return Fail(ERROR_INVALID_FUNCTION);
    termios t;
    if (tcgetattr(Fd, &t) != 0) return FailFromErrno();
    std::lock_guard lock(Mutex);
    Mask = mask;
    PendingEvents = 0;
    if (WaitOp) {
        *WaitMask = 0;
        Complete(WaitOp, ERROR_SUCCESS, 0);
    }
    return true;
}

bool SerialPort::WaitCommEvent(std::uint32_t* eventMask, OVERLAPPED* overlapped) {
    if (FileType != FILE_TYPE_CHAR) return Fail(ERROR_INVALID_FUNCTION);
    if (!eventMask || !overlapped) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(Mutex);
    if (WaitOp || Mask == 0) return Fail(ERROR_INVALID_PARAMETER);
    if (overlapped->hEvent) overlapped->hEvent->Reset();
    if (PendingEvents & Mask) {
        *eventMask = PendingEvents & Mask;
        PendingEvents = 0;
        OVERLAPPED* op = overlapped;
        Complete(op, ERROR_SUCCESS, 0);
        return true;
    }
    overlapped->Pending = true;
    WaitOp = overlapped;
    WaitMask = eventMask;
    Wake();
    return Fail(ERROR_IO_PENDING);
}

bool SerialPort::ClearCommError(std::uint32_t* errors, COMSTAT* stat) {
    if (FileType != FILE_TYPE_CHAR) return Fail(ERROR_INVALID_FUNCTION);
    termios t;
    if (tcgetattr(Fd, &t) != 0) return FailFromErrno();
    std::lock_guard lock(Mutex);
    CheckLineErrors();
    if (errors) *errors = LineErrors;
    LineErrors = 0;
    if (stat) {
        int in = 0, out = 0;
        if (ioctl(Fd, FIONREAD, &in) != 0) in = 0;
        if (ioctl(Fd, TIOCOUTQ, &out) != 0) out = 0;
        stat->cbInQue = static_cast<std::uint32_t>(in);
        stat->cbOutQue = static_cast<std::uint32_t>(out);
    }
    return true;
}

bool SerialPort::PurgeComm(std::uint32_t flags) {
    if (FileType != FILE_TYPE_CHAR) return Fail(ERROR_INVALID_FUNCTION);
    std::lock_guard lock(Mutex);
    if ((flags & PURGE_RXABORT) && ReadOp) Complete(ReadOp, ERROR_OPERATION_ABORTED, ReadGot);
    if ((flags & PURGE_TXABORT) && WriteOp) Complete(WriteOp, ERROR_OPERATION_ABORTED, WriteDone);
    bool ok = true;
    if ((flags & PURGE_RXCLEAR) && tcflush(Fd, TCIFLUSH) != 0) ok = FailFromErrno();
    if ((flags & PURGE_TXCLEAR) && tcflush(Fd, TCOFLUSH) != 0) ok = FailFromErrno();
    return ok;
}

bool SerialPort::ReadFile(void* buffer, std::uint32_t size, std::uint32_t* read, OVERLAPPED* overlapped) {
    if (FileType != FILE_TYPE_CHAR) return Fail(ERROR_INVALID_FUNCTION);
    if (!overlapped || (!buffer && size)) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(Mutex);
    if (ReadOp) return Fail(ERROR_INVALID_PARAMETER);
    if (overlapped->hEvent) overlapped->hEvent->Reset();
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::uint32_t got = 0;
    ErrorCode failure = ERROR_SUCCESS;
    while (got < size) {
        ssize_t n = ::read(Fd, bytes + got, size - got);
        if (n > 0) {
            got += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n == 0) failure = DeviceGone;
        else if (errno != EAGAIN && errno != EINTR) failure = errno == EIO ? DeviceGone : ErrorFromErrno(errno);
        else if (errno == EINTR) continue;
        break;
    }
    if (got) CheckLineErrors();
    const bool returnAtOnce = Timeouts.ReadIntervalTimeout == MAXDWORD &&
                              Timeouts.ReadTotalTimeoutMultiplier == 0 &&
                              Timeouts.ReadTotalTimeoutConstant == 0;
    if (failure != ERROR_SUCCESS && got == 0) return Fail(failure);
    if (got == size || returnAtOnce || failure != ERROR_SUCCESS) {
        if (read) *read = got;
        OVERLAPPED* op = overlapped;
        Complete(op, ERROR_SUCCESS, got);
        return true;
    }
    overlapped->Pending = true;
    ReadOp = overlapped;
    ReadBuffer = bytes;
    ReadSize = size;
    ReadGot = got;
    ReadLastByte = Clock::now();
    std::uint64_t total = std::uint64_t(Timeouts.ReadTotalTimeoutMultiplier) * size +
                          Timeouts.ReadTotalTimeoutConstant;
    ReadHasDeadline = total != 0;
    ReadDeadline = Clock::now() + std::chrono::milliseconds(total);
    Wake();
    return Fail(ERROR_IO_PENDING);
}

bool SerialPort::WriteFile(const void* buffer, std::uint32_t size, std::uint32_t* written,
                           OVERLAPPED* overlapped) {
    if (FileType != FILE_TYPE_CHAR) return Fail(ERROR_INVALID_FUNCTION);
    if (!overlapped || (!buffer && size)) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(Mutex);
    if (WriteOp) return Fail(ERROR_INVALID_PARAMETER);
    if (overlapped->hEvent) overlapped->hEvent->Reset();
    auto* bytes = static_cast<const unsigned char*>(buffer);
    std::uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::write(Fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            if (done == 0) return Fail(errno == EIO ? DeviceGone : ErrorFromErrno(errno));
            OVERLAPPED* op = overlapped;  // the device took part, then failed
            if (written) *written = done;
            Complete(op, ERROR_SUCCESS, done);
            return true;
        }
        break;
    }
    if (done == size) {
        if (written) *written = done;
        OVERLAPPED* op = overlapped;
        Complete(op, ERROR_SUCCESS, done);
        return true;
    }
    overlapped->Pending = true;
    WriteOp = overlapped;
    WriteBuffer = bytes;
    WriteSize = size;
    WriteDone = done;
    std::uint64_t total = std::uint64_t(Timeouts.WriteTotalTimeoutMultiplier) * size +
                          Timeouts.WriteTotalTimeoutConstant;
    WriteHasDeadline = total != 0;
    WriteDeadline = Clock::now() + std::chrono::milliseconds(total);
    Wake();
    return Fail(ERROR_IO_PENDING);
}

bool SerialPort::GetOverlappedResult(OVERLAPPED* overlapped, std::uint32_t* transferred, bool wait) {
    if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
    std::unique_lock lock(Mutex);
    if (overlapped->Pending) {
        if (!wait) return Fail(ERROR_IO_INCOMPLETE);
        Done.wait(lock, [&] { return !overlapped->Pending; });
    }
    if (transferred) *transferred = overlapped->InternalHigh;
    if (overlapped->Internal != ERROR_SUCCESS) return Fail(overlapped->Internal);
    return true;
}

bool SerialPort::CancelIoEx(OVERLAPPED* overlapped) {
    std::lock_guard lock(Mutex);
    if (overlapped && overlapped == ReadOp) Complete(ReadOp, ERROR_OPERATION_ABORTED, ReadGot);
    else if (overlapped && overlapped == WriteOp) Complete(WriteOp, ERROR_OPERATION_ABORTED, WriteDone);
    else if (overlapped && overlapped == WaitOp) Complete(WaitOp, ERROR_OPERATION_ABORTED, 0);
    else return Fail(ERROR_NOT_FOUND);
    return true;
}

// Under Mutex: takes what the device has for the pending read.
void SerialPort::ReadMore() {
    const std::uint32_t before = ReadGot;
    while (ReadOp && ReadGot < ReadSize) {
        ssize_t n = ::read(Fd, ReadBuffer + ReadGot, ReadSize - ReadGot);
        if (n > 0) {
            ReadGot += static_cast<std::uint32_t>(n);
            ReadLastByte = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // Hung up or failed: what came before is still delivered, the next
        // read reports the failure.
        ErrorCode failure = n == 0 || errno == EIO ? DeviceGone : ErrorFromErrno(errno);
        if (ReadGot) Complete(ReadOp, ERROR_SUCCESS, ReadGot);
        else Complete(ReadOp, failure, 0);
        break;
    }
    if (ReadGot != before) CheckLineErrors();
    if (ReadOp && ReadGot == ReadSize) Complete(ReadOp, ERROR_SUCCESS, ReadGot);
}

// Under Mutex: hands the device what it takes of the pending write.
void SerialPort::WriteMore() {
    while (WriteOp && WriteDone < WriteSize) {
        ssize_t n = ::write(Fd, WriteBuffer + WriteDone, WriteSize - WriteDone);
        if (n > 0) {
            WriteDone += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        Complete(WriteOp, errno == EIO ? DeviceGone : ErrorFromErrno(errno), WriteDone);
        return;
    }
    if (WriteOp && WriteDone == WriteSize) Complete(WriteOp, ERROR_SUCCESS, WriteDone);
}

void SerialPort::Service() {
    std::unique_lock lock(Mutex);
    while (!Stopping) {
        short events = 0;
        if (ReadOp) events |= POLLIN;
        if (WriteOp) events |= POLLOUT;
        // With only a comm-event wait pending the device is still watched
        // for a hang-up (reported whatever the events asked for).
        const bool watch = ReadOp || WriteOp || WaitOp;
        pollfd polls[2] = {{WakeEvent->Fd(), POLLIN, 0}, {watch ? Fd : -1, events, 0}};

        auto now = Clock::now();
        std::optional<Clock::time_point> due;
        auto sooner = [&](Clock::time_point t) { if (!due || t < *due) due = t; };
        const std::uint32_t interval = Timeouts.ReadIntervalTimeout;
        if (ReadOp && ReadGot > 0 && interval != 0 && interval != MAXDWORD)
            sooner(ReadLastByte + std::chrono::milliseconds(interval));
        if (ReadOp && ReadHasDeadline) sooner(ReadDeadline);
        if (WriteOp && WriteHasDeadline) sooner(WriteDeadline);
        // To the microsecond: a read ends as soon as its quiet time is over.
        timespec timeout{};
        if (due) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*due - now).count();
            if (left < 0) left = 0;
            timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
        }

        lock.unlock();
        int n = ppoll(polls, 2, due ? &timeout : nullptr, nullptr);
        lock.lock();
        if (Stopping) break;
        if (n < 0) continue;  // EINTR
        if (polls[0].revents & POLLIN) WakeEvent->Reset();

        const short rev = polls[1].revents;
        const bool broken = rev & (POLLHUP | POLLERR);
        if (ReadOp && (rev & POLLIN || broken)) {
            const std::uint32_t before = ReadGot;
            ReadMore();
            // A broken device that still yields nothing must not keep the
            // service polling in a loop.
            if (ReadOp && broken && ReadGot == before) {
                if (ReadGot) Complete(ReadOp, ERROR_SUCCESS, ReadGot);
                else Complete(ReadOp, DeviceGone, 0);
            }
        }
        if (WriteOp && (rev & POLLOUT || broken)) {
            const std::uint32_t before = WriteDone;
            WriteMore();
            if (WriteOp && broken && WriteDone == before) Complete(WriteOp, DeviceGone, WriteDone);
        }
        if (WaitOp && (rev & (POLLHUP | POLLERR | POLLNVAL))) Complete(WaitOp, DeviceGone, 0);

        now = Clock::now();
        if (ReadOp && ReadGot > 0 && interval != 0 && interval != MAXDWORD &&
            now >= ReadLastByte + std::chrono::milliseconds(interval))
            Complete(ReadOp, ERROR_SUCCESS, ReadGot);
        if (ReadOp && ReadHasDeadline && now >= ReadDeadline) Complete(ReadOp, ERROR_SUCCESS, ReadGot);
        if (WriteOp && WriteHasDeadline && now >= WriteDeadline) Complete(WriteOp, ERROR_SUCCESS, WriteDone);
    }
}

}  // namespace platform
