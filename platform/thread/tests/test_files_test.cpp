// What a test reads of its processes' files: whole files, as far as they go, and nothing but an
// empty text where a read fails (a stream would throw from inside its iterator). And a process
// noted earlier is signalled only while it is still the test's own.
#include "platform/test_files.h"
#include "platform/test_time.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(TestFiles, ReadsWhatThereIsAndNeverThrows) {
  const fs::path folder = fs::temp_directory_path() / ("test-files-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string text(20000, 'x');
  std::ofstream(folder / "file") << text;
  struct Case {
    std::string path;
    std::string read;
    bool whole;
  } cases[] = {
      {(folder / "file").string(), text, true},
      {(folder / "missing").string(), "", false},
      {folder.string(), "", false},  // opens, and every read fails (EISDIR)
  };
  for (const Case& c : cases) {
    bool whole = !c.whole;
    std::string read;
    EXPECT_NO_THROW(read = win::ReadWhole(c.path, &whole)) << c.path;
    EXPECT_EQ(read, c.read) << c.path;
    EXPECT_EQ(whole, c.whole) << c.path;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Only a process whose environment holds the entry whole is signalled.
TEST(TestFiles, SignalsOnlyAProcessThatIsStillOurs) {
  char arg0[] = "sleep", arg1[] = "60", mark[] = "TEST_FILES_MARK=ours";
  char* argv[] = {arg0, arg1, nullptr};
  char* envp[] = {mark, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, envp), 0);
  // Read once the program runs (before its exec it still has this process's environment).
  win::TestWaitUntil(
      [&] { return win::ReadWhole("/proc/" + std::to_string(pid) + "/environ").find(mark) != std::string::npos; }, 10000,
      [] { ::usleep(10000); });
  for (const char* other :
       {"TEST_FILES_MARK=theirs", "TEST_FILES_MARK=", "TEST_FILES_MARK=our", "EST_FILES_MARK=ours"})
    EXPECT_FALSE(win::SignalIfStillOurs(pid, SIGKILL, other)) << other;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "signalled though not ours";
  EXPECT_TRUE(win::SignalIfStillOurs(pid, SIGKILL, mark));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Ended and reaped: its number is nobody's, or another program's.
  EXPECT_FALSE(win::SignalIfStillOurs(pid, SIGKILL, mark));
}

}  // namespace
