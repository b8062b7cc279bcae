#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/App.h"
#include "common/AppLock.h"
#include "common/Logger.h"
#include "platform/test_time.h"

namespace {

class AppLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::SetLogHook([this](const common::LogRecordView& r) {
      EXPECT_EQ(r.type, LOG_TYPE_TRACE);
      EXPECT_FALSE(r.has_msg);
      log_.push_back(r.info);
    });
    win::MSG m;
    win::PeekMessage(&m, nullptr, 0, 0, win::PM_NOREMOVE);  // gives this thread its queue
  }
  void TearDown() override { common::SetLogHook(nullptr); }

  // Messages of the lock waiting for this thread, window messages included.
  int TakeUnlockedMessages(win::HWND expectedWindow) {
    int n = 0;
    win::MSG m;
    while (win::PeekMessage(&m, nullptr, WM_UNLOCKED_AND_OUT, WM_UNLOCKED_AND_OUT, win::PM_REMOVE)) {
      EXPECT_EQ(m.hwnd, expectedWindow);
      EXPECT_EQ(m.wParam, 0u);
      EXPECT_EQ(m.lParam, 0);
      ++n;
    }
    return n;
  }

  std::vector<std::string> log_;
};

TEST_F(AppLockTest, BalancedLocksPostOnceToMainThread) {
  CWinApp app;
  CAppLock::LockApp();
  CAppLock::LockApp();
  CAppLock::UnlockApp();
  EXPECT_EQ(TakeUnlockedMessages(nullptr), 0);
  CAppLock::UnlockApp();
  EXPECT_EQ(TakeUnlockedMessages(nullptr), 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"CAppLock::LockApp [1]\n", "CAppLock::LockApp [2]\n",
                                            "CAppLock::UnlockApp [1]\n",
                                            "Sending UnlockedAndOut msg to main thread\n"}));
}

TEST_F(AppLockTest, MainWindowGetsTheMessage) {
  CWinApp app;
  win::HWND wnd = win::CreateWindow("AppLockTest", nullptr,
                                    [](win::HWND, win::UINT, win::WPARAM, win::LPARAM) -> win::LRESULT { return 0; });
  ASSERT_NE(wnd, nullptr);
  app.SetMainWnd(wnd);
  CAppLock::LockApp();
  CAppLock::UnlockApp();
  EXPECT_EQ(TakeUnlockedMessages(wnd), 1);
  EXPECT_EQ(log_.back(), "Sending UnlockedAndOut msg to MainWnd\n");
  win::DestroyWindow(wnd);
}

TEST_F(AppLockTest, UnbalancedUnlockGoesNegativeAndPostsNothing) {
  CWinApp app;
  CAppLock::UnlockApp();
  EXPECT_EQ(log_.back(), "CAppLock::UnlockApp [-1]\n");
  CAppLock::LockApp();  // back to zero through an increment: no message
  EXPECT_EQ(TakeUnlockedMessages(nullptr), 0);
  CAppLock::LockApp();
  CAppLock::UnlockApp();  // a decrement landing on zero posts
  EXPECT_EQ(TakeUnlockedMessages(nullptr), 1);
}

TEST_F(AppLockTest, NoApplicationObjectPostsNothing) {
  ASSERT_EQ(AfxGetApp(), nullptr);
  CAppLock::LockApp();
  CAppLock::UnlockApp();
  EXPECT_EQ(TakeUnlockedMessages(nullptr), 0);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(AppLockTest, ConcurrentLockersSeeExactlyOneReturnToZero) {
  CWinApp app;
  CAppLock::LockApp();  // held throughout, so no worker sees zero
  std::vector<win::HANDLE> threads;
  for (int t = 0; t < 4; ++t)
    threads.push_back(win::CreateThread([]() -> win::DWORD {
      for (int i = 0; i < 2000; ++i) {
        CAppLock::LockApp();
        CAppLock::LockApp();
        CAppLock::UnlockApp();
        CAppLock::UnlockApp();
      }
      return 0;
    }));
  for (auto h : threads) {
    EXPECT_EQ(win::WaitForSingleObject(h, 60000), win::WAIT_OBJECT_0);
    win::CloseHandle(h);
  }
  EXPECT_EQ(TakeUnlockedMessages(nullptr), 0);
  CAppLock::UnlockApp();
  EXPECT_EQ(TakeUnlockedMessages(nullptr), 1);
}

// The last unlock may come on another thread while the application object goes (a peer
// releasing an object as the program ends): the object stays while the unlock uses it. Here the
// main thread destroys it just as the unlock is between finding it and posting to it.
TEST_F(AppLockTest, TheApplicationObjectOutlivesAnUnlockUsingIt) {
  auto* app = new CWinApp;
  std::atomic<bool> destroyed{false};
  win::HANDLE inUse = win::CreateEvent(true, false);
  common::SetLogHook([&](const common::LogRecordView& r) {
    if (r.info.rfind("Sending UnlockedAndOut", 0) != 0) return;
    win::SetEvent(inUse);
    // Time for the main thread to destroy the object, unless the unlock holds it.
    win::TestWaitUntil([&]() -> bool { return destroyed; }, 300, [] { win::Sleep(1); });
  });
  CAppLock::LockApp();
  std::thread worker([] { CAppLock::UnlockApp(); });
  ASSERT_EQ(win::WaitForSingleObject(inUse, 60000), win::WAIT_OBJECT_0);
  delete app;
  destroyed = true;
  worker.join();
  common::SetLogHook(nullptr);
  win::CloseHandle(inUse);
  EXPECT_EQ(TakeUnlockedMessages(nullptr), 1);
  EXPECT_EQ(AfxGetApp(), nullptr);
}

}  // namespace
