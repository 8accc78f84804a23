#include "platform/FileIo.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/Interrupt.h"
#include "platform/LastError.h"
#include "platform/posix/FileIoInternal.h"

namespace platform {
namespace {

// Closes a descriptor on every way out of a scope.
class TFd {
public:
    explicit TFd(int fd) : Fd(fd) {}
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return Fd; }
    // Closes now; the errno of a failed close, else 0.
    int Close() {
        int fd = Fd;
        Fd = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int Fd;
};

// Opened without blocking: a FIFO nobody reads is refused (ENXIO) at once
// instead of holding the program; a write that must wait waits a bounded time.
int OpenAndWrite(const std::string& path, int flags, std::string_view data) {
    TFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags, 0666));
    if (fd.Get() < 0) return errno;
    if (int error = WriteAllWhileMoving(fd.Get(), data, AppendWaitMs, false)) return error;
    return fd.Close();
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a write to path lands in: the end of a chain of symbolic links,
// also when that end does not exist yet (a dangling link is followed to the
// file it names, which the write creates).
std::string ResolvedTarget(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return at;
        link.resize(static_cast<std::size_t>(n));
        at = link.front() == '/' ? link : FolderOf(at) + "/" + link;
    }
    return at;  // a loop of links: the write fails on it
}

// The temporaries that programs ended in the middle of a replacement (kill
// -9, a crash) left beside target: "<name>.tmp<pid>.<n>" of a process that no
// longer exists is removed. One of a running process, this one included, is
// left alone: it may be a replacement under way.
void RemoveLeftovers(const std::string& target) {
    const std::string folder = FolderOf(target);
    const std::size_t slash = target.rfind('/');
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = name.substr(prefix.size());
        const std::size_t dot = rest.find('.');
        if (dot == 0 || dot == std::string_view::npos || dot > 9 || dot + 1 == rest.size()) continue;
        if (!std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dot))));
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// A new file beside target, made with O_EXCL under a name nobody else uses;
// its mode is 0666 less the umask, as for any new file.
int CreateTemporaryBeside(const std::string& target, std::string& name) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Takes the exclusive lock on fd, waiting for another holder until the
// deadline: 0, ETIMEDOUT, EINTR for an interrupt, or the errno of a failure.
// flock cannot wait on a descriptor beside the lock, so the wait looks again
// in steps of a few milliseconds (a wait is rare and short: another
// program's write of a few kilobytes).
int LockWithin(int fd, std::chrono::steady_clock::time_point deadline) {
    for (int step = 1;; step = step < 16 ? step * 2 : 16) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        if (InterruptPending()) return EINTR;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        if (WaitForInterrupt(static_cast<std::uint32_t>(std::min<long long>(left, step)))) return EINTR;
    }
}

// Writes every byte of data to fd, again after a signal and after a short
// write; when fd takes no more for now, waitForRoom() waits and gives 0 to
// go on, or the errno to end with. 0, or the errno of the failure.
template <typename TWaitForRoom>
int WriteLoop(int fd, std::string_view data, TWaitForRoom waitForRoom) noexcept {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (int error = waitForRoom()) return error;
    }
    return 0;
}

// WriteAllWhileMoving's wait for room on fd, until the deadline unless
// unbounded: 0 to write again, EAGAIN past the deadline, EINTR for the
// request to end or (with stopOnInterrupt) a pending interrupt, or the errno
// of a failed wait.
int WaitWhileMoving(int fd, bool unbounded, std::chrono::steady_clock::time_point deadline,
                    bool stopOnInterrupt) noexcept {
    if (TerminationRequested() || (stopOnInterrupt && InterruptPending())) return EINTR;
    int left = -1;
    if (!unbounded) {
        const auto ms =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (ms <= 0) return EAGAIN;
        left = static_cast<int>(ms);
    }
    // The interrupt's descriptor wakes the wait; while an interrupt that
    // does not stop this write is pending it is readable for good, so
    // the wait then looks at the request to end in short steps.
    pollfd p[2] = {{fd, POLLOUT, 0}, {static_cast<int>(InterruptHandle()), POLLIN, 0}};
    nfds_t count = 2;
    if (InterruptPending()) {
        count = 1;
        if (left < 0 || left > 100) left = 100;
    }
    // A wait without a bound still looks at the request to end once a
    // second: a runtime that defers signal handlers to its own calls
    // (ThreadSanitizer's) runs the handler only when the wait returns.
    if (left < 0 || left > 1000) left = 1000;
    return ::poll(p, count, left) < 0 && errno != EINTR ? errno : 0;
}

}  // namespace

void ReserveStandardDescriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is this one, since those below are open.
        int placeholder = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (placeholder >= 0 && placeholder != fd) {
            ::dup2(placeholder, fd);
            ::close(placeholder);
        }
    }
}

int WriteAll(int fd, std::string_view data) noexcept {
    return WriteLoop(fd, data, [fd] {
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, -1) < 0 && errno != EINTR ? errno : 0;
    });
}

int WriteAllWhileMoving(int fd, std::string_view data, int waitMs, bool stopOnInterrupt) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
    return WriteLoop(fd, data, [&] { return WaitWhileMoving(fd, waitMs < 0, deadline, stopOnInterrupt); });
}

int AppendToFile(const std::string& path, std::string_view data) { return OpenAndWrite(path, O_APPEND, data); }

int CreateEmptyFile(const std::string& path) { return OpenAndWrite(path, O_TRUNC, {}); }

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int ReadWholeFile(const std::string& path, std::size_t sizeLimit, std::string& content) {
    content.clear();
    TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.Get() < 0) return errno;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return NotRegularFile;
    if (static_cast<unsigned long long>(st.st_size) > sizeLimit) return EFBIG;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            content.clear();
            return error;
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > sizeLimit - content.size()) {
            content.clear();
            return EFBIG;
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    return 0;
}

TUpdateLock::TUpdateLock(const std::string& path) : Handle(-1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    // The lock is on the file itself; a replacement by another holder puts a
    // new file under the name, so once the lock is held the name must still
    // lead to the locked file (the same device and file number), or the lock
    // is taken again on the new one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
        if (fd < 0) return;
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return;
        }
        if (int error = LockWithin(fd, deadline)) {
            ::close(fd);
            if (error == ETIMEDOUT) Ended = TEnded::TimedOut;
            if (error == EINTR) Ended = TEnded::Interrupted;
            return;
        }
        if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            Handle = fd;
            return;
        }
        ::close(fd);
    }
}

TUpdateLock::~TUpdateLock() {
    if (Handle >= 0) ::close(static_cast<int>(Handle));  // the lock goes with the descriptor
}

bool NewTextFilesUseCrlf() { return false; }

int ReplaceFile(const std::string& path, std::string_view content) {
    const std::string target = ResolvedTarget(path);
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return errno;
    if (exists) {
        if (!S_ISREG(old.st_mode)) return NotRegularFile;
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    }

    RemoveLeftovers(target);
    std::string name;
    TFd fd(CreateTemporaryBeside(target, name));
    if (fd.Get() < 0) return errno;
    int error = 0;
    if (exists) {
        // Owner and group first: a change of owner may clear set-id bits.
        [[maybe_unused]] int ignored = ::fchown(fd.Get(), old.st_uid, old.st_gid);
        if (::fchmod(fd.Get(), old.st_mode & 07777) != 0) error = errno;
    }
    if (error == 0) error = WriteAll(fd.Get(), content);
    if (error == 0 && ::fsync(fd.Get()) != 0) error = errno;
    int closeError = fd.Close();
    if (error == 0) error = closeError;
    if (error == 0 && ::rename(name.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(name.c_str());
        return error;
    }
    // The rename itself reaches the disk with the folder.
    TFd folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() >= 0) ::fsync(folder.Get());
    return 0;
}

}  // namespace platform
