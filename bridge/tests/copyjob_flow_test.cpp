// The copy job in the session: queueing, submission once the copier is awake, the refusals, the
// job states the UI hears and the job-control requests; the copy-job commands are scripted.
#include "CopyJobFlowFixture.h"

namespace {

using namespace copyjob_flow;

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
  EXPECT_TRUE(session_.m_Job.Running());
  EXPECT_FALSE(session_.m_Job.ReadyForJob());
  EXPECT_EQ(session_.m_Job.Details().m_iServiceId, 3);
  EXPECT_EQ(session_.m_Job.Details().m_iJobId, 17);
  EXPECT_EQ(session_.m_Job.Details().m_iDocumentId, 1);
  EXPECT_EQ(session_.m_dwPowerSaverRecheck, 0u);
  EXPECT_TRUE(app_.sent.empty());
  // Its number is told as the copier numbers it, before its run: a UI that never heard it knows
  // the job never ran.
  ASSERT_EQ(app_.numbered.size(), 1u);
  EXPECT_NE(app_.numbered[0].find("jobid='17'"), std::string::npos) << app_.numbered[0];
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
  EXPECT_TRUE(session_.m_Job.Running());
  EXPECT_TRUE(app_.sent.empty());
  EXPECT_EQ(session_.m_dwHeldByCommandTick, 0u);

  // The next job: its command outlasts the wait.
  session_.m_Job.Connected();  // no job followed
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
  ASSERT_TRUE(session_.m_Job.Running());
  Receive(kJob);
  Awake();
  ASSERT_EQ(app_.sent.size(), 2u);
  EXPECT_TRUE(IsErr(app_.sent[1], 1001, "Error submitting job - job already in progress"));
  EXPECT_EQ(session_.commands.size(), 2u);
  EXPECT_TRUE(session_.m_Job.Running());
  EXPECT_EQ(session_.m_Job.Details().m_iJobId, 17);
  // The running job's completion still reaches the UI.
  CCopyJobAttNotifyParams& n = session_.m_JobAttNotify;
  n.m_nJobId = 17;
  n.m_nMessageKind = CCopyJobAttNotifyParams::kCompletion;
  n.m_nCompletionReason = 0;
  session_.PostJobStatus();
  ASSERT_EQ(app_.sent.size(), 3u);
  EXPECT_EQ(app_.sent[2], FormatJobStatusDetails("completed", JobDetailForm::Plain, 0, 17, 1, 0, 0, 0));
  EXPECT_TRUE(session_.m_Job.ReadyForJob());
}

// The creation's failures: a value the job refused itself (no result) keeps the plain words, no
// reason given; a creation that got no answer (machine services' wait, or ours) is the bridge's
// own finding that the job did not reach the copier; a refusal carries the copier's answer.
TEST_F(CopyJobFlowTest, SubmissionFailures) {
  struct Case {
    std::vector<std::string> answers;
    std::string jobIdText;
    int error;
    const char* text;
    const char* detail;  // in the err-return's additional information; "own" for the bridge's 9008
  };
  const std::string ids = "<jobId><service>3</service><job>17</job></jobId>";
  const Case cases[] = {
      {{""}, ids, 1002, "Error submitting job - Submit job failed", "No additional details are available"},
      {{"<Errors><Error><number>9005</number><sourceOwner>TarnelMachSvcs</sourceOwner></Error></Errors>"},
       ids, 1002, "Error submitting job - Submit job failed", "own"},
      {{"<Errors><Error><number>2101</number></Error></Errors>"}, ids, 1002, "Error submitting job - Submit job failed",
       "&lt;number&gt;2101&lt;/number&gt;"},
      // Machine services could not start the creation's call: the copier never had the job.
      {{"<Errors>\r\n\t\t<Error>\r\n\t\t\t<sourceOwner>TarnelMachSvcs</sourceOwner>\r\n\t\t\t<number>9007</number>"
        "</Error></Errors>"},
       ids, 1002, "Error submitting job - Submit job failed", "own"},
      // The link down as the job is created: machine services never sent it.
      {{"<Errors><Error><sourceOwner>TarnelMachSvcs</sourceOwner><number>9025</number></Error></Errors>"},
       ids, 1002, "Error submitting job - Submit job failed", "own"},
      // The link being upgraded as it is submitted: the copier holds it created, never submitted.
      {{"<success/>", "<Errors><Error><sourceOwner>TarnelMachSvcs</sourceOwner><number>9056</number></Error></Errors>"},
       ids, 1002, "Error submitting job - Submit job failed", "own"},
      // Another program's 9007 is no word of machine services: passed on as it came.
      {{"<Errors><Error><sourceOwner>Other</sourceOwner><number>9007</number></Error></Errors>"}, ids, 1002,
       "Error submitting job - Submit job failed", "&lt;number&gt;9007&lt;/number&gt;"},
      {{"<success/>"}, "<jobId><job>17</job></jobId>", 1002, "Error submitting job - can't get service from submit job return", ""},
      {{"<success/>"}, "<jobId><service>3</service></jobId>", 1002, "Error submitting job - can't get job id from submit job return", ""},
      {{"<success/>", "<error>x</error>"}, ids, 1003, "Error while running job", ""},
      {{kCopyJobBusyAnswer}, ids, 1001, "Error submitting job - job already in progress", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + std::string(" ") + c.detail);
    app_.sent.clear();
    app_.numbered.clear();
    session_.answers.assign(c.answers.begin(), c.answers.end());
    session_.jobIdText = c.jobIdText;
    session_.m_Job.Connected();  // no job followed
    Receive(kJob);
    Awake();
    // A job numbered before its run failed was told by its number first: the UI may ask after it.
    ASSERT_EQ(app_.sent.size(), 1u);
    if (c.error == 1003) {
      ASSERT_FALSE(app_.numbered.empty());
      EXPECT_NE(app_.numbered.back().find("jobid='17'"), std::string::npos) << app_.numbered.back();
    }
    EXPECT_TRUE(IsErr(app_.sent.back(), c.error, c.text)) << app_.sent.back();
    EXPECT_NE(app_.sent.back().find("<errorFunction>FlushCopyJob</errorFunction>"), std::string::npos);
    if (std::string(c.detail) == "own") {
      EXPECT_TRUE(IsOwnErr(app_.sent.back(), 1002, 9008)) << app_.sent.back();
    } else {
      EXPECT_NE(app_.sent.back().find(c.detail), std::string::npos) << app_.sent.back();
      EXPECT_EQ(app_.sent.back().find("HalbrinClient"), std::string::npos) << app_.sent.back();
    }
    EXPECT_FALSE(session_.IsJobPending());
    EXPECT_TRUE(session_.m_Job.ReadyForJob());
    EXPECT_FALSE(session_.m_Job.Running());
  }
}

