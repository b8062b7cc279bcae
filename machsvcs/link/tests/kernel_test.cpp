// Reactive kernel, clock and timers, channels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/Channel.h"
#include "link/Clock.h"
#include "link/Diag.h"
#include "link/Kernel.h"
#include "link/TimerThread.h"

using namespace devlink;

namespace {

// Tests the event and trigger kernel, the clock with its timers, and bounded channels. A task
// attaches to an event under an id and, once started, logs "tag:id:flag" for each fire that
// reaches it, so the tests read order and count from one shared log. The clock tests move the
// driver by hand and then call Tick, which expires timers whose events reach the same kind of
// task. Diagnostics are caught through a global hook.
struct Recorder : ReactiveTask {
  Recorder(std::vector<std::string>* log, std::string tag)
      : ReactiveTask("recorder", 30), log_(log), tag_(std::move(tag)) {}
  // Shutdown runs here, while log_, tag_ and this class's OnTrigger still exist, and not later in
  // the base destructor.
  ~Recorder() override { Shutdown(); }
  int OnTrigger(int32_t id, int32_t flag) override {
    log_->push_back(tag_ + ":" + std::to_string(id) + ":" + std::to_string(flag));
    if (action) action();
    if (fires != nullptr) fires->Fire();  // may delete this task: nothing touched afterwards
    return 0;
  }
  Event* fires = nullptr;
  std::vector<std::string>* log_;
  std::string tag_;
  std::function<void()> action;
};

// The hook captures this, so the destructor must clear it before texts is destroyed. The hook is
// global, so two captures must not overlap.
struct DiagCapture {
  DiagCapture() {
    SetDiagHook([this](const char* t) { texts.push_back(t); });
  }
  ~DiagCapture() { SetDiagHook(nullptr); }
  // Compares the whole text, so callers spell out the trailing colon and space.
  int Count(const std::string& t) const {
    int n = 0;
    for (auto& x : texts) n += x == t;
    return n;
  }
  std::vector<std::string> texts;
};

TEST(Kernel, FireWithoutTriggersChangesNothing) {
  RTClockDriver driver(RTClockDriver::kDefaultPeriod);
  ReferenceClock clock("rtc", &driver);
  ReferenceClock::SetProcessClock(&clock);
  driver.SetTime(500);
  Event e("message available");
  e.Fire();
  // The clock stands at 500, yet a fire without triggers leaves the time at 0; the check below
  // sees 500 once a started task was reached.
  EXPECT_EQ(e.FireTime(), 0u);
  std::vector<std::string> log;
  Recorder r(&log, "a");
  r.Attach(&e, 7);
  e.Fire();  // attached, never started
  EXPECT_TRUE(log.empty());
  r.Start();
  e.Fire();
  EXPECT_EQ(log, std::vector<std::string>{"a:7:1"});
  EXPECT_EQ(e.FireTime(), 500u);
  // The process clock points at a local object, so it is reset before that object goes out of
  // scope.
  ReferenceClock::SetProcessClock(nullptr);
}

TEST(Kernel, AttachTwiceKeepsFirstTriggerAndNewestArmedRunsFirst) {
  DiagCapture diag;
  std::vector<std::string> log;
  Event e("x");
  Recorder a(&log, "a"), b(&log, "b");
  a.Attach(&e, 1);
  // The second attach to the same event is refused with a report; id 1, not 2, shows up in the log
  // below.
  a.Attach(&e, 2);
  EXPECT_EQ(diag.Count("Attach failed for reactive task: "), 1);
  b.RTaskAttach(&e, 3);
  b.RTaskAttach(&e, 4);
  EXPECT_EQ(diag.Count("RTaskAttach failed for reactive task: "), 1);
  a.Start();
  b.Start();
  e.Fire();
  // b was started after a and therefore runs first. Ids 3 and 1 show that the refused attaches
  // changed nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"b:3:1", "a:1:1"}));
  log.clear();
  b.Suspend();
  e.Fire();
  EXPECT_EQ(log, (std::vector<std::string>{"a:1:1"}));
}

TEST(Kernel, StartAfterShutdownArmsNothing) {
  DiagCapture diag;
  std::vector<std::string> log;
  Event e("x");
  Recorder a(&log, "a");
  a.Attach(&e, 1);
  a.Start();
  a.Shutdown();
  a.Start();
  e.Fire();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(diag.Count("Attempt to start a dead reactive task: "), 1);
}

TEST(Kernel, DestroyingAnotherTaskDuringFireEndsThatFireSafely) {
  std::vector<std::string> log;
  Event e("x");
  auto* victim = new Recorder(&log, "victim");
  Recorder third(&log, "third");
  Recorder killer(&log, "killer");
  // Starting third, then victim, then killer gives the call order killer, victim, third, so the
  // victim is still to come when it is deleted.
  third.Attach(&e, 3);
  third.Start();
  victim->Attach(&e, 2);
  victim->Start();
  killer.Attach(&e, 1);
  killer.Start();
  killer.action = [&] {
    delete victim;
    victim = nullptr;
  };
  e.Fire();  // killer first (newest), deletes victim; the fire ends after the current call
  EXPECT_EQ(log, (std::vector<std::string>{"killer:1:1"}));
  log.clear();
  killer.action = nullptr;
  e.Fire();  // the next fire calls every remaining trigger
  EXPECT_EQ(log, (std::vector<std::string>{"killer:1:1", "third:3:1"}));
}

TEST(Kernel, TaskDestroyedOutsideAFireDoesNotCutTheNextFire) {
  std::vector<std::string> log;
  Event e("x");
  Recorder a(&log, "a"), b(&log, "b");
  a.Attach(&e, 1);
  a.Start();
  b.Attach(&e, 2);
  b.Start();
  { Recorder gone(&log, "gone"); }
  // The task destroyed above was not part of a running fire, so this fire must still reach both a
  // and b.
  e.Fire();
  EXPECT_EQ(log.size(), 2u);
}

TEST(Kernel, TaskDeletingItselfInNestedFireIsSafe) {
  // outer fire of A calls t1, whose reaction fires B, whose task deletes t1.
  std::vector<std::string> log;
  Event a("a"), b("b");
  auto* t1 = new Recorder(&log, "t1");
  Recorder t0(&log, "t0");
  Recorder t2(&log, "t2");
  // t0 is started before t1, so it comes after t1 in the fire of a.
  t0.Attach(&a, 0);
  t0.Start();
  t1->Attach(&a, 1);
  t1->Start();
  t2.Attach(&b, 2);
  t2.Start();
  t1->fires = &b;
  t2.action = [&] {
    delete t1;
    t1 = nullptr;
  };
  a.Fire();
  // The deleted task is the one whose own call is running, so the fire of a still goes on to t0.
  // Deleting a task not yet reached, as the killer does above, ends the fire instead.
  EXPECT_EQ(log, (std::vector<std::string>{"t1:1:1", "t2:2:1", "t0:0:1"}));
}

TEST(Kernel, EventDestroyedWithArmedTriggersIsReported) {
  DiagCapture diag;
  std::vector<std::string> log;
  Recorder a(&log, "a");
  {
    Event e("x");
    a.Attach(&e, 1);
    a.Start();
  }
  EXPECT_EQ(diag.Count("Destructing an event that has active triggers: "), 1);
  a.Suspend();  // its trigger no longer belongs to an event
}

// ---------------------------------------------------------------------------------------------

struct ClockFixture : ::testing::Test {
  // The clock keeps a pointer to the driver, so the driver is declared first and destroyed last.
  RTClockDriver driver{RTClockDriver::kDefaultPeriod};
  ReferenceClock clock{"rtc", &driver};
  std::vector<std::string> log;
};

TEST_F(ClockFixture, NowGrowsBy20001AcrossEachWrap) {
  driver.SetTime(19990);
  EXPECT_EQ(driver.Now(), 19990u);
  driver.Advance(20);  // reaches 20000: back to 0, excess dropped
  EXPECT_EQ(driver.GetTime(), 0u);
  EXPECT_EQ(driver.Now(), 20001u);
  // Going from 0 to 5 is no wrap, so Now stays one wrap ahead: 20001 + 5 = 20006.
  driver.SetTime(5);
  EXPECT_EQ(driver.Now(), 20006u);
}

TEST_F(ClockFixture, OneShotFiresOnceAfterItsInterval) {
  Timer t("t", &clock, false);
  Recorder r(&log, "r");
  r.Attach(t.Expired(), 2);
  r.Start();
  t.Start(300);
  // Two ticks bring 200 of the 300 ms, so nothing fires; the third tick below reaches 300.
  for (int i = 0; i < 2; ++i) {
    driver.Advance(100);
    driver.Tick();
  }
  EXPECT_TRUE(log.empty());
  driver.Advance(100);
  driver.Tick();
  EXPECT_EQ(log.size(), 1u);
  EXPECT_FALSE(t.IsActive());
  driver.Advance(1000);
  driver.Tick();
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(ClockFixture, StartWithZeroStopsAndRestartMovesToTail) {
  Timer a("a", &clock, false), b("b", &clock, false);
  Recorder ra(&log, "a"), rb(&log, "b");
  ra.Attach(a.Expired(), 1);
  ra.Start();
  rb.Attach(b.Expired(), 2);
  rb.Start();
  a.Start(0);
  EXPECT_FALSE(a.IsActive());
  a.Start(100);
  b.Start(100);
  a.Start(100);  // restarted: now behind b
  // Both timers are due now, but a tick expires one timer only, so two ticks are needed and the
  // list order decides which comes first.
  driver.Advance(100);
  driver.Tick();
  driver.Tick();
  EXPECT_EQ(log, (std::vector<std::string>{"b:2:1", "a:1:1"}));  // one expiry per tick
  a.Start(0);
  a.Start(0);
  EXPECT_FALSE(clock.HasActiveTimers());
}

TEST_F(ClockFixture, TimerCountsAcrossTheWrap) {
  Timer t("t", &clock, false);
  Recorder r(&log, "r");
  r.Attach(t.Expired(), 1);
  r.Start();
  driver.SetTime(19900);
  t.Start(300);
  driver.Advance(100);  // wraps to 0: 100 ms elapsed
  driver.Tick();
  EXPECT_TRUE(log.empty());
  driver.SetTime(150);  // 20000 - 19900 + 150 = 250
  driver.Tick();
  EXPECT_TRUE(log.empty());
  // 100 ms before the wrap plus 200 after it make the full 300, so this tick expires the timer.
  driver.SetTime(200);
  driver.Tick();
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(ClockFixture, PeriodicRearmsFromTheFiringTick) {
  Timer t("t", &clock, true);
  Recorder r(&log, "r");
  r.Attach(t.Expired(), 1);
  r.Start();
  t.Start(100);
  driver.Advance(250);  // late tick
  driver.Tick();
  EXPECT_EQ(log.size(), 1u);
  EXPECT_TRUE(t.IsActive());
  // The clock is at 300. The period runs from the late tick at 250, so the next expiry is due at
  // 350, not here.
  driver.Advance(50);
  driver.Tick();
  EXPECT_EQ(log.size(), 1u);  // not made up
  driver.Advance(50);
  driver.Tick();
  EXPECT_EQ(log.size(), 2u);
  t.Start(0);
}

// The timer thread ticks its clock with the milliseconds that really passed.
TEST(SimulatedTimerThread, TimerOnItsClockFiresAfterItsInterval) {
  std::vector<std::string> log;
  std::atomic<int> fired{0};
  SimulatedTimerThread timers(20);
  Timer t("t", timers.Clock(), false);
  Recorder r(&log, "r");
  // The action runs on the timer thread while the test polls the counter, hence the atomic.
  r.action = [&] { ++fired; };
  r.Attach(t.Expired(), 1);
  r.Start();
  // The clock counts from its last tick: after two ticks seen from here, that tick came after start.
  const auto start = std::chrono::steady_clock::now();
  RTClockDriver* driver = timers.Clock()->Driver();
  for (uint32_t raw = driver->GetTime(), ticks = 0; ticks < 2;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (driver->GetTime() != raw) raw = driver->GetTime(), ++ticks;
  }
  t.Start(300);
  // The 30 second limit turns a timer that never fires into a failed check rather than a hang.
  while (fired == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(fired, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(299));  // whole ms kept
  // The timer thread still ticks: the task is shut down under the clock's fire lock, as owners do.
  std::lock_guard<std::recursive_mutex> hold(timers.Clock()->FireLock());
  r.Shutdown();
}

// ---------------------------------------------------------------------------------------------

struct Msg : Message {
  // Counts the messages alive, so the tests can see which ones the channel deleted.
  explicit Msg(int* live) : live_(live) { ++*live_; }
  ~Msg() override { --*live_; }
  int* live_;
};

TEST(ChannelTest, HoldsTwiceItsDepthAndReportsLossOncePerOverflow) {
  DiagCapture diag;
  int live = 0;
  Channel c("hadraTxchannel", 40);
  // A depth of 40 holds 80 messages; the 81st is deleted, which leaves 80 alive. The 82nd is lost
  // too but adds no second report.
  for (int i = 0; i < 81; ++i) c.Send(new Msg(&live));
  EXPECT_EQ(c.Count(), 80);
  EXPECT_EQ(live, 80);
  c.Send(new Msg(&live));
  EXPECT_EQ(diag.Count("*** Messages being DELETED in Channel "), 1);
  // Two receives free two places and end the overflow. The next two sends fill them, and the third
  // overflows again, which brings the second report.
  delete c.Receive();
  delete c.Receive();
  c.Send(new Msg(&live));
  c.Send(new Msg(&live));
  c.Send(new Msg(&live));
  EXPECT_EQ(diag.Count("*** Messages being DELETED in Channel "), 2);
}

TEST(ChannelTest, EmptyReceiveAndSendWithoutEventAndDestruction) {
  int live = 0;
  {
    Channel c("c", 10);
    EXPECT_EQ(c.Receive(), nullptr);
    EXPECT_EQ(c.Count(), 0);
    c.Send(new Msg(&live));  // nobody asked for the event: nothing fires
    c.Send(new Msg(&live));
    Message* m = c.Receive();
    EXPECT_NE(m, nullptr);
    delete m;
  }
  EXPECT_EQ(live, 0);  // the channel deleted what it still held
}

TEST(ChannelTest, SendFiresTheEventAndTheTaskRunsInside) {
  int live = 0;
  std::vector<std::string> log;
  Channel c("c", 10);
  Recorder r(&log, "r");
  r.Attach(c.MessageAvailable(), 1);
  r.Start();
  // The task empties the channel from inside Send, so the message is already gone when Send
  // returns.
  r.action = [&] { delete c.Receive(); };
  c.Send(new Msg(&live));
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(c.Count(), 0);
}

}  // namespace
