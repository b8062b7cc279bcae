// The log viewer tool as a second process: a program's records reach it after registration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/Logger.h"

// Runs the viewer as a child process and compares the lines it prints with what this process logs.
// The fixture makes a private runtime folder, Start connects the child's standard output to a pipe
// and waits for "ready", and from then on the test plays the logging program. Registration has to
// come after Start, since only a published viewer can be found, and Line takes the output strictly
// in the order printed.
extern char** environ;

namespace {

class LogviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::CoInitialize();
    char tmpl[] = "/tmp/lvt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The viewer gets its environment when it is spawned, so both variables must be set before
    // Start.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("OBJLINK_CLASS_TABLE", (dir_ + "/none.tab").c_str(), 1);
  }
  void TearDown() override {
    // The test for a positive pid matters: kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Start(std::vector<std::string> args) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    args.insert(args.begin(), LOGVIEW_PATH);
    std::vector<char*> argv;
    // The pointers are taken only after the program name is inserted, because the insertion may
    // move the strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, LOGVIEW_PATH, &fa, nullptr, argv.data(), environ), 0);
    // The parent also gives up its copy of the write end, or Line would never see the end of the
    // output after the viewer exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    ASSERT_EQ(Line(), "ready");
  }
  // The next line the viewer printed ("" at its end).
  std::string Line() {
    char buf[4096];
    if (out_ == nullptr || !std::fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string dir_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST_F(LogviewTest, RecordsReachTheViewerAfterRegistration) {
  ASSERT_NO_FATAL_FAILURE(Start({"--disable", "4"}));
  SetLogAppName("LogviewTest");
  ASSERT_TRUE(RegisterWithLogServer());
  EXPECT_EQ(Line(), "registered LogviewTest");
  // Posted first on purpose: if the mask did not work, this record would be the next line and the
  // checks on the first one would fail.
  ASSERT_TRUE(PostLogMessage(LOG_TYPE_TRACE, "masked off by the viewer", nullptr));
  ASSERT_TRUE(PostLogMessage(LOG_TYPE_ERROR, "first\nline", "<doc/>"));
  ASSERT_TRUE(PostLogMessage(LOG_TYPE_MESSAGE_IO, "second", nullptr));
  const std::string first = Line();
  EXPECT_EQ(first.rfind("<LogviewTest> [", 0), 0u) << first;
  EXPECT_NE(first.find("] 8 first\\nline | <doc/>"), std::string::npos) << first;
  const std::string second = Line();
  EXPECT_NE(second.find("] 3 second | "), std::string::npos) << second;
  EXPECT_TRUE(ShutdownLogging());
  EXPECT_EQ(Line(), "LoggerExiting");
  SetLogAppName("NoName");
}

// A viewer that takes no more records, stopped or with its output unread, is cut off after the
// call limit, with an error record: the logger thread is free again and the shutdown is done in time.
TEST_F(LogviewTest, AViewerThatTakesNoRecordsIsCutOff) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "output unread");
    // The hook holds its own share of the counter, so the counter lives as long as the hook does.
    auto cutOff = std::make_shared<std::atomic<int>>(0);
    common::SetLogHook([cutOff](const common::LogRecordView& r) {
      if (r.type == LOG_TYPE_ERROR && r.info.find("Logger : the log viewer (process ") == 0 &&
          r.info.find("did not take a record within") != std::string::npos)
        ++*cutOff;
    });
    ASSERT_NO_FATAL_FAILURE(Start({}));
    // With a pipe of 4096 bytes, two records of about 2030 bytes fit and the third blocks the
    // viewer's flush, well before the 16 sent below.
    fcntl(fileno(out_), F_SETPIPE_SZ, 4096);
    SetLogAppName("LogviewTest");
    ASSERT_TRUE(RegisterWithLogServer());
    ASSERT_EQ(Line(), "registered LogviewTest");
    if (stopped) ::kill(pid_, SIGSTOP);
    // More than the pipe holds: the viewer blocks writing them out.
    for (int i = 0; i < 16; ++i) PostLogMessage(LOG_TYPE_MESSAGE, std::string(2000, 'r'), nullptr);
    EXPECT_TRUE(ShutdownLogging());
    EXPECT_EQ(cutOff->load(), 1);
    common::SetLogHook({});
    SetLogAppName("NoName");
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Both members are reset so that TearDown neither signals a pid already reaped nor closes the
    // stream twice.
    pid_ = -1;
    std::fclose(out_);
    out_ = nullptr;
  }
}

TEST_F(LogviewTest, ASecondViewerIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  pid_t second = -1;
  char* argv[] = {const_cast<char*>(LOGVIEW_PATH), nullptr};
  // The first viewer has already printed "ready", so it is published, and the second one inherits
  // the same runtime folder and meets it there.
  ASSERT_EQ(posix_spawn(&second, LOGVIEW_PATH, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
