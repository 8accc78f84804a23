#include "platform/FileIo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <atomic>

#include "platform/LastError.h"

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

int OpenAndWrite(const std::string& path, int flags, std::string_view data) {
    TFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | flags, 0666));
    if (fd.Get() < 0) return errno;
    if (int error = WriteAll(fd.Get(), data)) return error;
    return fd.Close();
}

// The file a write to path lands in: the target of a symbolic link.
std::string ResolvedTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;  // a dangling link: the write fails or creates it
    std::string target(real);
    std::free(real);
    return target;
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

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string FileErrorText(int error, std::size_t sizeLimit) {
    if (error == NotRegularFile) return "Not a regular file";
    std::string text = ErrnoMessage(error);
    if (error == EFBIG && sizeLimit > 0) text += " (more than " + std::to_string(sizeLimit) + " bytes)";
    return text;
}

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
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
    }
    return 0;
}

int AppendToFile(const std::string& path, std::string_view data) { return OpenAndWrite(path, O_APPEND, data); }

int CreateEmptyFile(const std::string& path) { return OpenAndWrite(path, O_TRUNC, {}); }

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

int ReplaceFile(const std::string& path, std::string_view content) {
    const std::string target = ResolvedTarget(path);
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return errno;
    if (exists) {
        if (!S_ISREG(old.st_mode)) return NotRegularFile;
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    }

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
