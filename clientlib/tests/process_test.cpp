// The router as a process: started on demand and shared, its lifetime, two clients on one
// machine (the machine-services document chosen by the class table: the stand-in, or with
// CLIENTLIB_TEST_LINK "serial" or "usb" the real TarnelMachSvcs against copier-sim on that link),
// machine services and clients that die, and the window of a start by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "SimProcess.h"
#include "clientlib/TarnelClientLibP.h"
#include "platform/test_files.h"
#include "platform/test_time.h"
#include "raw_client.h"
#include "xmlutil/XmlScanner.h"

extern char** environ;

namespace {

using namespace win;
using namespace tarnel;

bool PumpUntil(const std::function<bool()>& cond, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(TestLimit(seconds));
  while (std::chrono::steady_clock::now() < end) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    if (cond()) return true;
    Sleep(2);
  }
  return cond();
}

// The state line of a process, for a failure's message.
std::string ProcState(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0 || line.rfind("PPid:", 0) == 0) return line;
  }
  return "gone";
}

// The CPUs a process may run on, as /proc lists them.
std::string AllowedCpus(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line;
  }
  return "gone";
}

bool Gone(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && ::kill(pid, 0) != 0);
}

// A program of the test with stdin and stdout on pipes; its output lines collected by a thread.
class Proc {
 public:
  ~Proc() { Kill(); }
  bool Start(const std::string& program, std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    if (rc != 0) return false;
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char c[4096];
      ssize_t n;
      while ((n = ::read(fd, c, sizeof c)) > 0) {
        buf.append(c, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::lock_guard<std::mutex> hold(lock_);
          lines_.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
        }
      }
      ::close(fd);
    });
    return true;
  }
  void Send(const std::string& line) { (void)!::write(in_, (line + "\n").data(), line.size() + 1); }
  // Lines holding part (and not without).
  std::size_t Count(const std::string& part, const std::string& without = "") {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos && (without.empty() || l.find(without) == std::string::npos);
    return n;
  }
  bool WaitFor(const std::string& part, std::size_t count = 1) {
    return PumpUntil([&] { return Count(part) >= count; });
  }
  void Kill(int sig = SIGKILL) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return pid_; }
  // Ends by itself (its stdin closed): the exit code, or -1.
  int Wait() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      if (reader_.joinable()) reader_.join();
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class DocSink final : public ComObject<IKivoXmlNotifyP, IID_IKivoXmlNotifyP> {
 public:
  HRESULT XmlNotify(const Bstr& message, std::int32_t) override {
    std::lock_guard<std::mutex> hold(lock);
    docs.push_back(message.value_or(""));
    return S_OK;
  }
  std::size_t Count(const std::string& part, const std::string& without = "") {
    std::lock_guard<std::mutex> hold(lock);
    std::size_t n = 0;
    for (const auto& d : docs) n += d.find(part) != std::string::npos && (without.empty() || d.find(without) == std::string::npos);
    return n;
  }
  std::string Find(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& d : docs) {
      if (d.find(part) != std::string::npos) return d;
    }
    return "";
  }
  // The root and response type of each document, for a failure's message.
  std::string Types() {
    std::lock_guard<std::mutex> hold(lock);
    std::string all;
    for (const auto& d : docs) {
      const Bstr type = GetXmlPath(Bstr(d), "/TarnelDoc/TarnelNotifyResponse/kivores:ResponseType/");
      const Bstr answer = GetXmlPath(Bstr(d), "/TarnelDoc/TarnelResponse/kivores:ResponseType/");
      all += GetRootName(Bstr(d)).value_or("?") + ":" + type.value_or(answer.value_or("")) + " ";
    }
    return all;
  }
  std::mutex lock;
  std::vector<std::string> docs;
};

class StatusSink final : public ComObject<IDispatch, IID_IDispatch, DIID_IMachConnMgrNotifyP> {
 public:
  HRESULT Invoke(DISPID, WORD, DISPPARAMS* p, VARIANT*) override {
    if (p == nullptr || p->args.size() != 2) return DISP_E_BADPARAMCOUNT;
    std::lock_guard<std::mutex> hold(lock);
    statuses.push_back(p->args[1].bstrVal.value_or(""));
    return S_OK;
  }
  std::size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock);
    std::size_t n = 0;
    for (const auto& s : statuses) n += s.find(part) != std::string::npos;
    return n;
  }
  std::mutex lock;
  std::vector<std::string> statuses;
};

// This test process as a client: its service object, client channel and manager.
struct Client {
  ComPtr<IKivoXmlServiceP> service;
  ComPtr<IUnknown> channel, manager;
  ComPtr<IKivoXmlNotifyP> send;
  ComPtr<IMachConnMgrP> mgr;
  ComPtr<DocSink> docs = ComPtr<DocSink>::Adopt(new DocSink);
  ComPtr<StatusSink> status = ComPtr<StatusSink>::Adopt(new StatusSink);
  std::uint32_t c1 = 0, c2 = 0;

