#include "platform/MessageQueue.h"
#include "platform/EventsInternal.h"
#include "platform/MessageQueueInternal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
    WindowHandle Window;
    std::uintptr_t Id;
    std::uint32_t Interval;
    Clock::time_point Due;
};

struct Queue {
    std::mutex Mutex;
    std::deque<Message> Messages;
    std::vector<Timer> Timers;     // touched by the owner thread only, under Mutex
    std::unique_ptr<Event> Input;  // set exactly while Messages is not empty
    bool Closed = false;
};

using Window = detail::TWindow;

// One lock over both tables; a post holds it while it queues, so that a window
// destroyed meanwhile never leaves a message behind that nobody frees.
struct Registry {
    std::mutex Mutex;
    std::unordered_map<ThreadId, std::shared_ptr<Queue>> Queues;
    std::unordered_map<WindowHandle, std::shared_ptr<Window>> Windows;
    WindowHandle NextWindow = 1;
};

Registry& Reg() {
    static Registry registry;
    return registry;
}

std::atomic<ThreadId> NextThreadId{1};

std::shared_ptr<Queue> MakeQueue() {
    auto q = std::make_shared<Queue>();
    q->Input = Event::Create(false);
    if (!q->Input) throw std::system_error(ENOMEM, std::generic_category(), "message queue");
    return q;
}

// Hands the window messages among `messages` to their windows' discard hooks.
void DiscardAll(const std::vector<Message>& messages) {
    for (const Message& m : messages) {
        if (m.Window == 0) continue;
        std::shared_ptr<Window> w;
        {
            std::lock_guard lock(Reg().Mutex);
            auto it = Reg().Windows.find(m.Window);
            if (it != Reg().Windows.end()) w = it->second;
        }
        if (w && w->Discard) w->Discard(m);
    }
}

struct ThreadState {
    ThreadId Id = 0;
    std::shared_ptr<Queue> Q;

    ~ThreadState() {
        if (!Q) return;
        std::vector<Message> left;
        {
            std::lock_guard lock(Reg().Mutex);
            auto it = Reg().Queues.find(Id);
            if (it != Reg().Queues.end() && it->second == Q) Reg().Queues.erase(it);
            std::lock_guard qlock(Q->Mutex);
            Q->Closed = true;
            left.assign(Q->Messages.begin(), Q->Messages.end());
            Q->Messages.clear();
            Q->Timers.clear();
        }
        DiscardAll(left);
    }
};

thread_local ThreadState Current;

Queue& CurrentQueue() {
    if (!Current.Q) {
        auto q = MakeQueue();
        std::lock_guard lock(Reg().Mutex);
        Reg().Queues[GetCurrentThreadId()] = q;
        Current.Q = std::move(q);
    }
    return *Current.Q;
}

// Under q.Mutex.
void Push(Queue& q, const Message& m) {
    if (q.Messages.empty()) q.Input->Set();
    q.Messages.push_back(m);
}

// Under Reg().Mutex: queues m for the thread; false, with the last error
// set, when the thread has no queue.
bool PushToThread(ThreadId thread, const Message& m) {
    auto it = Reg().Queues.find(thread);
    if (it == Reg().Queues.end()) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    std::lock_guard qlock(it->second->Mutex);
    Push(*it->second, m);
    return true;
}

// Under q.Mutex: the next message, posted ones before due timers.
std::optional<Message> Take(Queue& q, bool remove) {
    if (!q.Messages.empty()) {
        Message m = q.Messages.front();
        if (remove) {
            q.Messages.pop_front();
            if (q.Messages.empty()) q.Input->Reset();
        }
        return m;
    }
    auto now = Clock::now();
    for (Timer& t : q.Timers) {
        if (t.Due <= now) {
            if (remove) t.Due = now + std::chrono::milliseconds(t.Interval);
            return Message{t.Window, WM_TIMER, t.Id, 0};
        }
    }
    return std::nullopt;
}

