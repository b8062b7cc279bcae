// Other router clients beside the bridge's session, through the real chain: a client slow to
// answer its sinks, and a client flooding machine services, hold up only themselves.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChainTest.h"
#include "platform/test_time.h"

namespace {

using chain::Count;

constexpr int kLimitMs = 300000;

const char* const kThreeCopies =
    "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job'>\n<copy-job>\n"
    "<basic-copy quantity='3' stock-tray='auto' platen='0'>\n<output collated='true' />\n</basic-copy>\n"
    "</copy-job>\n</client-request>\n";

std::string OneLine(std::string s) {
  for (std::size_t p; (p = s.find('\n')) != std::string::npos;) s.replace(p, 1, "\\n");
  return s;
}

std::string Register(const std::string& type) {
  return OneLine("<TarnelDoc>\n\t<TarnelNotifyRequest>\n\t\t<kivoreq:RequestType>RegisterForNotify</kivoreq:RequestType>\n"
                 "\t\t<kivoreq:ParameterList array = \"true\"><value>" +
                 type + "</value></kivoreq:ParameterList>\n\t</TarnelNotifyRequest>\n</TarnelDoc>\n");
}

// A call no session or job makes unasked (it resumes a paused job): the copier is told to leave it
// unanswered.
const std::string kResumeRequest = OneLine(
    "<TarnelDoc>\n\t<TarnelLvl1Info><ThreadID>0x7</ThreadID><transId>1</transId></TarnelLvl1Info>\n\t<TarnelRequest>\n"
    "\t\t<kivoreq:RequestType>MarkResumeV1</kivoreq:RequestType>\n\t\t<kivoreq:ParameterList></kivoreq:ParameterList>\n"
    "\t</TarnelRequest>\n</TarnelDoc>\n");

const std::string kStateRequest = OneLine(
    "<TarnelDoc>\n\t<TarnelLvl1Info><ThreadID>0x9</ThreadID><transId>1</transId></TarnelLvl1Info>\n\t<TarnelRequest>\n"
    "\t\t<kivoreq:RequestType>GetConnectionState</kivoreq:RequestType>\n\t</TarnelRequest>\n</TarnelDoc>\n");

const std::string kVersionRequest = OneLine(
    "<TarnelDoc>\n\t<TarnelLvl1Info><ThreadID>0x8</ThreadID><transId>1</transId></TarnelLvl1Info>\n\t<TarnelRequest>\n"
    "\t\t<kivoreq:RequestType>SMGetSWVersionV1</kivoreq:RequestType>\n\t\t<kivoreq:ParameterList></kivoreq:ParameterList>\n"
    "\t</TarnelRequest>\n</TarnelDoc>\n");

class BridgeChainClients : public ChainTest {
 protected:
  // The chain, the UI connected and ready, and a router client (routerdrv) attached beside it.
  void Start(chain::Options options) {
    ASSERT_NO_FATAL_FAILURE(StartChain(std::move(options)));
    ASSERT_TRUE(ui_.Connect(Chain().Port(), kLimitMs));
    ASSERT_TRUE(ui_.WaitCount("status='ready'", 1, kLimitMs)) << ui_.Received();
    ASSERT_TRUE(other_.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}, Chain().Environment(),
                             Chain().Folder()));
    ASSERT_TRUE(other_.WaitOutput("ready", kLimitMs)) << other_.Output();
  }
  // A copy job of the session's: it ends completed, not failed.
  // The UI's copy job, heard from the `from`th byte the UI received.
  void RunTheJob(std::size_t from = 0) {
    ASSERT_TRUE(ui_.SendBytes(std::string(kThreeCopies) + '\0', kLimitMs));
    ASSERT_TRUE(chain::WaitUntil([&] {
      ui_.Drain(50);
      const std::string heard = ui_.Received().substr(from);
      return Count(heard, "status='completed'") + Count(heard, "status='failed'") > 0;
    }, kLimitMs));
    const std::string heard = ui_.Received().substr(from);
    EXPECT_EQ(Count(heard, "status='failed'"), 0u) << heard;
    EXPECT_EQ(Count(heard, "status='completed'"), 1u) << heard;
  }
  // Runs a command of the other client: its result (the call's HRESULT) and the text after it;
  // an empty result when it never answered.
  std::pair<std::string, std::string> Ask(const std::string& line) {
    const std::string asked = "ok " + line.substr(0, line.find(' ')) + " ";
    const std::size_t before = Count(other_.Output(), asked);
    other_.Write(line);
    const bool answered = chain::WaitUntil([&] {
      other_.WaitOutput("\x01", 10);
      return Count(other_.Output(), asked) > before;
    }, kLimitMs);
    if (!answered) return {};
    const std::string& out = other_.Output();
    const std::size_t at = out.rfind(asked) + asked.size();
    const std::size_t space = std::min(out.find(' ', at), out.find('\n', at));
    const std::size_t end = out.find('\n', at);
    return {out.substr(at, space - at), space < end ? out.substr(space + 1, end - space - 1) : std::string()};
  }
  std::string Command(const std::string& line) { return Ask(line).first; }
  // The number of documents the other client has received holding `part`.
  int Tally(const std::string& part) {
    const auto [result, count] = Ask("tally " + part);
    return result.empty() ? -1 : std::atoi(count.c_str());
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "UI received:\n%s\nother client:\n%s\n", ui_.Received().c_str(),
                                   other_.Output().substr(0, 20000).c_str());
    other_.Stop();
    ChainTest::TearDown();
  }

  chain::UiSocket ui_;
  TestProcess other_;
};