  void Attach() {
    ComPtr<IUnknown> unk;
    ASSERT_EQ(CoCreateInstance(CLSID_TarnelClientLibP, nullptr, CLSCTX_ALL, IID_IUnknown, unk.OutVoid()), S_OK);
    ASSERT_EQ(unk.As(IID_IKivoXmlServiceP, &service), S_OK);
    ASSERT_EQ(service->GetClientInterface(channel.Out()), S_OK);
    ASSERT_EQ(channel.As(IID_IKivoXmlNotifyP, &send), S_OK);
    ASSERT_TRUE(AfxConnectionAdvise(channel.get(), IID_IKivoXmlNotifyP, docs.get(), true, &c1));
    ASSERT_EQ(service->GetConnMgrInterface(manager.Out()), S_OK);
    ASSERT_EQ(manager.As(IID_IMachConnMgrP, &mgr), S_OK);
    ASSERT_TRUE(AfxConnectionAdvise(manager.get(), DIID_IMachConnMgrNotifyP, static_cast<IDispatch*>(status.get()), true, &c2));
  }
  void Release() {
    send.Reset();
    mgr.Reset();
    channel.Reset();
    manager.Reset();
    service.Reset();
  }
};

std::string Request(const std::string& type, const std::string& params = "");

// "" (the stand-in), "serial" or "usb".
std::string Link() {
  const char* link = std::getenv("CLIENTLIB_TEST_LINK");
  return link ? link : "";
}

// What the tests send and look for, by machine services: the stand-in answers any request with
// "<type>Return" and sends notifications on command; the real one answers device calls from
// copier-sim and reports link state ("CommunicationStatus") at each connection.
struct Machine {
  std::string requestA, answerA, requestB, answerB, notifyType;
};
Machine Kind() {
  if (Link().empty())
    return {Request("SMListStatusesV1", "10"), "SMListStatusesV1Return",
            Request("SMServiceLOAValuesV1", "<value>183</value>"), "SMServiceLOAValuesV1Return", "StatusChngNotifyParams"};
  return {Request("SMGetSWVersionV1"), "<kivores:ResponseType>ExternalVersionStruct</kivores:ResponseType>",
          Request("GetConnectionState"), "<TarnelResponse xmlns:kivores = \"CommunicationStatus.xsd\"",
          "CommunicationStatus"};
}

std::string ConnInfo() {
  // The machine family alone chooses the link driver: Yarro the serial one, TALMO the USB one.
  const bool usb = Link() == "usb";
  const std::string machine = usb ? "<TALMO>1</TALMO>" : "<Yarro>0</Yarro>";
  const std::string type = usb ? "<usb/>" : "<serial><port>1</port></serial>";
  return "<?xml version=\"1.0\"?>\n<TarnelDoc xmlns:kivoConxInfo=\"ConnectionInfo.xsd\">\n\t<kivoConxInfo:ConnectionInfo>\n"
         "\t\t<machine>" + machine + "</machine>\n\t\t<type>" + type + "</type>\n"
         "\t\t<sessionOptions><mode><NonDiagnosticsSession>0</NonDiagnosticsSession></mode>"
         "<configReadOnConnect>true</configReadOnConnect></sessionOptions>\n"
         "\t</kivoConxInfo:ConnectionInfo>\n</TarnelDoc>\n";
}

std::string Request(const std::string& type, const std::string& params) {
  return "<?xml version=\"1.0\"?>\n<TarnelDoc>\n\t<TarnelLvl1Info><ThreadID>0x00000001</ThreadID><transId>1</transId>"
         "</TarnelLvl1Info>\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>" +
         type + "</kivoreq:RequestType>\n\t\t<kivoreq:ParameterList>" + params +
         "</kivoreq:ParameterList>\n\t</TarnelRequest>\n</TarnelDoc>\n";
}

std::string Register(const std::string& type) {
  return "<TarnelDoc>\n\t<TarnelNotifyRequest>\n\t\t<kivoreq:RequestType>RegisterForNotify</kivoreq:RequestType>\n"
         "\t\t<kivoreq:ParameterList array = \"true\"><value>" +
         type + "</value></kivoreq:ParameterList>\n\t</TarnelNotifyRequest>\n</TarnelDoc>\n";
}

std::string OneLine(std::string s) {
  for (std::size_t p; (p = s.find('\n')) != std::string::npos;) s.replace(p, 1, "\\n");
  return s;
}

class RouterProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/clientlib-process-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    folder_ = dir;
    ::setenv("XDG_RUNTIME_DIR", dir, 1);
    const std::string table = folder_ + "/classes.tab";
    if (!Link().empty()) StartCopier();
    std::ofstream(table) << "TarnelClientLibP.Application {51D3ACCF-659B-4BFB-AB34-3F5FEE0DC902} " << COPIER_BIN_DIR
                         << "/TarnelClientLib multiple\n"
                         << "TarnelMachSvcsP.Document {F5A59C0A-1FD9-4AD9-936B-566A009B9B9C} "
                         << std::string(COPIER_BIN_DIR) + (Link().empty() ? "/routerdrv" : "/TarnelMachSvcs") << " single\n";
    ::setenv("OBJLINK_CLASS_TABLE", table.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    CoInitialize();
    RegisterTarnelInterfaces();
  }
  void TearDown() override {
    a_.Release();
    PumpUntil([] { return false; }, 0);
    if (routerPid_ > 0) PumpUntil([&] { return Gone(routerPid_); }, 30);
    std::system(("rm -rf " + folder_).c_str());
  }
  void StartA() {
    ASSERT_NO_FATAL_FAILURE(a_.Attach());
    routerPid_ = ObjectPeerPid(a_.service.get());
    ASSERT_GT(routerPid_, 0);
  }
  // copier-sim on the link, machine services' settings in this test's folder.
  void StartCopier() {
    const std::string bin = COPIER_BIN_DIR;
    std::string device;
    if (Link() == "usb") {
      ::setenv("COPIER_USB_DIR", folder_.c_str(), 1);
      ASSERT_TRUE(sim_.Start(bin + "/copier-sim", {"--usb"}, &device)) << sim_.Why();
    } else {
      ASSERT_TRUE(sim_.Start(bin + "/copier-sim", {"--serial"}, &device)) << sim_.Why();
    }
    std::ofstream(folder_ + "/ports.ini") << "[Ports]\nCOM1=" << (Link() == "serial" ? device : "/dev/null") << "\n";
    std::ofstream(folder_ + "/registry.ini") << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << bin
                                             << "/config.xml\n";
    ::setenv("COPIER_SETTINGS_DIR", folder_.c_str(), 1);
  }
  // The one machine-services process of this test.
  int MachinePid() {
    if (!Link().empty()) {
      std::vector<int> pids;
      EXPECT_TRUE(PumpUntil([&] {
        pids = MachSvcsOfThisTest();
        return pids.size() == 1;
      }));
      return pids.size() == 1 ? pids[0] : -1;
    }
    const std::size_t before = a_.docs->Count("StandInPidReturn");
    EXPECT_EQ(a_.send->XmlNotify(Bstr(Request("StandInPid")), 0), S_OK);
    EXPECT_TRUE(PumpUntil([&] { return a_.docs->Count("StandInPidReturn") > before; }));
    std::string d;
    {
      std::lock_guard<std::mutex> hold(a_.docs->lock);
      d = a_.docs->docs.back();
    }
    const Bstr pid = GetXmlPath(Bstr(d), "/TarnelDoc/TarnelResponse/kivores:ReturnValueList/pid/");
    return pid ? std::atoi(pid->c_str()) : -1;
  }

  // The TarnelMachSvcs processes with this test's runtime folder.
  std::vector<int> MachSvcsOfThisTest() {
    std::vector<int> pids;
    const std::string mine = "XDG_RUNTIME_DIR=" + folder_ + std::string(1, '\0');
    std::error_code ec;
    for (std::filesystem::directory_iterator e("/proc", ec), end; !ec && e != end; e.increment(ec)) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(e->path() / "exe", linkError).filename() != "TarnelMachSvcs" || linkError) continue;
      // A process that ends meanwhile reads as nothing.
      const std::string env = win::ReadWhole(e->path() / "environ");
      if (env.find(mine) != std::string::npos) pids.push_back(std::atoi(e->path().filename().c_str()));
    }
    return pids;
  }

  SimProcess sim_;
  std::string folder_;
  Client a_;
  pid_t routerPid_ = -1;
};

TEST_F(RouterProcess, StartedOnDemandSharedAndEndsWithItsLastClient) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  Proc b;
  ASSERT_TRUE(b.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}));
  ASSERT_TRUE(b.WaitFor("ready"));
  // One router: B reached the one A started (its Init is answered by nobody yet, but it is attached).
  ComPtr<IUnknown> active;
  ASSERT_EQ(GetActiveObject(CLSID_TarnelClientLibP, nullptr, active.Out()), S_OK);
  EXPECT_EQ(ObjectPeerPid(active.get()), routerPid_);
  active.Reset();
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_FALSE(Gone(routerPid_));
  a_.Release();
  EXPECT_TRUE(PumpUntil([&] { return Gone(routerPid_); }));
}

// Only the first service object is the running object; once it is gone, the next one created is.
TEST_F(RouterProcess, TheNextServiceObjectTakesOverTheRunningObjectEntry) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  const auto create = [](ComPtr<IUnknown>& unk) {
    return CoCreateInstance(CLSID_TarnelClientLibP, nullptr, CLSCTX_ALL, IID_IUnknown, unk.OutVoid());
  };
  const auto running = [this] {
    ComPtr<IUnknown> active;
    return SUCCEEDED(GetActiveObject(CLSID_TarnelClientLibP, nullptr, active.Out())) &&
           ObjectPeerPid(active.get()) == routerPid_;
  };
  ComPtr<IUnknown> second;
  ASSERT_EQ(create(second), S_OK);
  EXPECT_EQ(ObjectPeerPid(second.get()), routerPid_);
  ASSERT_TRUE(running());
  // The first goes (its channel and manager with it); the second keeps the router but is not
  // in the table.
  a_.Release();
  ASSERT_TRUE(PumpUntil([&] { return !running(); }));
  EXPECT_FALSE(Gone(routerPid_));
  ComPtr<IUnknown> third;
  ASSERT_EQ(create(third), S_OK);
  EXPECT_EQ(ObjectPeerPid(third.get()), routerPid_);
  EXPECT_TRUE(running());
  // The second going leaves the third's entry.
  second.Reset();
  PumpUntil([] { return false; }, 1);
  EXPECT_TRUE(running());
}

