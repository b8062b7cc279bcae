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

#include "SimProcess.h"

namespace {

struct HarnessRun {
  int code = -1;
  std::string out, err;
};

// Runs the harness with the arguments (a time-out only stops a hung run).
HarnessRun Harness(const std::vector<std::string>& args) {
  char pattern[] = "/tmp/harness-test-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string command = "timeout 300 " + std::string(MACHSVCS_HARNESS);
  for (const std::string& a : args) command += " '" + a + "'";
  command += " > " + dir + "/out 2> " + dir + "/err";
  HarnessRun r;
  int status = std::system(command.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::stringstream out, err;
  out << std::ifstream(dir + "/out").rdbuf();
  err << std::ifstream(dir + "/err").rdbuf();
  r.out = out.str();
  r.err = err.str();
  std::filesystem::remove_all(dir);
  // TarnelMachSvcs writes to the harness's error output: no sanitizer report in either.
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
  return r;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const char kDeleteJob[] =
    "CopyDeleteJobV1=<jobService>4</jobService><jobId><service>4</service><job>77</job></jobId><pinNumber/>"
    "<accountInfo><JBAAccountId><encoding><SEAscii>0</SEAscii></encoding><bytes>41</bytes></JBAAccountId>"
    "<JBAUserId><encoding><SEUTF8>2</SEUTF8></encoding><bytes/></JBAUserId></accountInfo>";

TEST(MachSvcsProcess, SerialRoadAnswersEveryRequestWithItsRoutingBlock) {
  SimProcess sim;
  std::string pty;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE}, &pty));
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

// The USB link: the copier's device in a folder of this test, found by every process through
// COPIER_USB_DIR.
TEST(MachSvcsProcess, UsbRoadAnswersEveryRequest) {
  char pattern[] = "/tmp/harness-usb-XXXXXX";
  std::string dir = mkdtemp(pattern);
  setenv("COPIER_USB_DIR", dir.c_str(), 1);
  {
    SimProcess sim;
    std::string device;
    ASSERT_TRUE(sim.Start(COPIER_SIM, {"--usb", "--catalogue", SIM_CATALOGUE}, &device));
    HarnessRun r = Harness({"--usb", "--request", "GetConnectionState", "--request", "SMGetSWVersionV1", "--burst", "5"});
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(Count(r.out, ">connection_complete<"), 1u);
    EXPECT_EQ(Count(r.out, "<kivores:ResponseType>ExternalVersionStruct</kivores:ResponseType>"), 5u);
    EXPECT_EQ(Count(r.out, ">shutdown_complete<"), 1u);
  }
  unsetenv("COPIER_USB_DIR");
  std::filesystem::remove_all(dir);
}

TEST(MachSvcsProcess, LostLinkIsReportedAndTheUnansweredCallStillEnds) {
  SimProcess sim;
  std::string pty;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE, "--scenario", "link-loss"}, &pty));
  HarnessRun r = Harness({"--serial", pty, "--request", "SMGetSWVersionV1", "--burst", "3"});
  EXPECT_NE(r.out.find("<commLoss>2</commLoss>"), std::string::npos) << r.err << r.out;
  EXPECT_NE(r.out.find("<number>9025</number>"), std::string::npos);
  // Every call ends exactly once: answered, or back with its error.
  for (int t = 1; t <= 3; ++t) EXPECT_EQ(Count(r.out, "<transId>" + std::to_string(t) + "</transId>"), 1u) << t;
}

// The TarnelMachSvcs processes running now.
std::set<pid_t> MachSvcsProcesses() {
  std::set<pid_t> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
    if (!ec && exe.filename() == "TarnelMachSvcs") pids.insert(pid_t(std::atoi(e.path().filename().c_str())));
  }
  return pids;
}

bool WaitFor(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    usleep(50000);
  }
  return done();
}

// The router's side dies without a word: the machine-services process ends by itself.
TEST(MachSvcsProcess, TheProcessEndsWhenTheRouterIsKilled) {
  SimProcess sim;
  std::string pty;
  // A copier that never answers pings: the harness waits for the connection.
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE, "--faults", "noping"}, &pty));
  const std::set<pid_t> before = MachSvcsProcesses();
  std::vector<std::string> all{MACHSVCS_HARNESS, "--serial", pty, "--timeout-ms", "600000"};
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t harness = -1;
  ASSERT_EQ(posix_spawn(&harness, MACHSVCS_HARNESS, nullptr, nullptr, argv.data(), environ), 0);
  pid_t child = -1;
  ASSERT_TRUE(WaitFor([&] {
    for (pid_t p : MachSvcsProcesses())
      if (!before.count(p)) child = p;
    return child > 0;
  }, 60));
  usleep(500000);  // let it attach to the router
  kill(harness, SIGKILL);
  waitpid(harness, nullptr, 0);
  EXPECT_TRUE(WaitFor([&] { return kill(child, 0) != 0; }, 60)) << "TarnelMachSvcs " << child << " still runs";
  if (kill(child, 0) == 0) kill(child, SIGKILL);
}

TEST(MachSvcsProcess, BadArguments) {
  EXPECT_EQ(Harness({}).code, 2);
  EXPECT_EQ(Harness({"--bogus"}).code, 2);
}

}  // namespace
