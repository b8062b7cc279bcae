// Posting, retrieval order and filters, WM_QUIT, dispatch to windows and thread handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "test_util.h"

namespace win {
namespace {

using test::kHangMs;
using test::LoopThread;
using test::OnNewThread;


TEST(ThreadIds, UniqueAndNeverZero) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(mine, GetCurrentThreadId());
  DWORD other = 0;
  DWORD reported = 0;
  HANDLE t = CreateThread([&]() -> DWORD {
    other = GetCurrentThreadId();
    return 0;
  }, 0, &reported);
  // The wait also orders the memory: other is written on the new thread and read here only after
  // that thread has ended.
  ASSERT_EQ(WaitForSingleObject(t, kHangMs), WAIT_OBJECT_0);
  // The handle still gives the id after the thread has ended, as long as it is not closed.
  EXPECT_EQ(GetThreadId(t), reported);
  CloseHandle(t);
  EXPECT_EQ(other, reported);
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);
}

TEST(PostThreadMessage, FailsWithoutQueueAndAfterThreadEnd) {
  // A live thread that never made a queue.
  HANDLE go = CreateEvent(true, false);
  DWORD id = 0;
  HANDLE t = CreateThread([go]() -> DWORD {
    WaitForSingleObject(go, kHangMs);
    return 0;
  }, 0, &id);
  // The thread is held on the event until after this post, so the failure comes from the lacking
  // queue and not from the thread's end.
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  SetEvent(go);
  WaitForSingleObject(t, kHangMs);
  CloseHandle(t);
  CloseHandle(go);

  // A thread whose queue existed but that has ended.
  DWORD ended = 0;
  OnNewThread([&] {
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    ended = GetCurrentThreadId();
    // Success here proves the queue existed, so the failure after the thread's end can only come
    // from that end.
    EXPECT_TRUE(PostThreadMessage(ended, WM_USER, 0, 0));
  });
  EXPECT_FALSE(PostThreadMessage(ended, WM_USER, 1, 2));
  EXPECT_FALSE(PostThreadMessage(0, WM_USER, 1, 2));

  // A thread not made by CreateThread loses its queue at its end as well.
  DWORD plain = 0;
  std::thread([&] {
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    plain = GetCurrentThreadId();
  }).join();
  EXPECT_FALSE(PostThreadMessage(plain, WM_USER, 0, 0));
}

