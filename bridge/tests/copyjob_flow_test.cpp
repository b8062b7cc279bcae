// The copy job in the session: queueing, submission once the copier is awake, the refusals, the
// job states the UI hears and the job-control requests; the copy-job commands are scripted.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "BridgeProtocol.h"
#include "BridgeTestUtil.h"
#include "CopyJob.h"
#include "HalbrinSequenceBase.h"
#include "SessionTestUtil.h"
#include "xmlutil/XmlScanner.h"

namespace {

using namespace win;

constexpr const char* kJob = "<copy-job>\n<basic-copy quantity='1' stock-tray='1' platen='0'/>\n</copy-job>";

class ScriptedSession : public CHalbrinSequenceBase {
 public:
  std::vector<std::string> commands;
  // One per command; "" is no result, which the drop hands back as an empty text.
  std::deque<std::string> answers;
  std::string jobIdText = "<jobId><service>3</service><job>17</job></jobId>";
  std::string docIdText = "<docId><service>3</service><job>17</job><document>1</document></docId>";

 protected:
  Bstr RunCopyJobCommand(const std::string& command) override {
    commands.push_back(command);
    // The command of this number runs on past its wait.
    if (static_cast<int>(commands.size()) == outrunCommand) commandRunning = true;
    if (answers.empty()) return Bstr("<success/>");
    const std::string a = answers.front();
    answers.pop_front();
    return Bstr(a);
  }
  Bstr LastCommandAnswer() const override { return Bstr(lastAnswer); }
  win::DWORD ChainSilentMs() const override { return silentMs; }
  Bstr FetchMachineConfig() override {
    return Bstr("<trayInfo><value><trayNum>4</trayNum><trayId><mId><trainPosition>1</trainPosition><stackPosition>2"
                "</stackPosition></mId><tLocation><TLTray2>12</TLTray2></tLocation></trayId></value></trayInfo>");
  }
  void KeptJobIds(Bstr* job, Bstr* doc) override {
    *job = Bstr(jobIdText);
    *doc = Bstr(docIdText);
  }

 public:
  bool commandRunning = false;  // a command of the job before still runs
  int outrunCommand = 0;        // the number of the command (from 1) that runs past its wait
  std::string lastAnswer;       // the answer of the command that ended last
  win::DWORD silentMs = 0;      // how long a request into the chain has waited unanswered

 protected:
  bool IsCommandRunning() const override { return commandRunning; }
};

class CopyJobFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pSessionApp = &app_;
    session_.m_dwCommPumpThreadId = GetCurrentThreadId();
    Requests();
  }
  void TearDown() override {
    Requests();
    g_pSessionApp = nullptr;
  }
  std::vector<std::string> Requests() { return RequestTypes(RouterRequests(inbox_, true)); }
  void Receive(const std::string& element) {
    session_.ProcessReceivedData(
        Bstr("<received>\n<client-request request-type='copy-job'>\n" + element + "\n</client-request>\n</received>"));
  }
  // The session ready for a job, none run before, nothing told.
  void SessionWithoutAJob() {
    session_.m_bJobRunning = false;
    session_.m_bReadyForJob = true;
    session_.commands.clear();
    app_.sent.clear();
  }
  // The copier woke up: the queued job is submitted.
  void Awake() { PowerSaver(0); }
  // The power-saver answer; its info message to the UI is left out of app_.sent.
  void PowerSaver(int mode) {
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(PowerSaverAnswer(mode))));
    std::erase(app_.sent, FormatPowerSaverInfo(mode));
  }
  static bool IsErr(const std::string& m, int id, const char* plain) {
    std::string text;
    for (const char* c = plain; *c; ++c) text += *c == '\'' ? std::string("&apos;") : std::string(1, *c);
    return m.find("<errorId>" + std::to_string(id) + "</errorId>") != std::string::npos &&
           m.find("<errorText>" + text + "</errorText>") != std::string::npos;
  }

  TextInbox inbox_;
  FakeApp app_;
  ScriptedSession session_;
};

TEST_F(CopyJobFlowTest, QueuedJobIsSubmittedWhenTheCopierIsAwake) {
  Receive(kJob);
  EXPECT_TRUE(session_.IsJobPending());
  EXPECT_EQ(Requests(), std::vector<std::string>{"SMExitPowerSaverModeV1"});
  // Still asleep: the job waits.
  PowerSaver(2);
  EXPECT_TRUE(session_.commands.empty());
  EXPECT_NE(session_.m_dwPowerSaverRecheck, 0u);
  Awake();
  ASSERT_EQ(session_.commands.size(), 2u);
  EXPECT_NE(session_.commands[0].find("<copy-job>"), std::string::npos);
  EXPECT_EQ(session_.commands[1], "<runJob/>");
  EXPECT_FALSE(session_.IsJobPending());
  EXPECT_TRUE(session_.m_bJobRunning);
  EXPECT_FALSE(session_.m_bReadyForJob);
  EXPECT_EQ(session_.m_iServiceId, 3);
  EXPECT_EQ(session_.m_iJobId, 17);
  EXPECT_EQ(session_.m_iDocumentId, 1);
  EXPECT_EQ(session_.m_dwPowerSaverRecheck, 0u);
  EXPECT_TRUE(app_.sent.empty());
}

