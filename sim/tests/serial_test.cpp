// copier-sim as a real process on a pseudo-terminal: the PC side opens its end with the serial ELT
// driver and calls through it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NotifyCollector.h"
#include "SimProcess.h"
#include "SimTestSupport.h"
#include "apixdr/XdrLookup.h"
#include "apixdr/XdrTypes.h"
#include "common/Logger.h"
#include "link/Rpc.h"
#include "platform/serial.h"
#include "sim/Catalogue.h"
#include "sim/Control.h"
#include "sim/Serial.h"

using namespace devlink;
using devlink::test::Collector;

namespace {

bool WaitFor(const std::function<bool()>& pred, int limitMs = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class SerialSim : public ::testing::Test {
 protected:
  void SetUp() override {
    common::SetLogHook([this](const common::LogRecordView& r) {
      std::lock_guard<std::mutex> l(logLock);
      logs.push_back(r.info);
    });
    ASSERT_TRUE(Codecs().IsLoaded()) << Codecs().Error();
    std::string error;
    ASSERT_TRUE(catalogue.Load(SIM_CATALOGUE, &error)) << error;
    folder = std::filesystem::temp_directory_path() /
             ("sim-serial-test-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    recordFile = (folder / "record.xml").string();
  }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard<std::mutex> l(logLock);
      for (auto& r : logs) std::fprintf(stderr, "log: %s\n", r.c_str());
    }
    Rpc::Shutdown();
    RpcLayer::Process().SetHost(nullptr);
    pc.reset();
    sim.Stop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    common::SetLogHook(nullptr);
  }

  // Starts the simulator and connects the PC's stack to its terminal.
  void Connect(std::vector<std::string> args, bool waitForLink = true) {
    args.insert(args.begin(), {"--serial", "--record", recordFile, "--tick-ms", "50"});
    std::string path;
    ASSERT_TRUE(sim.Start(SIM_PROGRAM, args, &path)) << sim.Why();
    if (!portPath.empty()) path = portPath;
    if (connectDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(connectDelayMs));
    ASSERT_NO_FATAL_FAILURE(ConnectPc(path, waitForLink));
  }

  // The PC's stack and RPC layer, started afresh on the terminal at path.
  void ConnectPc(const std::string& path, bool waitForLink = true) {
    std::string error;
    ASSERT_TRUE(sim::WritePortSettings((folder / "ports.ini").string(), 3, path, &error)) << error;
    win::SetCommPortSettingsFile((folder / "ports.ini").string());
    pc = std::make_unique<sim::SerialStack>(NET_ADDR_PC, std::initializer_list<uint16_t>{1, 0, 2});
    ASSERT_TRUE(pc->link.Open(3));
    if (waitForLink) {
      ASSERT_TRUE(WaitFor([&] { return pc->link.CommOk(); })) << "the link did not come up";
    }
    ASSERT_NO_FATAL_FAILURE(StartPcRpc(pc->transport, catalogue, fromCopier));
  }

  RpcNotify* Call(const char* name, const void* value, int limitMs = 30000) {
    auto* n = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
    size_t before = results.Count();
    if (!Rpc::Call(name, n, value, 0, RpcSerializeBoth)) {
      if (results.Count() == before) delete n;
      return nullptr;
    }
    if (!WaitFor([&] { return results.Count() > before; }, limitMs)) return nullptr;
    return results.At(before);
  }

  // Places calls all at once and checks that each ends exactly once, answered rightly or failed.
  void CallThroughNoise(size_t calls) {
    for (size_t i = 0; i < calls; ++i) {
      auto* n = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
      ASSERT_TRUE(Rpc::Call("SMExitPowerSaverModeV1", n, nullptr, 0, RpcSerializeBoth)) << i;
    }
    // The line is opened again whenever the driver has given up on it, as the driver box does.
    ASSERT_TRUE(WaitFor([&] { return pc->link.KeepAlive(3) && results.Count() >= calls; }, 240000))
        << results.Count();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(results.Count(), calls);  // none answered twice
    size_t answered = 0;
    for (size_t i = 0; i < calls; ++i) {
      RpcNotify* n = results.At(i);
      if (n->m_eNotifyState != eDataIsValid) continue;
      ++answered;
      ASSERT_NE(n->m_replyObject, nullptr) << i;
      EXPECT_EQ(*static_cast<const apixdr::ReturnStatus*>(n->m_replyObject), 0) << i;
    }
    std::printf("noisy line: %zu of %zu calls answered, the rest reported failed\n", answered, calls);
  }

  // Creates, submits and promotes one copy job (its number in job when given).
  void StartJob(uint32_t* job = nullptr) {
    char empty[] = "";
    apixdr::CopyCreateJobParameters create{{0, nullptr}, empty};
    RpcNotify* n = Call("CopyCreateJobV1", &create);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
    uint8_t zeros[] = {0, 0};
    apixdr::JobMngParameters manage{};
    manage.jobService = 4;
    manage.jobId = *static_cast<const apixdr::JobId*>(n->m_replyObject);
    if (job != nullptr) *job = manage.jobId.job;
    manage.pinNumber = empty;
    manage.accountInfo.JBAAccountId.bytes = {2, zeros};
    manage.accountInfo.JBAUserId.bytes = {2, zeros};
    ASSERT_NE(Call("CopySubmitJobV1", &manage), nullptr);
    ASSERT_NE(Call("CopyPromoteJobNextV1", &manage), nullptr);
  }

  std::string RecordText() {
    std::ifstream in(recordFile);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  sim::Catalogue catalogue;
  std::filesystem::path folder;
  std::string recordFile;
  SimProcess sim;
  std::unique_ptr<sim::SerialStack> pc;
  Collector results, fromCopier;
  std::mutex logLock;
  std::vector<std::string> logs;
  int connectDelayMs = 0;  // time between the simulator's start and the PC's open
  std::string portPath;    // the port's device when not the terminal the simulator printed
};

}  // namespace

TEST_F(SerialSim, CallsThroughTheSerialDriverAreAnsweredAndRecorded) {
  Connect({});
  RpcNotify* n = Call("SMExitPowerSaverModeV1", nullptr);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  apixdr::AttributeId ids[] = {136};
  apixdr::AttributeSeq attributes{1, ids};
  n = Call("SMServiceLOAValuesV1", &attributes);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& pairs = *static_cast<const apixdr::SMServiceAVPSeq*>(n->m_replyObject);
  ASSERT_EQ(pairs.count, 1);
  EXPECT_STREQ(pairs.elements[0].value.u.systemSerialNumber.serialNumber, "SIM0000001");
  ASSERT_TRUE(WaitFor([&] { return RecordText().find("SMServiceLOAValuesV1") != std::string::npos; }));
  std::string xml = RecordText();
  EXPECT_NE(xml.find("name=\"SMExitPowerSaverModeV1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("136"), std::string::npos) << xml;
}

TEST_F(SerialSim, JobStateNotificationsComeBackOverTheLine) {
  Connect({});
  char host[] = "pc";
  apixdr::ENSRegPAMChngNotifyParams reg{18, {host, sim::kPcProgram, 1, 400}, 0};
  ASSERT_NE(Call("ENSRegForAllJobsEventV1", &reg), nullptr);
  ASSERT_NO_FATAL_FAILURE(StartJob());
  // The job's states arrive in order and end with completed (the simulator's clock finishes it);
  // the scanned originals come between them.
  auto states = [&] {
    std::vector<int32_t> s;
    for (size_t i = 0; i < fromCopier.Count(); ++i) {
      RpcNotify* n = fromCopier.At(i);
      EXPECT_EQ(n->m_eNotifyState, eDataIsValid);
      EXPECT_EQ(n->m_notificationNumber, 400u);
      if (n->m_eNotifyState != eDataIsValid) continue;
      const auto& value = static_cast<const apixdr::CopyJobAttNotifyParams*>(n->m_replyObject)->eventData;
      if (value.attribute == 13) s.push_back(value.u.jobState.dpaJobState);
    }
    return s;
  };
  ASSERT_TRUE(WaitFor([&] { return states().size() >= 3 && states().back() == 7; })) << fromCopier.Count();
  const std::vector<int32_t> seen = states();
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]) << i;
}

// The held-for-paper program: the job waits, the copier reports out of paper, fills its first tray
// by itself, reports the tray and the cleared status, and the job completes.
TEST_F(SerialSim, HeldForPaperReportsTheTrayAndTheStatusOverTheLine) {
  Connect({"--scenario", "held-for-paper"});
  char host[] = "KIVO";
  apixdr::RegForEventParams statusReg{18, {host, sim::kPcProgram, 1, 0}, 27};
  apixdr::RegForSrvObjAttChngEventParams trayReg{18, {2, 4}, {host, 18, 1, 0}, 6, 101, 0};
  apixdr::ENSRegPAMChngNotifyParams jobReg{18, {host, sim::kPcProgram, 1, 0}, 0};
  ASSERT_NE(Call("ENSRegForEventV1", &statusReg), nullptr);
  ASSERT_NE(Call("ENSRegForSrvObjAttChngEventV1", &trayReg), nullptr);
  ASSERT_NE(Call("ENSRegForAllJobsEventV1", &jobReg), nullptr);
  ASSERT_NO_FATAL_FAILURE(StartJob());
  auto calls = [&](uint32_t procedure) {
    std::vector<RpcNotify*> found;
    for (size_t i = 0; i < fromCopier.Count(); ++i) {
      if (fromCopier.At(i)->m_notificationNumber == procedure) found.push_back(fromCopier.At(i));
    }
    return found;
  };
  ASSERT_TRUE(WaitFor([&] {
    auto jobs = calls(400);
    return !jobs.empty() &&
           static_cast<const apixdr::CopyJobAttNotifyParams*>(jobs.back()->m_replyObject)->eventData.u.jobState.dpaJobState == 7;
  }));
  ASSERT_TRUE(WaitFor([&] { return calls(404).size() == 2 && calls(371).size() == 1; }));
  std::vector<int32_t> states;
  for (RpcNotify* n : calls(404)) {
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
    states.push_back(static_cast<const apixdr::StatusChngNotifyParams*>(n->m_replyObject)->status.state);
  }
  EXPECT_EQ(states, (std::vector<int32_t>{1, 0}));  // out of paper, then cleared
  RpcNotify* tray = calls(371)[0];
  ASSERT_EQ(tray->m_eNotifyState, eDataIsValid);
  EXPECT_EQ(static_cast<const apixdr::MarkServiceObjectUnion*>(tray->m_replyObject)->u.trayInfo.trayId.tLocation, 1);
}

// The copier's driver pings out while nobody is on the line; a PC that comes later still connects.
TEST_F(SerialSim, PcConnectingLateStillGetsALink) {
  connectDelayMs = 12000;
  Connect({});
  RpcNotify* n = Call("SMGetSWVersionV1", nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->m_eNotifyState, eDataIsValid);
}

TEST_F(SerialSim, ThrottledLineStillCarriesCalls) {
  Connect({"--baud", "19200"});
  RpcNotify* n = Call("SMGetSWVersionV1", nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->m_eNotifyState, eDataIsValid);
}

TEST_F(SerialSim, CorruptedAndDroppedFramesAreRecoveredByTheDriver) {
  Connect({"--faults", "corrupt=0.1,drop=0.05,seed=3"});
  for (int i = 0; i < 5; ++i) {
    RpcNotify* n = Call("SMExitPowerSaverModeV1", nullptr, 60000);
    ASSERT_NE(n, nullptr) << i;
    // A call lost beyond the client's resends ends as a time-out; it never yields a wrong answer.
    if (n->m_eNotifyState == eDataIsValid) {
      EXPECT_EQ(*static_cast<const apixdr::ReturnStatus*>(n->m_replyObject), 0);
    }
  }
}

// Bytes on the line, both ways, dropped or changed: 2%, and a lighter 0.5%. Calls may fail on such a
// line (a frame cut short holds the reader for its whole budget, and the link may ping out and be
// opened again), but each ends exactly once: answered rightly, or reported as failed.
TEST_F(SerialSim, NoisyLineEndsEveryCallExactlyOnce) {
  Connect({"--faults", "bytes=0.02,seed=11"}, false);
  CallThroughNoise(8);
}

TEST_F(SerialSim, LightlyNoisyLineEndsEveryCallExactlyOnce) {
  Connect({"--faults", "bytes=0.005,seed=11"}, false);
  CallThroughNoise(8);
}

TEST_F(SerialSim, LinkLossScenarioHangsUpTheLine) {
  Connect({"--scenario", "link-loss"});
  ASSERT_NE(Call("SMExitPowerSaverModeV1", nullptr), nullptr);
  ASSERT_NE(Call("SMExitPowerSaverModeV1", nullptr), nullptr);
  auto* third = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
  ASSERT_TRUE(Rpc::Call("SMExitPowerSaverModeV1", third, nullptr, 0, RpcSerializeBoth));
  ASSERT_TRUE(WaitFor([&] { return !pc->link.CommOk(); })) << "the PC still sees the link";
  EXPECT_NE(RecordText().find("error=\"link lost\""), std::string::npos);
}

// Without ping answers the link never comes up and the PC's driver pings out (its second commLoss).
TEST_F(SerialSim, SilentPingsLoseTheLink) {
  Connect({"--faults", "noping"}, false);
  ASSERT_TRUE(WaitFor([&] { return pc->link.CommLosses() >= 2; }, 60000));
  EXPECT_FALSE(pc->link.CommOk());
}

// The control channel hangs the line up, as the link-loss scenario does, and brings it back on a new
// terminal that the --link path follows; the PC opens it again and is answered.
TEST_F(SerialSim, ControlChannelTakesTheLinkDownAndBack) {
  const std::string control = (folder / "control").string(), logFile = (folder / "sim.log").string();
  portPath = (folder / "line").string();
  Connect({"--control", control, "--link", portPath, "--log", logFile});
  RpcNotify* n = Call("SMExitPowerSaverModeV1", nullptr);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const std::string firstTerminal = std::filesystem::read_symlink(portPath).string();

  std::string answer;
  ASSERT_TRUE(sim::SendControl(control, "link down", &answer));
  EXPECT_EQ(answer, "ok");
  ASSERT_TRUE(WaitFor([&] { return !pc->link.CommOk(); })) << "the PC still sees the link";
  // While down, the path leads nowhere: the old terminal's number may already be another's.
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(portPath, ec)));
  ASSERT_TRUE(sim::SendControl(control, "link down", &answer));
  EXPECT_EQ(answer, "ok");  // already down

  ASSERT_TRUE(sim::SendControl(control, "link up", &answer));
  ASSERT_EQ(answer.rfind("ok /dev/", 0), 0u) << answer;
  EXPECT_EQ(std::filesystem::read_symlink(portPath).string(), answer.substr(3));
  EXPECT_NE(answer.substr(3), firstTerminal);
  // The PC starts its link session afresh, as machine services does on a new connection.
  Rpc::Shutdown();
  RpcLayer::Process().SetHost(nullptr);
  pc.reset();
  ASSERT_NO_FATAL_FAILURE(ConnectPc(portPath));
  apixdr::AttributeId ids[] = {136};
  apixdr::AttributeSeq attributes{1, ids};
  n = Call("SMServiceLOAValuesV1", &attributes, 60000);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->m_eNotifyState, eDataIsValid);

  ASSERT_TRUE(sim::SendControl(control, "link sideways", &answer));
  EXPECT_EQ(answer, "error unknown command");
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("link sideways") != std::string::npos;
  }));
}

