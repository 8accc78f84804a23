#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Events.h"
#include "platform/MessageQueue.h"
#include "platform/Thread.h"

using namespace platform;

namespace {

struct EventSet {
    std::vector<std::unique_ptr<Event>> Owned;
    std::vector<Event*> List;
    explicit EventSet(int n) {
        for (int i = 0; i < n; ++i) {
            Owned.push_back(Event::Create(false));
            List.push_back(Owned.back().get());
        }
    }
};

}  // namespace

TEST(Events, WaitReportsTheLowestSetIndex) {
    struct Case {
        std::vector<int> Set;
        std::uint32_t Expected;
    };
    const Case cases[] = {{{2}, 2}, {{1, 2}, 1}, {{0, 2}, 0}, {{2, 1, 0}, 0}, {{}, WAIT_TIMEOUT}};
    for (const Case& c : cases) {
        EventSet events(3);
        for (int i : c.Set) events.List[i]->Set();
        EXPECT_EQ(WaitForMultipleObjects(events.List, 0), c.Expected);
    }
}

TEST(Events, ManualResetStaysSetUntilReset) {
    auto e = Event::Create(true);
    ASSERT_TRUE(e);
    EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_OBJECT_0);
    e->Set();
    e->Reset();
    EXPECT_FALSE(e->IsSet());
    EXPECT_EQ(WaitForSingleObject(e.get(), 20), WAIT_TIMEOUT);
}

TEST(Events, WaitWakesWhenAnotherThreadSets) {
    EventSet events(2);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        events.List[1]->Set();
    });
    EXPECT_EQ(WaitForMultipleObjects(events.List, INFINITE), WAIT_OBJECT_0 + 1);
    setter.join();
}