// A client that takes 4 s to answer each notification (under the router's limit) gets them all, in
// order, while the job's own notifications reach the bridge without waiting for it: the job
// completes while the slow client's are still queued.
TEST_F(BridgeChainClients, ASlowClientDelaysOnlyItsOwnNotifications) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  other_.Write("sendtext " + Register("CopyJobAttNotifyParams"));
  ASSERT_TRUE(other_.WaitOutput("RegisterForNotifyResp", kLimitMs)) << other_.Output();
  other_.Write("sinkdelay 4000");
  ASSERT_TRUE(other_.WaitOutput("ok sinkdelay 0", kLimitMs));
  ASSERT_TRUE(ui_.SendBytes(std::string(kThreeCopies) + '\0', kLimitMs));
  ASSERT_TRUE(ui_.WaitCount("status='completed'", 1, kLimitMs)) << ui_.Received();
  // The router hands each notification to the slow client first (the newest channel): waiting
  // for it in turn, the bridge would only have heard of the completion after the slow client had.
  other_.WaitOutput("\x01", 100);
  EXPECT_EQ(Count(other_.Output(), "jobCompletionReason"), 0u) << "the bridge waited for the slow client";
  // Everything reaches the slow client all the same, the completion last.
  ASSERT_TRUE(other_.WaitOutput("jobCompletionReason", kLimitMs)) << other_.Output();
  const std::string& got = other_.Output();
  EXPECT_GE(Count(got, "CopyJobAttNotifyParams"), 3u);
  EXPECT_EQ(got.find("CopyJobAttNotifyParams", got.find("jobCompletionReason")), std::string::npos)
      << "a notification came after the completion";
  // copiesCompleted counts up.
  int last = 0;
  for (std::size_t at = 0; (at = got.find("<copiesCompleted>", at)) != std::string::npos; ++at) {
    const int n = std::atoi(got.c_str() + at + std::string("<copiesCompleted>").size());
    EXPECT_GE(n, last) << got;
    last = n;
  }
  EXPECT_EQ(Count(other_.Output(), "cut off"), 0u);
}

