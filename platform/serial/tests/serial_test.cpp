/*
 * Exercises the serial library against a pseudo-terminal: the library opens the slave end as a
 * port while the test plays the device at the master end. The fixture writes a settings file into
 * a folder of its own and points the library at it, so no real serial hardware is needed. The
 * tests cover name mapping, refused devices, exclusive opening, line settings and data transfer,
 * then the ways a blocked read ends: a message, a close and a hang-up.
 */
#include "platform/serial.h"
#include "platform/test_time.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace win;

namespace {

// A pseudo-terminal whose slave end is COM 1 in a settings file of its own.
class PtyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    // Copied into a string at once, because ptsname returns a buffer that a later call may
    // overwrite.
    slave_ = ptsname(master_);
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("serial_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // COM1 is the working port. COM2 names an ordinary file and COM3 a relative path, the two
    // kinds of entry that must be refused.
    WriteSettings("[Ports]\nCOM1=" + slave_ + "\nCOM2=" + (dir_ / "plain").string() + "\nCOM3=relative/tty\n");
    std::ofstream(dir_ / "plain") << "not a terminal";
  }
  void TearDown() override {
    // The hang-up test closes the master itself and sets -1, so that it is not closed twice.
    if (master_ >= 0) close(master_);
    // The settings path is global to the process and would otherwise still name the removed
    // folder.
    SetCommPortSettingsFile("");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void WriteSettings(const std::string& text) {
    std::ofstream(dir_ / "ports.ini") << text;
    SetCommPortSettingsFile((dir_ / "ports.ini").string());
  }
  // Stops early on a time-out or a failed read and returns what it has, so a missing byte shows up
  // as a failed comparison instead of a hang. The limit applies to each poll, not to the whole
  // call.
  std::string ReadMaster(size_t n, int timeoutMs = 5000) {
    std::string got;
    while (got.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) break;
      char buf[256];
      ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  int master_ = -1;
  std::string slave_;
  std::filesystem::path dir_;
};

TEST_F(PtyFixture, PortNamesMapThroughTheSettings) {
  EXPECT_EQ(CommPortDevicePath("COM1"), slave_);
  EXPECT_EQ(CommPortDevicePath("\\\\.\\COM1"), slave_);
  // The settings have no COM7 entry, so the built-in device path is used.
  EXPECT_EQ(CommPortDevicePath("COM7"), "/dev/ttyS6");
  // These fail for different reasons: "COM0" and "COM256" on range, "COM01" on its leading zero,
  // "COM" and "../COM1" on length, "COM1x" on a non-digit and "LPT1" on its letters.
  for (const char* bad : {"COM0", "COM256", "COM01", "LPT1", "COM", "COM1x", "../COM1", ""}) {
    EXPECT_EQ(CommPortDevicePath(bad), "") << bad;
    // Cleared so that the code checked below must come from this open.
    SetLastError(0);
    EXPECT_EQ(OpenCommPort(bad), nullptr) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << bad;
  }
  EXPECT_EQ(CommPortDevicePath(nullptr), "");
}

TEST_F(PtyFixture, OnlyTerminalDevicesAtAbsolutePathsOpen) {
  EXPECT_EQ(OpenCommPort("COM2"), nullptr);  // a plain file
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenCommPort("COM3"), nullptr);  // a relative path
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  WriteSettings("[Ports]\nCOM1=" + (dir_ / "missing").string() + "\n");
  EXPECT_EQ(OpenCommPort("COM1"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PtyFixture, OpenIsExclusiveUntilClosed) {
  HCOMM port = OpenCommPort("COM1");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(OpenCommPort("COM1"), nullptr);
  const DWORD e = GetLastError();
  // Which code comes back depends on privileges: exclusive mode stops an ordinary user at open,
  // while a privileged one gets as far as the flock.
  EXPECT_TRUE(e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) << e;
  EXPECT_TRUE(CloseCommPort(port));
  // The first close took the handle out of the table, so the second finds nothing.
  EXPECT_FALSE(CloseCommPort(port));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HCOMM again = OpenCommPort("COM1");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(CloseCommPort(again));
}

TEST_F(PtyFixture, LineSettingsRoundTrip) {
  HCOMM port = OpenCommPort("COM1");
  ASSERT_NE(port, nullptr);
  DCB dcb;
  dcb.BaudRate = CBR_19200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  // Accepted together with NOPARITY but without effect, since input checking is switched on only
  // along with a parity. For that reason fParity is not compared below.
  dcb.fParity = true;
  EXPECT_TRUE(SetCommState(port, &dcb));
  DCB back;
  ASSERT_TRUE(GetCommState(port, &back));
  EXPECT_EQ(back.BaudRate, 19200u);
  EXPECT_EQ(back.ByteSize, 8);
  EXPECT_EQ(back.Parity, NOPARITY);
  EXPECT_EQ(back.StopBits, ONESTOPBIT);
  EXPECT_FALSE(back.fOutxCtsFlow);
  EXPECT_FALSE(back.fOutX);
  EXPECT_FALSE(back.fInX);

  DCB bad = dcb;
  bad.BaudRate = 12345;
  EXPECT_FALSE(SetCommState(port, &bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Starts again from the good settings, so fErrorChar is the only reason for the refusal.
  bad = dcb;
  bad.fErrorChar = true;
  EXPECT_FALSE(SetCommState(port, &bad));

  COMMPROP prop;
  ASSERT_TRUE(GetCommProperties(port, &prop));
  EXPECT_NE(prop.dwProvCapabilities & PCF_INTTIMEOUTS, 0u);
  COMMTIMEOUTS t;
  t.ReadIntervalTimeout = 7;
  EXPECT_TRUE(SetCommTimeouts(port, &t));
  COMMTIMEOUTS tb;
  ASSERT_TRUE(GetCommTimeouts(port, &tb));
  EXPECT_EQ(tb.ReadIntervalTimeout, 7u);
  EXPECT_TRUE(SetupComm(port, 4096, 4096));
  EXPECT_TRUE(CloseCommPort(port));
}

TEST_F(PtyFixture, BytesTravelBothWays) {
  HCOMM port = OpenCommPort("COM1");
  ASSERT_NE(port, nullptr);
  const char out[] = "\x03\x40\x13\x00\xff";
  DWORD n = 0;
  // The length is given as 5 because the data holds a zero byte, where a string function would
  // stop. Raw mode must pass all five through unchanged.
  EXPECT_EQ(WriteComm(port, out, 5, &n, 1000, false), COMM_IO_DONE);
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(FlushCommBuffers(port, 1000));
  EXPECT_EQ(ReadMaster(5), std::string(out, 5));

  ASSERT_EQ(write(master_, "abc", 3), 3);
  char in[8] = {};
  EXPECT_EQ(ReadComm(port, in, 3, &n, 1000, false), COMM_IO_DONE);
  EXPECT_EQ(std::string(in, n), "abc");

  // Fewer bytes than asked: the limit ends the read with what came.
  ASSERT_EQ(write(master_, "xy", 2), 2);
  // The first pass takes both bytes, the next finds the line empty and waits out the 100 ms, and
  // the count still reports the 2 that came.
  EXPECT_EQ(ReadComm(port, in, 4, &n, 100, false), COMM_IO_TIMEOUT);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);

  ASSERT_EQ(write(master_, "zz", 2), 2);
  // Gives the bytes time to reach the slave's input queue; a purge that ran ahead of them would
  // drop nothing.
  usleep(20000);
  EXPECT_TRUE(PurgeComm(port, PURGE_RXCLEAR | PURGE_RXABORT));
  EXPECT_EQ(ReadComm(port, in, 1, &n, 50, false), COMM_IO_TIMEOUT);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(CloseCommPort(port));
}

TEST_F(PtyFixture, APostedMessageWakesAWaitingRead) {
  HCOMM port = OpenCommPort("COM1");
  ASSERT_NE(port, nullptr);
  DWORD readerId = 0;
  DWORD result = 0;
  HANDLE ready = CreateEvent(true, false);
  std::thread reader([&] {
    MSG m;
    // A thread's message queue must exist before another thread posts to it, so it is made before
    // the id is published.
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);  // make the queue
    readerId = GetCurrentThreadId();
    SetEvent(ready);
    char b;
    DWORD n;
    result = ReadComm(port, &b, 1, &n, INFINITE, true);
    EXPECT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));  // the message stays queued
    EXPECT_EQ(m.message, WM_QUIT);
  });
  ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
  // Gives the reader time to reach its wait. A message posted earlier would also end the read,
  // because ReadComm looks at the queue before it waits.
  usleep(20000);
  EXPECT_TRUE(PostThreadMessage(readerId, WM_QUIT, 0, 0));
  reader.join();
  EXPECT_EQ(result, COMM_IO_MESSAGE);
  CloseHandle(ready);
  EXPECT_TRUE(CloseCommPort(port));
}

TEST_F(PtyFixture, CloseWakesBlockedReadsAndTheirHandleDies) {
  HCOMM port = OpenCommPort("COM1");
  ASSERT_NE(port, nullptr);
  DWORD result = 0;
  DWORD error = 0;
  std::atomic<pid_t> readerTid{0};
  std::thread reader([&] {
    char b;
    DWORD n;
    readerTid = gettid();
    result = ReadComm(port, &b, 1, &n, INFINITE, false);
    // Fetched on the reader's thread, as the last error is kept per thread. The main thread reads
    // both plain variables only after the join.
    error = GetLastError();
  });
  // Closed only once the reader sleeps inside its read.
  while (readerTid == 0) usleep(1000);
  const std::string stat = "/proc/self/task/" + std::to_string(readerTid.load()) + "/stat";
  win::TestWaitUntil(
      [&] {
        std::ifstream f(stat);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The thread's name stands in parentheses and may itself contain one, so the search runs
        // from the end. The state letter follows the last one, and S means sleeping.
        const size_t close = text.rfind(')');
        return close != std::string::npos && text.compare(close, 4, ") S ") == 0;
      },
      50000, [] { usleep(5000); });
  EXPECT_TRUE(CloseCommPort(port));
  reader.join();
  EXPECT_EQ(result, COMM_IO_FAILED);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  char b;
  DWORD n;
  // A new call on the closed port fails at the handle lookup, unlike the blocked read, which was
  // already inside and was aborted.
  EXPECT_EQ(ReadComm(port, &b, 1, &n, 10, false), COMM_IO_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(PtyFixture, AHungUpPeerFailsTheRead) {
  HCOMM port = OpenCommPort("COM1");
  ASSERT_NE(port, nullptr);
  // Closing the only master descriptor hangs up the slave. The read then sees either end of file
  // or EIO, and Transfer reports both as ERROR_BROKEN_PIPE.
  close(master_);
  master_ = -1;
  char b;
  DWORD n;
  EXPECT_EQ(ReadComm(port, &b, 1, &n, 2000, false), COMM_IO_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_TRUE(CloseCommPort(port));
}

}  // namespace
