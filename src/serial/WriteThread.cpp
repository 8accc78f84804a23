#include <string>

#include "serial/Comm32.h"
#include "serial/CommThreads.h"

using namespace platform;

// One run of the body. The block of a write that failed or was stopped may
// still be pending at the port; it is freed only after the closing purge has
// ended the write.
struct TWriteThread::TRunState {
    OVERLAPPED Record{};
    std::unique_ptr<Event> Done;
    std::unique_ptr<std::uint8_t[]> Unfinished;
};

void TWriteThread::Execute() {
    TRunState state;
    try {
        Body(state);
    } catch (...) {
        FailOnException("Write");
    }
    CloseQueue();  // at the latest here, before anything else
    WriteTrace("Write thread shutting down");
    PortHandle->PurgeComm(PURGE_TXABORT | PURGE_TXCLEAR);
    PortHandle->CancelIoEx(&state.Record);
    state.Unfinished.reset();
}

void TWriteThread::Body(TRunState& s) {
    s.Done = Event::Create(true);
    if (!s.Done) return Fail(GetLastError(), "Unable to CreateEvent: ");
    s.Record.hEvent = s.Done.get();
    Event* const stopList[1] = {StopEvent};
    Message message;
    for (;;) {
        if (!PeekMessage(message, true)) {
            const std::uint32_t result = MsgWaitForMultipleObjects(stopList, INFINITE, QS_ALLINPUT);
            if (result == WAIT_FAILED) return Fail(GetLastError(), "Write WAIT_FAILED: ");
            if (result == WAIT_OBJECT_0) return;
            if (result == WAIT_OBJECT_0 + 1) continue;
            return FailUnexpectedWait(result);
        }
        if (WaitForSingleObject(StopEvent, StopLook) != WAIT_TIMEOUT) return ReleaseUnhandled(message);
        if (message.Window != 0) {
            TranslateMessage(message);
            DispatchMessage(message);
        } else if (message.Msg != UM_COMM_DATA) {
            WriteTrace("Unexpected message posted to Write thread: " + std::to_string(message.Msg));
        } else {
            std::unique_ptr<std::uint8_t[]> block(reinterpret_cast<std::uint8_t*>(message.lParam));
            WriteTrace("Writing to comm port");
            if (!WriteBlock(s.Record, block.get(), static_cast<std::uint32_t>(message.wParam))) {
                s.Unfinished = std::move(block);
                return;
            }
        }
    }
}

bool TWriteThread::WriteBlock(OVERLAPPED& record, const std::uint8_t* bytes, std::uint32_t count) {
    Event* const waitList[2] = {StopEvent, record.hEvent};
    std::uint32_t written = 0;
    std::uint32_t rest = count;
    for (;;) {
        std::uint32_t done = 0;
        if (!PortHandle->WriteFile(bytes + written, rest, &done, &record)) {
            const ErrorCode error = GetLastError();
            if (error != ERROR_IO_PENDING) return WriteFailed(error, "Error to writing to CommFile");
            const std::uint32_t result = WaitForMultipleObjects(waitList, INFINITE);
            if (result == WAIT_FAILED) {
                Fail(GetLastError(), "Write WAIT_FAILED: ");
                return false;
            }
            if (result == WAIT_OBJECT_0) return false;  // the stop order: no line, no request
            if (result != WAIT_OBJECT_0 + 1) {
                FailUnexpectedWait(result);
                return false;
            }
            if (!PortHandle->GetOverlappedResult(&record, &done, true))
                return WriteFailed(GetLastError(), "Error writing to CommFile while waiting");
        }
        rest -= done;
        written += done;
        if (rest == 0) return true;
    }
}

bool TWriteThread::WriteFailed(ErrorCode error, const char* prefix) {
    if (error == ERROR_INVALID_HANDLE) {
        WriteTrace(InvalidHandleLine);
    } else {
        WriteErrorTrace(error, prefix);
        Fail("Closing TAPI");
    }
    return false;
}