// Machine services answers a call of the job with an error of its own, each number it gives: one
// for a call that never left the PC (it could not start it, the link not up or being upgraded, the
// request not converted), or one for a call that may have reached the copier (no answer of the
// copier's it could read, its wait run out). Neither is the copier's error. The wake request and the
// power-saver query make nothing: the job ends not started in the bridge's words. A creation has
// no job named: not started. A submission never sent leaves the job unsubmitted (not started, the
// job asked after to be deleted); one that may have reached the copier (the link gone with it, 9025,
// among them), and a promotion of either kind, leave the copier's state to decide (a cut run: asked,
// nothing told yet, no next job taken).
// A pause, resume or deletion that may have reached the copier has its effect asked.
TEST_F(CopyJobFlowTest, MachineServicesErrorsOnEachCallOfTheJob) {
  const auto refused = [](const char* request, const char* params, int number) {
    return "<TarnelDoc>\n<TarnelRequest>\n<kivoreq:RequestType>" + std::string(request) +
           "</kivoreq:RequestType>\n<kivoreq:ParameterList>" + params +
           "</kivoreq:ParameterList>\n</TarnelRequest>\n<Errors><Error>\r\n<sourceOwner>TarnelMachSvcs</sourceOwner>"
           "\r\n<number>" + std::to_string(number) + "</number>\r\n<description>d</description></Error></Errors>"
           "\n</TarnelDoc>\n";
  };
  const std::string submitted = "<TarnelDoc><TarnelResponse><results><ok>0</ok></results></TarnelResponse></TarnelDoc>";
  enum Call { Wake, Query, Create, Submit, Promote, Pause, Resume, Delete };
  const char* const callNames[] = {"wake", "query", "creation", "submission", "promotion", "pause", "resume", "delete"};
  struct Number {
    int number;
    bool reached;  // the call may have reached the copier
  };
  const Number numbers[] = {{9004, true},  {9005, true},  {9007, false}, {9025, false}, {9028, false},
                            {9030, false}, {9031, false}, {9032, false}, {9033, false}, {9035, false},
                            {9037, false}, {9043, false}, {9044, false}, {9045, false}, {9056, false}};
  for (int call = Wake; call <= Delete; ++call) {
    for (const Number& n : numbers) {
      SCOPED_TRACE(std::string(callNames[call]) + " " + std::to_string(n.number));
      SessionWithoutAJob();
      session_.jobIdText = "<jobId><service>3</service><job>17</job></jobId>";
      if (call >= Pause) {
        RunningJob();
        session_.answers = {refused("CopyPauseJobV1", "", n.number)};
        const char* action = call == Pause ? "pause" : call == Resume ? "resume" : "delete";
        session_.ProcessReceivedData(Bstr("<received>\n" + MakeCopyJobStatusRequest(action, 17) + "</received>"));
        EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
        EXPECT_EQ(AsksJobState(RouterRequests(inbox_, true)), n.reached);
        EXPECT_TRUE(session_.m_Job.Running());
        continue;
      }
      Receive(kJob);
      Requests();
      if (call == Wake || call == Query) {
        const std::string answer = call == Wake ? refused("SMExitPowerSaverModeV1", "", n.number)
                                                : refused("SMServiceLOAValuesV1", "<value>183</value>", n.number);
        ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(answer)));
      } else {
        if (call == Create) {
          session_.answers = {refused("CopyCreateJobV1", "", n.number)};
          session_.jobIdText = "";  // the copier named no job
        } else if (call == Submit) {
          session_.answers = {"<success/>", refused("CopySubmitJobV1", "", n.number)};
        } else {
          session_.answers = {"<success/>", submitted + refused("CopyPromoteJobNextV1", "", n.number)};
        }
        Awake();
      }
      const std::vector<RouterRequest> asked = RouterRequests(inbox_, true);
      EXPECT_FALSE(session_.IsJobPending());
      const bool cutRun = call == Promote || (call == Submit && (n.reached || n.number == 9025));
      if (cutRun) {
        // Followed by its state: nothing told yet, and no next job taken before its end.
        EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
        EXPECT_TRUE(AsksJobState(asked));
        EXPECT_EQ(session_.m_Job.state(), CCopyJobLife::State::Held);
        EXPECT_FALSE(session_.m_Job.ReadyForJob());
        // The copier's completion ends it.
        CCopyJobAttNotifyParams& done = session_.m_JobAttNotify;
        done.m_nJobId = 17;
        done.m_nMessageKind = CCopyJobAttNotifyParams::kCompletion;
        done.m_nCompletionReason = 0;
        session_.PostJobStatus();
        EXPECT_TRUE(session_.m_Job.ReadyForJob());
        continue;
      }
      ASSERT_EQ(app_.sent.size(), 1u);
      EXPECT_TRUE(IsOwnErr(app_.sent[0], 1002, 9008)) << app_.sent[0];
      EXPECT_NE(app_.sent[0].find("<errorFunction>"), std::string::npos);
      EXPECT_EQ(app_.sent[0].find("TarnelMachSvcs"), std::string::npos) << app_.sent[0];
      EXPECT_TRUE(session_.m_Job.ReadyForJob());
      EXPECT_FALSE(session_.m_Job.Running());
      // Nothing of the job was made before the creation; one left unsubmitted is asked after.
      EXPECT_EQ(session_.commands.size(), call == Wake || call == Query ? 0u : call == Create ? 1u : 2u);
      EXPECT_EQ(AsksJobState(asked), call == Submit);
    }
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
      EXPECT_TRUE(session_.m_Job.Running());
      EXPECT_EQ(std::count_if(app_.sent.begin(), app_.sent.end(),
                              [](const std::string& m) { return m.find("err-return") != std::string::npos; }),
                0);
      session_.m_Job.Connected();  // no job followed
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
    session_.m_Job.Connected();  // no job followed
    session_.m_bAwaitingConnection = false;  // each case's job comes on a connection made
    Receive(kJob);
    if (c.running) Awake();
    ASSERT_EQ(session_.m_Job.Running(), c.running);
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
      EXPECT_FALSE(session_.m_Job.Running());
      EXPECT_FALSE(session_.IsJobPending());
      EXPECT_TRUE(session_.m_Job.ReadyForJob());
    } else {
      EXPECT_TRUE(session_.m_Job.Running());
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
    EXPECT_EQ(session_.m_Job.Details().m_iJobState, c.wantState);
    EXPECT_EQ(session_.m_Job.Details().m_strJobStatus, c.word);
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
  // Of the session's job, which the copier numbered for it.
  Receive(kJob);
  Awake();
  ASSERT_TRUE(session_.m_Job.Running());
  app_.sent.clear();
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
  RunningJob(12, -1);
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

// The resources asked while job 17 was held, answered once it has ended or for a job before: news
// of no job followed, never told (a late "completed" would end the next job for the UI).
TEST_F(CopyJobFlowTest, ResourcesOfAJobNoLongerFollowedAreNotTold) {
  const auto about = [](int job) {
    const std::string params = "<jobId><service>3</service><job>" + std::to_string(job) +
                               "</job></jobId><attributes array=\"true\"><value>491</value>"
                               "</attributes>";
    return Answer("CopyJobLOAValuesV1", params.c_str(), "CopyJobAVPSeq",
                  "<value><attribute>491</attribute><value><x><markResourcesProvided>" +
                      Resource(2, 1, "") + "</markResourcesProvided></x></value></value>");
  };
  const struct {
    const char* name;
    bool running;
    int job;  // the answer's
    std::size_t told;
  } cases[] = {
      {"held, its own", true, 17, 1}, {"ended since", false, 17, 0}, {"a job before", true, 16, 0}};
  for (const auto& c : cases) {
    RunningJob(12, -1);
    if (!c.running) {
      CCopyJobAttNotifyParams& n = session_.m_JobAttNotify;
      n.m_nMessageKind = CCopyJobAttNotifyParams::kCompletion;
      n.m_nCompletionReason = 0;
      session_.PostJobStatus();
      ASSERT_EQ(session_.m_Job.Details().m_strJobStatus, "completed");
    }
    app_.sent.clear();
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(about(c.job)))) << c.name;
    EXPECT_EQ(app_.sent.size(), c.told) << c.name;
  }
}

}  // namespace