// The job before ended while its last command still ran past its wait (machine services slow):
// the next job waits for that command and then goes, not refused; a command that outlasts a
// command's whole wait gets the job refused with 1001 as before.
TEST_F(CopyJobFlowTest, AJobWaitsForTheLastCommandOfTheJobBefore) {
  session_.commandRunning = true;
  Receive(kJob);
  Awake();
  EXPECT_TRUE(session_.commands.empty());
  EXPECT_TRUE(app_.sent.empty());
  EXPECT_TRUE(session_.IsJobPending());
  session_.FlushJobHeldByCommand();  // the session loop while the command still runs
  EXPECT_TRUE(session_.commands.empty());
  session_.commandRunning = false;
  session_.FlushJobHeldByCommand();
  ASSERT_EQ(session_.commands.size(), 2u);
  EXPECT_EQ(session_.commands[1], "<runJob/>");
  EXPECT_TRUE(session_.m_bJobRunning);
  EXPECT_TRUE(app_.sent.empty());
  EXPECT_EQ(session_.m_dwHeldByCommandTick, 0u);

  // The next job: its command outlasts the wait.
  session_.m_bJobRunning = false;
  session_.m_bReadyForJob = true;
  session_.commands.clear();
  Requests();
  session_.commandRunning = true;
  Receive(kJob);
  Awake();
  ASSERT_NE(session_.m_dwHeldByCommandTick, 0u);
  session_.m_dwHeldByCommandTick -= 20000;
  session_.FlushJobHeldByCommand();
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_TRUE(IsErr(app_.sent[0], 1001, "Error submitting job - job already in progress")) << app_.sent[0];
  EXPECT_FALSE(session_.IsJobPending());
  EXPECT_TRUE(session_.commands.empty());
  session_.FlushJobHeldByCommand();
  EXPECT_EQ(app_.sent.size(), 1u);
}

// A second job while one is queued, and a job while one runs: both refused with 1001; the
// queued and the running job go on untouched.
TEST_F(CopyJobFlowTest, JobsMeanwhileAreRefused) {
  Receive(kJob);
  Receive(kJob);
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_TRUE(IsErr(app_.sent[0], 1001, "Error submitting job - job already in progress"));
  EXPECT_TRUE(session_.IsJobPending());
  Awake();
  ASSERT_TRUE(session_.m_bJobRunning);
  Receive(kJob);
  Awake();
  ASSERT_EQ(app_.sent.size(), 2u);
  EXPECT_TRUE(IsErr(app_.sent[1], 1001, "Error submitting job - job already in progress"));
  EXPECT_EQ(session_.commands.size(), 2u);
  EXPECT_TRUE(session_.m_bJobRunning);
  EXPECT_EQ(session_.m_iJobId, 17);
  // The running job's completion still reaches the UI.
  CCopyJobAttNotifyParams& n = session_.m_JobAttNotify;
  n.m_nJobId = 17;
  n.m_nMessageKind = CCopyJobAttNotifyParams::kCompletion;
  n.m_nCompletionReason = 0;
  session_.PostJobStatus();
  ASSERT_EQ(app_.sent.size(), 3u);
  EXPECT_EQ(app_.sent[2], FormatJobStatusDetails("completed", JobDetailForm::Plain, 0, 17, 1, 0, 0, 0));
  EXPECT_TRUE(session_.m_bReadyForJob);
}

TEST_F(CopyJobFlowTest, SubmissionFailures) {
  struct Case {
    std::vector<std::string> answers;
    std::string jobIdText;
    int error;
    const char* text;
  };
  const std::string ids = "<jobId><service>3</service><job>17</job></jobId>";
  const Case cases[] = {
      {{""}, ids, 1002, "Error submitting job - Submit job failed"},
      {{"<Error><number>9005</number></Error>"}, ids, 1002, "Error submitting job - Submit job failed"},
      {{"<success/>"}, "<jobId><job>17</job></jobId>", 1002, "Error submitting job - can't get service from submit job return"},
      {{"<success/>"}, "<jobId><service>3</service></jobId>", 1002, "Error submitting job - can't get job id from submit job return"},
      {{"<success/>", "<error>x</error>"}, ids, 1003, "Error while running job"},
      {{kCopyJobBusyAnswer}, ids, 1001, "Error submitting job - job already in progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    app_.sent.clear();
    session_.answers.assign(c.answers.begin(), c.answers.end());
    session_.jobIdText = c.jobIdText;
    session_.m_bJobRunning = false;
    session_.m_bReadyForJob = true;
    Receive(kJob);
    Awake();
    // A run that fails tells the job's number first: the UI may ask after it.
    ASSERT_EQ(app_.sent.size(), c.error == 1003 ? 2u : 1u);
    if (c.error == 1003) {
      EXPECT_NE(app_.sent[0].find("<job-status status='unknown'>"), std::string::npos) << app_.sent[0];
      EXPECT_NE(app_.sent[0].find("jobid='17'"), std::string::npos) << app_.sent[0];
    }
    EXPECT_TRUE(IsErr(app_.sent.back(), c.error, c.text)) << app_.sent.back();
    EXPECT_NE(app_.sent.back().find("<errorFunction>FlushCopyJob</errorFunction>"), std::string::npos);
    EXPECT_FALSE(session_.IsJobPending());
    EXPECT_TRUE(session_.m_bReadyForJob);
    EXPECT_FALSE(session_.m_bJobRunning);
  }
}

TEST_F(CopyJobFlowTest, ConnectionEventDropsTheQueuedJob) {
  Receive(kJob);
  session_.OnConnectionEvent();
  EXPECT_FALSE(session_.IsJobPending());
  ASSERT_GE(app_.sent.size(), 1u);
  EXPECT_TRUE(IsErr(app_.sent[0], 1002, "Error submitting job - Submit job failed"));
  EXPECT_EQ(app_.sent.back(), kMachineStatusReady);
}

// A job that comes after the router went asks nothing of the copier before the connection is made
// again; at the connection it is woken and goes, not dropped. A loss instead ends it with 1002.
TEST_F(CopyJobFlowTest, AJobAfterTheRouterWentWaitsForTheConnection) {
  const int state = g_nMachineConnectionState;
  g_nMachineConnectionState = 1;
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "lost");
    session_.ProcessConnectionStatus(Bstr("<ConnectionStatus>\n    <disconnected/><routerGone/>\n</ConnectionStatus>"));
    Requests();
    app_.sent.clear();
    Receive(kJob);
    EXPECT_TRUE(session_.IsJobPending());
    EXPECT_TRUE(Requests().empty());
    Awake();  // an answer asked before the router went
    EXPECT_TRUE(session_.commands.empty());
    if (connected) {
      session_.OnConnectionEvent();
      const std::vector<std::string> asked = Requests();
      EXPECT_NE(std::find(asked.begin(), asked.end(), "SMExitPowerSaverModeV1"), asked.end());
      EXPECT_EQ(app_.sent.back(), kMachineStatusReady);
      Awake();
      ASSERT_EQ(session_.commands.size(), 2u);
      EXPECT_TRUE(session_.m_bJobRunning);
      EXPECT_EQ(std::count_if(app_.sent.begin(), app_.sent.end(),
                              [](const std::string& m) { return m.find("err-return") != std::string::npos; }),
                0);
      session_.m_bJobRunning = false;
      session_.m_bReadyForJob = true;
      session_.commands.clear();
    } else {
      session_.ProcessConnectionStatus(Bstr("<ConnectionStatus>\n    <disconnected/>\n</ConnectionStatus>"));
      EXPECT_FALSE(session_.IsJobPending());
      ASSERT_GE(app_.sent.size(), 2u);
      EXPECT_EQ(app_.sent[0], kMachineStatusNotResponding);
      EXPECT_TRUE(IsErr(app_.sent[1], 1002, "Error submitting job - Submit job failed")) << app_.sent[1];
      EXPECT_TRUE(session_.commands.empty());
    }
  }
  g_nMachineConnectionState = state;
}

