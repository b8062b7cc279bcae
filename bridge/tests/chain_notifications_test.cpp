// Bad notifications from the copier during a copy job, through the real chain: each leaves a log
// record, nothing crashes and the job's status goes on reaching the UI.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ChainTest.h"

namespace {

using BridgeChainNotifications = ChainTest;

using chain::Count;

// A job of three copies from the automatic tray, as the UI sends it (NUL-ended).
std::string ThreeCopies() {
  return "<client-request request-type='copy-job'>\n<copy-job>\n<basic-copy quantity='3' stock-tray='auto' "
         "platen='0'>\n<output collated='true' />\n</basic-copy>\n</copy-job>\n</client-request>\n" +
         std::string(1, '\0');
}

TEST_F(BridgeChainNotifications, BadOnesAreLoggedAndTheJobGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--scenario", "bad-notifications"}}));
  TestProcess& ui = Chain().Client(
      {"expect status='ready'",
       "send raw <client-request request-type='copy-job'>\\n<copy-job>\\n<basic-copy quantity='2' stock-tray='auto' "
       "platen='0'>\\n<output collated='true' />\\n</basic-copy>\\n</copy-job>\\n</client-request>\\n",
       "expect status='pending'", "expect status='completed'", "send Ping", "expect <Ping!/>", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());

  // Each state of the job came after one notification that did not decode and one of a procedure
  // the PC does not have: a record for each, as many of one kind as of the other.
  const std::string undecoded = "Cannot Deserialize XdrCopyJobAttNotifyParams";
  const std::string unknown = "unknown procedure 499 of program 0x20000035";
  std::string records;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    records = Chain().Records();
    if (Count(records, undecoded) >= 2 && Count(records, undecoded) == Count(records, unknown)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_GE(Count(records, undecoded), 2u) << records;
  EXPECT_EQ(Count(records, undecoded), Count(records, unknown)) << records;
}

// The copier never answers the session's service attribute registrations: machine services gives
// each call up after its time-out, while the job is held at its start. Each failure is the
// session's own, logged and never an err-return, and the job runs to its completion, heard.
TEST_F(BridgeChainNotifications, FailedRegistrationsLeaveTheJobHeardToItsEnd) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", "ENSRegForSrvAttChngEventV1=drop"}}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  ASSERT_EQ(Chain().Sim("steps hold"), "ok");
  ASSERT_TRUE(ui.SendBytes(ThreeCopies()));
  ASSERT_TRUE(ui.WaitCount("status='scanning'", 1, 240000)) << ui.Received();
  const std::string failed = "the copier did not take an event registration";
  ASSERT_TRUE(chain::WaitUntil(
      [&] {
        ui.Drain(20);
        return Chain().Records().find(failed) != std::string::npos ||
               Count(ui.Received(), "err-return") != 0;
      },
      240000));
  ASSERT_EQ(Chain().Sim("steps go"), "ok");
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
  EXPECT_EQ(Count(ui.Received(), "err-return"), 0u) << ui.Received();
  EXPECT_NE(Chain().Records().find(failed), std::string::npos);
}

// A copier that leaves one registration of the connection unanswered, refuses it or answers it
// 25 s late: machine services' own (the tray changes) and the session's (job events). The session
// becomes ready and its first job, sent at once, completes: neither a configuration stopped for ever
// nor the job's calls queued behind the registrations.
struct UnansweredRegistration {
  const char* name;
  const char* control;
};

void PrintTo(const UnansweredRegistration& r, std::ostream* os) { *os << r.control; }

class BridgeChainRegistrations : public ChainTest, public ::testing::WithParamInterface<UnansweredRegistration> {};

TEST_P(BridgeChainRegistrations, TheSessionIsReadyAndItsJobCompletes) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", GetParam().control}}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 300000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 300000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(ThreeCopies()));
  ASSERT_TRUE(chain::WaitUntil([&] {
    ui.Drain(50);
    return Count(ui.Received(), "status='completed'") + Count(ui.Received(), "<errorId>") > 0;
  }, 300000)) << ui.Received();
  EXPECT_EQ(Count(ui.Received(), "<errorId>"), 0u) << ui.Received();
  EXPECT_EQ(Count(ui.Received(), "status='completed'"), 1u) << ui.Received();
  EXPECT_EQ(Count(ui.Received(), "status='not-responding'"), 0u) << ui.Received();
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, BridgeChainRegistrations,
    ::testing::Values(UnansweredRegistration{"TrayChangesDropped", "ENSRegForSrvObjAttChngEventV1=drop"},
                      UnansweredRegistration{"TrayChangesRefused", "ENSRegForSrvObjAttChngEventV1=refuse"},
                      UnansweredRegistration{"TrayChangesLate", "ENSRegForSrvObjAttChngEventV1=late:25000"},
                      UnansweredRegistration{"JobEventsDropped", "ENSRegForEventV1=drop"},
                      UnansweredRegistration{"JobEventsRefused", "ENSRegForEventV1=refuse"},
                      UnansweredRegistration{"JobEventsLate", "ENSRegForEventV1=late:25000"}),
    [](const auto& info) { return std::string(info.param.name); });

// A copier that refuses a call of the configuration (the software version, read first) until it
// is told otherwise: the session hears the copier not responding and never ready before the
// configuration completes; machine services tries the configuration again after its pause, and
// once the copier takes the call the session is ready and its job completes.
TEST_F(BridgeChainNotifications, AStoppedConfigurationIsToldAndTriedAgainUntilReady) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", "SMGetSWVersionV1=refuse"}}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 300000));
  ASSERT_TRUE(ui.WaitCount("status='not-responding'", 1, 300000)) << ui.Received();
  const std::string stopped = "localDoNextConfigStep : the configuration stopped at step ";
  ASSERT_TRUE(chain::WaitUntil([&] { return Count(Chain().Records(), stopped) >= 2; }, 300000))
      << Chain().Records();
  ui.Drain(50);
  EXPECT_EQ(Count(ui.Received(), "status='ready'"), 0u) << ui.Received();
  ASSERT_EQ(Chain().Sim("call SMGetSWVersionV1=answer"), "ok");
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 300000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(ThreeCopies()));
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 300000)) << ui.Received();
  EXPECT_EQ(Count(ui.Received(), "<errorId>"), 0u) << ui.Received();
  EXPECT_EQ(Count(ui.Received(), "status='not-responding'"), 1u) << ui.Received();
}

