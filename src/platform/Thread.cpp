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
        case THREAD_PRIORITY_HIGHEST: return -5;
        case THREAD_PRIORITY_ABOVE_NORMAL: return -2;
        default: return 0;
    }
}

}  // namespace

TThread::TThread() : Id(detail::PrepareThread()) {
    StartEvent = Event::Create(false);
    Finished = Event::Create(false);
    if (!StartEvent || !Finished) {
        detail::DropPreparedThread(Id);
        throw std::system_error(EMFILE, std::generic_category(), "thread events");
    }
    try {
        Handle = std::thread([this] { Run(); });
    } catch (...) {
        detail::DropPreparedThread(Id);
        throw;
    }
}

TThread::~TThread() { Join(); }

void TThread::Start() {
    Started.store(true);
    StartEvent->Set();
}

void TThread::Join() {
    if (!Handle.joinable()) return;
    if (!Started.load()) {
        Cancelled.store(true);
        StartEvent->Set();
    }
    Handle.join();
    if (Cancelled.load()) detail::DropPreparedThread(Id);
}

bool TThread::WaitFor(std::uint32_t timeoutMs) {
    return WaitForSingleObject(Finished.get(), timeoutMs) == WAIT_OBJECT_0;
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
    WaitForSingleObject(StartEvent.get(), INFINITE);
    if (Cancelled.load()) {
        Finished->Set();
        return;
    }
    detail::AdoptThread(Id);
    KernelTid.store(static_cast<int>(gettid()));
    ApplyPriority();
    try {
        Execute();
    } catch (...) {
        // A body that fails just ends; nobody waits for its failure.
    }
    Finished->Set();
}

}  // namespace platform