// A client with a machine of its own takes 4 s over each connection status (under the router's
// limit) while requests to its machine keep them coming, and then closes that machine. The bridge,
// started while those statuses are still queued, connects and is ready without waiting for them;
// the slow client gets them all the same, its closing last.
TEST_F(BridgeChainClients, ASlowClientDelaysOnlyItsOwnConnectionStatuses) {
  chain::Options options;
  options.startBridge = false;
  ASSERT_NO_FATAL_FAILURE(StartChain(std::move(options)));
  const std::string conn = Chain().Folder() + "/other-conn.xml";
  std::ofstream(conn) << "<?xml version=\"1.0\"?>\n<TarnelDoc xmlns:kivoConxInfo=\"ConnectionInfo.xsd\">\n"
                         "<kivoConxInfo:ConnectionInfo>\n<machine><Yarro>0</Yarro></machine>\n"
                         "<type><serial><port>3</port></serial></type>\n<sessionOptions><mode>"
                         "<NonDiagnosticsSession>0</NonDiagnosticsSession></mode></sessionOptions>\n"
                         "</kivoConxInfo:ConnectionInfo>\n</TarnelDoc>\n";
  const std::string bin = COPIER_BIN_DIR;
  ASSERT_TRUE(other_.Start(bin + "/routerdrv", {"client"}, Chain().Environment(), Chain().Folder()));
  ASSERT_TRUE(other_.WaitOutput("ready", kLimitMs)) << other_.Output();
  other_.Write("open " + conn);
  ASSERT_TRUE(other_.WaitOutput("<connected/>", kLimitMs)) << other_.Output();
  // Most of the router's 5 s limit; less in a slower build (ThreadSanitizer), where the call around
  // the delay takes that much longer too and would pass the limit.
  const int statusDelayMs = win::TestTimeScale() == 1 ? 4000 : 2500;
  other_.Write("statusdelay " + std::to_string(statusDelayMs));
  ASSERT_TRUE(other_.WaitOutput("ok statusdelay 0", kLimitMs));
  // Another client's requests reach that machine: each is a status for the slow client on its way
  // there and on its way back.
  TestProcess pusher;
  ASSERT_TRUE(pusher.Start(bin + "/routerdrv", {"client"}, Chain().Environment(), Chain().Folder()));
  ASSERT_TRUE(pusher.WaitOutput("ready", kLimitMs)) << pusher.Output();
  pusher.Write("repeat 8 " + kVersionRequest);
  ASSERT_TRUE(pusher.WaitOutput("ok repeat 0", kLimitMs)) << pusher.Output();
  ASSERT_TRUE(chain::WaitUntil([&] {
    pusher.WaitOutput("\x01", 10);
    return Count(pusher.Output(), "ExternalVersionStruct") >= 8;
  }, kLimitMs)) << pusher.Output();
  other_.Write("close");
  ASSERT_TRUE(other_.WaitOutput("ok close 0", kLimitMs)) << other_.Output();
  ASSERT_TRUE(chain::WaitUntil([&] { return Chain().Alive("TarnelMachSvcs").empty(); }, kLimitMs));

  std::string error;
  ASSERT_TRUE(Chain().StartBridge(&error)) << error;
  ASSERT_TRUE(ui_.Connect(Chain().Port(), kLimitMs));
  ASSERT_TRUE(ui_.WaitCount("status='ready'", 1, kLimitMs)) << ui_.Received();
  other_.WaitOutput("\x01", 100);
  EXPECT_EQ(Count(other_.Output(), "<disconnected/>"), 0u) << "the bridge waited for the slow client";
  ASSERT_TRUE(other_.WaitOutput("<disconnected/>", kLimitMs)) << other_.Output();
  const std::string& got = other_.Output();
  const std::size_t closed = got.find("<disconnected/>");
  EXPECT_EQ(got.find("Notification/>", closed), std::string::npos) << "a status came after the closing";
  EXPECT_GE(Count(got.substr(0, closed), "<responseNotification/>"), 8u);
  pusher.Stop();
}

