// The Windows side of the message queues where the system's own behaviour
// shows: what it sends a window by itself, the timer ticks it makes, the
// queue it tears down with a thread, and failures crossing its frames.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Events.h"
#include "platform/MessageQueue.h"
#include "platform/Thread.h"
#include "platform/win/Win32.h"

using namespace platform;

namespace {

HWND ToHwnd(WindowHandle w) { return reinterpret_cast<HWND>(static_cast<std::intptr_t>(static_cast<std::int32_t>(w))); }

void DrainQueue() {
    Message m;
    while (PeekMessage(m)) {}
}

}  // namespace

TEST(WinMessageQueue, HiddenWindowIsTheOwnersAndItsHandlerSeesOnlyWhatIsDispatched) {
    std::vector<std::uint32_t> handled;
    WindowHandle w = CreateHiddenWindow([&](WindowMessage& m) { handled.push_back(m.Msg); });
    ASSERT_NE(w, 0u);
    // The handler leaves the result at 0, which would refuse the window's
    // creation had the system's own creation messages reached it.
    EXPECT_TRUE(::IsWindow(ToHwnd(w)));
    EXPECT_EQ(::GetWindowThreadProcessId(ToHwnd(w), nullptr), ::GetCurrentThreadId());
    EXPECT_EQ(::SendMessageW(ToHwnd(w), WM_USER + 5, 0, 0), 0) << "sent, not posted: not for the handler";
    ASSERT_TRUE(PostMessage(w, WM_USER + 1, 0, 0));
    Message m;
    ASSERT_TRUE(PeekMessage(m));
    EXPECT_EQ(m.Window, w);
    DispatchMessage(m);
    ASSERT_TRUE(DestroyHiddenWindow(w));
    EXPECT_FALSE(::IsWindow(ToHwnd(w)));
    EXPECT_EQ(handled, std::vector<std::uint32_t>{WM_USER + 1});
}

TEST(WinMessageQueue, HandlerFailureReachesTheCallerOfDispatch) {
    WindowHandle w = CreateHiddenWindow([](WindowMessage&) { throw std::runtime_error("handler"); });
    ASSERT_TRUE(PostMessage(w, WM_USER, 0, 0));
    Message m;
    ASSERT_TRUE(PeekMessage(m));
    EXPECT_THROW(DispatchMessage(m), std::runtime_error);
    // The next dispatch starts clean.
    DestroyHiddenWindow(w);
    WindowHandle quiet = CreateHiddenWindow([](WindowMessage& r) { r.Result = 3; });
    ASSERT_TRUE(PostMessage(quiet, WM_USER, 0, 0));
    ASSERT_TRUE(PeekMessage(m));
    EXPECT_EQ(DispatchMessage(m), 3);
    DestroyHiddenWindow(quiet);
}

// A timer already due when a window's posted messages are discarded or the
// window destroyed: the hook gets the posted ones only, and a discard leaves
// the tick for the loop.
TEST(WinMessageQueue, DiscardLeavesADueTickAndHandsOnlyPostedMessagesToTheHook) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "discard");
        std::vector<std::uint32_t> discarded;
        WindowHandle w =
            CreateHiddenWindow([](WindowMessage&) {}, [&](const Message& m) { discarded.push_back(m.Msg); });
        ASSERT_TRUE(SetTimer(w, 4, 10));
        ASSERT_TRUE(PostMessage(w, WM_USER + 1, 0, 0));
        ASSERT_TRUE(PostMessage(w, WM_USER + 2, 0, 0));
        // Waits for the tick alone; the posted messages do not wake this wait.
        std::span<Event* const> none;
        ASSERT_EQ(MsgWaitForMultipleObjects(none, 5000, QS_TIMER), WAIT_OBJECT_0);
        ASSERT_TRUE(destroy ? DestroyHiddenWindow(w) : DiscardWindowMessages(w));
        EXPECT_EQ(discarded, (std::vector<std::uint32_t>{WM_USER + 1, WM_USER + 2}));
        Message m;
        if (!destroy) {
            ASSERT_TRUE(PeekMessage(m));
            EXPECT_EQ(m.Window, w);
            EXPECT_EQ(m.Msg, WM_TIMER);
            EXPECT_EQ(m.wParam, 4u);
            DestroyHiddenWindow(w);
        }
        EXPECT_FALSE(PeekMessage(m));
        DrainQueue();
    }
}

TEST(WinMessageQueue, SeenButQueuedInputStillWakesTheWait) {
    ASSERT_TRUE(PostThreadMessage(platform::GetCurrentThreadId(), WM_APP, 0, 0));
    Message m;
    ASSERT_TRUE(PeekMessage(m, false));
    std::span<Event* const> none;
    EXPECT_EQ(MsgWaitForMultipleObjects(none, 0), WAIT_OBJECT_0);
    DrainQueue();
}

// A thread of ours tears its queue down at its end, before the system does
// with the thread: what waited for its windows goes to their hooks, and
// posts to them then fail.
TEST(WinMessageQueue, EndedThreadDiscardsWhatWaitedForItsWindows) {
    struct TBody : TThread {
        std::function<void()> Body;
        ~TBody() override { Join(); }
        void Execute() override { Body(); }
    };
    std::vector<LPARAM> discarded;
    WindowHandle w = 0;
    ThreadId id = 0;
    {
        TBody t;
        t.Body = [&] {
            w = CreateHiddenWindow([](WindowMessage&) {}, [&](const Message& m) { discarded.push_back(m.lParam); });
            id = platform::GetCurrentThreadId();
            EXPECT_TRUE(PostMessage(w, WM_USER, 0, 7));
            EXPECT_TRUE(PostThreadMessage(id, WM_APP, 0, 8));
        };
        t.Start();
        ASSERT_TRUE(t.WaitFor(10000));
    }
    EXPECT_EQ(discarded, std::vector<LPARAM>{7});
    EXPECT_FALSE(PostMessage(w, WM_USER, 0, 9));
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostThreadMessage(id, WM_APP, 0, 9));
}
