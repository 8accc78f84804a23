#include <string>

#include "serial/Comm32.h"

using namespace platform;

namespace {

constexpr std::uint32_t StopLookMs = 10;
constexpr const char* InvalidHandleLine =
    "ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.";

// A data message that will never be written still owns its block.
void ReleaseUnhandled(const Message& m) {
    if (m.Window == 0 && m.Msg == UM_COMM_DATA) delete[] reinterpret_cast<std::uint8_t*>(m.lParam);
}

}  // namespace

void TWriteThread::Execute() {
    OVERLAPPED writeRecord{};
    std::unique_ptr<Event> writeEvent;
    // The block of a write that failed or was stopped may still be pending at
    // the port; it is freed only after the closing purge has ended the write.
    std::unique_ptr<std::uint8_t[]> unfinished;

    [&] {
        writeEvent = Event::Create(true);
        if (!writeEvent) {
            WriteErrorTrace(GetLastError(), "Unable to CreateEvent: ");
            PostHangupRequest();
            return;
        }
        writeRecord.hEvent = writeEvent.get();
        Event* const stopList[1] = {StopEvent};
        Message message;
        for (;;) {
            if (!PeekMessage(message, true)) {
                std::uint32_t result = MsgWaitForMultipleObjects(stopList, INFINITE, QS_ALLINPUT);
                if (result == WAIT_FAILED) {
                    WriteErrorTrace(GetLastError(), "Write WAIT_FAILED: ");
                    PostHangupRequest();
                    return;
                }
                if (result == WAIT_OBJECT_0) return;
                if (result == WAIT_OBJECT_0 + 1) continue;
                WriteTrace("Unexpected Wait return value " + std::to_string(result));
                PostHangupRequest();
                return;
            }
            if (WaitForSingleObject(StopEvent, StopLookMs) != WAIT_TIMEOUT) {
                ReleaseUnhandled(message);
                return;
            }
            if (message.Window != 0) {
                TranslateMessage(message);
                DispatchMessage(message);
                continue;
            }
            if (message.Msg == UM_COMM_DATA) {
                std::unique_ptr<std::uint8_t[]> block(reinterpret_cast<std::uint8_t*>(message.lParam));
                WriteTrace("Writing to comm port");
                if (!WriteBlock(writeRecord, block.get(), static_cast<std::uint32_t>(message.wParam))) {
                    unfinished = std::move(block);
                    return;
                }
                continue;
            }
            WriteTrace("Unexpected message posted to Write thread: " + std::to_string(message.Msg));
        }
    }();

    WriteTrace("Write thread shutting down");
    PortHandle->PurgeComm(PURGE_TXABORT | PURGE_TXCLEAR);
    PortHandle->CancelIoEx(&writeRecord);
    unfinished.reset();
    // From here posts to this thread fail; what is still queued is released.
    for (const Message& m : CloseMessageQueue()) ReleaseUnhandled(m);
}

bool TWriteThread::WriteBlock(OVERLAPPED& record, const std::uint8_t* bytes, std::uint32_t count) {
    Event* const waitList[2] = {StopEvent, record.hEvent};
    std::uint32_t written = 0;
    std::uint32_t rest = count;
    for (;;) {
        std::uint32_t done = 0;
        if (!PortHandle->WriteFile(bytes + written, rest, &done, &record)) {
            ErrorCode error = GetLastError();
            if (error == ERROR_INVALID_HANDLE) {
                WriteTrace(InvalidHandleLine);
                return false;
            }
            if (error != ERROR_IO_PENDING) {
                WriteErrorTrace(error, "Error to writing to CommFile");
                WriteTrace("Closing TAPI");
                PostHangupRequest();
                return false;
            }
            std::uint32_t result = WaitForMultipleObjects(waitList, INFINITE);
            if (result == WAIT_FAILED) {
                WriteErrorTrace(GetLastError(), "Write WAIT_FAILED: ");
                PostHangupRequest();
                return false;
            }
            if (result == WAIT_OBJECT_0) return false;
            if (result != WAIT_OBJECT_0 + 1) {
                WriteTrace("Unexpected Wait return value " + std::to_string(result));
                PostHangupRequest();
                return false;
            }
            if (!PortHandle->GetOverlappedResult(&record, &done, true)) {
                error = GetLastError();
                if (error == ERROR_INVALID_HANDLE) {
                    WriteTrace(InvalidHandleLine);
                } else {
                    WriteErrorTrace(error, "Error writing to CommFile while waiting");
                    WriteTrace("Closing TAPI");
                    PostHangupRequest();
                }
                return false;
            }
        }
        rest -= done;
        written += done;
        if (rest == 0) return true;
    }
}

