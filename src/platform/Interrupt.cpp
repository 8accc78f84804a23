#include "platform/Interrupt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace platform {
namespace {

std::atomic<bool> Pending{false};

// Readable while an interrupt is pending; made before main runs, so that a
// signal handler never has to create it.
int WakeFd() noexcept {
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}
[[maybe_unused]] const int MadeAtStart = WakeFd();

void Drain() noexcept {
    std::uint64_t value;
    while (::read(WakeFd(), &value, sizeof value) > 0) {
    }
}

}  // namespace

void RequestInterrupt() noexcept {
    Pending.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(WakeFd(), &one, sizeof one);
}

bool InterruptPending() noexcept { return Pending.load(std::memory_order_acquire); }

void ClearInterrupt() noexcept {
    Pending.store(false, std::memory_order_release);
    Drain();
}

bool WaitForInterrupt(std::uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (InterruptPending()) return true;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{WakeFd(), POLLIN, 0};
        int wait = left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
        if (::poll(&p, 1, wait) < 0 && errno != EINTR) return InterruptPending();
    }
}

}  // namespace platform
