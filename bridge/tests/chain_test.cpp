// The bridge against the real chain: router, machine services and copier-sim, with bridge-client
// as the UI. What depends on the copier's link runs over serial and over USB.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BridgeClient.h"
#include "ChainTest.h"
#include "platform/xml.h"

namespace {

using BridgeChain = ChainTest;

class BridgeChainOverLink : public ChainTest, public ::testing::WithParamInterface<chain::Link> {
 protected:
  void StartChain() {
    chain::Options options;
    options.link = GetParam();
    ChainTest::StartChain(options);
  }
};

// Occurrences of a text in every log and record of the chain a secret could reach.
bool Leaked(const chain::Chain& c, const std::string& secret) {
  for (const std::string& text : {c.Records(), c.SimRecord(), chain::ReadFile(c.Folder() + "/sim.log"),
                                  chain::ReadFile(c.Folder() + "/bridge.out")}) {
    // As a value anywhere: an attribute, an element's text or a parameter.
    for (const std::string& form : {"'" + secret + "'", "\"" + secret + "\"", ">" + secret + "<"}) {
      if (text.find(form) != std::string::npos) return true;
    }
  }
  return false;
}

TEST_F(BridgeChain, PingAndTheUisCloseEndEveryProcess) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  TestProcess& ui = Chain().Client({"expect status='ready'", "send Ping", "expect <Ping!/>", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
  // Machine services' start is on its record.
  const std::string records = Chain().Records();
  const size_t build = records.find("] 4 Special Comm Error tracking build V10 | ");
  ASSERT_NE(build, std::string::npos) << records;
  const size_t line = records.rfind('\n', build);
  EXPECT_EQ(records.compare(line == std::string::npos ? 0 : line + 1, 17, "<TarnelMachSvcs> "), 0) << records;
}

// A bridge whose starter ended before it connected (Tolvi killed just after starting it) is
// reached by no UI: it ends after its limit, and the router and machine services with it.
TEST_F(BridgeChain, ABridgeNoUiReachesEndsWithTheChain) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.bridgeEnv = {"HALBRIN_UI_WAIT_MS=3000"}}));
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
  EXPECT_NE(Chain().Records().find("no UI connected within 3 s of the start; the bridge ends"), std::string::npos);
}

// A runtime folder deeper than a socket's path can name serves the whole chain as a short one does.
TEST_F(BridgeChain, ADeepRuntimeFolderServesTheWholeChain) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.deepRuntimeFolder = true}));
  ASSERT_GT(Chain().RuntimeFolder().size(), 108u);
  TestProcess& ui = Chain().Client({"expect status='ready'", "send Ping", "expect <Ping!/>", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
}

// A connection description that cannot reach the copier (an unknown port, taken for USB, for a
// copier reached only over a serial line) is refused, and the UI hears that the copier does not
// respond, as for a link that fails; nothing keeps trying.
TEST_F(BridgeChain, AnUnusableConnectionDescriptionIsReportedAsNotResponding) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.machinePort = "Fax"}));
  TestProcess& ui = Chain().Client({"expect status='not-responding'", "absent status='ready'", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
  EXPECT_NE(Chain().Records().find("needs a serial line"), std::string::npos);
}

// Bytes that are not UTF-8, controls, and what follows a NUL in a request: every answer the UI gets
// is well-formed XML.
TEST_F(BridgeChain, AnswersToBadBytesAreWellFormed) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 60000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 120000)) << ui.Received();
  const std::string head = "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='x'>\n    ";
  ASSERT_TRUE(ui.SendBytes(head + "<P\xff\xfe\xc3(G/>\n</client-request>\n" + std::string(1, '\0')));
  ASSERT_TRUE(ui.SendBytes(head + "<Ping\x01/>\n</client-request>\n" + std::string(1, '\0') + "\xff<" +
                           std::string(1, '\0')));
  ASSERT_TRUE(ui.WaitCount("type='err-return'", 3, 60000)) << ui.Received();
  const std::string& all = ui.Received();
  int parsed = 0;
  for (std::size_t at = all.find("<?xml"); at != std::string::npos;) {
    const std::size_t next = all.find("<?xml", at + 1);
    const std::string message = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
    xml::Document doc = xml::Document::Create();
    EXPECT_TRUE(doc.loadXML(message)) << doc.parseError().reason << ": " << message;
    ++parsed;
    at = next;
  }
  EXPECT_GE(parsed, 4);
}