// The PC's program dies during a job, while the copier calls it back, and a new one opens the same
// line: at once (the copier still waits for the dead one's acknowledgement of a frame), or once the
// copier has given the line up. The new one's calls are answered and its own job's notifications
// reach it, to the job's completion.
struct Restart {
  const char* name;
  bool afterTheCopierGaveUp;
};
class SerialSimRestart : public SerialSim, public ::testing::WithParamInterface<Restart> {
 protected:
  // As machine services starts its session: the copier is told to forget the session before, then
  // the PC registers for the job events.
  void OpenSession() {
    apixdr::ServiceId client = 18;
    RpcNotify* n = Call("DCPMDeSyncV1", &client, 60000);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
    char host[] = "pc";
    apixdr::ENSRegPAMChngNotifyParams reg{18, {host, sim::kPcProgram, 1, 400}, 0};
    n = Call("ENSRegForAllJobsEventV1", &reg, 60000);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  }
  // The states notified for one job, in the order they came.
  std::vector<int32_t> StatesOf(uint32_t job) {
    std::vector<int32_t> s;
    for (size_t i = 0; i < fromCopier.Count(); ++i) {
      RpcNotify* n = fromCopier.At(i);
      if (n->m_eNotifyState != eDataIsValid || n->m_notificationNumber != 400u) continue;
      const auto* value = static_cast<const apixdr::CopyJobAttNotifyParams*>(n->m_replyObject);
      if (value->job.job == job && value->eventData.attribute == 13) s.push_back(value->eventData.u.jobState.dpaJobState);
    }
    return s;
  }
};

