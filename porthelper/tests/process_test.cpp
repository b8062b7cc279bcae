// The port helper as a program: started by activation, shared by its clients, one object each,
// ending after its last client; device changes reaching every client's object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ClientProcess.h"
#include "PtyPair.h"
#include "ZindleFolder.h"
#include "platform/test_files.h"
#include "platform/test_time.h"
#include "porthelper/ZindleP.h"

extern char** environ;

using namespace win;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCopierPath = "/dev/bus/usb/003/007";

bool Alive(int pid) { return kill(pid, 0) == 0; }

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Eventually(const std::function<bool()>& condition, int limitMs = 60000) {
  return TestWaitUntil(condition, limitMs, [] { Sleep(5); });
}

class ZindleProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterZindleInterfaces();
    CoInitialize();
    dir_ = folder_.dir;
    // The helper is started through a script that notes each start.
    const fs::path script = dir_ / "zindle.sh";
    std::ofstream(script) << "#!/bin/sh\necho $$ >> " << (dir_ / "starts").string() << "\nexec " << ZINDLE_PROGRAM
                          << " \"$@\" 2>> " << (dir_ / "zindle.err").string() << "\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(dir_ / "classes.tab") << kZindleProgId << " " << GuidToString(CLSID_ZindleP) << " "
                                        << script.string() << " multiple\n";
    setenv("OBJLINK_CLASS_TABLE", (dir_ / "classes.tab").c_str(), 1);
    folder_.Ports("COM1=" + pty_.slave + "\n");
  }
  void TearDown() override {
    for (int pid : Starts()) SignalIfStillOurs(pid, SIGKILL, "XDG_RUNTIME_DIR=" + dir_.string());
  }
  std::vector<int> Starts() {
    std::vector<int> pids;
    std::ifstream in(dir_ / "starts");
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  ComPtr<IDispatch> Create() {
    ComPtr<IDispatch> z;
    EXPECT_EQ(CoCreateInstance(CLSID_ZindleP, nullptr, CLSCTX_LOCAL_SERVER, DIID_IZindleP, z.OutVoid()), S_OK);
    return z;
  }
  static HRESULT Call(IDispatch* z, DISPID id, Args args, VARIANT* result) {
    DISPPARAMS p{std::move(args)};
    return z->Invoke(id, DISPATCH_METHOD, &p, result);
  }
  static VARIANT Ask(IDispatch* z, DISPID id, Args args = {}) {
    VARIANT r;
    EXPECT_EQ(Call(z, id, std::move(args), &r), S_OK) << id;
    return r;
  }
  static void Wake(IDispatch* z) {
    EXPECT_TRUE(Ask(z, DISPID_InitializeServer).boolVal);
    Ask(z, DISPID_EnumCommunicationPorts);
  }
  void Copier(bool present) { folder_.Copier(kCopierPath, present); }

  ZindleFolder folder_;
  fs::path dir_;
  PtyPair pty_;
};