// The router gone (or cutting the bridge off) takes the job's notifications with it: a running or
// queued job is failed after the UI hears not-responding, so that the UI takes the job's end for
// the loss, not for an error of the copier's. A lost link alone leaves the job to the UI, which
// drops it.
TEST_F(CopyJobFlowTest, ARouterGoneFailsTheJobAfterNotResponding) {
  struct Case {
    const char* name;
    bool running;
    const char* status;
    int error;  // 0: none
    const char* text;
  };
  const Case cases[] = {
      {"running, router gone", true, "<disconnected/><routerGone/>", 1003, "Error while running job"},
      {"queued, router gone", false, "<disconnected/><routerGone/>", 1002, "Error submitting job - Submit job failed"},
      {"running, link lost", true, "<disconnected/>", 0, ""},
  };
  const int state = g_nMachineConnectionState;
  g_nMachineConnectionState = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.m_bJobRunning = false;
    session_.m_bReadyForJob = true;
    session_.m_bAwaitingConnection = false;  // each case's job comes on a connection made
    Receive(kJob);
    if (c.running) Awake();
    ASSERT_EQ(session_.m_bJobRunning, c.running);
    app_.sent.clear();
    session_.ProcessConnectionStatus(Bstr(std::string("<ConnectionStatus>\n    ") + c.status + "\n</ConnectionStatus>"));
    // The running job's number, not yet told, comes first (ALossTellsTheJobsNumberFirst).
    if (c.running)
      std::erase_if(app_.sent,
                    [](const std::string& m) { return m.find("job-status") != std::string::npos; });
    ASSERT_EQ(app_.sent.size(), c.error ? 2u : 1u);
    EXPECT_EQ(app_.sent.front(), kMachineStatusNotResponding);
    if (c.error) {
      EXPECT_TRUE(IsErr(app_.sent[1], c.error, c.text)) << app_.sent[1];
      EXPECT_FALSE(session_.m_bJobRunning);
      EXPECT_FALSE(session_.IsJobPending());
      EXPECT_TRUE(session_.m_bReadyForJob);
    } else {
      EXPECT_TRUE(session_.m_bJobRunning);
    }
    Requests();
  }
  g_nMachineConnectionState = state;
}

// Job states to status words; notifications of other jobs are not taken.
TEST_F(CopyJobFlowTest, JobStatesToStatusWords) {
  Receive(kJob);
  Awake();
  Requests();
  struct Case {
    int kind, state, processing, completion;
    int wantState;
    const char* word;
  };
  const Case cases[] = {
      {1, 1, -1, -1, 1, "pending"},       {1, 3, 0, -1, 3, "scanning"},      {1, 3, 1, -1, 3, "printing"},
      {1, 3, 8, -1, 3, "Wait For Client"}, {1, 3, 22, -1, 3, "Wait For Client"}, {1, 3, 11, -1, 4, "paused"},
      {1, 12, -1, -1, 12, "held"},        {1, 10, -1, -1, 10, "cancelled"},  {1, 7, -1, 4, 7, "cancelled"},
      {1, 13, -1, -1, 3, "processing"},   {5, 3, -1, -1, 3, "processing"},
  };
  CCopyJobAttNotifyParams& n = session_.m_JobAttNotify;
  n.m_nJobId = 17;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.processing));
    app_.sent.clear();
    n.m_nMessageKind = c.kind;
    n.m_nJobState = c.state;
    n.m_nProcessingState = c.processing;
    n.m_nCompletionReason = c.completion;
    session_.PostJobStatus();
    EXPECT_EQ(session_.m_iJobState, c.wantState);
    EXPECT_EQ(session_.m_strJobStatus, c.word);
    ASSERT_EQ(app_.sent.size(), 1u);
  }
  // Moving into processing asks for the job's resources.
  EXPECT_EQ(Requests(), (std::vector<std::string>{"CopyJobLOAValuesV1", "CopyJobLOAValuesV1"}));
  n.m_nJobId = 18;
  app_.sent.clear();
  session_.PostJobStatus();
  EXPECT_TRUE(app_.sent.empty());
}

