// A real pseudo-terminal pair for serial tests: the code under test opens the
// slave by its path, the test plays the far end on the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/MessageQueue.h"

class PtyPair {
public:
    PtyPair() {
        Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) throw std::runtime_error("no pseudo-terminal");
        SlavePath = ptsname(Master);
        fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair() { CloseMaster(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    void CloseMaster() {
        if (Master >= 0) close(Master);
        Master = -1;
    }

    // Writes everything, waiting while the pty is full.
    void Write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(Master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            pollfd p{Master, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }

    // Reads until `count` bytes have come or `timeoutMs` has passed.
    std::string Read(std::size_t count, int timeoutMs = 5000) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            char buf[4096];
            ssize_t n = read(Master, buf, sizeof buf < count - out.size() ? sizeof buf : count - out.size());
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            pollfd p{Master, POLLIN, 0};
            poll(&p, 1, 20);
        }
        return out;
    }

    int Master = -1;
    std::string SlavePath;
};

// The owner's message loop, run on the test's thread until `done` holds or the
// time is up. True when `done` held.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    using namespace platform;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Message m;
        while (PeekMessage(m, true)) DispatchMessage(m);
        if (done()) return true;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        MsgWaitForMultipleObjects({}, static_cast<std::uint32_t>(left));
    }
}

// Runs the loop for a while, for checks that something does not happen.
inline void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
}
