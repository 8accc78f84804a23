// Manual-reset events on eventfd, and the wait over several of them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/LastError.h"

namespace platform {

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// A manual-reset event: once set it stays signalled, for every waiter, until
// it is reset. The descriptor is readable exactly while the event is set.
class Event {
public:
    // Null, with the last error set, when the system has no descriptor left.
    static std::unique_ptr<Event> Create(bool initiallySignalled);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set() noexcept;
    void Reset() noexcept;
    bool IsSet() const noexcept;

    // The descriptor; also the event's numeric value in trace lines.
    int Fd() const noexcept { return Descriptor; }

private:
    explicit Event(int fd) : Descriptor(fd) {}
    int Descriptor;
};

// Waits until one of the events is set or the time-out (ms, INFINITE for none)
// passes. Gives WAIT_OBJECT_0 + the lowest index among the set events,
// WAIT_TIMEOUT, or WAIT_FAILED with the last error set (a null event gives
// ERROR_INVALID_HANDLE).
std::uint32_t WaitForMultipleObjects(std::span<Event* const> events, std::uint32_t timeoutMs);
std::uint32_t WaitForSingleObject(Event* event, std::uint32_t timeoutMs);

// The poll behind both waits and the message-queue wait: descriptors in order,
// lowest readable index wins; -1 entries never become ready.
std::uint32_t WaitForDescriptors(std::span<const int> fds, std::uint32_t timeoutMs);

}  // namespace platform
