// Window and thread timers: through the queue, coalesced, set and killed from other threads.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/thread.h"
#include "test_util.h"

namespace win {
namespace {

using test::kHangMs;
using test::LoopThread;
using test::OnNewThread;

// Lets short timers run and checks how many WM_TIMER messages arrive, with which id and on which
// path. TimerTarget serves timers set from outside: its loop thread counts ticks into atomics and
// sets an event that the test waits on. The tests that read a queue themselves run on a fresh
// thread, so that they can leave it unread on purpose. Sleeps of several periods show that nothing
// more comes, while waits for a tick are bounded by kHangMs.
constexpr UINT kPeriodMs = 20;

// A loop thread with one window that counts its WM_TIMERs and sets done on the first.
struct TimerTarget {
  std::atomic<int> ticks{0};
  std::atomic<UINT_PTR> lastId{0};
  HANDLE first = CreateEvent(true, false);
  HWND hwnd = nullptr;
  // Declared last because its thread starts in this initializer and uses the members above, which
  // must be constructed by then.
  LoopThread loop{[this] {
    hwnd = CreateWindow("timer", nullptr, [this](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
      if (m == WM_TIMER) {
        lastId = wp;
        ++ticks;
        SetEvent(first);
        return 0;
      }
      return DefWindowProc(h, m, wp, lp);
    });
    // A thread timer has no window, so its tick comes here and not to the window procedure; both
    // count into the same fields.
    SetThreadMessageHandler([this](const MSG& m) -> LRESULT {
      if (m.message == WM_TIMER) {
        lastId = m.wParam;
        ++ticks;
        SetEvent(first);
      }
      return 0;
    });
  }};
  ~TimerTarget() {
    // The thread must end before first is closed, since a late tick would still call SetEvent on
    // it. The later Stop in loop's destructor then finds a null handle and returns at once.
    loop.Stop();
    CloseHandle(first);
  }
};

TEST(Timers, WindowTimerSetAndKilledFromAnotherThread) {
  TimerTarget target;
  ASSERT_NE(SetTimer(target.hwnd, 100, kPeriodMs), 0u);
  ASSERT_EQ(WaitForSingleObject(target.first, kHangMs), WAIT_OBJECT_0);
  EXPECT_EQ(target.lastId.load(), 100u);
  EXPECT_TRUE(KillTimer(target.hwnd, 100));
  EXPECT_FALSE(KillTimer(target.hwnd, 100));
  SendMessage(target.hwnd, WM_NULL, 0, 0);  // anything already queued is handled
  const int after = target.ticks.load();
  // Five periods, 100 ms, leave room for about five more ticks if the timer were still alive.
  Sleep(kPeriodMs * 5);
  SendMessage(target.hwnd, WM_NULL, 0, 0);
  EXPECT_EQ(target.ticks.load(), after);
}

TEST(Timers, ThreadTimerSetAndKilledFromAnotherThread) {
  TimerTarget target;
  // Id 0 asks for a new id; the tick brings it back in wParam.
  const UINT_PTR id = SetThreadTimer(target.loop.id(), 0, kPeriodMs);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(target.first, kHangMs), WAIT_OBJECT_0);
  EXPECT_EQ(target.lastId.load(), id);
  EXPECT_TRUE(KillTimer(nullptr, id));
  EXPECT_FALSE(KillTimer(nullptr, id));
  SendMessage(target.hwnd, WM_NULL, 0, 0);
  const int after = target.ticks.load();
  Sleep(kPeriodMs * 5);
  SendMessage(target.hwnd, WM_NULL, 0, 0);
  EXPECT_EQ(target.ticks.load(), after);
  EXPECT_EQ(SetThreadTimer(0, 0, kPeriodMs), 0u);  // no such thread
}

TEST(Timers, CoalescedToOnePendingMessage) {
  OnNewThread([] {
    int count = 0;
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const UINT_PTR id = SetTimer(nullptr, 0, kPeriodMs);
    ASSERT_NE(id, 0u);
    // The first period has passed (however long the machine took over it), then several more
    // without anyone looking.
    ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, kHangMs, QS_TIMER), WAIT_OBJECT_0);
    // Six periods, 120 ms, go by with the message unread, yet the loop below must find just one.
    Sleep(kPeriodMs * 6);
    while (PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
      EXPECT_EQ(msg.wParam, id);
      ++count;
    }
    EXPECT_EQ(count, 1);
    // NOREMOVE leaves it pending; the next period adds nothing.
    Sleep(kPeriodMs * 2);
    ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));
    Sleep(kPeriodMs * 2);
    ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_TRUE(KillTimer(nullptr, id));
  });
}

TEST(Timers, GetMessageWaitsForTheTimerAndResetKeepsTheId) {
  OnNewThread([] {
    MSG msg;
    const UINT_PTR id = SetTimer(nullptr, 0, kPeriodMs);
    EXPECT_EQ(SetTimer(nullptr, id, kPeriodMs * 2), id);  // a reset of the same timer
    const DWORD start = GetTickCount();
    ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, id);
    // At least 35 ms (40 less a tolerance of 5), which a tick at the first period of 20 ms would
    // miss.
    EXPECT_GE(GetTickCount() - start, kPeriodMs * 2 - 5);
    EXPECT_TRUE(KillTimer(nullptr, id));
  });
}

std::atomic<int> g_procCalls{0};
void CALLBACK_TimerProc(HWND, UINT msg, UINT_PTR, DWORD) {
  if (msg == WM_TIMER) ++g_procCalls;
}

TEST(Timers, TimerProcRunsOnDispatch) {
  OnNewThread([] {
    MSG msg;
    const UINT_PTR id = SetTimer(nullptr, 0, kPeriodMs, CALLBACK_TimerProc);
    ASSERT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
    ASSERT_EQ(msg.message, WM_TIMER);
    DispatchMessage(&msg);
    EXPECT_EQ(g_procCalls.load(), 1);
    // Killed first, so that a further call could come only from the address in lParam.
    KillTimer(nullptr, id);
    // A forged WM_TIMER with a function address in lParam does not call it.
    msg.lParam = reinterpret_cast<LPARAM>(&CALLBACK_TimerProc);
    DispatchMessage(&msg);
    EXPECT_EQ(g_procCalls.load(), 1);
  });
}

TEST(Timers, MsgWaitWakesForATimer) {
  OnNewThread([] {
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const UINT_PTR id = SetTimer(nullptr, 0, kPeriodMs);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, kHangMs, QS_TIMER), WAIT_OBJECT_0);
    EXPECT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    KillTimer(nullptr, id);
  });
}

TEST(Timers, DestroyedWindowAndEndedThreadStopTheirTimers) {
  UINT_PTR threadTimer = 0;
  HWND w = nullptr;
  {
    LoopThread loop([&] {
      w = CreateWindow("t", nullptr, DefWindowProc);
      threadTimer = SetTimer(nullptr, 0, kPeriodMs);
    });
    ASSERT_NE(threadTimer, 0u);
    EXPECT_NE(SetTimer(w, 1, kPeriodMs), 0u);
  }
  // The thread ended with the scope above: its window must now be refused, and its timer be gone
  // without a KillTimer.
  EXPECT_EQ(SetTimer(w, 1, kPeriodMs), 0u);
  EXPECT_FALSE(KillTimer(nullptr, threadTimer));
}

}  // namespace
}  // namespace win