// The requests of a session, each answered from copier-sim's machine state; the status list and
// the account check reach the copier in the shape of their request types.
TEST_P(BridgeChainOverLink, ServiceRequestsReachTheCopier) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  TestProcess& ui = Chain().Client({
      "expect status='ready'", "expect type='copyPolicy' authPolicy='0' account='0'",
      "send refresh-status", "expect state='clearall'",
      "send machine-config-request", "expect type='machine-config'",
      "send power-saver-query", "expect <power-saver>0</power-saver>",
      "send triplea-account 2468", "expect type='triplePolicy' TripleAReturnStatus='0' accountNumber='12'",
      "send triplea-account 97531", "expect type='triplePolicy' TripleAReturnStatus='1' accountNumber='0'",
      "send triplea-query-mode 0", "expect type='copyPolicy' authPolicy='0' account='0'",
      "absent Processing Error", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  const std::string record = Chain().SimRecord();
  for (const char* call : {"SMListStatusesV1", "SMServiceLOAValuesV1", "TripleAServiceLOAValuesV1", "TripleAGetAccountV1"}) {
    EXPECT_NE(record.find(std::string("name=\"") + call + "\""), std::string::npos) << call;
  }
  // The PIN reached the copier (its account came back) and is masked in every record and log.
  EXPECT_NE(record.find("name=\"TripleAGetAccountV1\" program=\"536870928\" procedure=\"1\"><Parameters>***"),
            std::string::npos) << record;
  EXPECT_EQ(record.find("TripleAGetAccountV1\" program=\"536870928\" procedure=\"1\" error"), std::string::npos);
  EXPECT_FALSE(Leaked(Chain(), "2468"));
  EXPECT_FALSE(Leaked(Chain(), "97531"));
  EXPECT_NE(Chain().Records().find("TripleAGetAccountV1"), std::string::npos);  // the records were kept
}

// copier-sim drops the link and brings it back (its control channel): the UI hears the copier stop
// answering, then answer again, and the session goes on.
TEST_P(BridgeChainOverLink, NotRespondingThenReadyAsTheLinkDropsAndReturns) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  TestProcess& ui = Chain().Client({"expect status='ready'", "expect status='not-responding'",
                                    "expect status='ready'", "send Ping", "expect <Ping!/>",
                                    "send power-saver-query", "expect <power-saver>0</power-saver>", "close"},
                                   180000);
  ASSERT_TRUE(ui.WaitOutput("status='ready'")) << ui.Output();
  ASSERT_TRUE(chain::WaitUntil([&] { return Chain().SimRecord().find("TripleAServiceLOAValuesV1") != std::string::npos; }));
  EXPECT_EQ(Chain().Sim("link down"), "ok");
  ASSERT_TRUE(ui.WaitOutput("status='not-responding'", 120000)) << ui.Output();
  EXPECT_EQ(Chain().Sim("link up").rfind("ok", 0), 0u);
  EXPECT_EQ(ui.Wait(240000), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
}

// The link lost and given back, again and again: each return is told once as "ready", when
// machine services has read the configuration again, so that the configuration the UI asks for
// then holds the trays (a "ready" at the link's return alone found none, and the UI stayed
// reading its trays).
TEST_P(BridgeChainOverLink, EachReturnIsReadyOnceWithItsConfiguration) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  constexpr int kReturns = 3;
  std::vector<std::string> steps{"expect status='ready'"};
  for (int i = 0; i < kReturns; ++i) {
    steps.insert(steps.end(), {"expect status='not-responding'", "expect status='ready'", "send machine-config-request",
                               "expect <tray id='1'"});
  }
  steps.insert(steps.end(), {"send Ping", "expect <Ping!/>", "close"});
  TestProcess& ui = Chain().Client(steps, 600000);
  ASSERT_TRUE(ui.WaitOutput("status='ready'")) << ui.Output();
  for (int i = 0; i < kReturns; ++i) {
    SCOPED_TRACE("return " + std::to_string(i + 1));
    // The connection's requests have reached the copier.
    ASSERT_TRUE(chain::WaitUntil([&] {
      return chain::Count(Chain().SimRecord(), "name=\"TripleAServiceLOAValuesV1\"") > static_cast<size_t>(i);
    }, 120000));
    EXPECT_EQ(Chain().Sim("link down"), "ok");
    // Counted in what bridge-client has printed so far (a wait for nothing reads it).
    const auto heard = [&](const char* part) {
      ui.WaitOutput("\x01", 100);
      return chain::Count(ui.Output(), part);
    };
    ASSERT_TRUE(chain::WaitUntil([&] { return heard("status='not-responding'") > static_cast<size_t>(i); }, 120000))
        << ui.Output();
    EXPECT_EQ(Chain().Sim("link up").rfind("ok", 0), 0u);
    // One configuration per return (each names its trays: count the first).
    ASSERT_TRUE(chain::WaitUntil([&] { return heard("<tray id='1'") > static_cast<size_t>(i); }, 120000)) << ui.Output();
  }
  EXPECT_EQ(ui.Wait(240000), 0) << ui.Output();
  EXPECT_EQ(chain::Count(ui.Output(), "status='ready'"), static_cast<size_t>(kReturns + 1)) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
}

