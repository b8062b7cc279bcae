// SendMessage across threads: into waits that pump, between two threads, to ended threads.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/thread.h"
#include "test_util.h"

namespace win {
namespace {

using test::kHangMs;
using test::LoopThread;

constexpr UINT kAdd = WM_USER + 1;    // returns wParam + lParam
constexpr UINT kAsk = WM_USER + 2;    // sends kAdd to the window in wParam, returns its answer
LRESULT Calc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == kAdd) return static_cast<LRESULT>(wp) + lp;
  if (m == kAsk) return SendMessage(reinterpret_cast<HWND>(wp), kAdd, 40, lp);
  return DefWindowProc(h, m, wp, lp);
}

TEST(SendMessage, SameThreadIsADirectCall) {
  HWND w = CreateWindow("calc", nullptr, Calc);
  EXPECT_FALSE(InSendMessage());
  EXPECT_EQ(SendMessage(w, kAdd, 2, 3), 5);
  DestroyWindow(w);
  EXPECT_EQ(SendMessage(w, kAdd, 2, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(SendMessage, ToAThreadInItsMessageLoop) {
  HWND w = nullptr;
  std::atomic<bool> inSend{false};
  LoopThread loop([&] {
    w = CreateWindow("calc", nullptr, [&](HWND h, UINT m, WPARAM wp, LPARAM lp) {
      inSend = InSendMessage();
      return Calc(h, m, wp, lp);
    });
  });
  EXPECT_EQ(SendMessage(w, kAdd, 20, 22), 42);
  EXPECT_TRUE(inSend.load());
}

// The target sits in a wait that is not its message loop; the send must still be answered.
enum class TargetWait { MsgWaitAllInput, MsgWaitNoMask, MsgWaitForEventOnly };

class SendIntoWait : public ::testing::TestWithParam<TargetWait> {};

TEST_P(SendIntoWait, IsAnsweredWhileTheTargetWaits) {
  HANDLE release = CreateEvent(true, false);
  HANDLE waiting = CreateEvent(true, false);
  HWND w = nullptr;
  std::atomic<DWORD> waitResult{0};
  const TargetWait mode = GetParam();
  HANDLE t = CreateThread([&]() -> DWORD {
    w = CreateWindow("calc", nullptr, Calc);
    SetEvent(waiting);
    DWORD r = WAIT_TIMEOUT;
    switch (mode) {
      case TargetWait::MsgWaitAllInput:
        // Woken by the send (QS_SENDMESSAGE) after running it; wait again for the event.
        do {
          r = MsgWaitForMultipleObjects(1, &release, false, kHangMs, QS_ALLINPUT);
        } while (r == WAIT_OBJECT_0 + 1);
        break;
      case TargetWait::MsgWaitNoMask:
        r = MsgWaitForMultipleObjects(1, &release, false, kHangMs, 0);
        break;
      case TargetWait::MsgWaitForEventOnly:
        r = MsgWaitForMultipleObjects(1, &release, false, kHangMs, QS_POSTMESSAGE);
        break;
    }
    waitResult = r;
    DestroyWindow(w);
    return 0;
  });
  ASSERT_EQ(WaitForSingleObject(waiting, kHangMs), WAIT_OBJECT_0);
  EXPECT_EQ(SendMessage(w, kAdd, 1, 2), 3);
  EXPECT_EQ(SendMessage(w, kAdd, 3, 4), 7);
  SetEvent(release);
  ASSERT_EQ(WaitForSingleObject(t, kHangMs), WAIT_OBJECT_0);
  EXPECT_EQ(waitResult.load(), WAIT_OBJECT_0);
  CloseHandle(t);
  CloseHandle(release);
  CloseHandle(waiting);
}

INSTANTIATE_TEST_SUITE_P(Waits, SendIntoWait,
                         ::testing::Values(TargetWait::MsgWaitAllInput, TargetWait::MsgWaitNoMask,
                                           TargetWait::MsgWaitForEventOnly));

TEST(SendMessage, TwoThreadsSendingToEachOtherDoNotDeadlock) {
  HWND a = nullptr;
  HWND b = nullptr;
  LoopThread ta([&] { a = CreateWindow("calc", "a", Calc); });
  LoopThread tb([&] { b = CreateWindow("calc", "b", Calc); });
  // a's procedure sends to b while the caller waits on a, and b's to a, at the same time.
  std::atomic<int> done{0};
  HANDLE x = CreateThread([&]() -> DWORD {
    for (int i = 0; i < 200; ++i) EXPECT_EQ(SendMessage(a, kAsk, reinterpret_cast<WPARAM>(b), i), 40 + i);
    ++done;
    return 0;
  });
  HANDLE y = CreateThread([&]() -> DWORD {
    for (int i = 0; i < 200; ++i) EXPECT_EQ(SendMessage(b, kAsk, reinterpret_cast<WPARAM>(a), i), 40 + i);
    ++done;
    return 0;
  });
  HANDLE both[] = {x, y};
  ASSERT_EQ(WaitForMultipleObjects(2, both, true, kHangMs), WAIT_OBJECT_0);
  EXPECT_EQ(done.load(), 2);
  CloseHandle(x);
  CloseHandle(y);
}

TEST(SendMessage, DirectMutualSendBetweenTwoSenders) {
  // Each thread sends to the other's window from inside its own send: only pumping waits help.
  HWND a = nullptr;
  HWND b = nullptr;
  HANDLE ready = CreateEvent(true, false);
  HANDLE created = CreateEvent(false, false);
  auto body = [&](HWND* mine, HWND* other) -> DWORD {
    *mine = CreateWindow("calc", nullptr, Calc);
    SetEvent(created);
    WaitForSingleObject(ready, kHangMs);
    const LRESULT r = SendMessage(*other, kAsk, reinterpret_cast<WPARAM>(*mine), 2);
    // Stay answering until the other side is done as well.
    MsgWaitForMultipleObjects(0, nullptr, false, 200, 0);
    return static_cast<DWORD>(r);
  };
  HANDLE ta = CreateThread([&] { return body(&a, &b); });
  WaitForSingleObject(created, kHangMs);
  HANDLE tb = CreateThread([&] { return body(&b, &a); });
  WaitForSingleObject(created, kHangMs);
  SetEvent(ready);
  HANDLE both[] = {ta, tb};
  ASSERT_EQ(WaitForMultipleObjects(2, both, true, kHangMs), WAIT_OBJECT_0);
  DWORD ra = 0, rb = 0;
  GetExitCodeThread(ta, &ra);
  GetExitCodeThread(tb, &rb);
  EXPECT_EQ(ra, 42u);
  EXPECT_EQ(rb, 42u);
  for (HANDLE h : {ta, tb, ready, created}) CloseHandle(h);
}

TEST(SendMessage, ManySendersToOneTarget) {
  HWND w = nullptr;
  LoopThread target([&] { w = CreateWindow("calc", nullptr, Calc); });
  std::vector<HANDLE> senders;
  std::atomic<int> wrong{0};
  for (int s = 0; s < 4; ++s) {
    senders.push_back(CreateThread([&, s]() -> DWORD {
      for (int i = 0; i < 500; ++i) {
        if (SendMessage(w, kAdd, static_cast<WPARAM>(s), i) != s + i) ++wrong;
      }
      return 0;
    }));
  }
  for (HANDLE h : senders) {
    EXPECT_EQ(WaitForSingleObject(h, kHangMs), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SendMessage, FailsWithoutHangingWhenTheTargetThreadEnds) {
  // The target takes the window's thread down while a send waits on it.
  HWND w = nullptr;
  HANDLE created = CreateEvent(true, false);
  HANDLE t = CreateThread([&]() -> DWORD {
    w = CreateWindow("calc", nullptr, Calc);
    SetEvent(created);
    Sleep(100);  // never pumps; the send queued meanwhile fails at thread end
    return 0;
  });
  WaitForSingleObject(created, kHangMs);
  EXPECT_EQ(SendMessage(w, kAdd, 1, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  ASSERT_EQ(WaitForSingleObject(t, kHangMs), WAIT_OBJECT_0);
  // And a send to the window of the ended thread fails at once.
  EXPECT_EQ(SendMessage(w, kAdd, 1, 2), 0);
  CloseHandle(t);
  CloseHandle(created);
}

TEST(SendMessageTimeout, TimesOutOnATargetThatDoesNotPump) {
  HWND w = nullptr;
  HANDLE created = CreateEvent(true, false);
  HANDLE release = CreateEvent(true, false);
  HANDLE t = CreateThread([&]() -> DWORD {
    w = CreateWindow("calc", nullptr, Calc);
    SetEvent(created);
    WaitForSingleObject(release, kHangMs);  // does not run sent messages
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE);  // the withdrawn send must not run here
    return 0;
  });
  WaitForSingleObject(created, kHangMs);
  DWORD_PTR result = 99;
  EXPECT_FALSE(SendMessageTimeout(w, kAdd, 1, 2, SMTO_NORMAL, 50, &result));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(result, 0u);
  SetEvent(release);
  WaitForSingleObject(t, kHangMs);
  for (HANDLE h : {t, created, release}) CloseHandle(h);
}

}  // namespace
}  // namespace win
