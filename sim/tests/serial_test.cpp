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
#include "SimTestSupport.h"
#include "apixdr/XdrLookup.h"
#include "apixdr/XdrTypes.h"
#include "common/Logger.h"
#include "link/Rpc.h"
#include "platform/serial.h"
#include "sim/Catalogue.h"
#include "sim/Serial.h"

extern char** environ;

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

// A copier-sim process; always stopped by the destructor.
class SimProcess {
 public:
  ~SimProcess() { Stop(); }
  bool Start(const std::vector<std::string>& args, std::string* firstLine, int* exitCode = nullptr) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{SIM_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, SIM_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return false;
    }
    // The first line is the PC's end; a process that ends first has failed.
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t n = ::read(out[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    ::close(out[0]);
    *firstLine = line;
    if (exitCode != nullptr) *exitCode = Wait(20000);
    return !line.empty();
  }
  // The exit code, or -1 when it did not end in time.
  int Wait(int limitMs) {
    if (pid_ < 0) return -1;
    for (int waited = 0; waited < limitMs; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  int Stop() {
    if (pid_ < 0) return 0;
    kill(pid_, SIGTERM);
    int code = Wait(10000);
    if (code < 0 && pid_ > 0) {
      kill(pid_, SIGKILL);
      code = Wait(10000);
    }
    return code;
  }

 private:
  pid_t pid_ = -1;
};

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
    ASSERT_TRUE(sim.Start(args, &path));
    if (connectDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(connectDelayMs));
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
  char empty[] = "";
  apixdr::CopyCreateJobParameters create{{0, nullptr}, empty};
  RpcNotify* n = Call("CopyCreateJobV1", &create);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  uint8_t zeros[] = {0, 0};
  apixdr::JobMngParameters manage{};
  manage.jobService = 4;
  manage.jobId = *static_cast<const apixdr::JobId*>(n->m_replyObject);
  manage.pinNumber = empty;
  manage.accountInfo.JBAAccountId.bytes = {2, zeros};
  manage.accountInfo.JBAUserId.bytes = {2, zeros};
  ASSERT_NE(Call("CopySubmitJobV1", &manage), nullptr);
  ASSERT_NE(Call("CopyPromoteJobNextV1", &manage), nullptr);
  // The job's states arrive in order and end with completed (the simulator's clock finishes it).
  auto stateAt = [&](size_t i) {
    RpcNotify* n = fromCopier.At(i);
    EXPECT_EQ(n->m_eNotifyState, eDataIsValid);
    EXPECT_EQ(n->m_notificationNumber, 400u);
    return static_cast<const apixdr::CopyJobAttNotifyParams*>(n->m_replyObject)->eventData.u.jobState.dpaJobState;
  };
  ASSERT_TRUE(WaitFor([&] {
    size_t count = fromCopier.Count();
    return count >= 3 && stateAt(count - 1) == 7;
  })) << fromCopier.Count();
  for (size_t i = 1; i < fromCopier.Count(); ++i) EXPECT_LE(stateAt(i - 1), stateAt(i)) << i;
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

TEST(SerialSimArguments, BadArgumentsEndWithAnError) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--serial", "--scenario", "bogus"},
           {"--serial", "--baud", "fast"},
           {"--serial", "--faults", "drop=7"},
           {"--serial", "--catalogue", "/nonexistent/CallData.csv"},
           {"--serial", "--files", "/nonexistent/files"},
           {"--serial", "--traffic", "/nonexistent/traffic.log"},
           {},
       }) {
    SimProcess p;
    std::string line;
    int code = 0;
    EXPECT_FALSE(p.Start(args, &line, &code));
    EXPECT_EQ(code, 2);
  }
}