INSTANTIATE_TEST_SUITE_P(Links, BridgeChainOverLink, ::testing::Values(chain::Link::serial, chain::Link::usb),
                         [](const auto& info) { return info.param == chain::Link::usb ? "Usb" : "Serial"; });

// A copier in power saving: the query tells so without waking it; power-saver wakes it.
TEST_F(BridgeChain, PowerSaverOnASleepingCopier) {
  // Asleep after three idle steps of a second (its power-saver status set); it may fall asleep
  // again soon after it woke.
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--scenario", "falls-asleep"}, .tickMs = 1000}));
  TestProcess& ui = Chain().Client({"expect status='ready'", "expect chain='1' link='500' extension='0' state='SCSset'",
                                    "send power-saver-query",
                                    "expect <power-saver>1</power-saver>", "send power-saver",
                                    "send power-saver-query", "expect <power-saver>", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  const std::string record = Chain().SimRecord();
  const size_t exit = record.rfind("name=\"SMExitPowerSaverModeV1\"");
  ASSERT_NE(exit, std::string::npos);
  EXPECT_NE(record.find("name=\"SMServiceLOAValuesV1\"", exit), std::string::npos);  // asked again after it
}

// Where a process's threads may run: the mask each has, counted once per distinct mask.
std::vector<cpu_set_t> MasksOf(pid_t pid) {
  std::vector<cpu_set_t> masks;
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return masks;
  while (const dirent* e = ::readdir(tasks)) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    const pid_t tid = std::atoi(e->d_name);
    if (tid <= 0 || ::sched_getaffinity(tid, sizeof mask, &mask) != 0) continue;  // gone meanwhile
    bool seen = false;
    for (const cpu_set_t& m : masks) seen = seen || CPU_EQUAL(&m, &mask);
    if (!seen) masks.push_back(mask);
  }
  ::closedir(tasks);
  return masks;
}

// A chain started on two CPUs (as under taskset) keeps both in every thread of the router and
// machine services: neither narrows itself to one CPU, which a busy neighbour would then hold.
TEST_F(BridgeChain, TheChainRunsOnEveryCpuItWasGiven) {
  cpu_set_t all, two;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU only";
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, &two);
    ++n;
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  StartChain({.link = chain::Link::usb});
  ::sched_setaffinity(0, sizeof all, &all);
  ASSERT_FALSE(HasFatalFailure());
  TestProcess& ui = Chain().Client({"expect status='ready'", "sleep 600000"});
  ASSERT_TRUE(ui.WaitOutput("status='ready'")) << ui.Output();
  for (const char* program : {"TarnelClientLib", "TarnelMachSvcs"}) {
    const std::vector<pid_t> pids = Chain().Alive(program);
    EXPECT_EQ(pids.size(), 1u) << program;
    for (const pid_t pid : pids) {
      const std::vector<cpu_set_t> masks = MasksOf(pid);
      ASSERT_EQ(masks.size(), 1u) << program;
      EXPECT_TRUE(CPU_EQUAL(&masks[0], &two))
          << program << " runs on " << CPU_COUNT(&masks[0]) << " CPU(s)";
    }
  }
  ui.Kill();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
}