// Under q.Mutex: milliseconds until the next timer is due, INFINITE without one.
std::uint32_t UntilNextTimer(const Queue& q) {
    if (q.Timers.empty()) return INFINITE;
    auto due = std::min_element(q.Timers.begin(), q.Timers.end(), [](const Timer& a, const Timer& b) {
                   return a.Due < b.Due;
               })->Due;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

}  // namespace

ThreadId GetCurrentThreadId() {
    if (Current.Id == 0) Current.Id = NextThreadId.fetch_add(1);
    return Current.Id;
}

bool PostThreadMessage(ThreadId thread, std::uint32_t msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(Reg().Mutex);
    return PushToThread(thread, Message{0, msg, wParam, lParam});
}

bool PostMessage(WindowHandle window, std::uint32_t msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(Reg().Mutex);
    auto w = Reg().Windows.find(window);
    if (w == Reg().Windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return PushToThread(w->second->Owner, Message{window, msg, wParam, lParam});
}

bool PeekMessage(Message& message, bool remove) {
    Queue& q = CurrentQueue();
    std::lock_guard lock(q.Mutex);
    auto m = Take(q, remove);
    if (!m) return false;
    message = *m;
    return true;
}

bool GetMessage(Message& message) {
    Queue& q = CurrentQueue();
    for (;;) {
        std::uint32_t wait;
        {
            std::lock_guard lock(q.Mutex);
            if (auto m = Take(q, true)) {
                message = *m;
                return message.Msg != WM_QUIT;
            }
            wait = UntilNextTimer(q);
        }
        NativeHandle input = q.Input->Handle();
        WaitForHandles(std::span<const NativeHandle>(&input, 1), wait);
    }
}

LPARAM DispatchMessage(const Message& message) {
    if (message.Window == 0) return 0;
    std::shared_ptr<Window> w;
    {
        std::lock_guard lock(Reg().Mutex);
        auto it = Reg().Windows.find(message.Window);
        if (it == Reg().Windows.end()) return 0;
        w = it->second;
    }
    WindowMessage record{message.Msg, message.wParam, message.lParam, 0};
    if (w->Proc) w->Proc(record);
    return record.Result;
}

std::uint32_t MsgWaitForMultipleObjects(std::span<Event* const> events, std::uint32_t timeoutMs,
                                        std::uint32_t wakeMask) {
    Queue& q = CurrentQueue();
    std::vector<NativeHandle> fds;
    if (!detail::AppendHandles(events, fds)) return WAIT_FAILED;
    const bool withQueue = wakeMask != 0;
    fds.push_back(withQueue ? q.Input->Handle() : NoHandle);
    const auto input = WAIT_OBJECT_0 + static_cast<std::uint32_t>(events.size());
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::uint32_t wait = timeoutMs;
        if (timeoutMs != INFINITE) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<std::uint32_t>(left) : 0;
        }
        if (withQueue) {
            std::lock_guard lock(q.Mutex);
            std::uint32_t timer = UntilNextTimer(q);
            if (timer == 0) {
                // An event set meanwhile still comes first.
                auto r = WaitForHandles(std::span<const NativeHandle>(fds.data(), events.size()), 0);
                return r == WAIT_TIMEOUT ? input : r;
            }
            wait = std::min(wait, timer);
        }
        auto r = WaitForHandles(fds, wait);
        if (r != WAIT_TIMEOUT) return r;
        if (timeoutMs != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
    }
}

std::vector<Message> CloseMessageQueue() {
    Queue& q = CurrentQueue();
    std::vector<Message> left;
    {
        std::lock_guard lock(Reg().Mutex);
        auto it = Reg().Queues.find(GetCurrentThreadId());
        if (it != Reg().Queues.end() && it->second.get() == &q) Reg().Queues.erase(it);
        std::lock_guard qlock(q.Mutex);
        q.Closed = true;
        left.assign(q.Messages.begin(), q.Messages.end());
        q.Messages.clear();
        q.Input->Reset();
    }
    return left;
}

