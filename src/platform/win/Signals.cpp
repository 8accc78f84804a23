#include "platform/Signals.h"

#include <atomic>

#include "platform/Interrupt.h"
#include "platform/win/ConsoleRead.h"
#include "platform/win/Win32.h"

namespace platform {
namespace {

std::atomic<bool> Interactive{false};

// Runs on a thread the system makes for the event. Ctrl-C and Ctrl-Break are
// the operator's interrupt on a console, otherwise a request to end; closing
// the console window, logging off and shutting down ask the program to end.
BOOL WINAPI OnControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (Interactive.load()) RequestInterrupt();
            else RequestTermination(2);
            win::EndPendingConsoleRead();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            RequestTermination(1);
            win::EndPendingConsoleRead();
            // The system ends the process as soon as this returns: the
            // shut-down steps get the time it allows (5 s), and the process
            // ends from its main thread before then.
            ::Sleep(4500);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void InstallSignalHandling(bool interactive) {
    static std::atomic<bool> installed{false};
    Interactive.store(interactive);
    if (installed.exchange(true)) return;
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

// The control handler runs on its own thread; there is nothing to unblock.
void ReceiveSignals() {}

// The console gives its modes back itself; there is no job control.
void RestoreTerminalModes() noexcept {}

bool TakeEchoedInterrupt() noexcept { return false; }

}  // namespace platform
