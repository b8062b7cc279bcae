// Tolvi as a process: one instance per user, and the bridge program started from beside Tolvi in
// Tolvi's working folder. Each test runs a copy of bin/ whose HalbrinClient is a stand-in that
// notes where it was started.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ProcessUtil.h"
#include "platform/test_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitFor(const std::function<bool()>& done, int limitMs = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A stand-in program: appends its tag, working folder and pid to the file, then runs the command
// (by default it only waits).
void WriteStandIn(const fs::path& path, const std::string& tag, const fs::path& log,
                  const std::string& command = "sleep 600") {
  std::ofstream(path) << "#!/bin/sh\necho \"" << tag << " $(pwd -P) $$\" >> '" << log.string()
                      << "'\nexec " << command << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class TolviProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the socket's path must fit a socket address.
    static int n = 0;
    root_ = fs::path(COPIER_BUILD_DIR) / "tests" / ("tv" + std::to_string(::getpid()) + "_" + std::to_string(++n));
    std::error_code gone;
    fs::remove_all(root_, gone);
    bin_ = root_ / "bin";
    run_ = root_ / "run";
    fs::create_directories(bin_);
    fs::create_directories(run_);
    fs::create_directories(root_ / "rt");
    fs::permissions(root_ / "rt", fs::perms::owner_all);
    // Tolvi linked under another name keeps seeing its own folder; the libraries and texts beside it.
    std::error_code ec;
    fs::create_hard_link(fs::path(COPIER_BIN_DIR) / "Tolvi", bin_ / "Tolvi", ec);
    if (ec) fs::copy_file(fs::path(COPIER_BIN_DIR) / "Tolvi", bin_ / "Tolvi");
    for (const auto& e : fs::directory_iterator(COPIER_BIN_DIR)) {
      const std::string name = e.path().filename().string();
      if (name.find(".so") != std::string::npos || name.rfind("Tolvi", 0) == 0)
        if (!fs::exists(bin_ / name)) fs::create_symlink(e.path(), bin_ / name);
    }
    starts_ = root_ / "bridge-starts";
    WriteStandIn(bin_ / "HalbrinClient", "beside", starts_);
    WriteStandIn(run_ / "HalbrinClient", "cwd", starts_);  // must never be used
    std::ofstream(run_ / "508conf.xml") << "<Configuration TCPIP=\"1\" Brand=\"R\"/>\n";
  }
  void TearDown() override {
    // The stand-in bridges were started detached: end them by their pids.
    std::istringstream lines(Read(starts_));
    std::string tag, dir;
    pid_t pid;
    while (lines >> tag >> dir >> pid)
      win::SignalIfStillOurs(pid, SIGKILL, "XDG_RUNTIME_DIR=" + (root_ / "rt").string());
    for (auto& p : tolvis_) p->Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::vector<std::string> Env(const std::string& voice) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("XDG_RUNTIME_DIR=", 0) == 0 || v.rfind("TOLVI_VOICE=", 0) == 0 ||
          v.rfind("OBJLINK_CLASS_TABLE=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0)
        continue;
      env.push_back(v);
    }
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "rt").string());
    env.push_back("OBJLINK_CLASS_TABLE=" + (root_ / "classes").string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("TOLVI_VOICE=record:" + (root_ / voice).string());
    return env;
  }
  TestProcess& StartTolvi(const std::string& voice) {
    tolvis_.push_back(std::make_unique<TestProcess>());
    EXPECT_TRUE(tolvis_.back()->Start((bin_ / "Tolvi").string(), {}, Env(voice), run_.string()));
    return *tolvis_.back();
  }
  std::vector<std::string> Starts() {
    std::vector<std::string> r;
    std::istringstream lines(Read(starts_));
    std::string tag, dir;
    pid_t pid;
    while (lines >> tag >> dir >> pid) r.push_back(tag + " " + dir);
    return r;
  }

  fs::path root_, bin_, run_, starts_;
  std::vector<std::unique_ptr<TestProcess>> tolvis_;
};

TEST_F(TolviProcessTest, TheBridgeBesideTolviStartsInItsWorkingFolder) {
  StartTolvi("voice1.txt");
  ASSERT_TRUE(WaitFor([&] { return !Starts().empty(); })) << tolvis_[0]->Output();
  EXPECT_EQ(Starts(), std::vector<std::string>{"beside " + fs::canonical(run_).string()});
}

TEST_F(TolviProcessTest, ASecondStartRaisesTheFirstAndEndsWithoutBridgeOrVoice) {
  TestProcess& first = StartTolvi("voice1.txt");
  const fs::path socket = root_ / "rt" / "copier" / "Tolvi.sock";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(socket) && !Starts().empty(); })) << first.Output();

  TestProcess& second = StartTolvi("voice2.txt");
  // It ends on its own once the first answered that its window is up.
  EXPECT_EQ(second.Wait(), 0) << second.Output();
  EXPECT_TRUE(fs::exists(root_ / "voice1.txt"));  // a voice leaves its record file
  EXPECT_FALSE(fs::exists(root_ / "voice2.txt"));
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(::kill(first.Pid(), 0), 0);  // the first runs on

  // Once the first has ended, a new start is the first again.
  first.Stop();
  StartTolvi("voice3.txt");
  ASSERT_TRUE(WaitFor([&] { return Starts().size() == 2; }));
}

TEST_F(TolviProcessTest, ABridgeThatEndsIsStartedAgain) {
  // The bridge takes the connection and closes it: the UI counts itself disconnected and its
  // connect timer starts the bridge again.
  const int port = FreePort();
  std::ofstream(root_ / "peer.script") << "sleep 100\nclose\n";
  WriteStandIn(bin_ / "HalbrinClient", "beside", starts_,
               std::string(BRIDGE_PEER) + " --port " + std::to_string(port) + " --script '" +
                   (root_ / "peer.script").string() + "'");
  std::ofstream(run_ / "508conf.xml") << "<Configuration TCPIP=\"" << port << "\" Brand=\"B\"/>\n";
  TestProcess& tolvi = StartTolvi("voice1.txt");
  // Two ticks of the 10-second connect timer at least.
  ASSERT_TRUE(WaitFor([&] { return Starts().size() >= 2; }, 120000)) << tolvi.Output();
  const std::string here = "beside " + fs::canonical(run_).string();
  EXPECT_EQ(Starts()[0], here);
  EXPECT_EQ(Starts()[1], here);
}

}  // namespace
