// Intake on a real socket: a scripted bridge peer sends machine messages cut and joined in
// chosen ways; the UI's model must see each whole message once, in order.
#include <arpa/inet.h>

#include <QEventLoop>

#include <algorithm>
#include <chrono>

#include "../../sim/tests/SimProcess.h"
#include "UiFixture.h"
#include "ui/CopyJob.h"

using namespace uitest;

namespace {
const std::string kReady =
    "<?xml version='1.0' ?>\\n<machine-message type='machine-status'>\\n    <machine-status status='ready' />\\n</machine-message>\\n";
const std::string kConfig =
    "<?xml version='1.0' ?>\\n<machine-message type='machine-config'>\\n    <machine-config>\\n        <tray-config>\\n"
    "            <tray id='1' width='297' height='210' paper-type='0' paper-color='0' priority='1' assignment='0' />\\n"
    "        </tray-config>\\n\\t\\t<finisher-config absent='no'>\\n\\t\\t</finisher-config>\\n    </machine-config>\\n</machine-message>\\n";
std::string TrayState(int tray, int state) {
  return "<?xml version='1.0' ?>\\n<machine-message type='tray-state'>\\n    <tray-state tray='" + std::to_string(tray) +
         "' state='" + std::to_string(state) + "' /></machine-message>\\n";
}
// bridge-peer's line sending a status of the job with the copies made.
std::string JobStatusLine(const std::string& word, int made, int job = 7) {
  return "send <?xml version='1.0' ?>\\n<machine-message type='job-status'>\\n"
         "    <job-status status='" + word + "'>\\n"
         "        <details jobid='" + std::to_string(job) + "' documentid='0' quantity-completed='" +
         std::to_string(made) + "' n-originals='0' tray-in-use='0' />\\n    </job-status>\\n</machine-message>\\n\n";
}
// bridge-peer's line ending a followed job with the bridge's error: the copier answered its state
// without the job, or (additional info) never described it.
std::string FollowedJobEnd(const std::string& info) {
  return "send <?xml version='1.0' ?>\\n<machine-message type='err-return'>\\n    <err-return>\\n"
         "        <errorId>1003</errorId>\\n"
         "        <errorFunction>ProcessJobStateAnswer</errorFunction>\\n"
         "        <errorText>Error while running job</errorText>\\n"
         "        <errorAdditionalInfo>" + info + "</errorAdditionalInfo>\\n"
         "    </err-return>\\n</machine-message>\\n\n";
}
// The length of an escaped script text once unescaped.
size_t Unescaped(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i, ++n)
    if (s[i] == '\\') ++i;
  return n;
}
}  // namespace

class IntakeTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    Build("B");
  }
  // Starts the peer with the script and connects the model to it.
  void Connect(const std::string& script) {
    std::string path = (dir_ / "script.txt").string();
    record_ = (dir_ / "record.txt").string();
    std::ofstream(path) << script;
    std::string first;
    ASSERT_TRUE(peer_.Start(BRIDGE_PEER, {"--port", "0", "--script", path, "--record", record_}, &first)) << peer_.Why();
    ASSERT_EQ(first.rfind("listening ", 0), 0u) << first;
    int port = std::stoi(first.substr(10));
    bool done = false, ok = false;
    model_->ConnectToBridge("127.0.0.1", port, [&](bool r) {
      done = true;
      ok = r;
    });
    ASSERT_TRUE(RunUntil([&] { return done; }));
    ASSERT_TRUE(ok);
  }
  bool RunUntil(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
  }
  SimProcess peer_;
  std::string record_;
};

TEST_F(IntakeTest, TwoMessagesInOneWrite) {
  Connect("send " + kReady + kConfig + "\nwait-request machine-config-request\n");
  EXPECT_TRUE(RunUntil([&] { return model_->m_nConnectionState == 5; }));
  EXPECT_TRUE(window_.Called("ShowMessage <2202> 0 speak cat2"));  // connected
  EXPECT_FALSE(model_->m_bDroppedByUs);
  model_->DropSocket();
  EXPECT_EQ(peer_.Wait(30000), 0);
  EXPECT_NE(ReadFile(record_).find("<machine-config-request />"), std::string::npos);
}

