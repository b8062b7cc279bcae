// HalbrinClient as a process, with bridge-client over real sockets against the stand-in router.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "Chain.h"
#include "ClientLibConn.h"
#include "CommPump.h"
#include "Config.h"
#include "HalbrinFns.h"
#include "ProcessUtil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using chain::FreePort;
using chain::ReadFile;

// Turns text into the form in which the router records it, one entry to a line: a document "a",
// line break, "b" becomes a, backslash, n, b.
std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

class BridgeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    // The process id keeps test programs running side by side apart, the counter keeps the tests
    // of one program apart: the second test of process 4711 gets bridge_process_4711_1.
    dir_ = fs::temp_directory_path() / ("bridge_process_" + std::to_string(getpid()) + "_" + std::to_string(n++));
    fs::create_directories(dir_ / "run");
    // create_directories leaves the mode to the umask, while a runtime folder must be open to its
    // owner alone.
    chmod((dir_ / "run").c_str(), 0700);
    std::ofstream(dir_ / "classes.tab") << "# nothing: the stand-in router registers by its name\n";
    port_ = FreePort();
    // The bridge learns the port from this file and bridge-client from --port; both have to come
    // from port_ or they never meet.
    std::ofstream(dir_ / "508conf.xml") << "<Config Brand='J' MachinePort='Serial' COMPort='COM3' TCPIP='" << port_ << "'/>\n";
    // The inherited values of these names are left out, not just followed by new ones, since a
    // doubled name would leave it open which value a child sees. DISPLAY gets no new value: the
    // children draw offscreen.
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      // rfind with position 0 is a test for the beginning only. The equals sign belongs to the
      // prefix, so a longer name such as DISPLAY_X= is kept.
      if (v.rfind("XDG_RUNTIME_DIR=", 0) == 0 || v.rfind("OBJLINK_CLASS_TABLE=", 0) == 0 ||
          v.rfind("HALBRIN_SECOND_PORT=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0) {
        continue;
      }
      env_.push_back(v);
    }
    env_.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    env_.push_back("OBJLINK_CLASS_TABLE=" + (dir_ / "classes.tab").string());
    env_.push_back("HALBRIN_SECOND_PORT=0");
    env_.push_back("QT_QPA_PLATFORM=offscreen");
  }
  // The error code overload keeps a failed removal from throwing out of the teardown. The
  // processes are locals of the test bodies, so they are destroyed before this runs.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes the answers the router gives, one line each: request name, type of the answer, body,
  // parted by tabs. The tests look for these values at the client's end: account number 77 as
  // accountNumber='77', the tray of 210 by 297 as width='210' height='297'.
  bool StartRouter(TestProcess& router) {
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before the router starts.
    std::ofstream(dir_ / "script.txt")
        << "SMServiceLOAValuesV1\tSMServiceAVPSeq\t<value><value><attribute>183</attribute><value><x><psMode><PSMMode1>1</PSMMode1>"
           "</psMode></x></value></value></value>\n"
        << "TripleAServiceLOAValuesV1\tTripleAServiceAVPSeq\t<value><attribute>254</attribute><value><x><authPolicy><TAAuthTallmark>1"
           "</TAAuthTallmark></authPolicy></x></value></value>\n"
        << "GetMachineConfig\tMachineConfig\t<trayInfo array=\"true\"><value><trayNum>1</trayNum><trayId><mId><trainPosition>1"
           "</trainPosition><stackPosition>1</stackPosition></mId><tLocation><TLTray1>1</TLTray1></tLocation></trayId><mediumSize>"
           "<feedDirection>210</feedDirection><crossFeedDirection>297</crossFeedDirection></mediumSize><mediumColor><MCWhite>0"
           "</MCWhite></mediumColor><mediumWeight>80</mediumWeight><mediumType><MTStandard>0</MTStandard></mediumType>"
           "<trayAssignment>0</trayAssignment><trayPriority>1</trayPriority></value></trayInfo>\n"
        << "TripleAGetAccountV1\tTripleAAccountReturn\t<x><status><TripleASuccess>0</TripleASuccess></status><accountNumber>77</accountNumber></x>\n";
    // Waiting for "ready" matters: a bridge started earlier could find no router to link to. If
    // the start fails, the wait is skipped.
    return router.Start(STANDIN_ROUTER,
                        {"--record", (dir_ / "record.txt").string(), "--script", (dir_ / "script.txt").string()}, env_,
                        dir_.string()) &&
           router.WaitOutput("ready");
  }
  // No argument makes this a start for the UI; the automation tests pass /Embedding instead.
  bool StartBridge(TestProcess& bridge) { return bridge.Start(COPIER_BIN_DIR "/HalbrinClient", {}, env_, dir_.string()); }
  // The steps follow the fixed options and are worked through in the order given, each "expect"
  // holding back the steps after it.
  bool StartClient(TestProcess& client, std::vector<std::string> steps) {
    std::vector<std::string> args{"--port", std::to_string(port_), "--timeout", std::to_string(win::TestLimit(120000))};
    args.insert(args.end(), steps.begin(), steps.end());
    return client.Start(COPIER_BIN_DIR "/bridge-client", args, env_, dir_.string());
  }
  // Reads the file anew on each call. A copy taken earlier lacks what the router wrote since, so
  // tests that look for the closing entry read after the bridge has ended.
  std::string Record() { return ReadFile(dir_ / "record.txt"); }

  fs::path dir_;
  int port_ = 0;
  std::vector<std::string> env_;
};

