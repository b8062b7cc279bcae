// The end-to-end fixture's own parts: the X server, the processes of a runtime folder, what of
// the folder counts as stale, the recording voice's lines, and the end check against the chain.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <X11/Xlib.h>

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

// An X server of the test's own; skipped without Xvfb or xdotool.
class E2eDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "xdotool"}) {
      if (e2e::FindProgram(program).empty()) GTEST_SKIP() << program << " is not installed";
    }
    std::string error;
    ASSERT_TRUE(x.Start(&error)) << error;
  }
  e2e::Xvfb x;
};
using E2eWmClose = E2eDesktop;

TEST_F(E2eDesktop, XvfbOffersADisplayOfItsOwnUntilStopped) {
  e2e::Xvfb& first = x;
  e2e::Xvfb second;
  std::string error;
  ASSERT_TRUE(second.Start(&error)) << error;
  EXPECT_NE(first.Display(), second.Display());
  const e2e::Keyboard keys(first.Display());
  std::string geometry;
  EXPECT_EQ(keys.Run({"getdisplaygeometry"}, &geometry), 0);
  EXPECT_EQ(geometry, "1280 1024\n");
  const pid_t firstPid = first.Pid();
  const std::string firstDisplay = first.Display();
  first.Stop();
  EXPECT_NE(::kill(firstPid, 0), 0);
  // The number is free again, and another run's server may take it at once.
  if (keys.Run({"getdisplaygeometry"}) == 0) {
    std::ifstream lock("/tmp/.X" + firstDisplay.substr(1) + "-lock");
    pid_t holder = -1;
    lock >> holder;
    EXPECT_NE(holder, firstPid) << firstDisplay << " still answers";
  }
}

// Keys typed on a busy machine: a key held past the repeat delay must still land once.
TEST_F(E2eDesktop, TheDisplayRepeatsNoKey) {
  Display* display = XOpenDisplay(x.Display().c_str());
  ASSERT_NE(display, nullptr) << x.Display();
  XKeyboardState state{};
  XGetKeyboardControl(display, &state);
  XCloseDisplay(display);
  EXPECT_EQ(state.global_auto_repeat, AutoRepeatModeOff);
}