TEST_F(ZindleProcessTest, TwoClientsGetTwoObjectsWithTheirOwnLists) {
  auto a = Create();
  auto b = Create();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ObjectPeerPid(a.get()), ObjectPeerPid(b.get()));
  EXPECT_EQ(Starts().size(), 1u);
  Wake(a.get());
  Wake(b.get());
  // Each object has port 1 free: locking it through one leaves the other's free.
  EXPECT_TRUE(Ask(a.get(), DISPID_LockSerialPort, {VARIANT::I4(1)}).boolVal);
  EXPECT_FALSE(Ask(a.get(), DISPID_LockSerialPort, {VARIANT::I4(1)}).boolVal);
  EXPECT_EQ(Ask(b.get(), DISPID_GetAvailableSerialPort).lVal, 1);
  EXPECT_EQ(Ask(b.get(), DISPID_GetAvailableModemPort).lVal, -1);
  // Typed calls: wrong counts, types and ids are refused across the processes too.
  VARIANT r;
  EXPECT_EQ(Call(a.get(), DISPID_LockSerialPort, {}, &r), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(a.get(), DISPID_USBDeviceAvailable, {VARIANT::Bool(true)}, &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(Call(a.get(), 99, {}, &r), DISP_E_MEMBERNOTFOUND);
  VARIANT big = Ask(a.get(), DISPID_GetUSBDevicePathFromSerialNum, {VARIANT::Text(std::string(1 << 20, 'n'))});
  EXPECT_EQ(big.bstrVal, Bstr(""));
}

TEST_F(ZindleProcessTest, DeviceChangesReachEveryClientsObject) {
  auto a = Create();
  auto b = Create();
  ASSERT_TRUE(a && b) << "no port helper object";
  Wake(a.get());
  Wake(b.get());
  const Args path{VARIANT::Text(kCopierPath)};
  auto available = [&](IDispatch* z) { return Ask(z, DISPID_USBDeviceAvailable, path).boolVal; };
  for (int round = 0; round < 2; ++round) {
    Copier(true);
    ASSERT_TRUE(Eventually([&] { return available(a.get()) && available(b.get()); })) << round;
    EXPECT_EQ(Ask(a.get(), DISPID_DefaultUSBDevicePath).bstrVal, Bstr(kCopierPath));
    EXPECT_EQ(Ask(b.get(), DISPID_GetUSBDevicePathFromSerialNum, {VARIANT::Text("No Serial Number")}).bstrVal,
              Bstr(kCopierPath));
    Copier(false);
    ASSERT_TRUE(Eventually([&] { return !available(a.get()) && !available(b.get()); })) << round;
    EXPECT_EQ(Ask(b.get(), DISPID_DefaultUSBDevicePath).bstrVal, Bstr(""));
  }
}

TEST_F(ZindleProcessTest, AHelperKilledMidCallLeavesTheCallerDisconnected) {
  auto z = Create();
  ASSERT_TRUE(z);
  EXPECT_TRUE(Ask(z.get(), DISPID_InitializeServer).boolVal);
  std::ofstream(dir_ / "dev" / ".stall") << "";
  HRESULT hr = S_OK;
  std::thread caller([&] {
    CoInitialize();
    VARIANT r;
    hr = Call(z.get(), DISPID_EnumCommunicationPorts, {}, &r);
  });
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "dev" / ".stalled"); }));
  const int pid = ObjectPeerPid(z.get());
  kill(pid, SIGKILL);
  caller.join();
  EXPECT_EQ(hr, RPC_E_DISCONNECTED);
  VARIANT r;
  EXPECT_EQ(Call(z.get(), DISPID_DefaultUSBDevicePath, {}, &r), RPC_E_DISCONNECTED);
  // The caller goes on: a new helper serves a new object.
  fs::remove(dir_ / "dev" / ".stall");
  auto again = Create();
  ASSERT_TRUE(again);
  EXPECT_NE(ObjectPeerPid(again.get()), pid);
  Wake(again.get());
}

TEST_F(ZindleProcessTest, AKilledClientsObjectGoesAndTheHelperEndsAfterTheLast) {
  ClientProcess first, second;
  ASSERT_TRUE(first.Start(TEST_CLIENT, {"hold"}));
  const std::string ready = first.ReadLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  const int helper = std::stoi(ready.substr(6));
  ASSERT_TRUE(second.Start(TEST_CLIENT, {"hold"}));
  EXPECT_EQ(second.ReadLine(), ready);  // the same helper
  // The first object is the running one; it goes with its client.
  {
    ComPtr<IUnknown> running;
    ASSERT_EQ(GetActiveObject(CLSID_ZindleP, nullptr, running.Out()), S_OK);
  }
  first.Kill();
  EXPECT_TRUE(Eventually([&] {
    ComPtr<IUnknown> running;
    return GetActiveObject(CLSID_ZindleP, nullptr, running.Out()) == MK_E_UNAVAILABLE;
  }));
  EXPECT_TRUE(Alive(helper));
  second.Kill();
  EXPECT_TRUE(Eventually([&] { return !Alive(helper); }));
}