TEST_F(RouterProcess, AClientArrivingWhileTheRouterEndsGetsAWorkingOne) {
  for (int i = 0; i < 15; ++i) {
    ComPtr<IUnknown> unk;
    ASSERT_EQ(CoCreateInstance(CLSID_TarnelClientLibP, nullptr, CLSCTX_ALL, IID_IUnknown, unk.OutVoid()), S_OK) << i;
    ComPtr<IKivoXmlServiceP> service;
    ASSERT_EQ(unk.As(IID_IKivoXmlServiceP, &service), S_OK) << i;
    ComPtr<IUnknown> channel;
    ASSERT_EQ(service->GetClientInterface(channel.Out()), S_OK) << i;
    const int pid = ObjectPeerPid(service.get());
    // Released at once: the router ends while the next client arrives.
    channel.Reset();
    service.Reset();
    unk.Reset();
    if (i == 14) {
      EXPECT_TRUE(PumpUntil([&] { return Gone(pid); }));
    }
  }
}

TEST_F(RouterProcess, TheRouterEndsWhenItsOnlyClientIsKilled) {
  Proc b;
  ASSERT_TRUE(b.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}));
  ASSERT_TRUE(b.WaitFor("ready"));
  ComPtr<IUnknown> active;
  ASSERT_EQ(GetActiveObject(CLSID_TarnelClientLibP, nullptr, active.Out()), S_OK);
  const int router = ObjectPeerPid(active.get());
  active.Reset();
  b.Kill();
  EXPECT_TRUE(PumpUntil([&] { return ::kill(router, 0) != 0; }));
}

TEST_F(RouterProcess, TwoClientsOneMachine) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  Proc b;
  ASSERT_TRUE(b.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}));
  ASSERT_TRUE(b.WaitFor("ready"));
  Bstr ret;
  const Machine m = Kind();
  // Both register for one type before the machine comes (the real one reports its link as it
  // comes up); A also for the connection's changes and state.
  ASSERT_EQ(a_.send->XmlNotify(Bstr(Register(m.notifyType)), 0), S_OK);
  ASSERT_EQ(a_.send->XmlNotify(Bstr(Register("MachConnChange")), 0), S_OK);
  ASSERT_EQ(a_.send->XmlNotify(Bstr(Register("ConnectionStatus")), 0), S_OK);
  b.Send("sendtext " + OneLine(Register(m.notifyType)));
  b.Send("sendtext " + OneLine(Register("MachConnChange")));
  ASSERT_TRUE(PumpUntil([&] { return a_.docs->Count("RegisterForNotifyResp") == 3; }));
  ASSERT_TRUE(b.WaitFor("RegisterForNotifyResp", 2));
  ASSERT_EQ(a_.mgr->OpenMachConnection(Bstr(ConnInfo()), &ret), S_OK);
  EXPECT_EQ(ret, Bstr("12345678"));
  ASSERT_TRUE(PumpUntil([&] { return a_.status->Count("<connected/>") == 1; }));
  EXPECT_EQ(a_.status->Count("<serialNumber>"), 1u);
  ASSERT_TRUE(PumpUntil([&] { return a_.docs->Count("DefaultConnInfo") == 1; }));
  ASSERT_TRUE(b.WaitFor("DefaultConnInfo"));
  b.Send("sendtext <ClientReq>\\n\\t<type>Init</type>\\n\\t<data/>\\n</ClientReq>\\n");
  ASSERT_TRUE(b.WaitFor("DefaultConnInfo", 2));
  // Each gets only its own answers.
  ASSERT_EQ(a_.send->XmlNotify(Bstr(m.requestA), 0), S_OK);
  b.Send("sendtext " + OneLine(m.requestB));
  ASSERT_TRUE(PumpUntil([&] { return a_.docs->Count(m.answerA) == 1; }));
  ASSERT_TRUE(b.WaitFor(m.answerB));
  EXPECT_EQ(b.Count(m.answerA), 0u);
  EXPECT_EQ(a_.docs->Count(m.answerB), 0u);
  EXPECT_TRUE(PumpUntil([&] {
    return a_.status->Count("<requestNotification/>") >= 2 && a_.status->Count("<responseNotification/>") >= 2;
  }));
  // Both get each notification once: the stand-in sends one on command; the real one has sent
  // one as its link came up, before the configuration completed.
  const std::string notified = m.notifyType + "</kivores:ResponseType>";
  if (Link().empty()) {
    ASSERT_EQ(a_.send->XmlNotify(Bstr(Request("StandInNotify", m.notifyType)), 0), S_OK);
  } else {
    ASSERT_TRUE(PumpUntil([&] { return a_.docs->Count(">connection_complete<") == 1; })) << a_.docs->Types();
  }
  ASSERT_TRUE(PumpUntil([&] { return a_.docs->Count(notified) >= 1; })) << a_.docs->Types();
  ASSERT_TRUE(b.WaitFor(notified));
  if (Link().empty()) {
    EXPECT_EQ(a_.docs->Count(notified), 1u);
  }
  // MachConnChange too, for a new connection document of the machine.
  const std::size_t changes = a_.docs->Count("<kivores:ResponseType>MachConnChange");
  ASSERT_EQ(a_.mgr->Reconnect(Bstr(ConnInfo()), &ret), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.docs->Count("<kivores:ResponseType>MachConnChange") > changes; }));
  ASSERT_TRUE(b.WaitFor("<kivores:ResponseType>MachConnChange", changes + 1));
  EXPECT_TRUE(b.WaitFor("ConnInfoUpdate"));
  if (Link().empty()) {
    EXPECT_EQ(b.Count(notified), 1u);
    EXPECT_EQ(a_.docs->Count(notified), 1u);
  }
  // Close: shutdown_complete, disconnected, and machine services ends.
  const int machine = MachinePid();
  ASSERT_GT(machine, 0);
  // The router and machine services, which it started, run on every CPU this test was given.
  const std::string ourCpus = AllowedCpus(::getpid());
  EXPECT_EQ(AllowedCpus(routerPid_), ourCpus);
  EXPECT_EQ(AllowedCpus(machine), ourCpus);
  ASSERT_EQ(a_.mgr->CloseMachConnection(Bstr("12345678")), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.docs->Count(">shutdown_complete<") == 1; }));
  ASSERT_TRUE(PumpUntil([&] { return a_.status->Count("<disconnected/>") >= 1; }));
  EXPECT_TRUE(PumpUntil([&] { return ::kill(machine, 0) != 0; }));
  // The same notifications reached both, each once (the real one's answer to B's request has
  // their type too; connection documents handed to the clients may be such a notification).
  const auto ofA = [&] { return a_.docs->Count(notified, "<ClientResp>"); };
  const auto ofB = [&] { return b.Count(notified, "<ClientResp>") - (Link().empty() ? 0 : b.Count(m.answerB)); };
  PumpUntil([&] { return ofB() == ofA(); });
  EXPECT_EQ(ofB(), ofA()) << a_.docs->Types();
  b.Send("quit");
  EXPECT_EQ(b.Wait(), 0);
}

