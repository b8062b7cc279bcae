// machsvcs-harness -> TarnelMachSvcs -> copier-sim on a pseudo-terminal, all real processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HarnessRun.h"
#include "SimProcess.h"
#include "platform/test_files.h"
#include "platform/test_time.h"

namespace {

const char kDeleteJob[] =
    "CopyDeleteJobV1=<jobService>4</jobService><jobId><service>4</service><job>77</job></jobId><pinNumber/>"
    "<accountInfo><JBAAccountId><encoding><SEAscii>0</SEAscii></encoding><bytes>41</bytes></JBAAccountId>"
    "<JBAUserId><encoding><SEUTF8>2</SEUTF8></encoding><bytes/></JBAUserId></accountInfo>";

TEST(MachSvcsProcess, SerialRoadAnswersEveryRequestWithItsRoutingBlock) {
  SimProcess sim;
  std::string pty;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE}, &pty)) << sim.Why();
  HarnessRun r = Harness({"--serial", pty, "--request", "GetConnectionState", "--request", "SMGetSWVersionV1", "--request",
                   kDeleteJob, "--burst", "4"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("<kivores:ReturnValueList><commOK>3</commOK></kivores:ReturnValueList>\r\n\t</TarnelNotifyResponse>"),
            std::string::npos);
  EXPECT_EQ(Count(r.out, ">connection_complete<"), 1u);
  EXPECT_NE(r.out.find("<ReportedMachineInformation ver=\"1.0\">"), std::string::npos);
  // Each request comes back once, its routing block first and its answer right after it.
  for (int t = 1; t <= 12; ++t) {
    std::string block = "<TarnelClientLibInfo><ClientId>1</ClientId><MachId>00000001</MachId><transId>" +
                        std::to_string(t) + "</transId></TarnelClientLibInfo>";
    EXPECT_EQ(Count(r.out, block), 1u) << t;
  }
  EXPECT_EQ(Count(r.out, "</TarnelRequest>\r\n\t<TarnelResponse xmlns:kivores = \"CommunicationStatus.xsd\""), 4u);
  EXPECT_EQ(Count(r.out, "<kivores:ResponseType>ExternalVersionStruct</kivores:ResponseType>"), 4u);
  EXPECT_EQ(Count(r.out, "<kivores:ResponseType>ReturnStatus</kivores:ResponseType>"), 4u);
  EXPECT_EQ(Count(r.out, ">shutdown_complete<"), 1u);
}