// A copy job whose text is not well-formed is refused as a bad request: nothing is queued, the
// copier is not woken and no job is made.
TEST_F(CopyJobFlowTest, MalformedCopyJobIsRefused) {
  const char* malformed[] = {
      "<copy-job>\n<basic-copy quantity='2' stock-tray='1' platen='0'>\n</copy-job>",    // unclosed element
      "<copy-job>\n<basic-copy quantity='2' stock-tray='1' platen='0'/>\n</tray>\n</copy-job>",  // stray end tag
      "<copy-job>\n<basic-copy quantity='2' stock-tray='1' platen='0'/>\n</copy-job>\n</copy-job>",
      "<copy-job>\n<basic-copy quantity='2' stock-tray='1 platen='0'/>\n</copy-job>",  // an attribute unclosed
  };
  for (const char* element : malformed) {
    SCOPED_TRACE(element);
    app_.sent.clear();
    Receive(element);
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_TRUE(IsErr(app_.sent[0], 1, "Malformed copy-job (not well-formed XML)")) << app_.sent[0];
    EXPECT_FALSE(session_.IsJobPending());
    EXPECT_TRUE(Requests().empty());
  }
  Awake();
  EXPECT_TRUE(session_.commands.empty());
  // A well-formed one after them goes as usual.
  app_.sent.clear();
  Receive(kJob);
  EXPECT_TRUE(session_.IsJobPending());
  EXPECT_TRUE(app_.sent.empty());
}

TEST_F(CopyJobFlowTest, JobControl) {
  const std::pair<const char*, const char*> actions[] = {
      {"pause", "<pauseJob/>"}, {"resume", "<resumeJob/>"}, {"delete", "<stopJob/>"}, {"cancel", "<stopJob/>"}};
  for (const auto& [action, command] : actions) {
    session_.commands.clear();
    session_.ProcessReceivedData(Bstr("<received>\n" + MakeCopyJobStatusRequest(action, 17) + "</received>"));
    EXPECT_EQ(session_.commands, std::vector<std::string>{command});
  }
  EXPECT_TRUE(app_.sent.empty());
  const std::pair<std::string, const char*> bad[] = {
      {"<copy-job-status jobid='1'/>", "Malformed copy-job-status (no action attribute)"},
      {"<copy-job-status action='pause'/>", "Malformed copy-job-status (no jobid attribute)"},
      {"<copy-job-status action='Pause' jobid='1'/>", "Malformed copy-job-status (unrecognized action)"},
  };
  for (const auto& [element, text] : bad) {
    app_.sent.clear();
    Receive(element);
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_TRUE(IsErr(app_.sent[0], 1, text)) << app_.sent[0];
  }
  app_.sent.clear();
  session_.answers = {kCopyJobBusyAnswer};
  Receive("<copy-job-status action='pause' jobid='1'/>");
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_TRUE(IsErr(app_.sent[0], 1001, "Error submitting job - job already in progress"));
}

std::string Resource(int state, int type, const std::string& selection) {
  return "<value><resourceState>" + std::to_string(state) + "</resourceState><resource><markResourceType>" +
         std::to_string(type) + "</markResourceType><MarkResourceUnionUnion>" + selection +
         "</MarkResourceUnionUnion></resource></value>";
}

std::string Selection(int kind, const std::string& body) {
  return "<paperSelection><paperSelectionType>" + std::to_string(kind) + "</paperSelectionType><PaperSelectionUnion>" +
         body + "</PaperSelectionUnion></paperSelection>";
}

const std::string kMedium = "<mType>3</mType><mColor>1</mColor><mSize><feedDirection>210</feedDirection>"
                            "<crossFeedDirection>297</crossFeedDirection></mSize>";
const std::string kTray = "<mId><trainPosition>1</trainPosition><stackPosition>2</stackPosition></mId><tLocation>12</tLocation>";

// A held job's missing resources: one message per resource not available.
TEST_F(CopyJobFlowTest, HeldJobResources) {
  session_.m_iJobState = 12;
  session_.m_strJobStatus = "held";
  const auto answer = [](const std::string& values) {
    return Answer("CopyJobLOAValuesV1", "", "CopyJobAVPSeq",
                  "<value><attribute>491</attribute><value><x><markResourcesProvided>" + values +
                      "</markResourcesProvided></x></value></value>");
  };
  ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(answer(
      Resource(1, 0, Selection(1, "<medium>" + kMedium + "</medium>")) +    // available: skipped
      Resource(2, 0, Selection(1, "<medium>" + kMedium + "</medium>")) +
      Resource(4, 0, Selection(2, "<tray>" + kTray + "</tray>")) +
      Resource(3, 0, Selection(3, "<trayAndMedium><tray>" + kTray + "</tray><medium>" + kMedium + "</medium></trayAndMedium>")) +
      Resource(2, 0, Selection(0, "")) +  // automatic selection: a log line only
      Resource(2, 1, "")))));
  const std::vector<std::string> want = {
      FormatJobStatusMedium("held", 3, 1, 210, 297, false), FormatJobStatusTray("held", 4, false),
      FormatJobStatusTrayMedium("held", 4, 3, 1, 210, 297, false), FormatJobStatusStaples("held", false)};
  EXPECT_EQ(app_.sent, want);
  // A resource that cannot be read ends the reading; what was sent stays sent, nothing more.
  app_.sent.clear();
  LogCapture log;
  ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(answer(Resource(2, 1, "") + "<value><resource/></value>" +
                                                         Resource(2, 1, "")))));
  EXPECT_EQ(app_.sent, std::vector<std::string>{FormatJobStatusStaples("held", false)});
  EXPECT_TRUE(log.AnyContains("Can't get resourceState"));
}