TEST_F(IntakeTest, MessageCutOverThreeWrites) {
  LogCapture logs;
  std::string ts = TrayState(3, 2);
  Connect("send-cut 3,40 " + ts + "\nsend " + TrayState(4, 1) + "\n");
  EXPECT_TRUE(RunUntil([&] { return app_.m_trays[4].state == 1; }));
  EXPECT_EQ(app_.m_trays[3].state, 2);
  EXPECT_FALSE(logs.Has("Load XML failed!"));
}

TEST_F(IntakeTest, LeadingBytesOneByteUnknownAndInfo) {
  LogCapture logs;
  Connect("send junk" + kReady + "\nwait-request machine-config-request\nsend x\nsleep 100\n"
          "send <?xml version='1.0' ?>\\n<machine-message type='machine-defaults'>\\n</machine-message>\\n"
          "<?xml version='1.0' ?>\\n<info>\\n    <power-saver>1</power-saver>\\n</info>\\n\n"
          "send " + TrayState(5, 1) + "\n");
  EXPECT_TRUE(RunUntil([&] { return app_.m_trays[5].state == 1; }));
  EXPECT_EQ(model_->m_nConnectionState, 3);
  EXPECT_TRUE(logs.Has("Load XML failed!", LOG_TYPE_ERROR));  // "junk" alone
  EXPECT_FALSE(logs.Has("I don't understand"));
}

TEST_F(IntakeTest, BurstOf64KB) {
  LogCapture logs;
  std::string one = TrayState(2, 7);
  int n = static_cast<int>(64 * 1024 / Unescaped(one)) + 1;
  Connect("repeat " + std::to_string(n) + " " + one + "\nsend " + TrayState(6, 1) + "\n");
  EXPECT_TRUE(RunUntil([&] { return app_.m_trays[6].state == 1; }));
  std::lock_guard<std::mutex> l(logs.m);
  int handled = 0;
  for (auto& r : logs.records) handled += r.info == "Setting tray 2 to state 7";
  EXPECT_EQ(handled, n);
}

TEST_F(IntakeTest, OversizedMessageIsDropped) {
  LogCapture logs;
  std::string big = "<?xml version='1.0' ?>\\n<machine-message type='tray-state'><x>";
  Connect("send " + big + "\nrepeat 70000 <y>0123456789</y>\nsend " + TrayState(1, 3) + "\n");
  EXPECT_TRUE(RunUntil([&] { return app_.m_trays[1].state == 3; }));
  EXPECT_TRUE(logs.Has("without its end; dropped", LOG_TYPE_ERROR));
}