// A client slow to take its answers (under the router's limit for each) while large ones pile up
// is cut off by what they come to in bytes, long before their number would; the session beside it
// is untouched and its copy job completes. The client holds each answer the longer, the longer it
// waited for it: it takes them slower than the chain brings them, whatever the chain's pace.
TEST_F(BridgeChainClients, AClientSlowToTakeLargeAnswersIsCutOffAlone) {
  // Without the log viewer: its records would hold each large text several times.
  ASSERT_NO_FATAL_FAILURE(Start({.logViewer = false}));
  other_.Write("quiet");
  other_.Write("sinkpace 2000");
  ASSERT_TRUE(other_.WaitOutput("ok sinkpace 0", kLimitMs));
  // Answered by machine services itself, in a copy of the request: 64 KiB each. The router's 16 MiB
  // are 256 of them, a sixteenth of the count it bounds; small ones come faster than the client
  // takes them even from a chain slowed far past its cores.
  constexpr int kAnswers = 400;
  const std::string large = OneLine(
      "<TarnelDoc>\n<!--" + std::string(64u << 10, 'x') +
      "-->\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>GetConnectionState</kivoreq:RequestType>\n\t</TarnelRequest>\n"
      "</TarnelDoc>\n");
  other_.Write("flood " + std::to_string(kAnswers) + " " + large);
  ASSERT_TRUE(other_.WaitOutput("flooded ", kLimitMs)) << other_.Output().substr(0, 2000);
  // Cut off, its next call fails; taken in full, all its answers would come.
  bool cut = false;
  int taken = 0;
  ASSERT_TRUE(chain::WaitUntil([&] {
    cut = Command("sendtext <ClientReq><type>Other</type></ClientReq>") != "0";
    taken = Tally("CommunicationStatus");
    return cut || taken >= kAnswers;
  }, kLimitMs)) << "neither cut off nor every answer taken: " << taken << " taken, each held "
                << Ask("held").second << " ms";
  EXPECT_TRUE(cut) << "every answer was taken in full, each held " << Ask("held").second << " ms";
  RunTheJob();
}

// The router cuts the session's bridge off while its copy job runs (the bridge stopped past the
// router's limit on a call into it, as the job's news comes): the copier never went, so the UI
// hears a program of the PC not responding, and the job is kept. The UI's next request brings the
// router back; the job's end is told from the copier's answer, once, and the next job runs to
// completion, heard.
TEST_F(BridgeChainClients, ASessionCutOffHearsItsJobEndAndTheNextJobRuns) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  ASSERT_EQ(Chain().Sim("steps hold"), "ok");
  ASSERT_TRUE(ui_.SendBytes(std::string(kThreeCopies) + '\0', kLimitMs));
  ASSERT_TRUE(ui_.WaitCount("status='scanning'", 1, kLimitMs)) << ui_.Received();
  // Stopped until the router has cut it off: the job's news waits for it meanwhile.
  const pid_t bridge = Chain().BridgePid();
  ::kill(bridge, SIGSTOP);
  const std::string go = Chain().Sim("steps go");
  const bool cut = chain::WaitUntil(
      [&] {
        return Chain().Records().find("cut off") != std::string::npos || Chain().BridgeEnded();
      },
      kLimitMs);
  int code = 0;
  const bool ended = Chain().BridgeEnded(&code);
  if (!ended) ::kill(bridge, SIGCONT);
  ASSERT_EQ(go, "ok");
  ASSERT_FALSE(ended) << "the stopped bridge ended, exit status " << code;
  ASSERT_TRUE(cut) << "the router did not cut the stopped bridge off";
  ASSERT_TRUE(ui_.WaitCount("status='not-responding' cause='chain'", 1, kLimitMs)) << ui_.Received();
  // Pinged until the bridge is connected again, as Tolvi's watch of a quiet bridge does.
  ASSERT_TRUE(chain::WaitUntil(
      [&] { return ui_.Send({"Ping"}) && ui_.WaitCount("status='ready'", 2, 2000); }, kLimitMs))
      << ui_.Received();
  ASSERT_TRUE(ui_.WaitCount("status='completed'", 1, kLimitMs)) << ui_.Received();
  ui_.Drain(500);
  EXPECT_EQ(Count(ui_.Received(), "status='completed'"), 1u) << ui_.Received();
  EXPECT_EQ(Count(ui_.Received(), "err-return"), 0u) << ui_.Received();
  EXPECT_EQ(Count(ui_.Received(), "status='not-responding' />"), 0u) << "the copier's loss told" << ui_.Received();
  RunTheJob(ui_.Received().size());
  EXPECT_EQ(Count(ui_.Received(), "<errorId>1002</errorId>"), 0u) << ui_.Received();
}

