// A log viewer that takes no more records (stopped, or its output unread) holds up no program of
// the chain: the bridge, the router and machine services cut it off, say so, end as they would
// without it, and the next start works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ChainTest.h"

namespace {

enum class Stuck { stopped, unread };

// The viewer, its output a file, or a pipe of one page that the test holds and never reads.
struct Viewer {
  chain::Program program;
  int pipe = -1;
  ~Viewer() {
    program.Stop();
    if (pipe >= 0) ::close(pipe);
  }
  // Stops taking records: stopped, or its pipe filled up so that its next line blocks it.
  void Stick(Stuck how) {
    if (how == Stuck::stopped) {
      ::kill(program.Pid(), SIGSTOP);
      return;
    }
    const std::string filler(512, 'f');
    for (std::size_t n = filler.size(); n > 0; n /= 2) {
      while (::write(pipe, filler.data(), n) > 0) {
      }
    }
  }
};

class ChainLogViewer : public ChainTest, public ::testing::WithParamInterface<Stuck> {
 protected:
  bool StartViewer(Viewer& v) {
    std::string out = Chain().Folder() + "/records.log";
    if (GetParam() == Stuck::unread) {
      out = Chain().Folder() + "/viewer.pipe";
      if (::mkfifo(out.c_str(), 0600) != 0) return false;
      v.pipe = ::open(out.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (v.pipe < 0) return false;
      ::fcntl(v.pipe, F_SETPIPE_SZ, 4096);
    }
    if (!v.program.Start(std::string(COPIER_BIN_DIR) + "/logview", {}, Chain().Environment(), Chain().Folder(), out))
      return false;
    std::string said;
    return chain::WaitUntil([&] {
      if (v.pipe < 0) return chain::ReadFile(out).find("ready\n") != std::string::npos;
      char c;
      while (said.find("ready\n") == std::string::npos && ::read(v.pipe, &c, 1) == 1) said += c;
      return said.find("ready\n") != std::string::npos;
    });
  }
  // Which programs of the chain run, for a failure's message.
  std::string Running() {
    std::string running;
    for (const char* program : {"HalbrinClient", "TarnelClientLib", "TarnelMachSvcs"}) {
      running += std::string(" ") + program + (Chain().Alive(program).empty() ? " no" : " yes");
    }
    return running;
  }
  // A session of the UI: ready, the viewer stuck (when told), a ping.
  void Session(Viewer& v, bool stick) {
    chain::UiSocket ui;
    ASSERT_TRUE(ui.Connect(Chain().Port(), 60000));
    ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 120000)) << "running:" << Running() << "\n" << ui.Received();
    if (stick) v.Stick(GetParam());
    ASSERT_TRUE(ui.Send({"Ping"}));
    ASSERT_TRUE(ui.WaitCount("<Ping!/>", 1, 120000)) << ui.Received();
  }  // the UI goes: the bridge ends, and with it the router and machine services
};

TEST_P(ChainLogViewer, AViewerThatTakesNoRecordsHoldsUpNoProgram) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.startBridge = false, .logViewer = false}));
  Viewer viewer;
  ASSERT_TRUE(StartViewer(viewer));
  std::string error;
  ASSERT_TRUE(Chain().StartBridge(&error)) << error;
  ASSERT_TRUE(chain::WaitUntil([&] { return !Chain().Alive("TarnelMachSvcs").empty(); }));
  {
    SCOPED_TRACE("the first session, the viewer stuck once it is ready");
    ASSERT_NO_FATAL_FAILURE(Session(viewer, true));
  }
  // Generous limits: only a hang fails them.
  EXPECT_EQ(Chain().WaitBridge(120000), 0);
  EXPECT_TRUE(Chain().WaitAllGone(120000));
  const std::string said = chain::ReadFile(Chain().Folder() + "/bridge.out");
  for (const char* program : {"HalbrinClient", "TarnelClientLib", "TarnelMachSvcs"}) {
    EXPECT_NE(said.find(std::string(program) + ": Logger : the log viewer (process " +
                        std::to_string(viewer.program.Pid()) + ") did not take a record within"),
              std::string::npos)
        << program << "\n"
        << said;
  }
  // The next start works (the viewer gone for good).
  ::kill(viewer.program.Pid(), SIGKILL);
  ASSERT_GE(viewer.program.Wait(60000), 0);
  ASSERT_TRUE(Chain().StartBridge(&error)) << error;
  {
    SCOPED_TRACE("the next start, the viewer gone");
    ASSERT_NO_FATAL_FAILURE(Session(viewer, false));
  }
  EXPECT_EQ(Chain().WaitBridge(120000), 0);
  EXPECT_TRUE(Chain().WaitAllGone(120000));
}

INSTANTIATE_TEST_SUITE_P(Viewer, ChainLogViewer, ::testing::Values(Stuck::stopped, Stuck::unread),
                         [](const ::testing::TestParamInfo<Stuck>& info) {
                           return info.param == Stuck::stopped ? std::string("Stopped") : std::string("OutputUnread");
                         });

}  // namespace