// A second bridge ends at once; a second UI is closed at once; the first session goes on.
TEST_F(BridgeChain, SecondStartAndSecondClientAreTurnedAway) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  TestProcess& first = Chain().Client({"expect status='ready'", "sleep 600000"});
  ASSERT_TRUE(first.WaitOutput("status='ready'")) << first.Output();
  EXPECT_EQ(Chain().StartBridgeAgain(), 0);
  const std::string again = chain::ReadFile(Chain().Folder() + "/bridge-again.out");
  EXPECT_NE(again.find("another HalbrinClient runs already"), std::string::npos) << again;
  TestProcess& second = Chain().Client({"closed"});
  EXPECT_EQ(second.Wait(), 0) << second.Output();
  EXPECT_EQ(Chain().Alive("HalbrinClient").size(), 1u);
  EXPECT_EQ(Chain().Alive("TarnelMachSvcs").size(), 1u);
  TestProcess& third = Chain().Client({"closed"});
  EXPECT_EQ(third.Wait(), 0) << third.Output();
  first.Kill();  // the UI goes away
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
}

// The router dies under the session: the bridge keeps its UI, says the copier does not answer,
// and ends with the UI's close; machine services ends with its router.
TEST_F(BridgeChain, RouterKilledMidSession) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  TestProcess& ui = Chain().Client(
      {"expect status='ready'", "expect status='not-responding'", "send Ping", "expect <Ping!/>", "close"});
  ASSERT_TRUE(ui.WaitOutput("status='ready'")) << ui.Output();
  const std::vector<pid_t> routers = Chain().Alive("TarnelClientLib");
  ASSERT_EQ(routers.size(), 1u);
  ::kill(routers[0], SIGKILL);
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
}

// Machine services that cannot be started (it ends as it starts) leaves no machine connection: the
// UI hears that the copier does not respond, not "connected" and nothing more.
TEST_F(BridgeChain, MachineServicesThatCannotStartIsHeardNotResponding) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.startBridge = false}));
  const std::string tableFile = Chain().Folder() + "/classes.tab";
  std::string table = chain::ReadFile(tableFile);
  const std::string program = "/TarnelMachSvcs single";
  const size_t at = table.find(program);
  ASSERT_NE(at, std::string::npos) << table;
  const size_t path = table.rfind(' ', at) + 1;
  table.replace(path, at + program.size() - path, "/bin/false single");
  std::ofstream(tableFile) << table;
  std::string error;
  ASSERT_TRUE(Chain().StartBridge(&error)) << error;
  TestProcess& ui = Chain().Client({"expect status='not-responding'", "send Ping", "expect <Ping!/>", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_EQ(ui.Output().find("status='ready'"), std::string::npos) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
}

// A router that stops answering while the UI closes (a stopped or overloaded process) holds up
// the bridge's end no longer than its bound: the bridge still ends cleanly, never by the comm
// pump's missed limit.
TEST_F(BridgeChain, ARouterThatStopsAnsweringDoesNotHoldUpTheEnd) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  TestProcess& ui = Chain().Client({"expect status='ready'", "send Ping", "expect <Ping!/>", "close"});
  ASSERT_TRUE(ui.WaitOutput("<Ping!/>")) << ui.Output();
  const std::vector<pid_t> routers = Chain().Alive("TarnelClientLib");
  ASSERT_EQ(routers.size(), 1u);
  ::kill(routers[0], SIGSTOP);
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  const int bridgeEnd = Chain().WaitBridge();
  ::kill(routers[0], SIGCONT);
  EXPECT_EQ(bridgeEnd, 0) << chain::ReadFile(Chain().Folder() + "/bridge.out");
  EXPECT_TRUE(Chain().WaitAllGone());
}