// Clients send requests the copier never answers, at once. Their calls fill only their own room
// in machine services: beyond 4096 waiting one is refused (9007); the session's copy job, beside
// them, completes. Clients whose requests the copier answers, each 2 s late, on the program the
// job wakes the copier on: the job's requests take their turns among theirs. The copier has at
// most one of each flooder's before the job's wake, besides those that went while the job was on
// its way (taken in arrival order, the wake would wait for some 30), and the job completes while
// the flood goes on. A client that names itself by the session's ClientId (in a routing block of
// its own, or as a one-way sender) is still itself: it spends none of the session's room, and its
// answers come to it (a one-way sender's go to the id it names). The router's news of each
// request and answer goes to the session's connection manager: it does not cut off a session that
// falls behind on it (its process stopped for moments at a time, as on a busy machine, each
// moment within the router's limit on a call). In none of them does the UI hear of a loss.
enum class Naming { itself, asTheSession, oneWayAsTheSession };
// Who answers the flood: nobody, machine services itself at once, the copier 2 s late.
enum class Reply { never, machineServices, copierLate };

struct Flood {
  const char* name;
  int requests;  // each flooder's; beside a session behind, in each batch
  bool refused;  // the flooder sees 9007
  int flooders = 1;
  Naming naming = Naming::itself;
  bool sessionBehind = false;
  Reply reply = Reply::never;
};

// Stops a process for moments at a time while it lives; it goes on at the end.
class Stalls {
 public:
  explicit Stalls(pid_t pid) : pid_(pid) {}
  ~Stalls() { ::kill(pid_, SIGCONT); }
  // Stopped for `stoppedMs` (`meanwhile` runs then), then running for `runningMs` at least, and
  // until it has had the processor for a while or has nothing left to do: on a busy machine it
  // gets to answer what waited for it, as it would on an idle one.
  template <class Fn>
  auto Stall(int stoppedMs, int runningMs, Fn meanwhile) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stoppedMs);
    ::kill(pid_, SIGSTOP);
    auto result = meanwhile();
    std::this_thread::sleep_until(until);
    const long ran = CpuTicks();
    ::kill(pid_, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(runningMs));
    while (CpuTicks() < ran + kRunTicks && Runnable()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return result;
  }

 private:
  // Clock ticks (10 ms) of processor time it has had: enough to answer the calls that waited.
  static constexpr long kRunTicks = 2;
  // Its processor time so far, in clock ticks (-1 once it has gone).
  long CpuTicks() const {
    const std::string stat = chain::ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // After the name: the state (field 3), ... utime and stime (fields 14 and 15).
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    long ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
      if (n >= 14) ticks += std::atol(field.c_str());
    }
    return fields ? ticks : -1;
  }
  // Whether a thread of it runs or waits for a processor.
  bool Runnable() const {
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      const std::string stat = chain::ReadFile(task.path().string() + "/stat");
      const std::size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') return true;
    }
    return false;
  }
  pid_t pid_;
};

// How often the session is stopped while two clients flood beside it: long enough for their news
// to pass the router's count of deliveries that may wait, were news counted.
constexpr int kStopsBehind = 20;

// A neighbour's poll of the copy program: the state of a job the copier does not have, answered at
// once.
const std::string kPollRequest = OneLine(
    "<TarnelDoc>\n\t<TarnelLvl1Info><ThreadID>0xa</ThreadID><transId>1</transId></TarnelLvl1Info>\n\t<TarnelRequest>\n"
    "\t\t<kivoreq:RequestType>CopyJobLOAValuesV1</kivoreq:RequestType>\n\t\t<kivoreq:ParameterList>"
    "<jobId><service>4</service><job>999</job></jobId><attributes array=\"true\"><value>5</value></attributes>"
    "<pinNumber/></kivoreq:ParameterList>\n\t</TarnelRequest>\n</TarnelDoc>\n");