// Started by hand (no "/Embedding", offscreen without a display): the program shows its dialog,
// makes its own document and attaches it to the router; the router drives a session through it.
TEST(MachSvcsProcess, StartedByHandAttachesToTheRouterItself) {
  SimProcess sim;
  std::string pty;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE}, &pty)) << sim.Why();
  HarnessRun r = Harness({"--serial", pty, "--by-hand", "--request", "SMGetSWVersionV1"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(Count(r.out, ">connection_complete<"), 1u) << r.out;
  EXPECT_EQ(Count(r.out, "<kivores:ResponseType>ExternalVersionStruct</kivores:ResponseType>"), 1u);
  EXPECT_EQ(Count(r.out, ">shutdown_complete<"), 1u);
}

// The USB link: the copier's device in a folder of this test, found by every process through
// COPIER_USB_DIR.
TEST(MachSvcsProcess, UsbRoadAnswersEveryRequest) {
  char pattern[] = "/tmp/harness-usb-XXXXXX";
  std::string dir = mkdtemp(pattern);
  setenv("COPIER_USB_DIR", dir.c_str(), 1);
  {
    SimProcess sim;
    std::string device;
    ASSERT_TRUE(sim.Start(COPIER_SIM, {"--usb", "--catalogue", SIM_CATALOGUE}, &device)) << sim.Why();
    HarnessRun r = Harness({"--usb", "--request", "GetConnectionState", "--request", "SMGetSWVersionV1", "--burst", "5"});
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(Count(r.out, ">connection_complete<"), 1u);
    EXPECT_EQ(Count(r.out, "<kivores:ResponseType>ExternalVersionStruct</kivores:ResponseType>"), 5u);
    EXPECT_EQ(Count(r.out, ">shutdown_complete<"), 1u);
  }
  unsetenv("COPIER_USB_DIR");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A remote session's own program has another number: the copier calls back the program its
// bindings name, so the diagnostic mode change is confirmed and a tray change is forwarded.
TEST(MachSvcsProcess, RemoteSessionGetsTheCopiersCallbacksOnItsOwnProgram) {
  char pattern[] = "/tmp/harness-remote-XXXXXX";
  const std::string dir = mkdtemp(pattern), control = dir + "/control";
  setenv("COPIER_USB_DIR", dir.c_str(), 1);
  {
    SimProcess sim;
    std::string device;
    ASSERT_TRUE(sim.Start(COPIER_SIM, {"--usb", "--catalogue", SIM_CATALOGUE, "--control", control}, &device)) << sim.Why();
    HarnessRun r = Harness({"--usb", "--remote", "--mode", "initiateNonInstrusive", "--sim-control", control,
                            "--control", "tray medium 0 0 A3", "--wait-for", "MarkServiceObjectUnion", "--request",
                            "SMGetSWVersionV1", "--timeout-ms", "30000"});
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(Count(r.out, ">connection_complete<"), 1u) << r.out;
    EXPECT_NE(r.out.find("<kivores:ResponseType>MarkServiceObjectUnion</kivores:ResponseType>"), std::string::npos)
        << r.out;
    EXPECT_EQ(Count(r.out, "<kivores:ResponseType>ExternalVersionStruct</kivores:ResponseType>"), 1u);
  }
  unsetenv("COPIER_USB_DIR");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST(MachSvcsProcess, LostLinkIsReportedAndTheUnansweredCallStillEnds) {
  SimProcess sim;
  std::string pty;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE, "--scenario", "link-loss"}, &pty)) << sim.Why();
  HarnessRun r = Harness({"--serial", pty, "--request", "SMGetSWVersionV1", "--burst", "3"});
  EXPECT_NE(r.out.find("<commLoss>2</commLoss>"), std::string::npos) << r.err << r.out;
  EXPECT_NE(r.out.find("<number>9025</number>"), std::string::npos);
  // Every call ends exactly once: answered, or back with its error.
  for (int t = 1; t <= 3; ++t) EXPECT_EQ(Count(r.out, "<transId>" + std::to_string(t) + "</transId>"), 1u) << t;
}

// With automatic reconnection, a link that goes down is reported (commLoss, 9025) and, when it
// comes back, the connection is made again and requests are answered. On serial the link comes
// back on a new terminal, reached through copier-sim's --link path (its own path is gone).
class MachSvcsReconnect : public ::testing::TestWithParam<bool> {};