TEST_F(RouterProcess, MachineServicesKilledMidRequest) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  Bstr ret;
  ASSERT_EQ(a_.mgr->OpenMachConnection(Bstr(ConnInfo()), &ret), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.status->Count("<connected/>") == 1; }));
  const int machine = MachinePid();
  ASSERT_GT(machine, 0);
  // The stand-in never answers these; the real one is killed as soon as the first request left.
  // Each is answered once: by the machine, or failed as an exchange fails.
  constexpr int kRequests = 20;
  const std::string request = Link().empty() ? Request("StandInHang") : Kind().requestA;
  const std::string type = *GetXmlPath(Bstr(request), "/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
  const std::size_t sent = a_.status->Count("<requestNotification/>");
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(a_.send->XmlNotify(Bstr(request), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.status->Count("<requestNotification/>") > sent; }));
  ::kill(machine, SIGKILL);
  ASSERT_TRUE(PumpUntil([&] { return a_.status->Count("<disconnected/>") == 1; }));
  const std::string failed = "<number>9004</number>";
  const auto accounted = [&] {
    return a_.docs->Count(type + "</kivoreq:RequestType>", failed) + a_.docs->Count(failed);
  };
  ASSERT_TRUE(PumpUntil([&] { return accounted() >= kRequests; })) << a_.docs->Types();
  if (Link().empty()) {
    EXPECT_EQ(a_.docs->Count(failed), std::size_t{kRequests});
  }
  // With no machine, a request fails at once.
  ASSERT_EQ(a_.send->XmlNotify(Bstr(Request("NoMachineHere")), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.docs->Count("NoMachineHere") == 1; }));
  EXPECT_EQ(a_.docs->Count(failed, "NoMachineHere"), a_.docs->Count(failed) - 1);
  PumpUntil([] { return false; }, 1);
  EXPECT_EQ(accounted(), std::size_t{kRequests} + 1) << "answered twice";
  // No call hangs; a new Open after Close starts a new process.
  ASSERT_EQ(a_.mgr->CloseMachConnection(Bstr("12345678")), S_OK);
  ASSERT_EQ(a_.mgr->OpenMachConnection(Bstr(ConnInfo()), &ret), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.status->Count("<connected/>") == 2; }));
  const int second = MachinePid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, machine);
  ASSERT_EQ(a_.mgr->CloseMachConnection(Bstr("12345678")), S_OK);
  EXPECT_TRUE(PumpUntil([&] { return ::kill(second, 0) != 0; }));
}

