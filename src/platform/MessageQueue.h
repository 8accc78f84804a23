// Thread message queues, hidden windows and window timers.
//
// Every thread has an id. A thread's queue exists from its first look at it
// (PeekMessage, GetMessage, MsgWaitForMultipleObjects, CreateHiddenWindow),
// or from its creation for threads made by TThread. A hidden window is a
// handle owned by the thread that made it: messages posted to it wait in that
// thread's queue, and DispatchMessage hands them to the window's handler.
// Timers of a window are due in its owner's loop; nothing runs in between.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/Events.h"

namespace platform {

using ThreadId = std::uint32_t;      // never 0 for a real thread
using WindowHandle = std::uint32_t;  // 0 is no window
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_TIMER = 0x0113;
inline constexpr std::uint32_t WM_USER = 0x0400;
inline constexpr std::uint32_t WM_APP = 0x8000;
inline constexpr std::uint32_t QS_ALLINPUT = 0x00FF;

struct Message {
    WindowHandle Window = 0;  // 0 for a thread message
    std::uint32_t Msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// What a window's handler receives; Result starts at 0.
struct WindowMessage {
    std::uint32_t Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LPARAM Result = 0;
};

using WindowProc = std::function<void(WindowMessage&)>;
// Called for a message that will never be dispatched (its window was
// destroyed, or its queue went away), so that the block it carries is freed.
using MessageDiscard = std::function<void(const Message&)>;

ThreadId GetCurrentThreadId();

// Posting never waits. False, with the last error set, when the thread has no
// queue (not yet made, closed, or the thread has ended) or the window is gone.
bool PostThreadMessage(ThreadId thread, std::uint32_t msg, WPARAM wParam, LPARAM lParam);
bool PostMessage(WindowHandle window, std::uint32_t msg, WPARAM wParam, LPARAM lParam);

// Takes the next message of the calling thread's queue, posted messages first,
// then a due timer. PeekMessage does not wait; GetMessage waits and returns
// false when the message taken is WM_QUIT.
bool PeekMessage(Message& message, bool remove = true);
bool GetMessage(Message& message);
// Nothing to translate: there is no keyboard input on these queues.
inline void TranslateMessage(const Message&) {}
// Calls the handler of the message's window; a thread message, or one for a
// window that has gone, is not handled. Gives the handler's result.
LPARAM DispatchMessage(const Message& message);

// Like WaitForMultipleObjects, with one more waitable after the events: input
// in the calling thread's queue (a posted message or a due timer) gives
// WAIT_OBJECT_0 + events.size(). A wake mask of 0 leaves the queue out.
std::uint32_t MsgWaitForMultipleObjects(std::span<Event* const> events, std::uint32_t timeoutMs,
                                        std::uint32_t wakeMask = QS_ALLINPUT);

// Ends the calling thread's queue: later posts to it fail, and the messages
// still queued are handed back so that the caller can free their blocks.
std::vector<Message> CloseMessageQueue();

// A hidden window owned by the calling thread. 0 when it cannot be made.
WindowHandle CreateHiddenWindow(WindowProc proc, MessageDiscard discard = {});
// Messages still queued for the window are discarded, its timers stop.
// Destroying, discarding and the timers are for the owner thread alone (the
// system's windows allow nothing else); a window's messages wait in its
// owner's queue, which only the owner can look into.
bool DestroyHiddenWindow(WindowHandle window);
// The messages posted to the window that wait in its owner's queue are taken
// out and handed to its discard hook; they are never dispatched. The window
// and its timers stay. False when there is no such window.
bool DiscardWindowMessages(WindowHandle window);

// A repeating timer of a window of the calling thread: WM_TIMER with wParam =
// id comes through the loop each time intervalMs has passed. Setting an id
// that runs restarts it with the new interval.
bool SetTimer(WindowHandle window, std::uintptr_t id, std::uint32_t intervalMs);
bool KillTimer(WindowHandle window, std::uintptr_t id);

namespace detail {
// For TThread on Linux: a thread id and queue made before the thread runs,
// adopted by the thread at its start; dropped again when the thread never runs.
ThreadId PrepareThread();
void AdoptThread(ThreadId id);
void DropPreparedThread(ThreadId id);
// For TThread on Windows, where the system makes a thread's queue on the
// thread itself: called first thing on the new thread, before it waits to be
// started; gives its id, which the creator waits for.
ThreadId MakeOwnQueue();
// Last thing on a TThread's thread: its queue is closed and what waits in it
// for its windows is discarded.
void EndOwnQueue();
}  // namespace detail

}  // namespace platform