// The copier answers the session's creation of a job 1.5 s after the link's time-out while a
// neighbour polls the copy program: the session's standing there falls, but the copier was only
// slow, so the user's next job is not refused (9007) and completes.
TEST_F(BridgeChainClients, ALateCreationBesideAPollingNeighbourLeavesTheNextJobToRun) {
  ASSERT_NO_FATAL_FAILURE(Start({.simArgs = {"--call", "CopyCreateJobV1=late:11500"}}));
  other_.Write("quiet");
  // The neighbour keeps calls of the copy program waiting in machine services until the end: at
  // least 100 not yet answered whenever it is looked at.
  int sent = 0, answered = 0;
  const auto poll = [&] {
    answered = Tally("CopyJobLOAValuesV1");
    if (answered >= 0 && answered + 100 >= sent) {
      other_.Write("repeat 200 " + kPollRequest);
      sent += 200;
    }
  };
  const auto until = [&](const std::string& part, std::size_t count) {
    return chain::WaitUntil([&] {
      poll();
      ui_.Drain(50);
      return Count(ui_.Received(), part) >= count;
    }, kLimitMs);
  };
  ASSERT_TRUE(until("status='ready'", 1));
  ASSERT_TRUE(ui_.SendBytes(std::string(kThreeCopies) + '\0', kLimitMs));
  ASSERT_TRUE(until("<errorId>", 1)) << ui_.Received();
  ASSERT_EQ(Chain().Sim("call CopyCreateJobV1=answer"), "ok");
  // The late answer has come (machine services deleted its job), and the neighbour still polls.
  ASSERT_TRUE(chain::WaitUntil([&] {
    poll();
    return Chain().Records().find("the job of a creation answered late is deleted") != std::string::npos;
  }, kLimitMs));
  // The neighbour's calls wait as the job is sent.
  ASSERT_TRUE(chain::WaitUntil([&] {
    poll();
    return answered >= 0 && sent - answered > 50 && Count(other_.Output(), "ok repeat ") * 200 >= std::size_t(sent);
  }, kLimitMs));
  const std::size_t from = ui_.Received().size();
  ASSERT_TRUE(ui_.SendBytes(std::string(kThreeCopies) + '\0', kLimitMs));
  ASSERT_TRUE(chain::WaitUntil([&] {
    poll();
    ui_.Drain(50);
    const std::string heard = ui_.Received().substr(from);
    return Count(heard, "status='completed'") + Count(heard, "<errorId>") > 0;
  }, kLimitMs));
  const std::string heard = ui_.Received().substr(from);
  EXPECT_EQ(Count(heard, "<errorId>"), 0u) << heard;
  EXPECT_EQ(Count(heard, "status='completed'"), 1u) << heard;
  EXPECT_GT(Tally("CopyJobLOAValuesV1"), 0) << "the neighbour was answered";
  EXPECT_EQ(Chain().Records().find("a call of CopyCreateJobV1 refused (9007)"), std::string::npos);
}

// The bridge's: the first client channel of the chain's router.
constexpr const char* kSessionClientId = "10000001";

class BridgeChainFlood : public BridgeChainClients, public ::testing::WithParamInterface<Flood> {
 protected:
  void TearDown() override {
    more_.Stop();
    BridgeChainClients::TearDown();
  }
  TestProcess more_;
};

