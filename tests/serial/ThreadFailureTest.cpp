// The serial threads when something throws inside their bodies: an
// allocation that fails on one of them, made to fail here by replacing the
// program's allocation functions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "serial/Comm32.h"
#include "serial/CommThreads.h"
#include "support/PtyPair.h"

namespace {

// The thread that armed the failure: the next allocation on any other thread
// fails once; with ArraysOnly, the next array allocation (the serial threads
// make just one kind: the copy of a received block).
std::atomic<pid_t> ArmedBy{0};
std::atomic<bool> ArraysOnly{false};

void* Allocate(std::size_t size, bool array) {
    pid_t armed = ArmedBy.load(std::memory_order_relaxed);
    if (armed != 0 && armed != gettid() && (array || !ArraysOnly) && ArmedBy.compare_exchange_strong(armed, 0))
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void Arm(bool arraysOnly) {
    ArraysOnly = arraysOnly;
    ArmedBy = gettid();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size, false); }
void* operator new[](std::size_t size) { return Allocate(size, true); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace fs = std::filesystem;
using namespace platform;

namespace {

struct ThreadFailure : ::testing::Test {
    PtyPair Pty;
    TComm32 Comm;
    int Hangups = 0;
    fs::path Trace = fs::temp_directory_path() / ("comm32-failure-" + std::to_string(getpid()) + ".log");

    ThreadFailure() {
        Comm.CommPort = Pty.SlavePath;
        Comm.BaudRate = 1200;
        Comm.Bits = 8;
        Comm.ReadInterval = 20;
        Comm.OnRequestHangup = [this](TComm32*) { ++Hangups; };
        Comm.SetCommsLogFileName(Trace.string());
    }
    ~ThreadFailure() override {
        ArmedBy = 0;
        Comm.ClosePort();
        Comm.SetCommsLogFileName("");
        fs::remove(Trace);
    }

    std::string TraceText() const {
        std::ifstream in(Trace, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

}  // namespace

// The read thread's copy of a received block cannot be made: the thread asks
// for a hang-up and still ends its operations on the port, so that closing it
// touches nothing of the ended body.
TEST_F(ThreadFailure, ReadThreadThatThrowsCleansUpAndAsksForAHangup) {
    ASSERT_TRUE(Comm.OpenPort());
    Arm(true);
    Pty.Write("block");
    ASSERT_TRUE(PumpUntil([&] { return Hangups > 0; }));
    EXPECT_EQ(ArmedBy, 0) << "the allocation was made to fail";
    Comm.ClosePort();
    // The owner's closing lines may come between these two.
    std::string trace = TraceText();
    std::size_t failed = trace.find("\r\nRead thread failed: std::bad_alloc\r\n");
    ASSERT_NE(failed, std::string::npos) << trace;
    EXPECT_NE(trace.find("\r\nRead thread shutting down\r\n", failed), std::string::npos) << trace;
}

// The write thread on its own fails at its first allocation: it still asks
// for a hang-up, and takes no block afterwards.
TEST(WriteThreadFailure, WriteThreadThatThrowsAsksForAHangup) {
    PtyPair pty;
    auto port = SerialPort::Open(pty.SlavePath);
    ASSERT_TRUE(port);
    auto stop = Event::Create(false);
    int hangups = 0;
    WindowHandle owner = CreateHiddenWindow([&](WindowMessage& m) { hangups += m.Msg == UM_COMM_HANGUP; });
    {
        TWriteThread thread;
        thread.PortHandle = port.get();
        thread.StopEvent = stop.get();
        thread.NotifyWindow = owner;
        Arm(false);
        thread.Start();
        EXPECT_TRUE(PumpUntil([&] { return hangups > 0; }));
        EXPECT_EQ(ArmedBy, 0) << "the allocation was made to fail";
        ArmedBy = 0;
        EXPECT_TRUE(thread.WaitFor(INFINITE));
        EXPECT_FALSE(PostThreadMessage(thread.ThreadID(), WM_APP, 0, 0));
    }
    DestroyHiddenWindow(owner);
}