TEST_F(IntakeTest, PeerCloseCountsAsDisconnected) {
  // A job in progress is lost with the bridge, and said, not dropped in silence.
  struct Case {
    const char* name;
    int jobId;
    std::string said;
  };
  const Case cases[] = {
      // The bridge tells a job's number before it runs it: one it took away unnumbered never started.
      {"never numbered", 0, "<127>"},
      // The bridge is a program of this PC: its going is never said as the copier's.
      {"numbered, copies heard", 7, "<3085 <143> 6 20 7>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build("B");
    options_->m_bVerboseJobStatus = false;
    model_->m_nJobState = 4;
    model_->m_jobInfo.jobId = c.jobId;
    model_->m_jobInfo.completed = c.jobId > 0 ? 6 : 0;
    model_->m_jobInfo.requested = 20;
    Connect("send " + kReady + "\nwait-request machine-config-request\nclose\n");
    EXPECT_TRUE(RunUntil([&] { return model_->Socket() == nullptr; }));
    EXPECT_EQ(model_->m_nConnectionState, 1);
    EXPECT_EQ(model_->m_nJobState, 0);
    // Shown, not said: the user could not copy before the close either.
    EXPECT_TRUE(window_.Called("ShowMessage <2201> 0 cat2"));
    EXPECT_EQ(Spoken(), std::vector<std::string>{c.said});
    // A job the copier numbered is asked after once a bridge is back.
    EXPECT_EQ(model_->m_bJobLostWithLink, c.jobId > 0);
  }
  // Requests without a socket are not sent.
  LogCapture logs;
  model_->RequestConfig();
  EXPECT_TRUE(logs.Has("RequestConfig called with no open socket", LOG_TYPE_ERROR));
}

TEST_F(IntakeTest, PinIsMaskedInRecordsAndLogs) {
  LogCapture logs;
  window_.tripleAResult = true;
  window_.tripleAPin = "98765";
  Connect("send <?xml version='1.0' ?>\\n<machine-message type='copyPolicy' authPolicy='1' account='0' >\\n</machine-message>\\n\n"
          "wait-request triplea-account\n");
  EXPECT_TRUE(RunUntil([&] { return window_.Called("RunTripleA"); }));
  model_->DropSocket();
  EXPECT_EQ(peer_.Wait(60000), 0);
  std::string rec = ReadFile(record_);
  EXPECT_NE(rec.find("pin='****'"), std::string::npos) << rec;
  EXPECT_EQ(logs.All().find("98765"), std::string::npos);
}

TEST_F(IntakeTest, FailedConnectsAreCounted) {
  LogCapture logs;
  // A port nobody listens on: bind one, note it, close it.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  int port = ntohs(a.sin_port);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    bool done = false, ok = true;
    model_->ConnectToBridge("127.0.0.1", port, [&](bool r) {
      done = true;
      ok = r;
    });
    ASSERT_TRUE(RunUntil([&] { return done; }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(model_->m_nConnectAttempts, attempt);
  }
  EXPECT_TRUE(logs.Has("Unable to connect to client, attempt 2"));
  EXPECT_EQ(model_->m_nConnectionState, 1);
}

// The link lost mid-job: the user hears that the copier no longer answers and that the job's end is
// not known yet, never that it stopped; once a bridge is ready again, Tolvi asks it to follow the job (the copier
// may have gone on with it) and says what became of it once: completed with its copies made,
// still there with its copies so far (then followed to its end, told with its copies made), or no
// longer reported. A job the
// bridge had no number of when it said the copier lost was never run for it: said not made, and
// not asked after (a bridge that closes instead keeps the end unknown: PeerCloseCountsAsDisconnected).
TEST_F(IntakeTest, AJobLostWithTheLinkIsAskedAfterOnceTheCopierIsBack) {
  const auto status = [](const std::string& word, int made) { return JobStatusLine(word, made); };
  const std::string unknownJob = FollowedJobEnd("the copier no longer knows the job");
  const std::string followed = "wait-request action='follow' jobid='7'\n";
  struct Case {
    const char* name;
    int jobId;
    std::string script;  // after the ready
    std::vector<std::string> said;
    int jobState;
  };
  const Case cases[] = {
      {"completed meanwhile", 7, followed + status("completed", 20), {"<85 <3> 20 20 7>"}, 0},
      {"still printing, then complete",
       7,
       followed + status("printing", 12) + status("printing", 13) + status("completed", 20),
       {"<85 <125> 12 20 7>", "<85 <3> 20 20 7>"},
       0},
      {"held", 7, followed + status("held", 12), {"<85 <125> 12 20 7>", "<23 <2255>>"}, 5},
      {"no longer reported", 7, followed + unknownJob, {"<3085 <126> 6 20 7>"}, 0},
      {"never numbered",
       0,
       "wait-request machine-config-request\nsend " + TrayState(5, 1) + "\n",
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build("B");
    options_->m_bVerboseJobStatus = false;  // the state words are not what is asked here
    model_->m_nJobState = 4;
    model_->m_jobInfo.jobId = c.jobId;
    model_->m_jobInfo.completed = c.jobId > 0 ? 6 : 0;
    model_->m_jobInfo.requested = 20;
    Receive("<?xml version='1.0' ?>\n<machine-message type='machine-status'>\n"
            "    <machine-status status='not-responding' />\n</machine-message>\n");
    // The copies were heard before the loss: said as the copier last reported them.
    EXPECT_EQ(Spoken(), std::vector<std::string>{c.jobId > 0 ? "<3085 <119> 6 20 7>" : "<127>"});
    EXPECT_EQ(model_->m_nJobState, 0);
    ASSERT_NO_FATAL_FAILURE(Connect("send " + kReady + "\n" + c.script));
    std::vector<std::string> said;
    const auto heard = [&] {
      for (std::string& s : Spoken()) said.push_back(s);
      return said.size() >= c.said.size() && (c.jobId > 0 || app_.m_trays[5].state == 1);
    };
    EXPECT_TRUE(RunUntil([&] { return heard() && model_->m_nJobState == c.jobState; }));
    heard();
    EXPECT_EQ(said, c.said);
    model_->DropSocket();
    EXPECT_EQ(peer_.Wait(30000), 0);
    EXPECT_EQ(ReadFile(record_).find("copy-job-status") != std::string::npos, c.jobId > 0)
        << ReadFile(record_);
  }
}

// The follow of a job lost with the link names the copies the job asked, by which the bridge tells
// the job the copier holds from another program's of the same number; a job that asked none is
// followed by its number alone.
TEST_F(IntakeTest, AJobFollowedNamesTheCopiesItAsked) {
  struct Case {
    int requested;
    std::string follow;
  };
  const Case cases[] = {
      {20, "<copy-job-status action='follow' jobid='7' copies='20' />"},
      {1, "<copy-job-status action='follow' jobid='7' copies='1' />"},
      {0, "<copy-job-status action='follow' jobid='7' />"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    Build("B");
    model_->m_nJobState = 4;
    model_->m_jobInfo.jobId = 7;
    model_->m_jobInfo.requested = c.requested;
    Receive("<?xml version='1.0' ?>\n<machine-message type='machine-status'>\n"
            "    <machine-status status='not-responding' />\n</machine-message>\n");
    Spoken();
    ASSERT_NO_FATAL_FAILURE(Connect("send " + kReady + "\nwait-request action='follow' jobid='7'\n"));
    ASSERT_TRUE(RunUntil([&] { return ReadFile(record_).find("action='follow'") != std::string::npos; }));
    const std::string record = ReadFile(record_);
    EXPECT_NE(record.find(c.follow), std::string::npos) << record;
    EXPECT_EQ(record.find("copies=") != std::string::npos, c.requested > 0) << record;
    model_->DropSocket();
    EXPECT_EQ(peer_.Wait(30000), 0);
  }
}

// A copier switched off and on while it printed a job lost with the link numbers its jobs from 1
// again: the job followed once it is back is no longer known, and the next job, whatever number the
// copier gives it (the followed job's among them), is heard to its end. The same copier reports the
// followed job instead: its number is then the next job's job before, and a late report of it is
// not taken for the next job's end.
TEST_F(IntakeTest, AfterAJobFollowedTheNextIsHeardWhateverItsNumber) {
  const std::string followed = "wait-request action='follow' jobid='1'\n";
  // The bridge's own finding, passed on as the reasons of its error.
  const std::string notDescribed = FollowedJobEnd(
      "&lt;Errors&gt;&lt;Error&gt;&lt;sourceOwner&gt;HalbrinClient&lt;/sourceOwner&gt;"
      "&lt;number&gt;9009&lt;/number&gt;&lt;/Error&gt;&lt;/Errors&gt;");
  const std::string noLongerKnown = FollowedJobEnd("the copier no longer knows the job");
  struct Case {
    const char* name;
    std::string follow;    // after the ready
    std::string said;      // what became of the followed job (empty: not asked here)
    int next;              // the next job's number
    std::string lateNews;  // sent once the next job is asked for, before its own news
  };
  const Case cases[] = {
      {"switched off and on: the job no longer known", followed + noLongerKnown, "<3085 <126> 6 20 1>", 1, ""},
      {"switched off and on: the job not described", followed + notDescribed, "<3085 <126> 6 20 1>", 1, ""},
      // The bridge names the job it follows in a tray's report before the copier answered.
      {"switched off and on, a tray's report meanwhile",
       followed + JobStatusLine("unknown", 6, 1) + noLongerKnown, "", 1, ""},
      {"the same copier", followed + JobStatusLine("completed", 20, 1), "<85 <3> 20 20 1>", 2,
       JobStatusLine("completed", 20, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build("B");
    app_.m_trays[5].state = 0;
    options_->m_bVerboseJobStatus = false;
    model_->m_nJobState = 4;
    model_->m_jobInfo.jobId = 1;
    model_->m_jobInfo.completed = 6;
    model_->m_jobInfo.requested = 20;
    Receive("<?xml version='1.0' ?>\n<machine-message type='machine-status'>\n"
            "    <machine-status status='not-responding' />\n</machine-message>\n");
    Spoken();
    ASSERT_NO_FATAL_FAILURE(Connect("send " + kReady + "\n" + c.follow +
                                    "wait-request request-type='copy-job'\n" + c.lateNews +
                                    JobStatusLine("printing", 1, c.next) +
                                    JobStatusLine("completed", 2, c.next) + "send " + TrayState(5, 1) + "\n"));
    // The followed job ends.
    ASSERT_TRUE(RunUntil([&] {
      return ReadFile(record_).find("action='follow'") != std::string::npos && model_->m_nJobState == 0;
    }));
    const std::vector<std::string> followedSaid = Spoken();
    if (!c.said.empty()) {
      EXPECT_EQ(followedSaid.empty() ? "" : followedSaid.back(), c.said);
    }
    // Start Job.
    model_->m_jobInfo.Reset(*texts_);
    model_->m_nJobState = 3;
    model_->m_jobInfo.requested = 2;
    ASSERT_GT(model_->SendRequest(ui::CopyJobRequest(ui::CCopyJob{})), 0);
    // Everything sent has been taken once the tray's state is.
    ASSERT_TRUE(RunUntil([&] { return app_.m_trays[5].state == 1; }));
    EXPECT_EQ(model_->m_nJobState, 0);
    EXPECT_EQ(model_->m_jobInfo.jobId, c.next);
    EXPECT_EQ(model_->m_jobInfo.completed, 2);
    EXPECT_EQ(Spoken(), std::vector<std::string>{"<3>"});
    model_->DropSocket();
    EXPECT_EQ(peer_.Wait(30000), 0);
  }
}

namespace {
const std::string kChainStalled =
    "<?xml version='1.0' ?>\\n<machine-message type='machine-status'>\\n"
    "    <machine-status status='not-responding' cause='chain' />\\n</machine-message>\\n";
}  // namespace

// A program of the PC stops answering while a job runs: the chain behind the bridge (told by the
// bridge) or the bridge itself (Tolvi's watch: a Ping to the quiet bridge, unanswered for the
// bound). The user hears it as the PC's program, never as the copier's loss, the job's end not
// known and its copies as the copier last reported them; the socket stays. Once the program
// answers, the job's next news tells what became of it, its copies as the copier reports them.
TEST_F(IntakeTest, AProgramOfThePcThatStopsAnsweringIsSaidSoAndTheJobFollowed) {
  struct Case {
    const char* name;
    std::string silence;  // the script from the job's first news to the silence told
    std::string back;     // the script once the test has seen it told
    // The copier is said usable again while the job still holds the keys: said as the job
    // followed, and ready to copy after the job's end.
    bool heldOnReturn;
  };
  const Case cases[] = {
      {"the chain behind the bridge", "send " + kChainStalled + "\n", "send " + kReady + kConfig + "\n", true},
      {"the bridge itself", "wait-request <Ping />\n", "send <?xml version='1.0' ?>\\n<Ping!/>\n", false},
      {"the bridge, answering to tell the chain silent", "wait-request <Ping />\n",
       "send <?xml version='1.0' ?>\\n<Ping!/>\nsend " + kChainStalled + "\nsend " + kReady + kConfig + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build("B");
    LogCapture logs;
    options_->m_bVerboseJobStatus = false;
    ASSERT_NO_FATAL_FAILURE(Connect("send " + kReady + kConfig + "\nwait-request machine-config-request\n" +
                                    "wait-request request-type='copy-job'\n" + JobStatusLine("printing", 0, 16) +
                                    c.silence + "wait-request told\n" + c.back + JobStatusLine("completed", 10, 16)));
    ASSERT_TRUE(RunUntil([&] { return model_->m_nConnectionState == 5; }));
    model_->m_jobInfo.Reset(*texts_);
    model_->m_nJobState = 3;
    model_->m_jobInfo.requested = 10;
    ASSERT_GT(model_->SendRequest(ui::CopyJobRequest(ui::CCopyJob{})), 0);
    Spoken();
    ASSERT_TRUE(RunUntil([&] { return model_->m_nConnectionState == ui::kProgramSilent; }));
    EXPECT_EQ(Spoken(), (std::vector<std::string>{"<3085 <143> 0 10 16>"}));
    EXPECT_TRUE(window_.Called("ShowMessage <2206> 0 speak cat2"));
    EXPECT_NE(model_->Socket(), nullptr);
    EXPECT_EQ(model_->m_nJobState, 4);
    const size_t callsBefore = window_.calls.size();
    ASSERT_GT(model_->SendRequest("told"), 0);
    ASSERT_TRUE(RunUntil([&] { return model_->m_nJobState == 0; }));
    std::vector<std::string> said = Spoken();
    ASSERT_GE(said.size(), c.heldOnReturn ? 2u : 1u);
    if (c.heldOnReturn)
      EXPECT_EQ(std::vector<std::string>(said.end() - 2, said.end()),
                (std::vector<std::string>{"<85 <3> 10 10 16>", "<2205>"}));
    else
      EXPECT_EQ(said.back(), "<85 <3> 10 10 16>");
    // The program answering again is said, not only shown: the user last heard it silent; and
    // only once it answers, never between a bridge's answer and its news of the chain's silence.
    const auto saidState = [](const std::string& x) {
      return (x.rfind("ShowMessage <220", 0) == 0 || x.rfind("ShowMessage <3085 <2202>", 0) == 0) &&
             x.find(" speak ") != std::string::npos;
    };
    const auto after = [&] {
      return std::vector<std::string>(window_.calls.begin() + static_cast<std::ptrdiff_t>(callsBefore),
                                       window_.calls.end());
    };
    EXPECT_TRUE(RunUntil([&] {
      const std::vector<std::string> calls = after();
      return std::any_of(calls.begin(), calls.end(), saidState);
    })) << "no connection state said after the silence";
    const std::vector<std::string> calls = after();
    const auto lastSilent = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& x) {
      return x.rfind("ShowMessage <2206>", 0) == 0;
    });
    EXPECT_EQ(std::count_if(calls.begin(), lastSilent.base(), saidState), 0) << "said before the chain's silence";
    EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [](const std::string& x) {
      return x.rfind("ShowMessage <2206>", 0) == 0 && x.find(" speak ") != std::string::npos;
    })) << "the silence said twice";
    EXPECT_FALSE(logs.Has("Load XML failed!"));
    model_->DropSocket();
    EXPECT_EQ(peer_.Wait(30000), 0);
  }
}