// The state of a running job, asked of the copier once nothing was heard of it: a completion is told
// as a notified one (the job ends, the session is ready), a job the copier does not know ends with
// err-return 1003, a refused question or the answer for a job before changes nothing.
TEST_F(CopyJobFlowTest, AnsweredJobState) {
  const auto answer = [](int job, const std::string& values, bool refused = false) {
    std::string a = Answer("CopyJobLOAValuesV1",
                           ("<jobId><service>3</service><job>" + std::to_string(job) +
                            "</job></jobId><attributes array=\"true\"><value>13</value></attributes>")
                               .c_str(),
                           "CopyJobAVPSeq", values);
    if (refused) a.insert(a.find("</TarnelDoc>"), "<Errors><Error><number>9007</number></Error></Errors>\n");
    return a;
  };
  const std::string completed =
      "<value><id>13</id><value><attribute>13</attribute><CopyJobUnionUnion><jobState><dpaJobState><JScompleted>7"
      "</JScompleted></dpaJobState><JobStateUnion><jobCompletionReason><jobCompletionReason><JCRnormal>0</JCRnormal>"
      "</jobCompletionReason></jobCompletionReason></JobStateUnion></jobState></CopyJobUnionUnion></value></value>";
  struct Case {
    const char* name;
    std::string text;
    bool ends;
    const char* heard;  // the UI's message, "" for none
  };
  const Case cases[] = {
      {"completed", answer(17, completed), true, "status='completed'"},
      {"unknown job", answer(17, ""), true, "<errorId>1003</errorId>"},
      {"refused", answer(17, "", true), false, ""},
      {"a job before", answer(16, ""), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.m_bJobRunning = true;
    session_.m_bReadyForJob = false;
    session_.m_iJobId = 17;
    session_.m_strJobStatus = "printing";
    app_.sent.clear();
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(c.text)));
    EXPECT_EQ(session_.m_bJobRunning, !c.ends);
    EXPECT_EQ(session_.m_bReadyForJob, c.ends);
    if (*c.heard == '\0') {
      EXPECT_TRUE(app_.sent.empty());
    } else {
      ASSERT_EQ(app_.sent.size(), 1u);
      EXPECT_NE(app_.sent[0].find(c.heard), std::string::npos) << app_.sent[0];
    }
  }
}

// The drop's answer when the session's wait for a command ran out.
constexpr const char* kWaitRanOut =
    "<Error><number>9005</number><sourceOwner>HalbrinClient</sourceOwner></Error>";

// An answer to the job-state question for job 17: a state with its processing state, held reason
// or completion reason (-1: none), or no attributes at all (the copier has no such job).
std::string JobStateAnswer(int state, int processing = -1, int held = -1, int completion = -1,
                           bool refused = false) {
  std::string union_;
  if (processing >= 0)
    union_ =
        "<jobProcessingState><JPS>" + std::to_string(processing) + "</JPS></jobProcessingState>";
  if (held >= 0)
    union_ =
        "<jobHeldReason><value><JHR>" + std::to_string(held) + "</JHR></value></jobHeldReason>";
  if (completion >= 0)
    union_ = "<jobCompletionReason><jobCompletionReason><JCR>" + std::to_string(completion) +
             "</JCR></jobCompletionReason></jobCompletionReason>";
  const std::string values =
      state < 0 ? ""
                : "<value><id>13</id><value><attribute>13</"
                  "attribute><CopyJobUnionUnion><jobState><dpaJobState><JS>" +
                      std::to_string(state) + "</JS></dpaJobState><JobStateUnion>" + union_ +
                      "</JobStateUnion></jobState></CopyJobUnionUnion></value></value>";
  std::string a = Answer(
      "CopyJobLOAValuesV1",
      "<jobId><service>3</service><job>17</job></jobId><attributes array=\"true\"><value>13</value>"
      "</attributes>",
      "CopyJobAVPSeq", values);
  if (refused)
    a.insert(a.find("</TarnelDoc>"), "<Errors><Error><number>9007</number></Error></Errors>\n");
  return a;
}

bool AsksJobState(const std::vector<RouterRequest>& requests) {
  return std::any_of(requests.begin(), requests.end(), [](const RouterRequest& r) {
    return r.type == "CopyJobLOAValuesV1" &&
           r.params.find("<value>13</value>") != std::string::npos;
  });
}

// An err-return whose reason is the bridge's own (the job did not reach the copier, 9008, or the
// copier does not describe it, 9009), which the UI never says as the copier's error.
bool IsOwnErr(const std::string& m, int id, int reason) {
  return m.find("<errorId>" + std::to_string(id) + "</errorId>") != std::string::npos &&
         m.find("&lt;number&gt;" + std::to_string(reason) + "&lt;/number&gt;") !=
             std::string::npos &&
         m.find("sourceOwner&gt;HalbrinClient&lt;/sourceOwner") != std::string::npos;
}

