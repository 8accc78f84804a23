#include "platform/Thread.h"

#include <system_error>

#include "platform/win/Win32.h"

namespace platform {
namespace {

int SystemPriorityOf(int priority) {
    switch (priority) {
        case THREAD_PRIORITY_HIGHEST:
            return 2;  // the system's THREAD_PRIORITY_HIGHEST
        case THREAD_PRIORITY_ABOVE_NORMAL:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

// The system makes a thread's queue only on the thread itself: the new
// thread makes it before it waits to be started, and the constructor returns
// once it has, so that posts to the thread never fail before it runs.
TThread::TThread() : Id(0) {
    Handle = std::thread([this] {
        const ThreadId id = detail::MakeOwnQueue();
        KernelTid.store(static_cast<int>(id));
        {
            std::lock_guard lock(StateLock);
            Id = id;
        }
        StateChanged.notify_all();
        Run();
        detail::EndOwnQueue();
    });
    std::unique_lock lock(StateLock);
    StateChanged.wait(lock, [this] { return Id != 0; });
}

TThread::~TThread() { Join(); }

void TThread::Start() {
    std::lock_guard lock(StateLock);
    Started = true;
    StateChanged.notify_all();
}

void TThread::Join() {
    if (!Handle.joinable()) return;
    {
        std::lock_guard lock(StateLock);
        if (!Started) Cancelled = true;
        StateChanged.notify_all();
    }
    Handle.join();  // a thread that never ran takes its queue with it
}

bool TThread::WaitFor(std::uint32_t timeoutMs) {
    std::unique_lock lock(StateLock);
    if (timeoutMs == INFINITE) {
        StateChanged.wait(lock, [this] { return Finished; });
        return true;
    }
    return StateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return Finished; });
}

void TThread::SetPriority(int priority) {
    Priority.store(priority);
    ApplyPriority();
}

// KernelTid holds the system's thread id from the thread's start; a refusal
// is ignored, as on Linux.
void TThread::ApplyPriority() {
    int tid = KernelTid.load();
    if (tid == 0) return;
    HANDLE h = ::OpenThread(THREAD_SET_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(tid));
    if (h == nullptr) return;
    ::SetThreadPriority(h, SystemPriorityOf(Priority.load()));
    ::CloseHandle(h);
}

void TThread::Run() {
    bool run;
    {
        std::unique_lock lock(StateLock);
        StateChanged.wait(lock, [this] { return Started || Cancelled; });
        run = !Cancelled;
    }
    if (run) {
        ApplyPriority();
        try {
            Execute();
        } catch (...) {
            // A body that fails just ends; nobody waits for its failure.
        }
    }
    std::lock_guard lock(StateLock);
    Finished = true;
    StateChanged.notify_all();
}

}  // namespace platform