// Machine services ends before it reported its connection (the copier had not answered yet): the
// manager's client hears it disconnected all the same, and a connection opened again is made.
TEST_F(RouterProcess, MachineServicesGoneBeforeItReportedIsHeardDisconnected) {
  if (!Link().empty()) GTEST_SKIP() << "the stand-in holds its connection's report back on request";
  ASSERT_NO_FATAL_FAILURE(StartA());
  Bstr ret;
  std::string quiet = ConnInfo();
  quiet.replace(quiet.find("</sessionOptions>"), 0, "<standInQuiet/>");
  ASSERT_EQ(a_.mgr->OpenMachConnection(Bstr(quiet), &ret), S_OK);
  const int machine = MachinePid();
  ASSERT_GT(machine, 0);
  EXPECT_EQ(a_.status->Count("<connected/>"), 0u);
  ::kill(machine, SIGKILL);
  ASSERT_TRUE(PumpUntil([&] { return a_.status->Count("<disconnected/>") == 1; }));
  ASSERT_EQ(a_.mgr->CloseMachConnection(Bstr("12345678")), S_OK);
  ASSERT_EQ(a_.mgr->OpenMachConnection(Bstr(ConnInfo()), &ret), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.status->Count("<connected/>") == 1; }));
  const int second = MachinePid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, machine);
  ASSERT_EQ(a_.mgr->CloseMachConnection(Bstr("12345678")), S_OK);
  EXPECT_TRUE(PumpUntil([&] { return ::kill(second, 0) != 0; }));
}

// More requests at once than machine services' link holds (100 calls): each is answered once, none
// refused, and another client's request made behind them gets through.
TEST_F(RouterProcess, ManyRequestsAtOnceAreEachAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  Proc b;
  ASSERT_TRUE(b.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}));
  ASSERT_TRUE(b.WaitFor("ready"));
  Bstr ret;
  ASSERT_EQ(a_.mgr->OpenMachConnection(Bstr(ConnInfo()), &ret), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.status->Count("<connected/>") == 1; }));
  // The machine answers.
  ASSERT_EQ(a_.send->XmlNotify(Bstr(Kind().requestA), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.docs->Count(Kind().answerA) == 1; })) << a_.docs->Types();
  constexpr int kRequests = 250;
  const std::string request = Kind().requestA;
  const auto numbered = [&](int n) {
    std::string r = request;
    r.replace(r.find("<transId>1</transId>"), 20, "<transId>" + std::to_string(1000 + n) + "</transId>");
    return r;
  };
  for (int n = 0; n < kRequests; ++n) ASSERT_EQ(a_.send->XmlNotify(Bstr(numbered(n)), 0), S_OK);
  b.Send("sendtext " + OneLine(Kind().requestB));
  ASSERT_TRUE(b.WaitFor(Kind().answerB, 1));
  EXPECT_EQ(b.Count("<Errors", "<ClientResp>"), 0u);
  const auto answers = [&](int n) { return a_.docs->Count("<transId>" + std::to_string(1000 + n) + "</transId>"); };
  ASSERT_TRUE(PumpUntil([&] {
    for (int n = 0; n < kRequests; ++n)
      if (answers(n) == 0) return false;
    return true;
  }, 300)) << a_.docs->Types();
  PumpUntil([] { return false; }, 1);
  for (int n = 0; n < kRequests; ++n) EXPECT_EQ(answers(n), 1u) << n;
  EXPECT_EQ(a_.docs->Count("<Errors", "<ClientResp>"), 0u);
  ASSERT_EQ(a_.mgr->CloseMachConnection(Bstr("12345678")), S_OK);
  b.Send("quit");
  EXPECT_EQ(b.Wait(), 0);
}

// A client that stops answering the router's calls into its sink (stopped here) holds up nobody
// else: the other client's requests are answered and a new client gets in at once, and the stopped
// one is cut off after the router's limit.
TEST_F(RouterProcess, AStoppedClientIsCutOffAndTheOthersGoOn) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  Proc b;
  ASSERT_TRUE(b.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}));
  ASSERT_TRUE(b.WaitFor("ready"));
  const Machine m = Kind();
  b.Send("sendtext " + OneLine(Register(m.notifyType)));
  ASSERT_TRUE(b.WaitFor("RegisterForNotifyResp"));
  ASSERT_EQ(::kill(b.pid(), SIGSTOP), 0);
  // A notification for B: the router's call into its sink is not answered.
  Bstr ret;
  ASSERT_EQ(a_.mgr->OpenMachConnection(Bstr(ConnInfo()), &ret), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.status->Count("<connected/>") == 1; }));
  if (Link().empty()) {
    ASSERT_EQ(a_.send->XmlNotify(Bstr(Request("StandInNotify", m.notifyType)), 0), S_OK);
  }
  ASSERT_EQ(a_.send->XmlNotify(Bstr(m.requestA), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.docs->Count(m.answerA) >= 1; })) << a_.docs->Types();
  Proc c;
  ASSERT_TRUE(c.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}));
  ASSERT_TRUE(c.WaitFor("ready"));
  c.Send("sendtext " + OneLine(Register("JobNotifyParams")));
  ASSERT_TRUE(c.WaitFor("RegisterForNotifyResp"));
  // B, going on well after the limit, finds itself cut off.
  const DWORD after = GetTickCount() + 3 * ScaledTimeout(5000);
  PumpUntil([&] { return static_cast<std::int32_t>(GetTickCount() - after) >= 0; });
  ASSERT_EQ(::kill(b.pid(), SIGCONT), 0);
  b.Send("sendtext " + OneLine(Register("JobNotifyParams")));
  EXPECT_TRUE(b.WaitFor("ok sendtext " + std::to_string(RPC_E_DISCONNECTED)));
  EXPECT_FALSE(Gone(routerPid_));
  ASSERT_EQ(a_.mgr->CloseMachConnection(Bstr("12345678")), S_OK);
  c.Send("quit");
  EXPECT_EQ(c.Wait(), 0);
}