WindowHandle CreateHiddenWindow(WindowProc proc, MessageDiscard discard) {
    CurrentQueue();
    auto w = std::make_shared<Window>(Window{GetCurrentThreadId(), std::move(proc), std::move(discard)});
    std::lock_guard lock(Reg().Mutex);
    WindowHandle handle = Reg().NextWindow++;
    Reg().Windows.emplace(handle, std::move(w));
    return handle;
}

namespace {

// Under Reg().Mutex: takes the messages posted to `window` out of its owner's
// queue, in their order; with `stopTimers` its timers go too.
std::vector<Message> TakeQueuedMessages(const Window& w, WindowHandle window, bool stopTimers) {
    std::vector<Message> taken;
    auto q = Reg().Queues.find(w.Owner);
    if (q == Reg().Queues.end()) return taken;
    Queue& queue = *q->second;
    std::lock_guard qlock(queue.Mutex);
    auto keep = std::stable_partition(queue.Messages.begin(), queue.Messages.end(),
                                      [&](const Message& m) { return m.Window != window; });
    taken.assign(keep, queue.Messages.end());
    queue.Messages.erase(keep, queue.Messages.end());
    if (queue.Messages.empty()) queue.Input->Reset();
    if (stopTimers) std::erase_if(queue.Timers, [&](const Timer& t) { return t.Window == window; });
    return taken;
}

}  // namespace

std::shared_ptr<detail::TWindow> detail::TakeWindowMessages(WindowHandle window, bool destroy,
                                                            std::vector<Message>& taken) {
    std::lock_guard lock(Reg().Mutex);
    auto it = Reg().Windows.find(window);
    if (it == Reg().Windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    std::shared_ptr<Window> w = it->second;
    if (destroy) Reg().Windows.erase(it);
    taken = TakeQueuedMessages(*w, window, destroy);
    return w;
}

bool SetTimer(WindowHandle window, std::uintptr_t id, std::uint32_t intervalMs) {
    Queue& q = CurrentQueue();
    {
        std::lock_guard lock(Reg().Mutex);
        auto it = Reg().Windows.find(window);
        if (it == Reg().Windows.end() || it->second->Owner != GetCurrentThreadId()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
    }
    std::lock_guard lock(q.Mutex);
    auto due = Clock::now() + std::chrono::milliseconds(intervalMs);
    for (Timer& t : q.Timers) {
        if (t.Window == window && t.Id == id) {
            t.Interval = intervalMs;
            t.Due = due;
            return true;
        }
    }
    q.Timers.push_back(Timer{window, id, intervalMs, due});
    return true;
}

bool KillTimer(WindowHandle window, std::uintptr_t id) {
    Queue& q = CurrentQueue();
    std::lock_guard lock(q.Mutex);
    auto n = std::erase_if(q.Timers, [&](const Timer& t) { return t.Window == window && t.Id == id; });
    return n > 0;
}

namespace detail {

ThreadId PrepareThread() {
    ThreadId id = NextThreadId.fetch_add(1);
    auto q = MakeQueue();
    std::lock_guard lock(Reg().Mutex);
    Reg().Queues[id] = std::move(q);
    return id;
}

void AdoptThread(ThreadId id) {
    Current.Id = id;
    std::lock_guard lock(Reg().Mutex);
    auto it = Reg().Queues.find(id);
    if (it != Reg().Queues.end()) Current.Q = it->second;
}

void DropPreparedThread(ThreadId id) {
    std::shared_ptr<Queue> q;
    {
        std::lock_guard lock(Reg().Mutex);
        auto it = Reg().Queues.find(id);
        if (it == Reg().Queues.end()) return;
        q = it->second;
        Reg().Queues.erase(it);
    }
}

}  // namespace detail

}  // namespace platform
