#include "platform/Interrupt.h"

#include <atomic>
#include <chrono>

#include "platform/win/Win32.h"

namespace platform {
namespace {

std::atomic<bool> Pending{false};
std::atomic<bool> Terminating{false};
std::atomic<int> Signal{0};

// Set while an interrupt is pending. The console's control handler runs on a
// thread of its own, so an event serves every waiter.
HANDLE WakeEvent() noexcept {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

}  // namespace

void RequestInterrupt() noexcept {
    Pending.store(true, std::memory_order_release);
    ::SetEvent(WakeEvent());
}

bool InterruptPending() noexcept {
    return Pending.load(std::memory_order_acquire) || Terminating.load(std::memory_order_acquire);
}

void ClearInterrupt() noexcept {
    Pending.store(false, std::memory_order_release);
    ::ResetEvent(WakeEvent());
    // A request to end that came in meanwhile keeps the event set.
    if (Terminating.load(std::memory_order_acquire)) ::SetEvent(WakeEvent());
}

bool WaitForInterrupt(std::uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (InterruptPending()) return true;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        DWORD wait = left > 1'000'000 ? 1'000'000 : static_cast<DWORD>(left);
        if (::WaitForSingleObject(WakeEvent(), wait) == WAIT_FAILED) return InterruptPending();
    }
}

void RequestTermination(int signal) noexcept {
    int none = 0;
    Signal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
    Terminating.store(true, std::memory_order_release);
    ::SetEvent(WakeEvent());
}

bool TerminationRequested() noexcept { return Terminating.load(std::memory_order_acquire); }

int TerminationSignal() noexcept { return Signal.load(std::memory_order_relaxed); }

NativeHandle InterruptHandle() noexcept { return win::FromHandle(WakeEvent()); }

}  // namespace platform
