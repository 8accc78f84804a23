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
std::atomic<bool> Terminating{false};
std::atomic<int> Signal{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the flags are set from signal handlers");

// Readable while an interrupt is pending. Made on first use, never before
// main: a descriptor made then could take the place of a closed standard
// input or output.
int WakeFd() noexcept {
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void Wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(WakeFd(), &one, sizeof one);
}

void Drain() noexcept {
    std::uint64_t value;
    while (::read(WakeFd(), &value, sizeof value) > 0) {}
}

}  // namespace

void RequestInterrupt() noexcept {
    Pending.store(true, std::memory_order_release);
    Wake();
}

bool InterruptPending() noexcept {
    return Pending.load(std::memory_order_acquire) || Terminating.load(std::memory_order_acquire);
}

void ClearInterrupt() noexcept {
    Pending.store(false, std::memory_order_release);
    Drain();
    // A request to end that came in meanwhile keeps the descriptor readable.
    if (Terminating.load(std::memory_order_acquire)) Wake();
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

void RequestTermination(int signal) noexcept {
    int none = 0;
    Signal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
    Terminating.store(true, std::memory_order_release);
    Wake();
}

bool TerminationRequested() noexcept { return Terminating.load(std::memory_order_acquire); }

int TerminationSignal() noexcept { return Signal.load(std::memory_order_relaxed); }

int InterruptDescriptor() noexcept { return WakeFd(); }

}  // namespace platform