TEST_P(MachSvcsReconnect, ALinkThatComesBackIsConnectedAgain) {
  const bool usb = GetParam();
  char pattern[] = "/tmp/harness-link-XXXXXX";
  const std::string folder = mkdtemp(pattern), control = folder + "/control", line = folder + "/line";
  if (usb) setenv("COPIER_USB_DIR", folder.c_str(), 1);
  HarnessRun r;
  {
    SimProcess sim;
    std::string served;
    std::vector<std::string> args{usb ? "--usb" : "--serial", "--catalogue", SIM_CATALOGUE, "--control", control,
                                  "--tick-ms", "100"};
    if (!usb) args.insert(args.end(), {"--link", line});
    ASSERT_TRUE(sim.Start(COPIER_SIM, args, &served)) << sim.Why();
    std::vector<std::string> road{"--usb"};
    if (!usb) road = {"--serial", line};
    road.insert(road.end(), {"--reconnect", "--sim-control", control, "--control", "link down", "--wait-for",
                             "<commLoss>2</commLoss>", "--control", "link up", "--wait-for", ">connection_complete<",
                             "--request", "SMGetSWVersionV1"});
    r = Harness(road);
  }
  if (usb) unsetenv("COPIER_USB_DIR");
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(Count(r.out, ">connection_complete<"), 2u) << r.out;
  const size_t loss = r.out.find("<commLoss>2</commLoss>", r.out.find(">connection_complete<"));
  ASSERT_NE(loss, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<number>9025</number>", loss), std::string::npos);
  const size_t back = r.out.find(">connection_complete<", loss);
  ASSERT_NE(back, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<kivores:ResponseType>ExternalVersionStruct</kivores:ResponseType>", back), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Links, MachSvcsReconnect, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Usb" : "Serial"; });

// The configuration read at connect answers with numbered trays; a tray change on the copier is
// applied to it and forwarded.
TEST(MachSvcsProcess, TraysAreNumberedAndATrayChangeIsAppliedAndForwarded) {
  SimProcess sim;
  std::string pty;
  char pattern[] = "/tmp/harness-control-XXXXXX";
  const std::string folder = mkdtemp(pattern), control = folder + "/control";
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE, "--control", control}, &pty)) << sim.Why();
  const std::string tray1 =
      "<trainPosition>1</trainPosition><stackPosition>1</stackPosition><tLocation>1</tLocation>";
  HarnessRun r = Harness({"--serial", pty, "--sim-control", control, "--request",
                          "GetMachineConfig=<function>trayInfo</function>", "--control", "tray medium 0 0 A3",
                          "--wait-for", "MarkServiceObjectUnion", "--request",
                          "GetMachineConfig=<function>GetTraySeq</function>" + tray1});
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  size_t info = r.out.find("<kivores:ResponseType>trayInfo</kivores:ResponseType>");
  ASSERT_NE(info, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<numberOfTrays>2</numberOfTrays>", info), std::string::npos);
  EXPECT_NE(r.out.find("<trayNum>2</trayNum>", info), std::string::npos);
  // Tray 1 held A4 (210 x 297) and now holds A3.
  size_t change = r.out.find("MarkServiceObjectUnion");
  ASSERT_NE(change, std::string::npos);
  EXPECT_LT(info, change);
  EXPECT_NE(r.out.find("<feedDirection>210</feedDirection>", info), std::string::npos);
  size_t seq = r.out.find("<kivores:ResponseType>MarkTrayAVPSeq</kivores:ResponseType>", change);
  ASSERT_NE(seq, std::string::npos) << r.out;
  std::string after = r.out.substr(seq, r.out.find("</TarnelResponse>", seq) - seq);
  EXPECT_NE(after.find("<feedDirection>420</feedDirection>"), std::string::npos) << after;
  EXPECT_EQ(after.find("<tLocation>2</tLocation>"), std::string::npos) << after;
}

// A diagnostic session is opened before connection_complete and closed on the copier at the end:
// tray events withdrawn, session closed, platform manager de-synchronised, in that order.
TEST(MachSvcsProcess, DiagnosticSessionEndsWithItsExitCalls) {
  SimProcess sim;
  std::string pty;
  char pattern[] = "/tmp/harness-record-XXXXXX";
  const std::string folder = mkdtemp(pattern), record = folder + "/record.xml";
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE, "--record", record}, &pty)) << sim.Why();
  HarnessRun r = Harness({"--serial", pty, "--mode", "initiateNonInstrusive", "--request", "GetSessionKey"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(r.out.find("<number>9004</number>"), std::string::npos) << "a session key is known";
  std::stringstream text;
  text << std::ifstream(record).rdbuf();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  const std::string calls = text.str();
  size_t open = calls.find("name=\"DiagOpenSessionV1\"");
  size_t unreg = calls.find("name=\"ENSUnregForSrvObjAttChngEventV1\"");
  size_t close = calls.find("name=\"DiagCloseSessionV1\"");
  size_t desync = calls.find("name=\"DCPMDeSyncV1\"", close == std::string::npos ? 0 : close);
  ASSERT_NE(open, std::string::npos) << calls;
  ASSERT_NE(unreg, std::string::npos) << calls;
  ASSERT_NE(close, std::string::npos) << calls;
  ASSERT_NE(desync, std::string::npos) << calls;
  EXPECT_LT(open, unreg);
  EXPECT_LT(unreg, close);
}

// An expected serial number that the copier does not report: no connection_complete, and the
// reason (9026) comes with the comm loss at the end.
TEST(MachSvcsProcess, SerialNumberMismatchStopsTheConnection) {
  SimProcess sim;
  std::string pty;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE}, &pty)) << sim.Why();
  HarnessRun r = Harness({"--serial", pty, "--serial-number", "OTHER0001", "--timeout-ms", "8000"});
  EXPECT_EQ(r.code, 1) << r.err << r.out;
  EXPECT_EQ(r.out.find(">connection_complete<"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<number>9026</number>"), std::string::npos) << r.out;
}

// A noisy line: 2% of the frames dropped, 20 requests in flight; each ends exactly once.
TEST(MachSvcsProcess, DroppedFramesEndEveryRequestOnce) {
  SimProcess sim;
  std::string pty;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE, "--faults", "drop=0.02,seed=7"}, &pty)) << sim.Why();
  HarnessRun r = Harness({"--serial", pty, "--request", "SMGetSWVersionV1", "--burst", "20", "--timeout-ms", "240000"});
  EXPECT_EQ(Count(r.out, ">connection_complete<"), 1u) << r.err << r.out;
  for (int t = 1; t <= 20; ++t) {
    std::string block = "<transId>" + std::to_string(t) + "</transId>";
    EXPECT_EQ(Count(r.out, block), 1u) << t;
  }
}