// Bad requests get their err-return and the session goes on; a PIN with XML's special characters
// travels escaped to the copier (no such account) and stays masked.
TEST_F(BridgeChain, ErrReturnsAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  const std::string huge(17000, 'x');
  TestProcess& ui = Chain().Client({
      "expect status='ready'",
      "send raw garbage", "expect Invalid client request tevo- no client request tag",
      "send raw <?xml version='1.0' ?>\\n<client-request request-type='Ping'>\\n    <PING/>\\n</client-request>\\n",
      "expect <errorText>Unrecognized client request</errorText>",
      "send raw <client-request request-type='triplea-account'>\\n    <triplea-account pin='1' />\\n</client-request>",
      "expect Malformed triplea-account (no action attribute)",
      "send raw <client-request request-type='triplea-account'>\\n    <triplea-account action='check' />\\n</client-request>",
      "expect Malformed triplea-account (no pin attribute)",
      "send paper-tray-config 9 216 279 0 0", "expect <errorText>Invalid tray number</errorText>",
      "send copy-job-status Pause 1", "expect Malformed copy-job-status (unrecognized action)",
      "send raw <client-request request-type='Ping'><PING>" + huge + "</PING></client-request>",
      "send triplea-account 9'<&7", "expect type='triplePolicy' TripleAReturnStatus='1' accountNumber='0'",
      "send Ping", "expect <Ping!/>", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_FALSE(Leaked(Chain(), "9'<&7"));
  EXPECT_FALSE(Leaked(Chain(), "9&apos;&lt;&amp;7"));
  EXPECT_FALSE(Leaked(Chain(), "9'&lt;&amp;7"));
}

// A UI that sends requests and stops reading while the copier answers: the session goes on asking
// the copier (its sends only queue), and once more than 1 MiB waits unsent the bridge closes the
// connection as the UI's own close would, and the whole chain ends. What did reach the UI is
// whole messages.
TEST_F(BridgeChain, AUiThatStopsReadingIsClosedOnceItsBacklogIsFull) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 60000, 4096));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 120000)) << ui.Received();
  // From here on the UI reads nothing. Each unknown request comes back in an err-return that
  // carries its name (16 KB); each status refresh asks the copier.
  const std::string big = "<client-request request-type='x'>\n<" + std::string(16000, 'n') + "/>\n</client-request>\n";
  std::string bigs;
  for (int i = 0; i < 8; ++i) bigs += big + std::string(1, '\0');
  const std::string asked = "name=\"SMListStatusesV1\"";
  const size_t before = chain::Count(Chain().SimRecord(), asked);
  int bridgeExit = -1;
  auto bridgeEnded = [&] {
    if (bridgeExit < 0) bridgeExit = Chain().WaitBridge(0);
    return bridgeExit >= 0;
  };
  // Each limit only stops a hung run: a loaded machine takes its time over the requests.
  constexpr int kHangMs = 300000;
  size_t refreshes = 0;
  for (; refreshes < 400 && !bridgeEnded(); ++refreshes) {
    if (!ui.Send({"refresh-status"}, kHangMs)) break;
    ASSERT_TRUE(chain::WaitUntil([&] {
      return bridgeEnded() || chain::Count(Chain().SimRecord(), asked) >= before + refreshes + 1;
    }, kHangMs)) << "the session stopped asking the copier after " << refreshes << " refreshes";
    if (!ui.SendBytes(bigs, kHangMs)) break;
  }
  ASSERT_TRUE(chain::WaitUntil(bridgeEnded, kHangMs))
      << "still running after " << refreshes << " refreshes, "
      << (ui.Closed() ? "its connection closed" : "its connection open (a send found no room)");
  EXPECT_EQ(bridgeExit, 0);
  EXPECT_GE(refreshes, 8u);  // more than 1 MiB of err-returns: not closed early
  EXPECT_TRUE(Chain().WaitAllGone());
  EXPECT_NE(Chain().Records().find("TalkySocket: The UI does not read its messages; closing"), std::string::npos);
  ui.WaitClosed(60000);
  MessageSplitter split;
  for (const std::string& message : split.Add(ui.Received())) {
    EXPECT_EQ(message.rfind("</machine-message>\n"), message.size() - 19) << message.substr(0, 200);
  }
}

}  // namespace
