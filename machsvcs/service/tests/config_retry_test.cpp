// The configuration's stops: which is told, the pause before each try, and what ends a pause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/test_time.h"
#include "platform/thread.h"
#include "service/ConfigRetry.h"

namespace {

using machsvcs::ConfigRetry;
using State = ConfigRetry::State;

class ConfigRetryTest : public ::testing::Test {
 protected:
  void SetUp() override { win::SetTimeoutDivisorForTesting(1000); }  // 10 s pauses become 10 ms
  void TearDown() override { win::SetTimeoutDivisorForTesting(1); }

  // Runs this thread's messages (the timer's) until the condition holds or 10 s have passed.
  bool PumpUntil(const std::function<bool()>& done) {
    return win::TestWaitUntil(done, 10000, [] {
      win::MSG msg;
      while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&msg);
      win::Sleep(1);
    });
  }
  void Pump(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    PumpUntil([&] { return std::chrono::steady_clock::now() >= until; });
  }

  int tries = 0;
  ConfigRetry retry{[this] { ++tries; }};
};

// Each stop in every state: only the first of a series is told; a stop a try may get past pauses
// for 10 s, then twice as long each time up to 60 s; one it would not get past is tried no more.
TEST_F(ConfigRetryTest, EachStopInEveryState) {
  struct Row {
    const char* name;
    std::vector<bool> before;  // the stops that bring the object to the state, retryable or not
    bool retryable;
    bool tell;
    uint32_t pauseMs;
    State after;
  };
  const Row rows[] = {
      {"running, retryable", {}, true, true, 10000, State::kPausing},
      {"running, for good", {}, false, true, 0, State::kStopped},
      {"pausing, retryable", {true}, true, false, 20000, State::kPausing},
      {"pausing, for good", {true}, false, false, 0, State::kStopped},
      {"stopped, retryable", {false}, true, false, 20000, State::kPausing},
      {"stopped, for good", {false}, false, false, 0, State::kStopped},
      {"third", {true, true}, true, false, 40000, State::kPausing},
      {"fourth", {true, true, true}, true, false, 60000, State::kPausing},
      {"fifth", {true, true, true, true}, true, false, 60000, State::kPausing},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    retry.Reset();
    for (bool b : r.before) retry.Stopped(b);
    const ConfigRetry::Stop stop = retry.Stopped(r.retryable);
    EXPECT_EQ(stop.tell, r.tell);
    EXPECT_EQ(stop.pauseMs, r.pauseMs);
    EXPECT_EQ(retry.Current(), r.after);
    EXPECT_EQ(retry.Stops(), static_cast<int>(r.before.size()) + 1);
  }
  retry.Reset();
  Pump(50);
  EXPECT_EQ(tries, 0) << "a pause ended by a reset brings no try";
}

// A pause ends in one try, after which the series goes on (its next stop not told again); a reset
// starts a new series, told again; a stop for good during a pause ends it without a try.
TEST_F(ConfigRetryTest, APauseEndsInOneTryUnlessResetOrStoppedForGood) {
  ASSERT_TRUE(retry.Stopped(true).tell);
  ASSERT_TRUE(PumpUntil([&] { return tries == 1; }));
  EXPECT_EQ(retry.Current(), State::kRunning);
  Pump(50);
  EXPECT_EQ(tries, 1);

  EXPECT_FALSE(retry.Stopped(true).tell);
  ASSERT_TRUE(PumpUntil([&] { return tries == 2; }));

  retry.Stopped(true);
  retry.Reset();
  EXPECT_EQ(retry.Current(), State::kRunning);
  EXPECT_EQ(retry.Stops(), 0);
  Pump(100);
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(retry.Stopped(true).tell);

  retry.Stopped(false);
  Pump(100);
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(retry.Current(), State::kStopped);
}

}  // namespace