// A call the copier never answers, answers with bytes that do not decode, or answers late: each
// request still gets exactly one reply.
TEST(MachSvcsProcess, EveryCallGetsOneReply) {
  struct Case {
    const char* control;
    const char* expected;
  };
  const Case cases[] = {
      {"CopyDeleteJobV1=drop", "<number>9005</number>"},
      {"CopyDeleteJobV1=undecodable", "<number>9004</number>"},
      {"CopyDeleteJobV1=late:300", "<kivores:ResponseType>ReturnStatus</kivores:ResponseType>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    SimProcess sim;
    std::string pty;
    ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE, "--call", c.control}, &pty)) << sim.Why();
    HarnessRun r = Harness({"--serial", pty, "--request", kDeleteJob});
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(Count(r.out, "<transId>1</transId>"), 1u) << r.out;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
}

// The TarnelMachSvcs processes running now.
// The TarnelMachSvcs processes whose parent is `parent` (other tests run theirs beside).
std::set<pid_t> MachSvcsProcesses(pid_t parent) {
  std::set<pid_t> pids;
  std::error_code listError;
  for (std::filesystem::directory_iterator e("/proc", listError), end; !listError && e != end; e.increment(listError)) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(e->path() / "exe", ec);
    if (ec || exe.filename() != "TarnelMachSvcs") continue;
    // A process that ends meanwhile reads as nothing.
    const std::string stat = win::ReadWhole(e->path() / "stat");
    const std::string line = stat.substr(0, stat.find('\n'));
    const size_t close = line.rfind(')');
    int ppid = -1;
    if (close != std::string::npos) std::sscanf(line.c_str() + close + 1, " %*c %d", &ppid);
    if (ppid == parent) pids.insert(pid_t(std::atoi(e->path().filename().c_str())));
  }
  return pids;
}

bool WaitFor(const std::function<bool()>& done, int seconds) {
  return win::TestWaitUntil(done, seconds * 1000, [] { usleep(50000); });
}

// The router's side dies without a word, at once (before it asked for the document) or once the
// process attached: the machine-services process ends by itself.
TEST(MachSvcsProcess, TheProcessEndsWhenTheRouterIsKilled) {
  for (const useconds_t delay : {0u, 500000u}) {
    SCOPED_TRACE(delay ? "killed once attached" : "killed at once");
    SimProcess sim;
    std::string pty;
    // A copier that never answers pings: the harness waits for the connection.
    ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE, "--faults", "noping"}, &pty)) << sim.Why();
    std::vector<std::string> all{MACHSVCS_HARNESS, "--serial", pty, "--timeout-ms", "600000"};
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t harness = -1;
    struct EndHarness {  // whatever fails, the harness does not outlive the case
      pid_t& pid;
      ~EndHarness() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    } endHarness{harness};
    ASSERT_EQ(posix_spawn(&harness, MACHSVCS_HARNESS, nullptr, nullptr, argv.data(), environ), 0);
    pid_t child = -1;
    ASSERT_TRUE(WaitFor([&] {
      for (pid_t p : MachSvcsProcesses(harness)) child = p;
      return child > 0;
    }, 60));
    usleep(delay);
    kill(harness, SIGKILL);
    waitpid(harness, nullptr, 0);
    harness = -1;
    EXPECT_TRUE(WaitFor([&] { return kill(child, 0) != 0; }, 60)) << "TarnelMachSvcs " << child << " still runs";
    if (kill(child, 0) == 0) kill(child, SIGKILL);
  }
}

TEST(MachSvcsProcess, BadArguments) {
  EXPECT_EQ(Harness({}).code, 2);
  EXPECT_EQ(Harness({"--bogus"}).code, 2);
}

}  // namespace
