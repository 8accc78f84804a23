#include "serial/CommThreads.h"

#include <string>

#include "serial/Comm32.h"

using namespace platform;

void TCommThread::PostHangupRequest() {
    if (HangupRequested && HangupRequested->exchange(true)) return;
    PostMessage(NotifyWindow, UM_COMM_HANGUP, 0, 0);
}

void TCommThread::Fail(ErrorCode code, const char* prefix) {
    WriteErrorTrace(code, prefix);
    PostHangupRequest();
}

void TCommThread::Fail(std::string_view line) {
    WriteTrace(line);
    PostHangupRequest();
}

void TCommThread::FailUnexpectedWait(std::uint32_t result) {
    Fail("Unexpected Wait return value " + std::to_string(result));
}

void TCommThread::FailAfterHangup(const char* prefix) {
    PostHangupRequest();
    WriteErrorTrace(GetLastError(), prefix);
}