// A log viewer that takes no more records, stopped or with its output unread, holds up no helper:
// it is cut off (said on the helper's standard error), the helper ends after its last client, and
// the next start works.
// The log viewer, ready; its output a pipe of one page (out[0] the test's reading end), read up to
// "ready" and then no more.
pid_t StartViewer(int out[2]) {
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  fcntl(out[0], F_SETPIPE_SZ, 4096);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  char* argv[] = {const_cast<char*>(LOGVIEW_PROGRAM), nullptr};
  pid_t viewer = -1;
  const int spawned = posix_spawn(&viewer, LOGVIEW_PROGRAM, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (spawned != 0) return -1;
  std::string said;
  for (char c; said.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1;) said += c;
  if (said == "ready\n") return viewer;
  kill(viewer, SIGKILL);
  waitpid(viewer, nullptr, 0);
  return -1;
}

// Whatever fails, the viewer (perhaps stopped) does not outlive the case.
struct EndViewer {
  pid_t pid;
  int fd;
  ~EndViewer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) close(fd);
  }
};

TEST_F(ZindleProcessTest, AViewerThatTakesNoRecordsHoldsUpNoHelper) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped viewer" : "viewer's output unread");
    int out[2] = {-1, -1};
    const pid_t viewer = StartViewer(out);
    const EndViewer end{viewer, out[0]};
    ASSERT_GT(viewer, 0);

    auto z = Create();
    ASSERT_TRUE(z);
    const int helper = ObjectPeerPid(z.get());
    if (stopped) {
      kill(viewer, SIGSTOP);
    } else {
      // The pipe filled up (through a writing end of the test's own, which does not block): the
      // viewer's next line blocks it.
      const int fill = open(("/proc/self/fd/" + std::to_string(out[0])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fill, 0);
      const std::string filler(512, 'f');
      for (size_t n = filler.size(); n > 0; n /= 2) {
        while (write(fill, filler.data(), n) > 0) {
        }
      }
      close(fill);
    }
    Wake(z.get());
    z.Reset();
    // A guard against a hang only.
    EXPECT_TRUE(Eventually([&] { return !Alive(helper); }, 120000));
    const std::string err = ReadAll(dir_ / "zindle.err");
    EXPECT_NE(err.find("Zindle: Logger : the log viewer (process " + std::to_string(viewer) + ") did not take a record"),
              std::string::npos)
        << err;
  }
  auto again = Create();
  ASSERT_TRUE(again);
  Wake(again.get());
}

// A helper started while the viewer is stopped waits for it no longer than its call limit, says so
// on its standard error, and serves.
TEST_F(ZindleProcessTest, AViewerStoppedBeforeTheStartIsCutOffAndSaidSo) {
  int out[2] = {-1, -1};
  const pid_t viewer = StartViewer(out);
  const EndViewer end{viewer, out[0]};
  ASSERT_GT(viewer, 0);
  kill(viewer, SIGSTOP);
  auto z = Create();
  if (z) Wake(z.get());
  const std::string err = ReadAll(dir_ / "zindle.err");
  EXPECT_NE(err.find("Zindle: Logger : the log viewer did not answer the registration within"), std::string::npos)
      << err;
}

TEST_F(ZindleProcessTest, TheHelperEndsWhenItsLastClientLetsGo) {
  ClientProcess client;
  ASSERT_TRUE(client.Start(TEST_CLIENT, {"hold"}));
  const std::string ready = client.ReadLine();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  const int helper = std::stoi(ready.substr(6));
  client.CloseInput();
  EXPECT_EQ(client.Wait(60000), 0);
  EXPECT_TRUE(Eventually([&] { return !Alive(helper); }));
}

}  // namespace

