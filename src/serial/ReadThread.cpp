#include <cstring>
#include <string>

#include "platform/DebugOutput.h"
#include "serial/Comm32.h"

using namespace platform;

namespace {

constexpr std::uint32_t ReadBufferSize = 2048;
constexpr std::uint32_t StopLookMs = 10;
constexpr const char* InvalidHandleLine =
    "ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.";

}  // namespace

void TReadThread::Execute() {
    OVERLAPPED readRecord{};
    OVERLAPPED eventRecord{};
    std::unique_ptr<Event> readEvent;
    std::unique_ptr<Event> commEvent;
    std::uint8_t buffer[ReadBufferSize];
    std::uint32_t bytesRead = 0;
    std::uint32_t eventMask = 0;

    [&] {
        readEvent = Event::Create(true);
        if (readEvent) commEvent = Event::Create(true);
        if (!readEvent || !commEvent) {
            WriteErrorTrace(GetLastError(), "Unable to CreateEvent: ");
            PostHangupRequest();
            return;
        }
        readRecord.hEvent = readEvent.get();
        eventRecord.hEvent = commEvent.get();
        Event* const waitList[3] = {StopEvent, commEvent.get(), readEvent.get()};

        if (!PortHandle->SetCommMask(EV_ERR)) {
            WriteErrorTrace(GetLastError(), "Unable to SetCommMask: ");
            PostHangupRequest();
            return;
        }
        if (!SetupCommEvent(eventRecord, eventMask)) {
            WriteErrorTrace(GetLastError(), "Unable to SetupCommEvent1: ");
            PostHangupRequest();
            return;
        }
        if (!SetupReadEvent(readRecord, buffer, ReadBufferSize, bytesRead)) {
            WriteErrorTrace(GetLastError(), "Unable to SetupReadEvent: ");
            PostHangupRequest();
            return;
        }

        for (;;) {
            std::uint32_t result = WaitForMultipleObjects(waitList, INFINITE);
            switch (result) {
                case WAIT_FAILED:
                    WriteErrorTrace(GetLastError(), "Read WAIT_FAILED: ");
                    PostHangupRequest();
                    return;
                case WAIT_OBJECT_0:
                    OutputDebugString("Time to Exit");
                    return;
                case WAIT_OBJECT_0 + 1:
                    if (!HandleCommEvent(&eventRecord, eventMask, true)) {
                        PostHangupRequest();
                        WriteErrorTrace(GetLastError(), "Unable HandleCommEvent: ");
                        return;
                    }
                    if (!SetupCommEvent(eventRecord, eventMask)) {
                        PostHangupRequest();
                        WriteErrorTrace(GetLastError(), "Unable to SetupCommEvent2: ");
                        return;
                    }
                    break;
                case WAIT_OBJECT_0 + 2:
                    if (!HandleReadEvent(readRecord, buffer, ReadBufferSize, bytesRead)) {
                        PostHangupRequest();
                        WriteErrorTrace(GetLastError(), "Unable to HandleReadEvent: ");
                        return;
                    }
                    if (!SetupReadEvent(readRecord, buffer, ReadBufferSize, bytesRead)) {
                        PostHangupRequest();
                        return;
                    }
                    break;
                default:
                    WriteTrace("Unexpected Wait return value " + std::to_string(result));
                    PostHangupRequest();
                    return;
            }
        }
    }();

    WriteTrace("Read thread shutting down");
    PortHandle->PurgeComm(PURGE_RXABORT | PURGE_RXCLEAR);
    // The purge ends the read; the line-error wait is cancelled here, so that
    // neither record nor the buffer is touched once they go.
    PortHandle->CancelIoEx(&eventRecord);
    PortHandle->CancelIoEx(&readRecord);
}