TEST_F(BridgeProcessTest, SessionAgainstTheStandInRouter) {
  TestProcess router, bridge, client;
  ASSERT_TRUE(StartRouter(router)) << "the stand-in router did not start: " << router.Output();
  ASSERT_TRUE(StartBridge(bridge));
  // The raw request names its type 'Ping' but carries the element PING. It is refused, and PING
  // comes back as the additional information, so the element's name decides and its case counts.
  ASSERT_TRUE(StartClient(client, {"expect status='ready'", "send Ping", "expect <Ping!/>",
                                   "send raw <?xml version='1.0' ?>\\n<client-request request-type='Ping'>\\n    <PING/>\\n</client-request>\\n",
                                   "expect <errorText>Unrecognized client request</errorText>", "send raw garbage",
                                   "expect Invalid client request tevo- no client request tag",
                                   "expect status='not-responding'", "expect status='ready'", "close"}));
  // The link is broken only once the last error text has arrived, so that "not-responding" falls
  // into the step that expects it.
  ASSERT_TRUE(client.WaitOutput("tevo- no client request tag")) << client.Output();
  // The doubled backslash sends a backslash and an n to the router, not a line break, as in the
  // client's raw step.
  router.Write("status \t<status><commLoss/></status>\\n");
  ASSERT_TRUE(client.WaitOutput("not-responding")) << client.Output();
  router.Write("status \t<status><commOK/></status>\\n");  // the link back: no "ready" yet
  router.Write("status \t<status><connected/></status>\\n");
  EXPECT_EQ(client.Wait(), 0) << client.Output();
  EXPECT_NE(client.Output().find("<errorAdditionalInfo>PING</errorAdditionalInfo>"), std::string::npos);
  // The UI's close ends the session, the machine connection and the process.
  EXPECT_EQ(bridge.Wait(), 0);
  const std::string record = Record();
  EXPECT_NE(record.find("init\n"), std::string::npos) << record;
  // The expected document is built from the same configuration file by the program's own function.
  // This checks that the document reaches the router unchanged, not that its content is right.
  CConfig config;
  ASSERT_TRUE(config.ReadFile((dir_ / "508conf.xml").string()));
  EXPECT_NE(record.find("open " + OneLine(BuildConnectionDocument(config, nullptr)) + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("request SMListStatusesV1\n"), std::string::npos) << record;
  EXPECT_NE(record.find("request SMServiceLOAValuesV1\n"), std::string::npos) << record;
  EXPECT_NE(record.find("close 12345678\n"), std::string::npos) << record;
}

TEST_F(BridgeProcessTest, ServiceRequestsThroughTheRouter) {
  TestProcess router, bridge, client;
  ASSERT_TRUE(StartRouter(router)) << "the stand-in router did not start: " << router.Output();
  ASSERT_TRUE(StartBridge(bridge));
  // The account is 0 before the lookup and 77 in the last answer: the bridge keeps the number the
  // router returned and reports it with the policy. The pin holds an apostrophe, a less-than sign
  // and an ampersand, so the lookup works only if they are escaped on the way.
  ASSERT_TRUE(StartClient(client, {"expect status='ready'", "expect type='copyPolicy' authPolicy='1' account='0'",
                                   "send power-saver-query", "expect <power-saver>1</power-saver>",
                                   "send triplea-account 12'<&34", "expect TripleAReturnStatus='0' accountNumber='77'",
                                   "send triplea-query-mode 0", "expect authPolicy='1' account='77'", "close"}));
  EXPECT_EQ(client.Wait(), 0) << client.Output();
  EXPECT_EQ(bridge.Wait(), 0);
  EXPECT_NE(Record().find("request TripleAGetAccountV1\n"), std::string::npos);
}

TEST_F(BridgeProcessTest, TrayAndCopyJobRequestsThroughTheRouter) {
  TestProcess router, bridge, client;
  ASSERT_TRUE(StartRouter(router)) << "the stand-in router did not start: " << router.Output();
  ASSERT_TRUE(StartBridge(bridge));
  // The script knows tray 1 only. Setting tray 1 to 216 by 279 goes through, while tray 9 and the
  // action Pause are each answered with an error text.
  ASSERT_TRUE(StartClient(client, {"expect status='ready'", "send machine-config-request",
                                   "expect <tray id='1' width='210' height='297' paper-type='0' paper-color='0' priority='1'",
                                   "send paper-tray-config 1 216 279 0 0", "send paper-tray-config 9 216 279 0 0",
                                   "expect <errorText>Invalid tray number</errorText>", "send copy-job-status Pause 1",
                                   "expect Malformed copy-job-status (unrecognized action)", "close"}));
  EXPECT_EQ(client.Wait(), 0) << client.Output();
  EXPECT_EQ(bridge.Wait(), 0);
  const std::string record = Record();
  EXPECT_NE(record.find("request ENSRegForEventV1\n"), std::string::npos) << record;
  EXPECT_NE(record.find("request MarkTraySOAValuesV1\n"), std::string::npos) << record;
  // The first and the last hit are the same, so there was one such request: tray 1's. Tray 9 was
  // refused by the bridge without asking the router.
  EXPECT_EQ(record.find("request MarkTraySOAValuesV1\n"), record.rfind("request MarkTraySOAValuesV1\n")) << record;
}

TEST_F(BridgeProcessTest, SecondStartAndSecondClientAreTurnedAway) {
  TestProcess router, bridge, first;
  ASSERT_TRUE(StartRouter(router)) << "the stand-in router did not start: " << router.Output();
  ASSERT_TRUE(StartBridge(bridge));
  // The long sleep holds the first session open while the others try; the test kills this client
  // rather than waiting for it.
  ASSERT_TRUE(StartClient(first, {"expect status='ready'", "sleep 600000"}));
  ASSERT_TRUE(first.WaitOutput("status='ready'")) << first.Output();
  // A second bridge ends at once and touches nothing.
  TestProcess again;
  ASSERT_TRUE(StartBridge(again));
  // Being the second bridge is not a failure, so the exit code is 0.
  EXPECT_EQ(again.Wait(), 0);
  // A second client is closed at once; the first session goes on.
  TestProcess second;
  ASSERT_TRUE(StartClient(second, {"closed"}));
  EXPECT_EQ(second.Wait(), 0) << second.Output();
  // A third try shows that the bridge goes on turning clients away after the first refusal.
  TestProcess third;
  ASSERT_TRUE(StartClient(third, {"closed"}));
  EXPECT_EQ(third.Wait(), 0);
  const std::string record = Record();
  // No second "open" was recorded, so neither the second bridge nor the refused clients caused
  // another machine connection.
  EXPECT_EQ(record.find("open "), record.rfind("open ")) << record;
  // Killed, the client sends no close request. The lost connection alone has to end the session,
  // and the machine connection must still be closed in order.
  first.Kill();  // the UI goes away
  EXPECT_EQ(bridge.Wait(), 0);
  EXPECT_NE(Record().find("close 12345678\n"), std::string::npos);
}

// A bridge started for automation serves no UI: nothing listens on the UI's port (a UI is told
// at once, never left unanswered), and a UI's bridge started beside it ends at once.
TEST_F(BridgeProcessTest, AnAutomationStartTakesNoUiPort) {
  TestProcess router, automation, again;
  ASSERT_TRUE(StartRouter(router)) << "the stand-in router did not start: " << router.Output();
  ASSERT_TRUE(automation.Start(COPIER_BIN_DIR "/HalbrinClient", {"/Embedding"}, env_, dir_.string()));
  // Its machine connection is opened after everything it listens on.
  ASSERT_TRUE(chain::WaitUntil([&] { return Record().find("open ") != std::string::npos; }, 120000)) << Record();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // On the loopback address a port without a listener refuses at once, so this plain connect needs
  // no time limit.
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "the automation bridge listens on the UI port";
  // Refused means that nobody listens, which other failures of connect would not show. errno is
  // read before close() can change it.
  EXPECT_EQ(errno, ECONNREFUSED);
  close(fd);
  ASSERT_TRUE(StartBridge(again));
  EXPECT_EQ(again.Wait(), 0);
  // No UI session will end this bridge, so the test does.
  automation.Stop();
}

// An automation start that no client reaches ends once the UI's wait has passed, as a UI's bridge
// does, and lets the one-bridge lock go; one a client holds then ends with the client's release.
TEST_F(BridgeProcessTest, AnAutomationStartNoClientReachesEnds) {
  TestProcess router;
  ASSERT_TRUE(StartRouter(router)) << "the stand-in router did not start: " << router.Output();
  // Must stand before the starts below, as each child gets env_ as it is at that moment. The 2000
  // ms return as "2 s" in both messages the test looks for.
  env_.push_back("HALBRIN_UI_WAIT_MS=2000");
  // The class the test's client asks for (its server runs: the program beside the table is not needed).
  std::ofstream(dir_ / "classes.tab", std::ios::app) << "HalbrinClient.Application {44D3EB2D-8E09-43B9-8ECA-45B67458BE98} HalbrinClient multiple\n";
  const auto startAutomation = [&](TestProcess& p) {
    // The path after the command text becomes $0 of the shell. exec puts the bridge in the shell's
    // place, so the exit code and the process waited for are the bridge's own; 2>&1 brings its
    // error output into the captured text.
    return p.Start("/bin/sh", {"-c", "exec \"$0\" /Embedding 2>&1", COPIER_BIN_DIR "/HalbrinClient"}, env_, dir_.string());
  };
  {
    TestProcess automation;
    ASSERT_TRUE(startAutomation(automation));
    // Nobody connects to this first run, so only the end of the wait can finish it.
    EXPECT_EQ(automation.Wait(), 0) << "still running after the wait";
    EXPECT_NE(automation.Output().find("HalbrinClient : no automation client within 2 s of the start; the bridge ends\n"),
              std::string::npos)
        << automation.Output();
  }
  TestProcess automation;
  ASSERT_TRUE(startAutomation(automation));  // the lock was let go: this one runs
  ASSERT_TRUE(automation.WaitOutput("started for automation")) << automation.Output();
  // The COM calls below run in the test process, which has to look in the same runtime folder and
  // class table as the children.
  setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  setenv("OBJLINK_CLASS_TABLE", (dir_ / "classes.tab").c_str(), 1);
  win::CoInitialize();
  win::ComPtr<win::IDispatch> client;
  // The bridge may not have registered its class yet when its first message appears, so creation
  // is tried again until it succeeds.
  ASSERT_TRUE(chain::WaitUntil([&] {
    return win::SUCCEEDED(win::CoCreateInstance(CLSID_HalbrinClientApplication, nullptr, win::CLSCTX_LOCAL_SERVER, win::IID_IDispatch,
                                           client.OutVoid())) && client;
  }, 60000));
  // This message comes when the wait has passed. Only from then on does a running bridge prove
  // that the client is what holds it.
  ASSERT_TRUE(automation.WaitOutput("HalbrinClient : automation clients hold the bridge 2 s after its start")) << automation.Output();
  // A wait of 0 only asks: -1 means that the process has not ended.
  EXPECT_EQ(automation.Wait(0), -1) << "ended while a client held it";
  // Gives up the test's only reference, which is what lets the bridge end. It also has to come
  // before CoUninitialize, as no interface pointer may outlive it.
  client.Reset();
  EXPECT_EQ(automation.Wait(), 0) << "still running after its client let it go";
  win::CoUninitialize();
}

TEST_F(BridgeProcessTest, RouterKilledMidSession) {
  TestProcess router, bridge, client;
  ASSERT_TRUE(StartRouter(router)) << "the stand-in router did not start: " << router.Output();
  ASSERT_TRUE(StartBridge(bridge));
  // The Ping after the loss is still answered, so the bridge replies to it without the router and
  // keeps the UI's session alive.
  ASSERT_TRUE(StartClient(
      client, {"expect status='ready'", "expect status='not-responding'", "send Ping", "expect <Ping!/>", "close"}));
  // Killing the router before "ready" would test a failed start, not a lost link.
  ASSERT_TRUE(client.WaitOutput("status='ready'")) << client.Output();
  router.Kill();
  EXPECT_EQ(client.Wait(), 0) << client.Output();
  EXPECT_EQ(bridge.Wait(), 0);
}

// A router that stops answering while the comm pump links to it (it may be ending) holds the link
// no longer than the link's call limit: the link counts as cut, and the next relink is made once
// the router answers again.
TEST_F(BridgeProcessTest, ALinkToAStalledRouterIsCutAndMadeAgainLater) {
  TestProcess router;
  ASSERT_TRUE(StartRouter(router)) << "the stand-in router did not start: " << router.Output();
  router.Write("stall");
  // The pump may only be made once the router has confirmed the stall; otherwise its first link
  // could still succeed.
  ASSERT_TRUE(router.WaitOutput("stalled")) << router.Output();
  setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  setenv("OBJLINK_CLASS_TABLE", (dir_ / "classes.tab").c_str(), 1);
  win::CoInitialize();
  // The pump begins to link by itself, so the test just watches its state. It is held by pointer
  // so that it can be ended before the record is read.
  auto pump = std::make_unique<CCommPump>([] { return std::make_unique<CClientLibConn>(); });
  // Waits for done() a minute at most (the test's limit); its last answer.
  const auto waitFor = [](const std::function<bool()>& done) {
    // The difference of unsigned ticks stays right when the counter wraps: from 0xFFFFFFF0 to 0x10
    // it gives 32 ms.
    const win::DWORD start = win::GetTickCount();
    while (!done() && win::GetTickCount() - start < static_cast<win::DWORD>(win::TestLimit(60000))) win::Sleep(20);
    // Asked once more, so that a change during the last sleep still counts.
    return done();
  };
  // Kept in a variable and asserted only after "resume": an assertion here would leave the test
  // with the router still stalled.
  const bool cut = waitFor([&] { return pump->LinkCut(); });
  // Let go in every case, so that a pump still held can end.
  router.Write("resume");
  if (!cut) waitFor([&] { return pump->IsConnected(); });
  ASSERT_TRUE(cut) << "the link was still held by the stalled router";
  EXPECT_FALSE(pump->IsConnected());
  // A cut link is not taken up again by this test's waiting alone; the relink is asked for here,
  // when the router can answer.
  pump->Relink();
  const bool linked = waitFor([&] { return pump->IsConnected(); });
  EXPECT_TRUE(linked);
  EXPECT_FALSE(pump->LinkCut());
  pump.reset();
  EXPECT_NE(Record().find("init\n"), std::string::npos) << Record();
}

// A runtime folder that cannot serve is refused aloud: the bridge, the port helper (started alone)
// and the log viewer say what is wrong and end with a failure, each case in a folder of its own.
TEST_F(BridgeProcessTest, UnusableRuntimeFolderIsRefusedAloud) {
  struct Case {
    const char* name;
    const char* says;
    // Prepares the faulty folder under the given path. On false the case is skipped, not failed.
    std::function<bool(const fs::path& xdg)> make;  // false: cannot be made here
  };
  const std::vector<Case> cases = {
      {"symbolic link", "is a symbolic link",
       [](const fs::path& xdg) {
         // The link points to a folder that exists, so the refusal is due to the link itself and
         // not to a missing target.
         fs::create_directories(xdg / "elsewhere");
         fs::create_directory_symlink(xdg / "elsewhere", xdg / "copier");
         return true;
       }},
      {"plain file", "is not a folder",
       [](const fs::path& xdg) {
         fs::create_directories(xdg);
         std::ofstream(xdg / "copier") << "not a folder\n";
         return true;
       }},
      {"XDG_RUNTIME_DIR missing", "cannot make the runtime folder", [](const fs::path&) { return true; }},
      {"another user's", "belongs to another user",
       [](const fs::path& xdg) {
         fs::create_directories(xdg / "copier");
         // Only root can give a folder away, so for other users this returns false before chown is
         // tried.
         return geteuid() == 0 && chown((xdg / "copier").c_str(), 65534, 65534) == 0;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path xdg = dir_ / ("xdg" + std::to_string(n++));
    if (!c.make(xdg)) continue;
    std::vector<std::string> env;
    // Only the runtime folder is exchanged; the other entries are passed on as the fixture made
    // them.
    for (const std::string& v : env_)
      env.push_back(v.rfind("XDG_RUNTIME_DIR=", 0) == 0 ? "XDG_RUNTIME_DIR=" + xdg.string() : v);
    for (const char* program : {"HalbrinClient", "Zindle", "logview"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + program);
      // n has already moved on: case 0 uses the folder xdg0 and files such as logview1.out. Each
      // run writes to its own file, so a message cannot be credited to another program.
      const std::string out = (dir_ / (std::string(program) + std::to_string(n) + ".out")).string();
      chain::Program p;
      ASSERT_TRUE(p.Start(std::string(COPIER_BIN_DIR) + "/" + program, {}, env, dir_.string(), out));
      const int code = p.Wait(60000);
      // Zero would report success in spite of the refusal.
      EXPECT_GT(code, 0);
      EXPECT_LT(code, 128);  // an exit, not a crash
      const std::string said = ReadFile(out);
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
      // The message has to name the folder at fault, the copier folder under the runtime folder,
      // and not only the reason.
      EXPECT_NE(said.find((xdg / "copier").string()), std::string::npos) << said;
    }
  }
}

}  // namespace
