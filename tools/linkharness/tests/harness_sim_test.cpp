// The harness against the simulated copier: two processes, a real pseudo-terminal between them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>

#include "Harness.h"

namespace {

// copier-sim --serial, stopped (and reaped) whatever happens to the test.
class Simulator {
 public:
  Simulator() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(COPIER_SIM, COPIER_SIM, "--serial", "--catalogue", SIM_CATALOGUE, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    // Its first lines name the pseudo-terminal.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string text;
    std::smatch m;
    static const std::regex pts("/dev/pts/[0-9]+");
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      if (std::regex_search(text, m, pts)) {
        pty_ = m.str();
        break;
      }
    }
  }
  ~Simulator() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (out_ >= 0) close(out_);
  }
  const std::string& Pty() const { return pty_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pty_;
};

}  // namespace

linkharness::Options BaseOptions(const std::string& device) {
  linkharness::Options o;
  o.devicePath = device;
  o.catalogue = SIM_CATALOGUE;
  o.codecLibrary = LINK_CODECS;
  return o;
}

TEST(LinkHarnessWithSimulator, CallsOfTheCatalogueAnswerWithDecodedReplies) {
  Simulator sim;
  ASSERT_FALSE(sim.Pty().empty()) << "copier-sim printed no pseudo-terminal path";

  linkharness::Options o = BaseOptions(sim.Pty());
  o.calls = linkharness::DefaultCalls();
  o.calls.push_back({"SMListStatusesV1", "0000"});  // too short for its request type: that call alone fails
  std::ostringstream out;
  std::vector<linkharness::CallResult> results;
  std::string error;
  EXPECT_FALSE(linkharness::Run(o, out, &results, &error));
  SCOPED_TRACE(out.str());
  EXPECT_NE(error.find("SMListStatusesV1"), std::string::npos) << error;
  ASSERT_EQ(results.size(), o.calls.size());
  for (size_t i = 0; i + 1 < results.size(); ++i) {
    const linkharness::CallResult& r = results[i];
    EXPECT_TRUE(r.ok) << r.name << ": " << r.error;
    EXPECT_NE(r.remotePort, 0) << r.name << ": rpcbind gave no port";
    EXPECT_FALSE(r.xml.empty()) << r.name;
  }
  // Decoded by the reply types' codecs: the simulator's software version and status list.
  EXPECT_NE(results[0].xml.find("<aa>"), std::string::npos);
  EXPECT_NE(results[2].xml.find("<returnStatus>"), std::string::npos);
  EXPECT_FALSE(results.back().ok);
  // Every reply is printed as an element of its own.
  EXPECT_NE(out.str().find("<reply call=\"SMGetSWVersionV1\""), std::string::npos);
  EXPECT_NE(out.str().find("Comm OK"), std::string::npos);
}

TEST(LinkHarness, CallsAreCheckedBeforeTheLinkOpens) {
  struct Case {
    linkharness::CallRequest call;
    const char* error;
  } cases[] = {
      {{"NoSuchCallV1", ""}, "not in the call catalogue"},
      {{"SMGetSWVersionV1", "00000001"}, "takes no request value"},
      {{"SMListStatusesV1", ""}, "needs a request value"},
      {{"NotifyStatusChangeV1", ""}, "a call from the copier"},
  };
  for (const Case& c : cases) {
    linkharness::Options o = BaseOptions("/dev/null");
    o.calls = {c.call};
    std::ostringstream out;
    std::string error;
    EXPECT_FALSE(linkharness::Run(o, out, nullptr, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << c.call.name << ": " << error;
    EXPECT_EQ(out.str().find("opening"), std::string::npos) << c.call.name;
  }
}