TEST_P(BridgeChainFlood, RefusesOnlyTheFlooderAndTheJobCompletes) {
  ASSERT_NO_FATAL_FAILURE(Start({.simArgs = {"--call", "MarkResumeV1=drop"}, .logViewer = !GetParam().sessionBehind}));
  const Reply reply = GetParam().reply;
  std::string request = reply == Reply::never             ? kResumeRequest
                        : reply == Reply::machineServices ? kStateRequest
                                                          : kVersionRequest;
  if (reply == Reply::copierLate) {
    ASSERT_EQ(Chain().Sim("call SMGetSWVersionV1=late:2000"), "ok");
  }
  if (GetParam().naming != Naming::itself) {
    // The session's requests so far carry the id the flooder takes for its own.
    const std::string id = std::string("<ClientId>") + kSessionClientId + "</ClientId>";
    ASSERT_TRUE(chain::WaitUntil([&] { return Chain().Records().find(id) != std::string::npos; }, kLimitMs));
  }
  if (GetParam().naming == Naming::asTheSession) {
    request.insert(request.find("<TarnelLvl1Info>"),
                   std::string("<TarnelClientLibInfo><ClientId>") + kSessionClientId + "</ClientId></TarnelClientLibInfo>");
  }
  std::vector<TestProcess*> flooders{&other_};
  if (GetParam().flooders > 1) {
    ASSERT_TRUE(more_.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}, Chain().Environment(),
                            Chain().Folder()));
    ASSERT_TRUE(more_.WaitOutput("ready", kLimitMs)) << more_.Output();
    flooders.push_back(&more_);
  }
  for (TestProcess* f : flooders) {
    f->Write("quiet");
    if (GetParam().naming == Naming::oneWayAsTheSession) f->Write(std::string("oneway ") + kSessionClientId);
  }
  const auto flood = [&](TestProcess* f) { f->Write("repeat " + std::to_string(GetParam().requests) + " " + request); };
  std::vector<std::size_t> batches(flooders.size(), 1);
  for (TestProcess* f : flooders) flood(f);
  if (GetParam().sessionBehind) {
    // The flooders send on, a batch after another, until the session has been stopped
    // kStopsBehind times beside them, however fast the machine. Each call into the session waits
    // at most one stop and a little more, under the router's 5 s.
    Stalls session(Chain().BridgePid());
    for (int stop = 0; stop < kStopsBehind; ++stop) {
      session.Stall(2000, 50, [&] {
        for (std::size_t i = 0; i < flooders.size(); ++i) {
          flooders[i]->WaitOutput("\x01", 10);
          // One batch waits behind the one being sent.
          if (Count(flooders[i]->Output(), "ok repeat ") + 1 >= batches[i]) {
            flood(flooders[i]);
            ++batches[i];
          }
        }
        return true;
      });
    }
  }
  for (std::size_t i = 0; i < flooders.size(); ++i) {
    TestProcess* f = flooders[i];
    ASSERT_TRUE(chain::WaitUntil([&] {
      f->WaitOutput("\x01", 10);
      return Count(f->Output(), "ok repeat ") >= batches[i];
    }, kLimitMs)) << f->Output();
    ASSERT_EQ(Count(f->Output(), "ok repeat 0"), batches[i]) << f->Output();
  }
  if (GetParam().refused) {
    ASSERT_TRUE(chain::WaitUntil([&] { return Tally("<number>9007</number>") > 0; }, kLimitMs));
  }
  // The flood is on the link: its calls wait for the copier.
  if (reply == Reply::copierLate) {
    ASSERT_TRUE(chain::WaitUntil([&] { return Tally("ExternalVersionStruct") > 0; }, kLimitMs));
  }
  const std::string version = "name=\"SMGetSWVersionV1\"";
  const std::size_t floodSent = Count(Chain().SimRecord(), version);
  // The job's requests come after the whole flood.
  RunTheJob();
  // The session was never cut off: the UI heard of no loss.
  EXPECT_EQ(Count(ui_.Received(), "status='not-responding'"), 0u) << ui_.Received();
  const int refused = Tally("<number>9007</number>");
  EXPECT_EQ(refused > 0, GetParam().refused) << refused;
  if (reply == Reply::copierLate) {
    const std::string record = Chain().SimRecord();
    std::size_t from = 0;
    for (std::size_t n = 0; n < floodSent; ++n) from = record.find(version, from) + 1;
    const std::size_t wake = record.find("name=\"SMExitPowerSaverModeV1\"", from);
    ASSERT_NE(wake, std::string::npos) << record;
    EXPECT_LE(Count(record.substr(from, wake - from), version), 2 * flooders.size())
        << "the flood's requests the copier had before the job's wake";
    EXPECT_LT(Tally("ExternalVersionStruct"), GetParam().requests)
        << "the job waited for the flood";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flooders, BridgeChainFlood,
    ::testing::Values(Flood{"Overflowing", 4400, true}, Flood{"Unanswered", 1001, false},
                      Flood{"TwoBesideASessionBehind", 500, false, 2, Naming::itself, true,
                            Reply::machineServices},
                      Flood{"TwoOnTheLinkBesideTheJob", 100, false, 2, Naming::itself, false,
                            Reply::copierLate},
                      Flood{"NamedAsTheSession", 4400, true, 1, Naming::asTheSession},
                      Flood{"OneWayAsTheSession", 4400, false, 1, Naming::oneWayAsTheSession}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