// runJob's wait runs out (the chain slow or stalled): the job stays followed, its state is asked at
// once, and the answer decides: a running or held job goes on and is told, a completed one ends as
// notified, one the copier has no such job ends in words of the bridge's own, never the copier's
// error.
TEST_F(CopyJobFlowTest, ACommandWhoseWaitRunsOutLeavesTheJobFollowed) {
  struct Case {
    const char* name;
    std::string answer;
    const char* heard;  // the job-status word told, or "" for an err-return of the bridge's own
    bool ends;
  };
  const Case cases[] = {
      {"running", JobStateAnswer(3, 1), "printing", false},
      {"held for paper", JobStateAnswer(12, -1, 3), "held", false},
      {"completed", JobStateAnswer(7, -1, -1, 0), "completed", true},
      {"no such job", JobStateAnswer(-1), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.m_bJobRunning = false;
    session_.m_bReadyForJob = true;
    app_.sent.clear();
    session_.answers = {"<success/>", kWaitRanOut};
    Receive(kJob);
    Awake();
    EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
    EXPECT_TRUE(AsksJobState(RouterRequests(inbox_, true)));
    ASSERT_TRUE(session_.m_bJobRunning);
    EXPECT_FALSE(session_.m_bReadyForJob);
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(c.answer)));
    ASSERT_EQ(app_.sent.size(), 1u);
    if (*c.heard) {
      EXPECT_NE(app_.sent[0].find(std::string("status='") + c.heard + "'"), std::string::npos)
          << app_.sent[0];
    } else {
      EXPECT_TRUE(IsOwnErr(app_.sent[0], 1002, 9008)) << app_.sent[0];
    }
    EXPECT_EQ(session_.m_bJobRunning, !c.ends);
    EXPECT_EQ(session_.m_bReadyForJob, c.ends);
    Requests();
  }
}

// A command still running past its wait is followed to its end: its own answer goes on where the
// wait gave up. A creation goes on to run the job; one that got no answer did not reach the copier
// (words of the bridge's own); a run the copier refused is the copier's error as before.
TEST_F(CopyJobFlowTest, ACommandRunningPastItsWaitIsFollowedToItsEnd) {
  struct Case {
    const char* name;
    int outrun;              // the command that runs past its wait: 1 the creation, 2 runJob
    std::string lateAnswer;  // its own answer when it ends
    std::size_t commands;    // the commands run in all
    bool running;            // the job runs at the end
    const char* heard;       // the err-return heard at the end, "" for none
  };
  const Case cases[] = {
      {"creation, then success", 1, "success", 2, true, ""},
      {"creation, no answer", 1, "", 1, false, "own 1002"},
      {"run, then success", 2, "<success/>", 2, true, ""},
      {"run, refused by the copier", 2, "<Errors><Error><number>3</number></Error></Errors>", 2,
       false, "1003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWithoutAJob();
    session_.outrunCommand = c.outrun;
    session_.answers = c.outrun == 1 ? std::deque<std::string>{kWaitRanOut}
                                     : std::deque<std::string>{"<success/>", kWaitRanOut};
    Receive(kJob);
    Awake();
    EXPECT_TRUE(app_.sent.empty());
    EXPECT_EQ(session_.commands.size(), static_cast<std::size_t>(c.outrun));
    session_.FollowOutrunCommand();  // the loop while it runs
    EXPECT_EQ(session_.commands.size(), static_cast<std::size_t>(c.outrun));
    // A job meanwhile is refused: this one is in progress.
    Receive(kJob);
    Awake();
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_TRUE(IsErr(app_.sent[0], 1001, "Error submitting job - job already in progress"))
        << app_.sent[0];
    app_.sent.clear();
    session_.commandRunning = false;
    session_.lastAnswer = c.lateAnswer;
    session_.FollowOutrunCommand();
    EXPECT_EQ(session_.commands.size(), c.commands);
    EXPECT_EQ(session_.m_bJobRunning, c.running);
    if (*c.heard == '\0') {
      EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
    } else if (std::string(c.heard) == "own 1002") {
      ASSERT_EQ(app_.sent.size(), 1u);
      EXPECT_TRUE(IsOwnErr(app_.sent[0], 1002, 9008)) << app_.sent[0];
    } else {
      // The failed run tells the job's number first.
      ASSERT_EQ(app_.sent.size(), 2u);
      EXPECT_NE(app_.sent[0].find("<job-status status='unknown'>"), std::string::npos);
      EXPECT_TRUE(IsErr(app_.sent[1], 1003, "Error while running job")) << app_.sent[1];
      EXPECT_EQ(app_.sent[1].find("HalbrinClient"), std::string::npos) << app_.sent[1];
    }
    session_.outrunCommand = 0;
    Requests();
  }
}

// A job whose run was cut (runJob's wait ran out) and that the copier answers pending, unstarted,
// is released, once, and followed. A release not taken leaves it to the copier's next answer: still
// pending, the job is deleted and ends as not started, in words of the bridge's own; running, it
// goes on. One the copier holds unsubmitted after its cut run is deleted and ends as not started.
// A run whose promotion the copier refused by its status is a release not taken. A job paused or
// held, or one whose run was answered, is not released.
TEST_F(CopyJobFlowTest, ACutRunsJobHeldUnstartedIsReleasedOnce) {
  const std::string taken = "<results><ok>0</ok></results>";
  // The run's answers: its submission's and its promotion's.
  const std::string runTaken = taken + "\n" + taken;
  const std::string refused = taken + "\n<results><unknownAttribute>1</unknownAttribute></results>";
  struct Case {
    const char* name;
    std::string run;                 // runJob's answer
    std::string first, second;       // the states answered
    std::string release;             // the release's answer, if one is made
    std::vector<std::string> after;  // the commands after runJob
    bool ends;                       // ended as not started
  };
  const Case cases[] = {
      {"pending, taken",
       kWaitRanOut,
       JobStateAnswer(1),
       JobStateAnswer(1),
       taken,
       {"<releaseJob/>"},
       false},
      {"pending, refused, then printing",
       kWaitRanOut,
       JobStateAnswer(1),
       JobStateAnswer(3, 1),
       "<Errors><Error><number>3</number></Error></Errors>",
       {"<releaseJob/>"},
       false},
      {"pending, refused by status, still pending",
       kWaitRanOut,
       JobStateAnswer(1),
       JobStateAnswer(1),
       "<results><invalidId>2</invalidId></results>",
       {"<releaseJob/>", "<stopJob/>"},
       true},
      {"pending, unanswered, still pending",
       kWaitRanOut,
       JobStateAnswer(1),
       JobStateAnswer(1),
       kWaitRanOut,
       {"<releaseJob/>", "<stopJob/>"},
       true},
      {"unsubmitted", kWaitRanOut, JobStateAnswer(0), JobStateAnswer(0), "", {"<stopJob/>"}, true},
      {"paused, then pending", kWaitRanOut, JobStateAnswer(4), JobStateAnswer(1), "", {}, false},
      {"held, then pending",
       kWaitRanOut,
       JobStateAnswer(12, -1, 1),
       JobStateAnswer(1),
       "",
       {},
       false},
      {"run answered, pending", runTaken, JobStateAnswer(1), JobStateAnswer(1), "", {}, false},
      {"promotion refused by status, still pending",
       refused,
       JobStateAnswer(1),
       JobStateAnswer(1),
       "",
       {"<stopJob/>"},
       true},
      {"promotion refused by status, then printing",
       refused,
       JobStateAnswer(3, 1),
       JobStateAnswer(3, 1),
       "",
       {},
       false},
      {"run answered, unsubmitted", runTaken, JobStateAnswer(0), JobStateAnswer(0), "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWithoutAJob();
    session_.answers = {"<success/>", c.run};
    if (!c.release.empty()) session_.answers.push_back(c.release);
    Receive(kJob);
    Awake();
    ASSERT_TRUE(session_.m_bJobRunning);
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(c.first)));
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(c.second)));
    ASSERT_GE(session_.commands.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(session_.commands.begin() + 2, session_.commands.end()),
              c.after);
    EXPECT_EQ(session_.m_bJobRunning, !c.ends);
    const auto err = std::find_if(app_.sent.begin(), app_.sent.end(), [](const std::string& m) {
      return m.find("err-return") != std::string::npos;
    });
    if (c.ends) {
      ASSERT_NE(err, app_.sent.end());
      EXPECT_TRUE(IsOwnErr(*err, 1002, 9008)) << *err;
    } else {
      EXPECT_EQ(err, app_.sent.end()) << *err;
    }
    Requests();
  }
}