// B answers each document in 4 s, under the router's limit, while the machine sends
// notifications for A and B far faster: B's deliveries pile up until the router cuts it off; A gets
// every one of its own and goes on.
TEST_F(RouterProcess, AClientLettingDeliveriesPileUpIsCutOffAndTheOthersGoOn) {
  if (!Link().empty()) GTEST_SKIP() << "the stand-in sends the notifications";
  constexpr int kNotifications = 4400, kBatch = 400;
  ASSERT_NO_FATAL_FAILURE(StartA());
  const Machine m = Kind();
  ASSERT_EQ(a_.send->XmlNotify(Bstr(Register(m.notifyType)), 0), S_OK);
  Proc b;
  ASSERT_TRUE(b.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}));
  ASSERT_TRUE(b.WaitFor("ready"));
  b.Send("sendtext " + OneLine(Register(m.notifyType)));
  ASSERT_TRUE(b.WaitFor("RegisterForNotifyResp"));
  b.Send("quiet");
  b.Send("sinkdelay 4000");
  ASSERT_TRUE(b.WaitFor("ok sinkdelay 0"));
  Bstr ret;
  ASSERT_EQ(a_.mgr->OpenMachConnection(Bstr(ConnInfo()), &ret), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.status->Count("<connected/>") == 1; }));
  // C asks for them in batches; A takes each batch before the next is asked for, so that only B's
  // deliveries pile up, however slowly this test's pump runs.
  Proc c;
  ASSERT_TRUE(c.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}));
  ASSERT_TRUE(c.WaitFor("ready"));
  const std::string notification = "<kivores:ResponseType>" + m.notifyType + "<";
  for (int asked = kBatch, batch = 1; asked <= kNotifications; asked += kBatch, ++batch) {
    c.Send("repeat " + std::to_string(kBatch) + " " +
           OneLine(Request("StandInNotify", m.notifyType)));
    ASSERT_TRUE(c.WaitFor("ok repeat 0", batch)) << batch;
    ASSERT_TRUE(PumpUntil(
        [&] { return a_.docs->Count(notification) >= static_cast<std::size_t>(asked); }, 60))
        << a_.docs->Count(notification) << " of " << asked;
  }
  // B, between two of its slow answers, finds itself cut off.
  b.Send("sendtext " + OneLine(Register("JobNotifyParams")));
  EXPECT_TRUE(PumpUntil([&] { return b.Count("ok sendtext ") >= 2; }, 120));
  EXPECT_EQ(b.Count("ok sendtext " + std::to_string(RPC_E_DISCONNECTED)), 1u);
  EXPECT_FALSE(Gone(routerPid_));
  ASSERT_EQ(a_.send->XmlNotify(Bstr(m.requestA), 0), S_OK);
  EXPECT_TRUE(PumpUntil([&] { return a_.docs->Count(m.answerA) >= 1; })) << a_.docs->Types();
  ASSERT_EQ(a_.mgr->CloseMachConnection(Bstr("12345678")), S_OK);
  c.Send("quit");
  EXPECT_EQ(c.Wait(), 0);
}