TEST(PostThreadMessage, ArrivesInOrderWithParameters) {
  std::vector<MSG> got;
  LoopThread loop([&] {
    // The handler runs on the loop thread and fills got without a lock. That holds because the
    // test reads got only after waiting for the thread to end.
    SetThreadMessageHandler([&](const MSG& m) -> LRESULT {
      got.push_back(m);
      // WM_APP is posted last and serves as the end mark: the quit code 7 becomes the thread's
      // exit code, and the mark itself is the 101st message recorded.
      if (m.message == WM_APP) PostQuitMessage(7);
      return 0;
    });
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(PostThreadMessage(loop.id(), WM_USER + 1, i, -i));
  ASSERT_TRUE(PostThreadMessage(loop.id(), WM_APP, 0, 0));
  DWORD code = 0;
  ASSERT_EQ(WaitForSingleObject(loop.handle(), kHangMs), WAIT_OBJECT_0);
  GetExitCodeThread(loop.handle(), &code);
  EXPECT_EQ(code, 7u);
  ASSERT_EQ(got.size(), 101u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(got[i].message, WM_USER + 1);
    EXPECT_EQ(got[i].hwnd, nullptr);
    EXPECT_EQ(got[i].wParam, static_cast<WPARAM>(i));
    // The negative values, down to -99, show that lParam keeps its sign on the way through the
    // queue.
    EXPECT_EQ(got[i].lParam, -i);
  }
}

// One filter setting for PeekMessage and its outcome. Both bounds are inclusive, and 0 for both
// means no filter. With PM_NOREMOVE expectTaken holds at most one message, since the test stops
// after the first peek.
struct PeekCase {
  const char* name;
  UINT min;
  UINT max;
  UINT remove;
  std::vector<UINT> expectTaken;  // messages taken by repeated peeks
  std::vector<UINT> expectLeft;   // then left in the queue, in order
};

class PeekRange : public ::testing::TestWithParam<PeekCase> {};

TEST_P(PeekRange, TakesOnlyTheRange) {
  const PeekCase& c = GetParam();
  OnNewThread([&] {
    const DWORD me = GetCurrentThreadId();
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    for (UINT m : {WM_USER + 1, WM_USER + 5, WM_USER + 2, WM_APP, WM_USER + 9}) PostThreadMessage(me, m, 0, 0);
    std::vector<UINT> taken;
    // Five messages are posted, so the limit of 10 is reached only if removal fails, and then the
    // test ends with a mismatch instead of looping for ever.
    for (int i = 0; i < 10 && PeekMessage(&msg, nullptr, c.min, c.max, c.remove); ++i) {
      taken.push_back(msg.message);
      if (c.remove == PM_NOREMOVE) break;  // the same message again and again
    }
    EXPECT_EQ(taken, c.expectTaken);
    // An unfiltered drain shows that the filtered peeks neither lost nor reordered the messages
    // they passed over.
    std::vector<UINT> left;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) left.push_back(msg.message);
    EXPECT_EQ(left, c.expectLeft);
  });
}

const UINT U1 = WM_USER + 1, U2 = WM_USER + 2, U5 = WM_USER + 5, U9 = WM_USER + 9, A = WM_APP;

// The posting order is U1, U5, U2, A, U9, and a filter picks by range but keeps that order. In
// lowRange, U5 is skipped and U1 and U2 are taken, leaving U5, A, U9. In noRemove, the range U2 to
// U9 yields U5, not U2, because U5 was posted earlier, and all five stay queued.
INSTANTIATE_TEST_SUITE_P(
    Queue, PeekRange,
    ::testing::Values(PeekCase{"all", 0, 0, PM_REMOVE, {U1, U5, U2, A, U9}, {}},
                      PeekCase{"lowRange", U1, U2, PM_REMOVE, {U1, U2}, {U5, A, U9}},
                      PeekCase{"single", U5, U5, PM_REMOVE, {U5}, {U1, U2, A, U9}},
                      PeekCase{"appOnly", WM_APP, 0xBFFF, PM_REMOVE, {A}, {U1, U5, U2, U9}},
                      PeekCase{"empty", WM_USER + 20, WM_USER + 30, PM_REMOVE, {}, {U1, U5, U2, A, U9}},
                      PeekCase{"noRemove", U2, U9, PM_NOREMOVE, {U5}, {U1, U5, U2, A, U9}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Queue, QuitPassesAnyFilterAndComesAfterPostedMessages) {
  OnNewThread([] {
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
    // The quit is held back while a posted message matches the filter. The WM_APP filter matches
    // nothing posted, so the quit shows at once, and PM_NOREMOVE keeps it pending. Unfiltered,
    // WM_USER comes first with result 1, then WM_QUIT with result 0 and code 3, after which
    // nothing is left.
    PostQuitMessage(3);
    // Filtered to a range that excludes both: the quit still comes.
    ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_APP, WM_APP, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_USER);
    EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  });
}

TEST(Queue, PostedQuitEndsGetMessage) {
  LoopThread loop;
  // PostQuitMessage acts on the calling thread only, so ending another thread's loop takes a
  // posted WM_QUIT. Its wParam becomes the exit code.
  EXPECT_TRUE(PostThreadMessage(loop.id(), WM_QUIT, 5, 0));
  ASSERT_EQ(WaitForSingleObject(loop.handle(), kHangMs), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(loop.handle(), &code);
  EXPECT_EQ(code, 5u);
}

TEST(Queue, GetMessageRejectsADeadWindowFilter) {
  OnNewThread([] {
    HWND w = CreateWindow("c", nullptr, DefWindowProc);
    DestroyWindow(w);
    MSG msg;
    // GetMessage has three outcomes, and -1 is not zero: a loop that only tests for nonzero would
    // take this error for a message.
    EXPECT_EQ(GetMessage(&msg, w, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  });
}

TEST(Queue, WindowFilterAndThreadOnlyFilter) {
  OnNewThread([] {
    HWND a = CreateWindow("c", "a", DefWindowProc);
    HWND b = CreateWindow("c", "b", DefWindowProc);
    // The three messages are fetched in another order than they were posted, so each peek must
    // select by window and not simply take the oldest.
    PostMessage(a, WM_USER + 1, 0, 0);
    PostThreadMessage(GetCurrentThreadId(), WM_USER + 2, 0, 0);
    PostMessage(b, WM_USER + 3, 0, 0);
    MSG msg;
    ASSERT_TRUE(PeekMessage(&msg, b, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 3u);
    EXPECT_EQ(msg.hwnd, b);
    // The window value -1 selects only messages posted to the thread itself, those with a null
    // hwnd. A null filter, as in the last peek, takes window and thread messages alike.
    ASSERT_TRUE(PeekMessage(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 2u);
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, a);
    DestroyWindow(a);
    DestroyWindow(b);
  });
}

TEST(Dispatch, ThreadMessageRunsTheThreadHandlerOrIsReported) {
  SetDebugSink(DebugSink::Memory);
  TakeDebugOutput();
  OnNewThread([] {
    // Built by hand with a null hwnd and never queued, so this tests the dispatch alone. The
    // number reported is 0x0400 + 7 = 0x0407.
    MSG msg{};
    msg.message = WM_USER + 7;
    msg.wParam = 0x11;
    EXPECT_EQ(DispatchMessage(&msg), 0);  // no handler: reported, not silent
    EXPECT_NE(TakeDebugOutput().find("0x0407"), std::string::npos);

    std::vector<UINT> seen;
    // The result tells whether a handler was set before: false for this first one, true when it is
    // cleared below.
    EXPECT_FALSE(SetThreadMessageHandler([&](const MSG& m) -> LRESULT {
      seen.push_back(m.message);
      return 42;
    }));
    EXPECT_EQ(DispatchMessage(&msg), 42);
    EXPECT_EQ(seen, std::vector<UINT>{WM_USER + 7});
    EXPECT_TRUE(SetThreadMessageHandler(nullptr));
  });
  SetDebugSink(DebugSink::Off);
}

TEST(Dispatch, MessagesThatCannotBeDeliveredAreReported) {
  SetDebugSink(DebugSink::Memory);
  TakeDebugOutput();
  // Unread at thread end.
  OnNewThread([] {
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
  });
  // The report is written as the thread ends, so it can be read only after OnNewThread has
  // returned.
  EXPECT_NE(TakeDebugOutput().find("ended with 2 posted messages unread"), std::string::npos);
  // Unread at thread end, of a number with a disposer: given to it, the others not.
  static std::vector<LPARAM> disposed;
  // The vector is static so that the disposer, a lambda without captures, can reach it. It
  // therefore outlives a run of the test and must be emptied first.
  disposed.clear();
  SetUnreadMessageDisposer(WM_USER + 3, [](const MSG& m) { disposed.push_back(m.lParam); });
  OnNewThread([] {
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    PostThreadMessage(GetCurrentThreadId(), WM_USER + 3, 0, 11);
    PostThreadMessage(GetCurrentThreadId(), WM_USER + 4, 0, 12);
    PostThreadMessage(GetCurrentThreadId(), WM_USER + 3, 0, 13);
  });
  // The value 12 went to WM_USER + 4, which has no disposer, so it is missing here. The other two
  // arrive in posting order.
  EXPECT_EQ(disposed, (std::vector<LPARAM>{11, 13}));
  // A null disposer removes the entry, so the 14 posted next is not recorded and the size stays 2.
  SetUnreadMessageDisposer(WM_USER + 3, nullptr);
  OnNewThread([] {
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    PostThreadMessage(GetCurrentThreadId(), WM_USER + 3, 0, 14);
  });
  EXPECT_EQ(disposed.size(), 2u);
  // What a disposer does cannot give the ending thread a queue again: posts to it fail, from it
  // and from others, instead of waiting unread for ever.
  static bool postedAtEnd = true;
  // The flag starts true, so the test also fails if this disposer is never called. It ends false
  // only when the post is refused and the timer, which with a null window would belong to the
  // ending thread, is refused too.
  SetUnreadMessageDisposer(WM_USER + 5, [](const MSG&) {
    postedAtEnd = PostThreadMessage(GetCurrentThreadId(), WM_USER + 5, 0, 0);
    postedAtEnd = postedAtEnd || SetTimer(nullptr, 0, 10, nullptr) != 0;
  });
  DWORD ended = 0;
  OnNewThread([&ended] {
    ended = GetCurrentThreadId();
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    PostThreadMessage(GetCurrentThreadId(), WM_USER + 5, 0, 15);
  });
  SetUnreadMessageDisposer(WM_USER + 5, nullptr);
  EXPECT_FALSE(postedAtEnd);
  EXPECT_FALSE(PostThreadMessage(ended, WM_USER, 0, 0));
  TakeDebugOutput();
  // For a window destroyed after the post.
  OnNewThread([] {
    HWND w = CreateWindow("c", nullptr, DefWindowProc);
    PostMessage(w, WM_USER + 1, 0, 0);
    // Destroying the window does not take its posted message out of the queue. The peek still
    // returns it, and only the dispatch finds the window gone, reports 0x0401 and returns 0.
    DestroyWindow(w);
    MSG msg;
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(DispatchMessage(&msg), 0);
  });
  EXPECT_NE(TakeDebugOutput().find("message 0x0401 for a window that no longer exists"), std::string::npos);
  SetDebugSink(DebugSink::Off);
}

TEST(Dispatch, WindowProcedureRunsOnItsOwnThread) {
  std::atomic<DWORD> ranOn{0};
  // An auto-reset event that starts unset. It is waited on twice, first for the posted message and
  // then for WM_DESTROY, and each wait uses up its signal, so the second cannot pass on the first
  // one's.
  HANDLE handled = CreateEvent(false, false);
  DWORD loopId = 0;
  HWND w = nullptr;
  // The window procedure refers to the locals above, so they are declared before the loop and
  // outlive it. The checks below read w and loopId straight away, which relies on the setup
  // function having run by the time the constructor returns.
  LoopThread loop([&] {
    loopId = GetCurrentThreadId();
    w = CreateWindow("Cls", "TarnelMsgWnd", [&](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
      if (m == WM_USER + 3) {
        // Stored before the event is set, so the test thread sees the value once its wait returns.
        ranOn = GetCurrentThreadId();
        EXPECT_EQ(wp, 1u);
        EXPECT_EQ(lp, 2);
        SetEvent(handled);
      }
      // This signal comes in the midst of the destruction, when the handle may still be valid. The
      // test therefore sends WM_NULL before it checks IsWindow.
      if (m == WM_DESTROY) SetEvent(handled);
      return DefWindowProc(h, m, wp, lp);
    });
  });
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(FindWindow(nullptr, "TarnelMsgWnd"), w);
  EXPECT_EQ(FindWindow("Cls", nullptr), w);
  // A null argument matches anything, but where both are given, both must match: the right title
  // does not make up for the wrong class.
  EXPECT_EQ(FindWindow("Other", "TarnelMsgWnd"), nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(w, nullptr), loopId);
  // The refused call leaves the window working, which the post to it right after depends on.
  EXPECT_FALSE(DestroyWindow(w));  // only its own thread may
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(PostMessage(w, WM_USER + 3, 1, 2));
  ASSERT_EQ(WaitForSingleObject(handled, kHangMs), WAIT_OBJECT_0);
  EXPECT_EQ(ranOn.load(), loopId);
  // WM_CLOSE through the default procedure destroys it.
  ASSERT_TRUE(PostMessage(w, WM_CLOSE, 0, 0));
  ASSERT_EQ(WaitForSingleObject(handled, kHangMs), WAIT_OBJECT_0);
  SendMessage(w, WM_NULL, 0, 0);  // fails at once, or waits for the destroy to finish
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
  EXPECT_EQ(FindWindow(nullptr, "TarnelMsgWnd"), nullptr);
  CloseHandle(handled);
}

TEST(Dispatch, WindowsOfAnEndedThreadAreGone) {
  HWND w = nullptr;
  {
    // Nothing destroys this window by hand. The end of the scope ends the loop thread, and the
    // window, its title and its ability to receive posts must go with it.
    LoopThread loop([&] { w = CreateWindow(nullptr, "gone", DefWindowProc); });
    EXPECT_TRUE(IsWindow(w));
  }
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
  EXPECT_EQ(FindWindow(nullptr, "gone"), nullptr);
}

// Notes each message before the base class handles it, so the order is kept even where the base
// handling leads to further messages.
class CountingWindow : public Window {
 public:
  std::vector<UINT> seen;

 protected:
  LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    seen.push_back(msg);
    return Window::WndProc(msg, wParam, lParam);
  }
};

TEST(Dispatch, WindowClassGetsCreateMessagesAndDestroy) {
  OnNewThread([] {
    CountingWindow w;
    ASSERT_TRUE(w.Create("c", "counting"));
    // Kept in a local, since the check after Destroy needs the old handle value.
    HWND h = w.GetSafeHwnd();
    PostMessage(h, WM_USER, 0, 0);
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    EXPECT_TRUE(w.Destroy());
    EXPECT_FALSE(IsWindow(h));
    // Only WM_USER passes through the queue and the dispatch loop. WM_CREATE arrives inside
    // Create, and WM_DESTROY and WM_NCDESTROY inside Destroy, in that order and with no further
    // peek.
    EXPECT_EQ(w.seen, (std::vector<UINT>{WM_CREATE, WM_USER, WM_DESTROY, WM_NCDESTROY}));
  });
}

TEST(Dispatch, CreateFailsWhenCreateReturnsMinusOne) {
  OnNewThread([] {
    // Returning -1 to WM_CREATE vetoes the window: the caller gets null, and the title must not
    // stay behind for FindWindow to find.
    HWND w = CreateWindow("c", "refuses", [](HWND, UINT m, WPARAM, LPARAM) -> LRESULT { return m == WM_CREATE ? -1 : 0; });
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(FindWindow(nullptr, "refuses"), nullptr);
  });
}

TEST(Queue, QueueStatusReportsNewAndWaitingInput) {
  OnNewThread([] {
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), 0u);
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
    // The high word tells what has arrived since the last query, the low word what is waiting now.
    // Asking clears only the high word, so the second call still reports the unread message in the
    // low one.
    EXPECT_EQ(GetQueueStatus(QS_POSTMESSAGE), (QS_POSTMESSAGE << 16) | QS_POSTMESSAGE);
    EXPECT_EQ(GetQueueStatus(QS_POSTMESSAGE), QS_POSTMESSAGE);  // no longer new
  });
}

}  // namespace
}  // namespace win
