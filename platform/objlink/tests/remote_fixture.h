// What the two-process test programs share: the fixture that starts test servers in a runtime
// folder of each test's own, and raw connections to a served class.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/test_files.h"
#include "platform/test_time.h"
#include "test_iface.h"

using namespace win;
using namespace testobj;

namespace objlinktest {

inline std::string TestDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

inline bool Alive(int pid) { return ::kill(pid, 0) == 0; }

inline bool WaitGone(int pid) {
  return win::TestWaitUntil([pid] { return !Alive(pid); }, 10000, [] { Sleep(10); });
}

// Runs what arrives for this thread until done() or ten seconds on the clock.
inline bool PumpUntil(const std::function<bool()>& done) {
  return win::TestWaitUntil(done, 10000, [] {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    Sleep(1);
  });
}

// Every test gets its own runtime folder and class table; every server started is killed.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestInterfaces();
    CoInitialize();
    char tmpl[] = "/tmp/olk-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    const std::string table = dir_ + "/classes.tab";
    const std::string server = TestDir() + "/objlink_test_server";
    std::ofstream(table) << "# test classes\n"
                         << "Test.Multi " << GuidToString(CLSID_TestMulti) << " " << server << " multiple\n"
                         << "Test.Single " << GuidToString(CLSID_TestSingle) << " " << server << " single\n";
    setenv("OBJLINK_CLASS_TABLE", table.c_str(), 1);
    setenv("OBJLINK_TEST_LOG", (dir_ + "/log").c_str(), 1);
  }
  void TearDown() override {
    for (int pid : Pids("start")) SignalIfStillOurs(pid, SIGKILL, RuntimeEntry());
    for (int pid : extra_) SignalIfStillOurs(pid, SIGKILL, RuntimeEntry());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // In the environment of every server this test starts.
  std::string RuntimeEntry() const { return "XDG_RUNTIME_DIR=" + dir_; }
  // Pids of the log lines "<what> <pid>".
  std::vector<int> Pids(const std::string& what) {
    std::vector<int> out;
    std::ifstream in(dir_ + "/log");
    std::string w;
    int pid;
    while (in >> w >> pid) {
      if (w == what) out.push_back(pid);
    }
    return out;
  }
  ComPtr<ITestObj> Create(REFCLSID clsid) {
    ComPtr<ITestObj> obj;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj, obj.OutVoid()), S_OK);
    return obj;
  }
  // The object's event connection point, with the sink advised on it; null when either failed.
  static ComPtr<IConnectionPoint> AdviseEvents(ITestObj* obj, IUnknown* sink, std::uint32_t* cookie) {
    ComPtr<IConnectionPointContainer> cpc;
    ComPtr<IConnectionPoint> cp;
    if (obj->QueryInterface(IID_IConnectionPointContainer, cpc.OutVoid()) != S_OK ||
        cpc->FindConnectionPoint(DIID_ITestEvents, cp.Out()) != S_OK || cp->Advise(sink, cookie) != S_OK)
      return {};
    return cp;
  }
  static int PidOf(ITestObj* obj) {
    std::int32_t pid = 0;
    EXPECT_EQ(obj->GetPid(&pid), S_OK);
    return pid;
  }
  std::string dir_;
  std::vector<int> extra_;
};

// The state letter of a thread of this process ('S' while it sleeps in a blocked write).
inline char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// Raw connections to the class's socket.
inline int RawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline std::string Frame(const std::string& body) {
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<char*>(&n), 4) + body;
}

// A request for an object and method with no arguments.
inline std::string Request(std::uint32_t object, REFIID iid, std::uint32_t method) {
  std::string b(1, '\x01');
  std::uint32_t call = 7, argc = 0;
  b.append(reinterpret_cast<char*>(&call), 4);
  b.append(reinterpret_cast<char*>(&object), 4);
  b.append(reinterpret_cast<const char*>(&iid), 16);
  b.append(reinterpret_cast<char*>(&method), 4);
  b.append(reinterpret_cast<char*>(&argc), 4);
  return Frame(b);
}

inline bool ReadExactly(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The result code of the reply frame read from fd, or 1 when the connection closed instead.
inline std::int64_t ReadReply(int fd) {
  std::uint32_t len = 0;
  if (!ReadExactly(fd, reinterpret_cast<char*>(&len), 4) || len < 9 || len > 4096) return 1;
  std::string body(len, '\0');
  if (!ReadExactly(fd, body.data(), len)) return 1;
  std::int32_t hr;
  std::memcpy(&hr, body.data() + 5, 4);
  return hr;
}

// The peer closed (or reset) the connection without sending anything.
inline bool ClosedByPeer(int fd) {
  char c;
  const ssize_t r = ::read(fd, &c, 1);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

}  // namespace objlinktest

using namespace objlinktest;