// A client that writes requests and never reads its socket gets no more of them read once those
// not yet answered are at the link's bound, and, taking none of its answers, is cut off: what it
// can write stays far below what it tries, and the other client's requests are answered beside it.
TEST_F(RouterProcess, AClientWritingWithoutReadingIsHeldAndCutOffWhileTheOthersGoOn) {
  if (!Link().empty()) GTEST_SKIP() << "the router's part: the stand-in machine is enough";
  ASSERT_NO_FATAL_FAILURE(StartA());
  Bstr ret;
  ASSERT_EQ(a_.mgr->OpenMachConnection(Bstr(ConnInfo()), &ret), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.status->Count("<connected/>") == 1; }));
  RawClient raw(folder_ + "/copier/cls-" + GuidToString(CLSID_TarnelClientLibP));
  ASSERT_NE(raw.channel(), 0u);
  const std::string args =
      RawClient::NotifyArgs(Request("SMListStatusesV1", std::string(64 * 1024, 'x')));
  std::string frames;
  for (std::uint32_t call = 3; frames.size() < (std::size_t{1} << 20); ++call) {
    frames += RawClient::Call(call, raw.channel(), IID_IKivoXmlNotifyP, 3, args);
  }
  constexpr std::size_t kTried = std::size_t{128} << 20;
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> ended{false}, failed{false};
  std::thread writer([&] {
    std::size_t at = 0;
    while (sent < kTried) {
      const ssize_t n = ::send(raw.fd(), frames.data() + at, frames.size() - at, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      sent += static_cast<std::size_t>(n);
      at = (at + static_cast<std::size_t>(n)) % frames.size();
    }
    ended = true;
  });
  PumpUntil([&] { return sent >= (std::size_t{4} << 20) || ended; });
  const Machine m = Kind();
  ASSERT_EQ(a_.send->XmlNotify(Bstr(m.requestA), 0), S_OK);
  EXPECT_TRUE(PumpUntil([&] { return a_.docs->Count(m.answerA) >= 1; })) << a_.docs->Types();
  EXPECT_TRUE(PumpUntil([&] { return ended.load(); }, 120));
  if (!ended) ::shutdown(raw.fd(), SHUT_RDWR);  // lets the writer end
  writer.join();
  ASSERT_TRUE(failed.load()) << sent << " bytes written";
  ASSERT_LT(sent.load(), kTried / 2);
  EXPECT_FALSE(Gone(routerPid_));
  ASSERT_EQ(a_.send->XmlNotify(Bstr(m.requestA), 0), S_OK);
  EXPECT_TRUE(PumpUntil([&] { return a_.docs->Count(m.answerA) >= 2; })) << a_.docs->Types();
  ASSERT_EQ(a_.mgr->CloseMachConnection(Bstr("12345678")), S_OK);
}

TEST_F(RouterProcess, AClientKilledTakesItsMachineAndLeavesTheOtherAlone) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  Proc b;
  ASSERT_TRUE(b.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}));
  ASSERT_TRUE(b.WaitFor("ready"));
  const std::string conn = folder_ + "/conn.xml";
  std::ofstream(conn) << ConnInfo();
  b.Send("open " + conn);
  ASSERT_TRUE(b.WaitFor("<connected/>"));
  b.Send("sendtext " + OneLine(Kind().requestB));
  ASSERT_TRUE(b.WaitFor(Kind().answerB));
  ASSERT_TRUE(PumpUntil([&] { return a_.docs->Count("DefaultConnInfo") == 1; }));
  const int machine = MachinePid();
  ASSERT_GT(machine, 0);
  b.Kill();
  EXPECT_TRUE(PumpUntil([&] { return ::kill(machine, 0) != 0; })) << ProcState(machine);
  // A goes on.
  ASSERT_EQ(a_.send->XmlNotify(Bstr(Register("JobNotifyParams")), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.docs->Count("RegisterForNotifyResp") == 1; }));
}

TEST_F(RouterProcess, StartedByHandItShowsItsWindowUntilItCloses) {
  Proc router;
  ASSERT_TRUE(router.Start(std::string(COPIER_BIN_DIR) + "/TarnelClientLib", {}));
  ComPtr<IUnknown> active;
  ASSERT_TRUE(PumpUntil([&] { return SUCCEEDED(GetActiveObject(CLSID_TarnelClientLibP, nullptr, active.Out())); }));
  EXPECT_EQ(ObjectPeerPid(active.get()), router.pid());
  // A client comes and goes: the window stays.
  ComPtr<IKivoXmlServiceP> service;
  ASSERT_EQ(active.As(IID_IKivoXmlServiceP, &service), S_OK);
  ComPtr<IUnknown> channel;
  ASSERT_EQ(service->GetClientInterface(channel.Out()), S_OK);
  channel.Reset();
  service.Reset();
  active.Reset();
  PumpUntil([] { return false; }, 1);
  EXPECT_EQ(::kill(router.pid(), 0), 0);
  ::kill(router.pid(), SIGTERM);
  const pid_t pid = router.pid();
  int status = 0;
  ASSERT_TRUE(PumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Ending with its window while a client still holds a channel and a manager, which it releases
// as the router goes: the router ends cleanly.
TEST_F(RouterProcess, EndsCleanlyWhileAClientReleasesItsChannels) {
  Proc router;
  ASSERT_TRUE(router.Start(std::string(COPIER_BIN_DIR) + "/TarnelClientLib", {}));
  ComPtr<IUnknown> active;
  ASSERT_TRUE(PumpUntil([&] { return SUCCEEDED(GetActiveObject(CLSID_TarnelClientLibP, nullptr, active.Out())); }));
  ComPtr<IKivoXmlServiceP> service;
  ASSERT_EQ(active.As(IID_IKivoXmlServiceP, &service), S_OK);
  std::vector<ComPtr<IUnknown>> held(4);
  ASSERT_EQ(service->GetClientInterface(held[0].Out()), S_OK);
  ASSERT_EQ(service->GetConnMgrInterface(held[1].Out()), S_OK);
  ASSERT_EQ(service->GetMachineInterface(held[2].Out()), S_OK);
  ASSERT_EQ(service->GetBasicInterface(held[3].Out()), S_OK);
  service.Reset();
  active.Reset();
  const pid_t pid = router.pid();
  ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  PumpUntil([&] {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!held.empty()) held.pop_back();
    return ended;
  });
  held.clear();
  if (!ended) {
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
