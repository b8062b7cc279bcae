// The end-to-end fixture's own parts: the X server, the processes of a runtime folder, what of
// the folder counts as stale, the recording voice's lines, and the end check against the chain.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Run.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    char dir[] = "/tmp/e2e-fixture-XXXXXX";
    path_ = ::mkdtemp(dir);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A listening Unix socket at the path; closing it leaves the file behind.
int Listen(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

TEST(E2eDesktop, XvfbOffersADisplayOfItsOwnUntilStopped) {
  for (const char* program : {"Xvfb", "xdotool"}) {
    if (e2e::FindProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
  }
  e2e::Xvfb first, second;
  std::string error;
  ASSERT_TRUE(first.Start(&error)) << error;
  ASSERT_TRUE(second.Start(&error)) << error;
  EXPECT_NE(first.Display(), second.Display());
  const e2e::Keyboard keys(first.Display());
  std::string geometry;
  EXPECT_EQ(keys.Run({"getdisplaygeometry"}, &geometry), 0);
  EXPECT_EQ(geometry, "1280 1024\n");
  first.Stop();
  EXPECT_NE(keys.Run({"getdisplaygeometry"}), 0);
}

TEST(E2eRuntimeFolder, ProcessesAreFoundByTheirRuntimeFolderUntilTheyEnd) {
  TempFolder run;
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + run.Path()};
  TestProcess cat;
  ASSERT_TRUE(cat.Start("/bin/cat", {}, env, run.Path()));
  std::vector<chain::RunProcess> found = chain::ProcessesOf(run.Path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, cat.Pid());
  EXPECT_EQ(found[0].parent, ::getpid());
  EXPECT_EQ(found[0].program, "cat");
  // Another folder's name that begins with this one is not this folder.
  EXPECT_TRUE(chain::ProcessesOf(run.Path().substr(0, run.Path().size() - 1)).empty());
  cat.Stop();
  EXPECT_TRUE(chain::ProcessesOf(run.Path()).empty());
}

TEST(E2eRuntimeFolder, StaleEntriesAreDeadSocketsAndHeldLocks) {
  TempFolder run;
  const std::string dir = run.Path() + "/copier";
  fs::create_directories(dir);
  const int live = Listen(dir + "/live");
  ::close(Listen(dir + "/dead"));
  std::ofstream(dir + "/free.lock");
  std::ofstream(dir + "/held.lock");
  std::ofstream(dir + "/notes.txt");
  const int held = ::open((dir + "/held.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  std::vector<std::string> stale = e2e::StaleEntries(run.Path());
  std::sort(stale.begin(), stale.end());
  EXPECT_EQ(stale, (std::vector<std::string>{dir + "/dead: a socket nobody answers", dir + "/held.lock: a lock still held"}));

  ::close(held);
  ::close(live);
  stale = e2e::StaleEntries(run.Path());
  std::sort(stale.begin(), stale.end());
  EXPECT_EQ(stale, (std::vector<std::string>{dir + "/dead: a socket nobody answers", dir + "/live: a socket nobody answers"}));
}

TEST(E2eVoiceRecord, LinesAreReadInOrderAndAnUnfinishedLineIsLeftOut) {
  TempFolder run;
  std::ofstream(run.Path() + "/voice.txt") << "12\tended\t340\t<EMPH>Copies</EMPH> 2\tCopies 2\n"
                                              "400\ttone\t400\t\t\n"
                                              "410\tpurged\t415\tTray 2\tTray 2\n"
                                              "420\tend";
  const std::vector<e2e::Utterance> u = e2e::ReadUtterances(run.Path() + "/voice.txt");
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].handed, 12);
  EXPECT_EQ(u[0].ended, 340);
  EXPECT_EQ(u[0].how, "ended");
  EXPECT_EQ(u[0].text, "<EMPH>Copies</EMPH> 2");
  EXPECT_EQ(u[0].plain, "Copies 2");
  EXPECT_EQ(u[1].how, "tone");
  EXPECT_EQ(u[1].plain, "");
  EXPECT_EQ(u[2].how, "purged");
  EXPECT_EQ(u[2].plain, "Tray 2");
  EXPECT_TRUE(e2e::ReadUtterances(run.Path() + "/none.txt").empty());
}

// wm-close: what it refuses, and a process without a window.
TEST(E2eWmClose, BadArgumentsAndNoWindowAreReportedByTheExitCode) {
  for (const char* program : {"Xvfb", "xdotool"}) {
    if (e2e::FindProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
  }
  e2e::Xvfb x;
  std::string error;
  ASSERT_TRUE(x.Start(&error)) << error;
  const std::string self = std::to_string(::getpid());
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 2},
      {{"--pid"}, 2},
      {{"--pid", "12x"}, 2},
      {{"--pid", "0"}, 2},
      {{"--pid", self, "77"}, 2},
      {{"--frobnicate"}, 2},
      {{"--display", ":65000", "--pid", self}, 2},
      {{"--display", x.Display(), "--pid", self}, 1},  // this test has no window
      {{"--display", x.Display(), "1"}, 1},            // no such window
  };
  for (const auto& c : cases) {
    TestProcess close;
    ASSERT_TRUE(close.Start(std::string(COPIER_BIN_DIR) + "/wm-close", c.args, {}, ""));
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(close.Wait(30000), c.code) << line;
  }
}

using E2eChainEnd = e2e::RunTest;

// The bridge stands in for Tolvi: when the UI's session closes, every process of the chain ends
// within 5 s and leaves no stale socket or lock in the runtime folder.
TEST_F(E2eChainEnd, TheUisCloseEndsEveryProcessAndLeavesNothingStale) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.tolvi = false}));
  TestProcess& ui = TheRun().Chain().Client({"expect status='ready'", "send Ping", "expect <Ping!/>", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  std::string left;
  EXPECT_TRUE(TheRun().CheckEnd(&left)) << left;
}

}  // namespace