// A program starting on the display connects, then sends its setup: a client coming and going
// meanwhile (xdotool looking for the program's window) must not cost it its connection.
TEST_F(E2eDesktop, AConnectionNotYetSetUpOutlivesAnotherClientsComingAndGoing) {
  const e2e::Keyboard keys(x.Display());
  ASSERT_EQ(keys.Run({"getdisplaygeometry"}), 0);
  const int pending = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "/tmp/.X11-unix/X%s", x.Display().substr(1).c_str());
  ASSERT_EQ(::connect(pending, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << sa.sun_path;
  ASSERT_EQ(keys.Run({"getdisplaygeometry"}), 0);  // the only set-up client comes and goes
  // Once a later client is served, whatever the server did when the last one left is done.
  ASSERT_EQ(keys.Run({"getdisplaygeometry"}), 0);
  pollfd p{pending, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the server closed the connection";
  ::close(pending);
  EXPECT_EQ(x.Ended(), "");
}

// A child that has ended is a zombie until reaped, and kill(pid, 0) still finds it: the fixture's
// waits for its window give up on the program's own ended state.
TEST_F(E2eDesktop, WaitingForTheWindowOfAProgramThatEndedGivesUp) {
  TempFolder run;
  chain::Program quits;
  ASSERT_TRUE(quits.Start("/bin/sh", {"-c", "echo going; exit 3"}, {}, run.Path(), run.Path() + "/out"));
  const pid_t pid = quits.Pid();
  ASSERT_TRUE(chain::WaitUntil([&] { return chain::ReadFile(run.Path() + "/out") == "going\n"; }, 60000));
  EXPECT_EQ(::kill(pid, 0), 0);  // a zombie
  e2e::Keyboard keys(x.Display());
  keys.GiveUpWhen([&] { return quits.Ended(); });
  EXPECT_EQ(keys.WaitWindow(pid, 600000), 0u);  // a wait that did not give up meets the test's time-out
  EXPECT_FALSE(keys.Focus(1));
  int code = 0;
  EXPECT_TRUE(quits.Ended(&code));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(quits.Wait(1000), 3);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(E2eRuntimeFolder, ProcessesAreFoundByTheirRuntimeFolderUntilTheyEnd) {
  TempFolder run;
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + run.Path()};
  TestProcess cat;
  ASSERT_TRUE(cat.Start("/bin/cat", {}, env, run.Path()));
  // Found once it runs its program: until then the child has its parent's environment.
  std::vector<chain::RunProcess> found;
  chain::WaitUntil([&] { return (found = chain::ProcessesOf(run.Path())).size() == 1; }, 60000);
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

// A run's session bus: named in the environment in place of any other, the accessibility bus
// started through it where installed, every process of it in the run's runtime folder, and once
// it ends nothing of it left running or stale.
TEST(E2eSessionBus, EndsWithEverythingItStartedAndLeavesNothingStale) {
  TempFolder run;
  std::vector<std::string> env{"PATH=" + std::string(std::getenv("PATH")), "XDG_RUNTIME_DIR=" + run.Path(),
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=/elsewhere", "AT_SPI_BUS_ADDRESS=unix:path=/a11y"};
  e2e::SessionBus bus;
  std::string error;
  ASSERT_TRUE(bus.Start(env, &error)) << error;
  const std::vector<std::string> named = bus.Environment(env);
  if (bus.Address().empty()) {
    EXPECT_EQ(named, (std::vector<std::string>{env[0], env[1]}));
    GTEST_SKIP() << "dbus-daemon is not installed: no bus";
  }
  EXPECT_EQ(named, (std::vector<std::string>{env[0], env[1], "DBUS_SESSION_BUS_ADDRESS=" + bus.Address()}));
  EXPECT_EQ(bus.Address().rfind("unix:path=" + run.Path() + "/", 0), 0u) << bus.Address();
  std::string out;
  EXPECT_EQ(bus.Send({"--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.GetId"}, &out), 0) << out;
  const std::string a11y = bus.StartAccessibility(&error);
  const bool accessibility = !a11y.empty();
  if (accessibility) {
    EXPECT_EQ(a11y.rfind("unix:", 0), 0u) << a11y;
  }
  // The daemon, and where installed at-spi-bus-launcher and the accessibility bus's daemon.
  const std::vector<chain::RunProcess> running = chain::ProcessesOf(run.Path());
  std::vector<pid_t> ofRun, ofBus;
  for (const chain::RunProcess& p : running) ofRun.push_back(p.pid);
  for (const LiveProcess& p : bus.Processes()) ofBus.push_back(p.pid);
  std::sort(ofRun.begin(), ofRun.end());
  std::sort(ofBus.begin(), ofBus.end());
  EXPECT_EQ(ofRun, ofBus);
  EXPECT_GE(ofBus.size(), accessibility ? 3u : 1u);

  bus.End();
  EXPECT_TRUE(chain::WaitUntil([&] { return chain::ProcessesOf(run.Path()).empty(); }, 60000));
  EXPECT_TRUE(bus.Processes().empty());
  EXPECT_EQ(e2e::StaleEntries(run.Path()), std::vector<std::string>{});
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

// Read on as the voice writes: the unfinished line is read once it is whole, and nothing twice.
TEST(E2eVoiceRecord, ReadingOnTakesEachLineOnceItIsWhole) {
  TempFolder run;
  const std::string file = run.Path() + "/voice.txt";
  std::ofstream(file) << "12\tended\t340\tCopies 2\tCopies 2\n420\tend";
  std::vector<e2e::Utterance> u;
  const long long first = e2e::ReadUtterancesFrom(file, 0, &u);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(e2e::ReadUtterancesFrom(file, first, &u), first);
  ASSERT_EQ(u.size(), 1u);
  std::ofstream(file, std::ios::app) << "ed\t430\tTray 2\tTray 2\n";
  const long long second = e2e::ReadUtterancesFrom(file, first, &u);
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[1].handed, 420);
  EXPECT_EQ(u[1].plain, "Tray 2");
  EXPECT_EQ(e2e::ReadUtterancesFrom(file, second, &u), second);
  EXPECT_EQ(u.size(), 2u);
}

// wm-close: what it refuses, and a process without a window.
TEST_F(E2eWmClose, BadArgumentsAndNoWindowAreReportedByTheExitCode) {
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

using E2eTolviEnd = e2e::RunTest;

// Tolvi killed under a run: its waits stop at once and fail saying so, with its exit status and
// its output.
TEST_F(E2eTolviEnd, TheRunsWaitsGiveUpOnceTolviHasEnded) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  e2e::Run& run = TheRun();
  ASSERT_EQ(run.TolviEnded(), "");
  ASSERT_EQ(::kill(run.TolviPid(), SIGKILL), 0);
  int found = 0;
  EXPECT_NONFATAL_FAILURE(found = run.WaitUtterance("never said", 0, 600000), "Tolvi ended, exit status 137");
  EXPECT_EQ(found, -1);
  EXPECT_FALSE(run.WaitRunning({"no such program"}, 600000));  // said once already
  EXPECT_EQ(run.TolviEnded().rfind("Tolvi ended, exit status 137; its output:\n", 0), 0u) << run.TolviEnded();
  EXPECT_EQ(run.WaitTolvi(), 137);
}

using E2eChainEnd = e2e::RunTest;

// The bridge stands in for Tolvi: when the UI's session closes, every process of the chain ends
// and leaves no stale socket or lock in the runtime folder.
TEST_F(E2eChainEnd, TheUisCloseEndsEveryProcessAndLeavesNothingStale) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.tolvi = false}));
  TestProcess& ui = TheRun().Chain().Client({"expect status='ready'", "send Ping", "expect <Ping!/>", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  std::string left;
  EXPECT_TRUE(TheRun().CheckEnd(&left)) << left;
}

}  // namespace
