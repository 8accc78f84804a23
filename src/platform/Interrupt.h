// The operator's interrupt (Ctrl-C on a terminal) as a process-wide pending
// flag that long-running commands look at. Raising it is async-signal-safe,
// so a signal handler may call RequestInterrupt.
#pragma once

#include <cstdint>

namespace platform {

// Marks an interrupt as pending and wakes WaitForInterrupt. Async-signal-safe.
void RequestInterrupt() noexcept;
bool InterruptPending() noexcept;
// Forgets a pending interrupt, so that the next command starts clean.
void ClearInterrupt() noexcept;
// Sleeps up to timeoutMs without using the processor; true as soon as an
// interrupt is pending (at once when one already is), false after the time.
bool WaitForInterrupt(std::uint32_t timeoutMs);

}  // namespace platform
