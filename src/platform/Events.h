// Manual-reset events, and the wait over several of them: an eventfd on
// Linux, an event object on Windows.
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

// What the system waits on: a descriptor on Linux, a HANDLE on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle NoHandle = -1;

// A manual-reset event: once set it stays signalled, for every waiter, until
// it is reset. Its handle is ready exactly while the event is set.
class Event {
public:
    // Null, with the last error set, when the system has no handle left.
    static std::unique_ptr<Event> Create(bool initiallySignalled);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set() noexcept;
    void Reset() noexcept;
    bool IsSet() const noexcept;

    // The system's handle; also the event's numeric value in trace lines.
    NativeHandle Handle() const noexcept { return Descriptor; }

private:
    explicit Event(NativeHandle handle) : Descriptor(handle) {}
    NativeHandle Descriptor;
};

// Waits until one of the events is set or the time-out (ms, INFINITE for none)
// passes. Gives WAIT_OBJECT_0 + the lowest index among the set events,
// WAIT_TIMEOUT, or WAIT_FAILED with the last error set (a null event gives
// ERROR_INVALID_HANDLE).
std::uint32_t WaitForMultipleObjects(std::span<Event* const> events, std::uint32_t timeoutMs);
std::uint32_t WaitForSingleObject(Event* event, std::uint32_t timeoutMs);

// The wait behind both waits and the message-queue wait: handles in order,
// the lowest ready index wins; NoHandle entries never become ready.
std::uint32_t WaitForHandles(std::span<const NativeHandle> handles, std::uint32_t timeoutMs);

}  // namespace platform