bool TReadThread::SetupReadEvent(OVERLAPPED& record, std::uint8_t* buffer, std::uint32_t size,
                                 std::uint32_t& bytesRead) {
    for (;;) {
        if (WaitForSingleObject(StopEvent, StopLookMs) != WAIT_TIMEOUT) return false;
        if (PortHandle->ReadFile(buffer, size, &bytesRead, &record)) {
            WriteTrace("Data waiting for ReadFile: ");
            if (!DeliverData(buffer, bytesRead)) return false;
            continue;
        }
        ErrorCode error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            WriteTrace("Waiting for data from comm connection.");
            return true;
        }
        if (error == ERROR_INVALID_HANDLE) {
            WriteTrace(InvalidHandleLine);
            return false;
        }
        WriteErrorTrace(error, "Unexpected ReadFile error: ");
        PostHangupRequest();
        return false;
    }
}

bool TReadThread::HandleReadEvent(OVERLAPPED& record, std::uint8_t* buffer, std::uint32_t,
                                  std::uint32_t& bytesRead) {
    if (PortHandle->GetOverlappedResult(&record, &bytesRead, false)) return DeliverData(buffer, bytesRead);
    ErrorCode error = GetLastError();
    if (error == ERROR_INVALID_HANDLE) {
        WriteTrace(InvalidHandleLine);
        return false;
    }
    WriteErrorTrace(error, "Unexpected GetOverlappedResult Read Error: ");
    PostHangupRequest();
    return false;
}

bool TReadThread::DeliverData(const std::uint8_t* bytes, std::uint32_t count) {
    if (count == 0) return false;
    WriteTrace("Got something from Comm port!!!");
    auto* block = new std::uint8_t[count + 1];
    std::memcpy(block, bytes, count);
    block[count] = 0;
    if (PostDataMessage(block, count)) return true;
    delete[] block;  // nobody else will see it
    return false;
}

bool TReadThread::SetupCommEvent(OVERLAPPED& record, std::uint32_t& eventMask) {
    for (;;) {
        if (WaitForSingleObject(StopEvent, StopLookMs) != WAIT_TIMEOUT) {
            WriteTrace("WAIT_TIMEOUT" + std::to_string(StopEvent ? StopEvent->Fd() : 0));
            return false;
        }
        if (PortHandle->WaitCommEvent(&eventMask, &record)) {
            WriteTrace("Event (Error) waiting before WaitCommEvent.");
            if (!HandleCommEvent(nullptr, eventMask, false)) {
                WriteTrace("not HandleCommEvent");
                return false;
            }
            continue;
        }
        ErrorCode error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            WriteTrace("Waiting for a CommEvent (Error) to occur.");
            return true;
        }
        if (error == ERROR_INVALID_HANDLE) {
            WriteTrace(InvalidHandleLine);
            return false;
        }
        WriteErrorTrace(error, "Unexpected WaitCommEvent error: ");
        return false;
    }
}

bool TReadThread::HandleCommEvent(OVERLAPPED* record, std::uint32_t eventMask, bool pending) {
    if (pending) {
        std::uint32_t unused = 0;
        if (!PortHandle->GetOverlappedResult(record, &unused, false)) {
            ErrorCode error = GetLastError();
            if (error == ERROR_INVALID_HANDLE) WriteTrace(InvalidHandleLine);
            else WriteErrorTrace(error, "Unexpected GetOverlappedResult for WaitCommEvent: ");
            return false;
        }
    }
    if (eventMask & EV_ERR) {
        std::uint32_t errors = 0;
        if (PortHandle->ClearCommError(&errors, nullptr)) return true;  // line errors go unreported
        ErrorCode error = GetLastError();
        if (error == ERROR_INVALID_HANDLE) WriteTrace(InvalidHandleLine);
        else WriteErrorTrace(error, "ClearCommError: ");
        return false;
    }
    WriteTrace("Unexpected comm event " + std::to_string(eventMask));
    return false;
}

bool TReadThread::PostDataMessage(std::uint8_t* block, std::uint32_t count) {
    return PostMessage(NotifyWindow, UM_COMM_DATA, count, reinterpret_cast<LPARAM>(block));
}

void TCommThread::PostHangupRequest() { PostMessage(NotifyWindow, UM_COMM_HANGUP, 0, 0); }