TEST_P(SerialSimRestart, APcStartedAgainMidJobGetsItsAnswersAndNotifications) {
  const std::string logFile = (folder / "sim.log").string();
  portPath = (folder / "line").string();
  Connect({"--link", portPath, "--log", logFile, "--tick-ms", "150", "--call", "SMExitPowerSaverModeV1=late:500"});
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  uint32_t first = 0;
  ASSERT_NO_FATAL_FAILURE(StartJob(&first));
  ASSERT_TRUE(WaitFor([&] { return !StatesOf(first).empty(); }));
  // Gone at once, without a word on the line, while the job goes on and a call of it is being
  // answered.
  auto* unanswered = new RpcNotify(&results, &Collector::Deliver, static_cast<void*>(nullptr));
  ASSERT_TRUE(Rpc::Call("SMExitPowerSaverModeV1", unanswered, nullptr, 0, RpcSerializeBoth));
  ASSERT_TRUE(WaitFor([&] { return RecordText().find("SMExitPowerSaverModeV1") != std::string::npos; }));
  Rpc::Shutdown();
  RpcLayer::Process().SetHost(nullptr);
  pc.reset();
  if (GetParam().afterTheCopierGaveUp) {
    ASSERT_TRUE(WaitFor(
        [&] {
          std::ifstream in(logFile);
          std::stringstream text;
          text << in.rdbuf();
          return text.str().find("CVoskSerialDriver Send thread terminated") != std::string::npos;
        },
        60000));
  }
  ASSERT_NO_FATAL_FAILURE(ConnectPc(portPath));
  ASSERT_NO_FATAL_FAILURE(OpenSession());
  RpcNotify* n = Call("SMExitPowerSaverModeV1", nullptr, 60000);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->m_eNotifyState, eDataIsValid);
  uint32_t second = 0;
  ASSERT_NO_FATAL_FAILURE(StartJob(&second));
  ASSERT_NE(second, first);
  ASSERT_TRUE(WaitFor([&] { return !StatesOf(second).empty() && StatesOf(second).back() == 7; }, 60000))
      << fromCopier.Count();
}

