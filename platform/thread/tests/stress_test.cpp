// Many quick wakes with random pauses between them, so that a wake landing just as the other
// thread goes to sleep is exercised often. A lost wake shows up as a wait that times out.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "platform/thread.h"
#include "test_util.h"

namespace win {
namespace {

// Pauses of 0 to a few microseconds, around the time a wait takes to decide to sleep.
class Jitter {
 public:
  explicit Jitter(unsigned seed) : rng_(seed) {}
  void Pause() {
    const int spins = static_cast<int>(rng_() % 64);
    for (int i = 0; i < spins * 20; ++i) sink_ = i;
    if (rng_() % 16 == 0) Sleep(0);
  }

 private:
  std::mt19937 rng_;
  volatile int sink_ = 0;
};

TEST(LostWakeStress, EventPingPong) {
  constexpr int kRounds = 20000;
  HANDLE ping = CreateEvent(false, false);
  HANDLE pong = CreateEvent(false, false);
  std::atomic<int> missed{0};
  HANDLE peer = CreateThread([&]() -> DWORD {
    Jitter jitter(2);
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(ping, test::kHangMs) != WAIT_OBJECT_0) {
        ++missed;
        return 1;
      }
      jitter.Pause();
      SetEvent(pong);
    }
    return 0;
  });
  Jitter jitter(1);
  for (int i = 0; i < kRounds && missed == 0; ++i) {
    SetEvent(ping);
    jitter.Pause();
    if (WaitForSingleObject(pong, test::kHangMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "pong lost at round " << i;
      break;
    }
  }
  EXPECT_EQ(WaitForSingleObject(peer, test::kHangMs), WAIT_OBJECT_0);
  EXPECT_EQ(missed, 0);
  CloseHandle(peer);
  CloseHandle(ping);
  CloseHandle(pong);
}

TEST(LostWakeStress, SendMessageAndPostIntoAPumpingThread) {
  constexpr int kRounds = 10000;
  std::atomic<int> posted{0};
  HWND target = nullptr;
  test::LoopThread loop([&] {
    target = CreateWindow("StressTarget", nullptr, [&](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT {
      if (msg == WM_USER + 1) ++posted;
      return msg == WM_USER ? static_cast<LRESULT>(w + 1) : 0;
    });
  });
  ASSERT_NE(target, nullptr);
  Jitter jitter(3);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(SendMessage(target, WM_USER, static_cast<WPARAM>(i), 0), i + 1) << "round " << i;
    jitter.Pause();
    ASSERT_TRUE(PostMessage(target, WM_USER + 1, 0, 0));
  }
  // The posts are all taken before the loop ends.
  const DWORD start = GetTickCount();
  while (posted < kRounds && GetTickCount() - start < test::kHangMs) Sleep(1);
  EXPECT_EQ(posted, kRounds);
}

}  // namespace
}  // namespace win
