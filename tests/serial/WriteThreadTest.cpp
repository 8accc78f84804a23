// The write thread on its own, with a window of the test as its owner.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "serial/Comm32.h"
#include "serial/CommThreads.h"
#include "support/PtyPair.h"

using namespace platform;

namespace {

constexpr std::uint32_t UM_ABOUT_TO_SEND = WM_APP + 1;  // wParam: the number of the block

bool PostBlock(ThreadId thread, const std::string& bytes) {
    auto* block = new std::uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), block);
    if (PostThreadMessage(thread, UM_COMM_DATA, bytes.size(), reinterpret_cast<LPARAM>(block))) return true;
    delete[] block;
    return false;
}

// One run: a write thread whose far end goes during a pending write while
// the owner sends without pause, marking in its own queue, which also gets
// the hang-up request, the moment before each block. Gives the blocks marked
// after the request that the thread still took.
std::vector<WPARAM> BlocksTakenAfterTheHangup() {
    PtyPair pty;
    auto port = SerialPort::Open(pty.SlavePath);
    auto stop = Event::Create(false);
    if (!port || !stop) {
        ADD_FAILURE() << "no port";
        return {};
    }
    int hangups = 0;
    std::vector<WPARAM> markedAfter;
    WindowHandle owner = CreateHiddenWindow([&](WindowMessage& m) {
        if (m.Msg == UM_COMM_HANGUP) ++hangups;
        if (m.Msg == UM_ABOUT_TO_SEND && hangups > 0) markedAfter.push_back(m.WParam);
    });
    TWriteThread thread;
    thread.PortHandle = port.get();
    thread.StopEvent = stop.get();
    thread.NotifyWindow = owner;
    thread.Start();

    const std::string big(65535, 'w');  // twice more than the pty holds: the write stays pending
    EXPECT_TRUE(PostBlock(thread.ThreadID(), big));
    EXPECT_TRUE(PostBlock(thread.ThreadID(), big));
    EXPECT_EQ(pty.Read(100), big.substr(0, 100));
    std::atomic<bool> sending{false};
    std::thread farEnd([&] {
        while (!sending.load()) std::this_thread::yield();
        pty.CloseMaster();
    });
    WPARAM refused = 0;
    for (WPARAM n = 1; refused == 0; ++n) {
        PostMessage(owner, UM_ABOUT_TO_SEND, n, 0);
        if (!PostBlock(thread.ThreadID(), "n")) refused = n;
        sending.store(true);
    }
    farEnd.join();
    EXPECT_TRUE(thread.WaitFor(INFINITE));
    PumpFor(0);
    EXPECT_EQ(hangups, 1);
    DestroyHiddenWindow(owner);
    // The refused block may well be marked after the request.
    std::erase(markedAfter, refused);
    return markedAfter;
}

}  // namespace

// After a failed write the thread takes no further block: what the owner
// sends once it can have heard of the hang-up is refused at the post, never
// queued to be dropped unwritten. The moment between the failure and the end
// of the queue is short, so the run is made a few times.
TEST(WriteThread, TakesNoBlockAfterItsHangupRequest) {
    for (int run = 0; run < 5; ++run) {
        std::vector<WPARAM> taken = BlocksTakenAfterTheHangup();
        EXPECT_TRUE(taken.empty()) << "run " << run << ": " << taken.size() << " blocks taken, the first "
                                   << taken.front();
    }
}

// Looking without waiting still honours the stop order before every block: a
// block taken after the order is not written.
TEST(WriteThread, LookWithoutWaitingStillHonoursTheStopOrder) {
    PtyPair pty;
    auto port = SerialPort::Open(pty.SlavePath);
    auto stop = Event::Create(false);
    ASSERT_TRUE(port && stop);
    TWriteThread thread;
    thread.PortHandle = port.get();
    thread.StopEvent = stop.get();
    thread.StopLook = 0;
    ASSERT_TRUE(PostBlock(thread.ThreadID(), "never"));
    stop->Set();
    thread.Start();
    ASSERT_TRUE(thread.WaitFor(5000));
    EXPECT_EQ(pty.Read(1, 0), "");
}