// A cut run whose command still runs may yet release the job itself: nothing is released until it
// ends; ended without an answer, the job's state is asked again and the job released.
TEST_F(CopyJobFlowTest, ACutRunStillRunningIsNotReleasedBeforeItEnds) {
  session_.outrunCommand = 2;
  session_.answers = {"<success/>", kWaitRanOut, "<results><ok>0</ok></results>"};
  Receive(kJob);
  Awake();
  ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(JobStateAnswer(1))));
  EXPECT_EQ(session_.commands.size(), 2u);
  Requests();
  session_.commandRunning = false;
  session_.lastAnswer = kWaitRanOut;
  session_.FollowOutrunCommand();
  EXPECT_TRUE(AsksJobState(RouterRequests(inbox_, true)));
  ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(JobStateAnswer(1))));
  ASSERT_EQ(session_.commands.size(), 3u);
  EXPECT_EQ(session_.commands[2], "<releaseJob/>");
  EXPECT_TRUE(session_.m_bJobRunning);
  session_.outrunCommand = 0;
}

// The job-state question tells what it finds as the notification it stands in for, once per change:
// held for paper (its resources asked), held again (nothing new), waiting for the next original,
// printing again.
TEST_F(CopyJobFlowTest, AJobStateAnswerIsToldOncePerChange) {
  Receive(kJob);
  Awake();
  Requests();
  session_.m_strJobStatus = "printing";
  session_.m_iJobState = 3;
  const std::pair<std::string, const char*> answers[] = {
      {JobStateAnswer(12, -1, 3), "held"}, {JobStateAnswer(12, -1, 3), nullptr},
      {JobStateAnswer(3, 11), "paused"},   {JobStateAnswer(3, 11), nullptr},
      {JobStateAnswer(3, 1), "printing"},
  };
  bool first = true;
  for (const auto& [answer, heard] : answers) {
    SCOPED_TRACE(heard ? heard : "unchanged");
    app_.sent.clear();
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(answer)));
    // Held for paper, its resources are asked, once.
    const std::vector<RouterRequest> asked = RouterRequests(inbox_, true);
    const bool resources = std::any_of(asked.begin(), asked.end(), [](const RouterRequest& r) {
      return r.params.find("<value>491</value>") != std::string::npos;
    });
    EXPECT_EQ(resources, first || (heard && std::string(heard) == "printing"));
    first = false;
    if (!heard) {
      EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
      continue;
    }
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_NE(app_.sent[0].find(std::string("status='") + heard + "'"), std::string::npos)
        << app_.sent[0];
    EXPECT_TRUE(session_.m_bJobRunning);
  }
}