INSTANTIATE_TEST_SUITE_P(Line, SerialSimRestart,
                         ::testing::Values(Restart{"AtOnce", false}, Restart{"AfterTheCopierGaveUp", true}),
                         [](const ::testing::TestParamInfo<Restart>& info) { return std::string(info.param.name); });

TEST(SerialSimArguments, BadArgumentsEndWithAnError) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--serial", "--scenario", "bogus"},
           {"--serial", "--baud", "fast"},
           {"--serial", "--faults", "drop=7"},
           {"--serial", "--catalogue", "/nonexistent/CallData.csv"},
           {"--serial", "--catalogue", "/"},
           {"--serial", "--catalogue", "/dev/null"},
           {"--serial", "--files", "/nonexistent/files"},
           {"--serial", "--traffic", "/nonexistent/traffic.log"},
           {"--serial", "--control", "/nonexistent/control"},
           {},
           {"--serial", "--usb"},
           {"--rndis", "--rndis-offset", "0x1000000000"},
       }) {
    SimProcess p;
    std::string line;
    int code = 0;
    EXPECT_FALSE(p.Start(SIM_PROGRAM, args, &line, &code));
    EXPECT_EQ(code, 2);
  }
}

// A control of a call the copier does not have is refused at the start and while it runs, with a
// reason that names the call; a call it has is taken.
TEST_F(SerialSim, ACallControlOfACallTheCopierLacksIsRefused) {
  {
    SimProcess p;
    std::string line;
    int code = 0;
    EXPECT_FALSE(p.Start(SIM_PROGRAM, {"--serial", "--call", "Nope=drop"}, &line, &code));
    EXPECT_EQ(code, 2);
    EXPECT_NE(p.Errors().find("copier-sim: bad call control Nope: the copier has no call Nope\n"), std::string::npos)
        << p.Errors();
  }
  const std::string control = (folder / "control").string();
  std::string path;
  ASSERT_TRUE(sim.Start(SIM_PROGRAM, {"--serial", "--control", control}, &path)) << sim.Why();
  struct Case {
    const char* command;
    const char* answer;
  };
  for (const Case& c : {Case{"call Nope=drop", "error bad call control Nope=drop: the copier has no call Nope"},
                        Case{"call smexitpowersavermodev1=drop",
                             "error bad call control smexitpowersavermodev1=drop: the copier has no call "
                             "smexitpowersavermodev1"},
                        Case{"call SMExitPowerSaverModeV1=drop", "ok"}}) {
    std::string answer;
    ASSERT_TRUE(sim::SendControl(control, c.command, &answer)) << c.command;
    EXPECT_EQ(answer, c.answer) << c.command;
  }
}