namespace {

// Machine services' driver box and its drivers take the running helper or start one.
class DriverBoxWithZindleTest : public ZindleProcessTest {
 protected:
  // Lines of a driver-box client up to "up" (or its end).
  static std::vector<std::string> UntilUp(ClientProcess& client) {
    std::vector<std::string> lines;
    for (std::string line; !(line = client.ReadLine()).empty();) {
      lines.push_back(line);
      if (line == "up" || line == "no link" || line == "start failed") break;
    }
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(DriverBoxWithZindleTest, TwoMachineServicesProcessesShareOneHelper) {
  ClientProcess a, b;
  ASSERT_TRUE(a.Start(DRIVERBOX_CLIENT, {}));
  ASSERT_TRUE(b.Start(DRIVERBOX_CLIENT, {}));
  const auto la = UntilUp(a), lb = UntilUp(b);
  EXPECT_TRUE(Has(la, "up"));
  EXPECT_TRUE(Has(lb, "up"));
  for (const auto& lines : {la, lb}) {
    for (const auto& l : lines) EXPECT_EQ(l.rfind("log ", 0), std::string::npos) << l;  // nothing went wrong
  }
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  a.CloseInput();
  b.CloseInput();
  EXPECT_EQ(a.Wait(60000), 0);
  EXPECT_EQ(b.Wait(60000), 0);
  EXPECT_TRUE(Eventually([&] { return !Alive(starts[0]); }));
}

TEST_F(DriverBoxWithZindleTest, WithoutAHelperTheLinkComesUp) {
  std::ofstream(dir_ / "classes.tab") << "# no helper\n";
  ClientProcess client;
  ASSERT_TRUE(client.Start(DRIVERBOX_CLIENT, {}));
  const auto lines = UntilUp(client);
  EXPECT_TRUE(Has(lines, "log driverBoxThreadMain : could not get a Zindle instance"));
  EXPECT_TRUE(Has(lines, "up"));
}

TEST_F(DriverBoxWithZindleTest, AHelperKilledMidCallIsLoggedAndTheLinkComesUp) {
  std::ofstream(dir_ / "dev" / ".stall") << "";
  ClientProcess client;
  ASSERT_TRUE(client.Start(DRIVERBOX_CLIENT, {}));
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir_ / "dev" / ".stalled"); }));
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  kill(starts[0], SIGKILL);
  fs::remove(dir_ / "dev" / ".stall");
  const auto lines = UntilUp(client);
  EXPECT_TRUE(Has(lines, "log Zindle : EnumCommunicationPorts failed 0x80010108"));
  EXPECT_TRUE(Has(lines, "up"));
}

}  // namespace

namespace {

// Started by hand (offscreen without a display): the program's own object is the running object,
// served on the main thread by the dialog's loop.
TEST_F(ZindleProcessTest, StandAloneServesItsOwnObjectFromTheDialogsThread) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ClientProcess zindle;
  ASSERT_TRUE(zindle.Start(ZINDLE_PROGRAM, {}));
  ComPtr<IUnknown> running;
  ASSERT_TRUE(Eventually([&] { return GetActiveObject(CLSID_ZindleP, nullptr, running.Out()) == S_OK; }));
  ComPtr<IDispatch> z;
  ASSERT_EQ(running.As(DIID_IZindleP, &z), S_OK);
  EXPECT_EQ(ObjectPeerPid(z.get()), zindle.Pid());
  Wake(z.get());
  EXPECT_EQ(Ask(z.get(), DISPID_GetAvailableSerialPort).lVal, 1);
  Copier(true);
  EXPECT_TRUE(Eventually([&] { return Ask(z.get(), DISPID_USBDeviceAvailable, {VARIANT::Text(kCopierPath)}).boolVal; }));
}

}  // namespace