// A copier that never describes the job (its answers refused or unreadable) is not asked for ever:
// at the third such answer in a row the job ends, in words of the bridge's own. An answer that
// describes it starts the count again.
TEST_F(CopyJobFlowTest, AnswersThatNeverDescribeTheJobAreBounded) {
  Receive(kJob);
  Awake();
  session_.m_strJobStatus = "printing";
  session_.m_iJobState = 3;
  const Bstr refused(JobStateAnswer(-1, -1, -1, -1, true));
  std::string broken = JobStateAnswer(-1);
  broken.insert(broken.find("</kivores:ReturnValueList>"), "<value><attribute>13</attribute>");
  const Bstr unreadable(broken);
  for (const Bstr& answer :
       {refused, unreadable, Bstr(JobStateAnswer(3, 1)), refused, unreadable}) {
    ASSERT_TRUE(session_.DispatchServiceAnswer(answer));
    EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
    EXPECT_TRUE(session_.m_bJobRunning);
  }
  ASSERT_TRUE(session_.DispatchServiceAnswer(refused));
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_TRUE(IsOwnErr(app_.sent[0], 1003, 9009)) << app_.sent[0];
  EXPECT_FALSE(session_.m_bJobRunning);
  EXPECT_TRUE(session_.m_bReadyForJob);
}

// A request into the chain unanswered past a command's wait, nothing come back meanwhile: the UI
// hears the copier not responding, once; when the chain answers again, ready, and the running
// job's state is asked, the job not ended.
TEST_F(CopyJobFlowTest, AChainThatDoesNotAnswerIsToldAndTheJobFollowedOnceItDoes) {
  const int state = g_nMachineConnectionState;
  g_nMachineConnectionState = 2;
  Receive(kJob);
  Awake();
  Requests();
  session_.m_bJobNumberTold = true;  // the UI has heard of the job (ALossTellsTheJobsNumberFirst)
  for (const win::DWORD silent : {0u, 19999u}) {
    session_.silentMs = silent;
    session_.CheckChainStall();
  }
  EXPECT_TRUE(app_.sent.empty());
  session_.silentMs = 20000;
  session_.CheckChainStall();
  session_.CheckChainStall();
  EXPECT_EQ(app_.sent, std::vector<std::string>{kMachineStatusNotResponding});
  EXPECT_TRUE(session_.m_bJobRunning);
  EXPECT_FALSE(AsksJobState(RouterRequests(inbox_, true)));
  app_.sent.clear();
  session_.silentMs = 0;
  session_.CheckChainStall();
  session_.CheckChainStall();
  EXPECT_EQ(app_.sent, std::vector<std::string>{kMachineStatusReady});
  EXPECT_TRUE(AsksJobState(RouterRequests(inbox_, true)));
  EXPECT_TRUE(session_.m_bJobRunning);
  // A copier lost meanwhile was told by its connection: a stall then tells nothing more.
  app_.sent.clear();
  g_nMachineConnectionState = 1;
  session_.silentMs = 30000;
  session_.CheckChainStall();
  EXPECT_TRUE(app_.sent.empty());
  g_nMachineConnectionState = state;
}

// The copier numbered the job and ran it, but no status of it reached the UI yet when the copier is
// lost (the link, the router, a chain that does not answer): the UI hears the job's number before
// the loss, so that it can ask after the job once the copier is back. A UI that had a status of
// the job hears the loss alone.
TEST_F(CopyJobFlowTest, ALossTellsTheJobsNumberFirst) {
  enum class Loss { link, router, stall };
  struct Case {
    const char* name;
    Loss loss;
    bool heard;  // a status of the job reached the UI before the loss
  };
  const Case cases[] = {
      {"link lost", Loss::link, false},
      {"router gone", Loss::router, false},
      {"chain stalled", Loss::stall, false},
      {"link lost, job heard of", Loss::link, true},
      {"chain stalled, job heard of", Loss::stall, true},
  };
  const int state = g_nMachineConnectionState;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_nMachineConnectionState = 2;
    session_.m_bJobRunning = false;
    session_.m_bReadyForJob = true;
    session_.m_bAwaitingConnection = false;
    session_.m_bChainStallTold = false;
    session_.silentMs = 0;
    Receive(kJob);
    Awake();
    ASSERT_TRUE(session_.m_bJobRunning);
    if (c.heard) {
      CCopyJobAttNotifyParams& n = session_.m_JobAttNotify;
      n.m_nJobId = 17;
      n.m_nMessageKind = CCopyJobAttNotifyParams::kJobState;
      n.m_nJobState = 3;
      n.m_nProcessingState = 1;
      session_.PostJobStatus();
    }
    app_.sent.clear();
    if (c.loss == Loss::stall) {
      session_.silentMs = 20000;
      session_.CheckChainStall();
    } else {
      g_nMachineConnectionState = 1;
      session_.ProcessConnectionStatus(
          Bstr(c.loss == Loss::router
                   ? "<ConnectionStatus>\n<disconnected/><routerGone/>\n</ConnectionStatus>"
                   : "<ConnectionStatus>\n<disconnected/>\n</ConnectionStatus>"));
    }
    const auto loss = std::find(app_.sent.begin(), app_.sent.end(), kMachineStatusNotResponding);
    ASSERT_NE(loss, app_.sent.end());
    const auto number = std::find_if(app_.sent.begin(), app_.sent.end(), [](const std::string& m) {
      return m.find("<job-status ") != std::string::npos &&
             m.find("jobid='17'") != std::string::npos;
    });
    if (c.heard) {
      EXPECT_EQ(number, app_.sent.end()) << *number;
    } else {
      EXPECT_LT(number, loss);
    }
    Requests();
  }
  session_.silentMs = 0;
  g_nMachineConnectionState = state;
}

}  // namespace