// Machine services stops past the bridge's wait; the UI goes, its bridge ends, and a new bridge
// starts while machine services is still stopped. Once it goes on, the next job's news comes from
// the copier's notifications to the new bridge: the job is heard to its end.
TEST_F(BridgeChainNotifications, ANewBridgeOverAStoppedMachineServicesHearsTheNextJob) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  std::vector<pid_t> services;
  {
    chain::UiSocket ui;
    ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
    ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
    services = Chain().Alive("TarnelMachSvcs");
    ASSERT_EQ(services.size(), 1u);
    ASSERT_EQ(::kill(services[0], SIGSTOP), 0);
    ASSERT_TRUE(ui.WaitCount("status='not-responding'", 1, 240000)) << ui.Received();
  }
  const int ended = Chain().WaitBridge(240000);
  std::string error;
  const bool started = ended == 0 && Chain().StartBridge(&error);
  chain::UiSocket ui;
  const bool connected = started && ui.Connect(Chain().Port(), 240000);
  ::kill(services[0], SIGCONT);
  ASSERT_EQ(ended, 0);
  ASSERT_TRUE(started) << error;
  ASSERT_TRUE(connected);
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(ThreeCopies()));
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
  // Printing is told only by the copier's notifications (a job-state question finds the end).
  EXPECT_NE(ui.Received().find("status='printing'"), std::string::npos) << ui.Received();
  EXPECT_EQ(Count(ui.Received(), "err-return"), 0u) << ui.Received();
}

}  // namespace
