#include "platform/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {
namespace {

// Nice values for the priorities; raising a thread above normal needs a
// privilege, and without it the thread simply keeps the normal priority.
int NiceOf(int priority) {
    switch (priority) {
        case THREAD_PRIORITY_HIGHEST:
            return -5;
        case THREAD_PRIORITY_ABOVE_NORMAL:
            return -2;
        default:
            return 0;
    }
}

}  // namespace

TThread::TThread() : Id(detail::PrepareThread()) {
    try {
        Handle = std::thread([this] { Run(); });
    } catch (...) {
        detail::DropPreparedThread(Id);
        throw;
    }
}

TThread::~TThread() { Join(); }

void TThread::Start() {
    std::lock_guard lock(StateLock);
    Started = true;
    StateChanged.notify_all();
}

void TThread::Join() {
    if (!Handle.joinable()) return;
    bool cancelled;
    {
        std::lock_guard lock(StateLock);
        if (!Started) Cancelled = true;
        cancelled = Cancelled;
        StateChanged.notify_all();
    }
    Handle.join();
    if (cancelled) detail::DropPreparedThread(Id);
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

void TThread::ApplyPriority() {
    int tid = KernelTid.load();
    if (tid != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceOf(Priority.load()));
}

void TThread::Run() {
    bool run;
    {
        std::unique_lock lock(StateLock);
        StateChanged.wait(lock, [this] { return Started || Cancelled; });
        run = !Cancelled;
    }
    if (run) {
        detail::AdoptThread(Id);
        KernelTid.store(static_cast<int>(gettid()));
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
