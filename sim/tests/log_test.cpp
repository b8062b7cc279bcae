// copier-sim's log file, as a process: the bad input it refuses is written there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "SimProcess.h"
#include "platform/test_time.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, which holds the log and which the environment set in SetUp
// points into. SetUp runs before a test calls Start, so the simulator is launched with those
// settings.
class SimLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/simlogXXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array and dir_ is
    // copied from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);  // no log viewer of another run
    ::setenv("OBJLINK_CLASS_TABLE", (dir_ + "/classes.tab").c_str(), 1);
    ::setenv("COPIER_USB_DIR", (dir_ + "/usb").c_str(), 1);
  }
  void TearDown() override {
    // The simulator stops first because its log lies in the folder about to be removed. Passing an
    // error_code keeps a failed removal from throwing.
    sim_.Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Opens the file anew on every call, so text written since the last call is seen; a file not
  // there yet reads as an empty string.
  std::string Log() const {
    std::ifstream in(dir_ + "/sim.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool WaitForLog(const std::string& text) const {
    return win::TestWaitUntil([&] { return Log().find(text) != std::string::npos; }, 30000,
                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
  }

  std::string dir_;
  SimProcess sim_;
};

TEST_F(SimLogTest, RefusedFrameIsLogged) {
  std::string socketPath;
  ASSERT_TRUE(sim_.Start(SIM_PROGRAM, {"--usb", "--log", dir_ + "/sim.log"}, &socketPath)) << sim_.Why();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socketPath.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const unsigned char bad[] = {1, 0, 0, 0, 42};  // a frame of an unknown kind
  ASSERT_EQ(::send(fd, bad, sizeof(bad), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(bad)));
  // The expected text runs through the newline, so a half-written record does not match yet.
  EXPECT_TRUE(WaitForLog(" 8 copier-sim usb : usb device: malformed frame, connection closed | \n")) << Log();
  ::close(fd);
}

TEST_F(SimLogTest, UnwritableLogRefusesTheStart) {
  std::string line;
  // Starting from -1 shows that the 2 below was really set by Start.
  int code = -1;
  EXPECT_FALSE(sim_.Start(SIM_PROGRAM, {"--usb", "--log", dir_ + "/no/such/folder/sim.log"}, &line, &code));
  EXPECT_EQ(code, 2);
}

}  // namespace