TEST(Events, WaitOnAMissingEventFails) {
    EventSet events(1);
    std::vector<Event*> list = {events.List[0], nullptr};
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WaitForMultipleObjects(list, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(MessageQueue, ThreadMessagesArriveInPostingOrder) {
    ThreadId self = GetCurrentThreadId();
    Message m;
    EXPECT_FALSE(PeekMessage(m));  // first look makes the queue
    std::thread poster([&] {
        for (WPARAM i = 1; i <= 3; ++i) EXPECT_TRUE(PostThreadMessage(self, WM_APP + 1, i, 0));
        EXPECT_TRUE(PostThreadMessage(self, WM_QUIT, 0, 0));
    });
    std::vector<WPARAM> got;
    while (GetMessage(m)) got.push_back(m.wParam);
    poster.join();
    EXPECT_EQ(got, (std::vector<WPARAM>{1, 2, 3}));
    EXPECT_FALSE(PeekMessage(m));
}

TEST(MessageQueue, PostToAThreadWithoutQueueFails) {
    ThreadId other = 0;
    std::thread t([&] { other = GetCurrentThreadId(); });  // never looks at its queue
    t.join();
    EXPECT_FALSE(PostThreadMessage(other, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(MessageQueue, WindowMessagesAreDispatchedToTheHandlerOnTheOwnerThread) {
    std::vector<std::uint32_t> handled;
    WindowHandle w = CreateHiddenWindow([&](WindowMessage& m) {
        handled.push_back(m.Msg);
        m.Result = 7;
    });
    ASSERT_NE(w, 0u);
    std::thread poster([&] { EXPECT_TRUE(PostMessage(w, WM_USER + 1, 0, 0)); });
    poster.join();
    Event* none[] = {nullptr};
    EXPECT_EQ(MsgWaitForMultipleObjects(std::span<Event* const>(none, 0), 1000), WAIT_OBJECT_0);
    Message m;
    ASSERT_TRUE(PeekMessage(m));
    EXPECT_EQ(m.Window, w);
    EXPECT_EQ(DispatchMessage(m), 7);
    EXPECT_EQ(handled, std::vector<std::uint32_t>{WM_USER + 1});
    DestroyHiddenWindow(w);
}

namespace {

// Two windows of this thread with messages waiting for both: 11 and 33 for W,
// 22 for Keep between them.
struct TwoWindows {
    std::vector<LPARAM> Discarded, Handled;
    WindowHandle W = CreateHiddenWindow([this](WindowMessage& m) { Handled.push_back(m.LParam); },
                                        [this](const Message& m) { Discarded.push_back(m.lParam); });
    WindowHandle Keep = CreateHiddenWindow([this](WindowMessage& m) { Handled.push_back(m.LParam); });

    TwoWindows() {
        EXPECT_TRUE(PostMessage(W, WM_USER, 0, 11));
        EXPECT_TRUE(PostMessage(Keep, WM_USER, 0, 22));
        EXPECT_TRUE(PostMessage(W, WM_USER, 0, 33));
    }
    ~TwoWindows() {
        DestroyHiddenWindow(W);
        DestroyHiddenWindow(Keep);
        Message m;
        while (PeekMessage(m)) {}
    }
};

}  // namespace

TEST(MessageQueue, DestroyedWindowDiscardsItsQueuedMessagesAndRefusesPosts) {
    TwoWindows windows;
    ASSERT_TRUE(DestroyHiddenWindow(windows.W));
    EXPECT_EQ(windows.Discarded, (std::vector<LPARAM>{11, 33}));
    EXPECT_FALSE(PostMessage(windows.W, WM_USER, 0, 44));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    Message m;
    ASSERT_TRUE(PeekMessage(m));
    EXPECT_EQ(m.lParam, 22);
    EXPECT_FALSE(PeekMessage(m));
}

TEST(MessageQueue, DiscardedWindowMessagesGoAndTheWindowStays) {
    TwoWindows windows;
    ASSERT_TRUE(DiscardWindowMessages(windows.W));
    EXPECT_EQ(windows.Discarded, (std::vector<LPARAM>{11, 33}));
    ASSERT_TRUE(PostMessage(windows.W, WM_USER, 0, 44));
    Message m;
    while (PeekMessage(m)) DispatchMessage(m);
    EXPECT_EQ(windows.Handled, (std::vector<LPARAM>{22, 44}));
    DestroyHiddenWindow(windows.W);
    EXPECT_FALSE(DiscardWindowMessages(windows.W));
}

TEST(MessageQueue, MsgWaitPrefersEventsAndSeesQueueInput) {
    EventSet events(1);
    Message m;
    PeekMessage(m);
    EXPECT_EQ(MsgWaitForMultipleObjects(events.List, 10), WAIT_TIMEOUT);
    ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_APP, 0, 0));
    EXPECT_EQ(MsgWaitForMultipleObjects(events.List, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(MsgWaitForMultipleObjects(events.List, 0, 0), WAIT_TIMEOUT) << "queue left out";
    events.List[0]->Set();
    EXPECT_EQ(MsgWaitForMultipleObjects(events.List, 0), WAIT_OBJECT_0);
    while (PeekMessage(m)) {}
}

TEST(MessageQueue, ClosedQueueRefusesPostsAndHandsBackWhatWasQueued) {
    std::atomic<ThreadId> id{0};
    std::vector<Message> left;
    auto ready = Event::Create(false);
    auto go = Event::Create(false);
    std::thread t([&] {
        Message m;
        PeekMessage(m);
        id = GetCurrentThreadId();
        ready->Set();
        WaitForSingleObject(go.get(), INFINITE);
        left = CloseMessageQueue();
    });
    WaitForSingleObject(ready.get(), INFINITE);
    ASSERT_TRUE(PostThreadMessage(id, WM_APP, 0, 5));
    go->Set();
    t.join();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].lParam, 5);
    EXPECT_FALSE(PostThreadMessage(id, WM_APP, 0, 6));
}

TEST(MessageQueue, TimerIsDueInTheOwnersLoopUntilKilled) {
    int ticks = 0;
    WindowHandle w = CreateHiddenWindow([&](WindowMessage& m) {
        if (m.Msg == WM_TIMER && m.WParam == 9) ++ticks;
    });
    // Taken before the timer starts: a stall after SetTimer only lengthens
    // the time measured.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SetTimer(w, 9, 20));
    Message m;
    while (ticks < 3 && GetMessage(m)) DispatchMessage(m);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    ASSERT_TRUE(KillTimer(w, 9));
    EventSet none(0);
    EXPECT_EQ(MsgWaitForMultipleObjects(none.List, 60), WAIT_TIMEOUT);
    EXPECT_FALSE(PeekMessage(m));
    std::thread other([&] { EXPECT_FALSE(SetTimer(w, 1, 10)) << "only the owner sets timers"; });
    other.join();
    DestroyHiddenWindow(w);
}

namespace {

struct Receiver final : TThread {
    std::vector<WPARAM> Got;
    ~Receiver() override { Join(); }
    void Execute() override {
        Message m;
        while (GetMessage(m)) Got.push_back(m.wParam);
    }
};

}  // namespace

TEST(Thread, AcceptsPostsBeforeItRunsAndEndsOnQuit) {
    Receiver r;
    ASSERT_TRUE(PostThreadMessage(r.ThreadID(), WM_APP, 1, 0));
    EXPECT_FALSE(r.WaitFor(20)) << "suspended until started";
    r.Start();
    ASSERT_TRUE(PostThreadMessage(r.ThreadID(), WM_APP, 2, 0));
    ASSERT_TRUE(PostThreadMessage(r.ThreadID(), WM_QUIT, 0, 0));
    ASSERT_TRUE(r.WaitFor(INFINITE));
    EXPECT_EQ(r.Got, (std::vector<WPARAM>{1, 2}));
}

TEST(Thread, NeverStartedThreadDoesNotRun) {
    Receiver r;
    PostThreadMessage(r.ThreadID(), WM_APP, 1, 0);
}
