// The copy job in the session followed by the copier's answers: the job-state question, a command
// whose wait ran out, a chain that does not answer, a loss and late job commands; the copy-job
// commands are scripted.
#include "CopyJobFlowFixture.h"

namespace {

using namespace copyjob_flow;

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
    RunningJob(3, 1);
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(c.text)));
    EXPECT_EQ(session_.m_Job.Running(), !c.ends);
    EXPECT_EQ(session_.m_Job.ReadyForJob(), c.ends);
    if (*c.heard == '\0') {
      EXPECT_TRUE(app_.sent.empty());
    } else {
      ASSERT_EQ(app_.sent.size(), 1u);
      EXPECT_NE(app_.sent[0].find(c.heard), std::string::npos) << app_.sent[0];
    }
  }
}

// The UI's job-control request for job 17.
class JobControlTest : public CopyJobFlowTest {
 protected:
  void Control(const char* action) {
    session_.ProcessReceivedData(Bstr(std::string("<received>\n<client-request request-type='copy-job-status'>\n"
                                                  "<copy-job-status action='") +
                                      action + "' jobid='17' />\n</client-request>\n</received>"));
  }
  // A command still running: its state is not asked until a command's whole wait has gone by,
  // then once.
  void StateAskedOncePastTheWholeWait() {
    session_.m_Job.Pass();
    EXPECT_FALSE(AsksJobState(RouterRequests(inbox_, true)));
    session_.now += kCopyCommandMs;
    session_.m_Job.Pass();
    EXPECT_TRUE(AsksJobState(RouterRequests(inbox_, true)));
    session_.m_Job.Pass();
    EXPECT_FALSE(AsksJobState(RouterRequests(inbox_, true)));
  }
};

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
    session_.m_Job.Connected();  // no job followed
    app_.sent.clear();
    session_.answers = {"<success/>", kWaitRanOut};
    Receive(kJob);
    Awake();
    EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
    EXPECT_TRUE(AsksJobState(RouterRequests(inbox_, true)));
    ASSERT_TRUE(session_.m_Job.Running());
    EXPECT_FALSE(session_.m_Job.ReadyForJob());
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(c.answer)));
    ASSERT_EQ(app_.sent.size(), 1u);
    if (*c.heard) {
      EXPECT_NE(app_.sent[0].find(std::string("status='") + c.heard + "'"), std::string::npos)
          << app_.sent[0];
    } else {
      EXPECT_TRUE(IsOwnErr(app_.sent[0], 1002, 9008)) << app_.sent[0];
    }
    EXPECT_EQ(session_.m_Job.Running(), !c.ends);
    EXPECT_EQ(session_.m_Job.ReadyForJob(), c.ends);
    Requests();
  }
}

// A command still running past its wait is followed to its end: its own answer goes on where the
// wait gave up. A creation (its job made, being set up) goes on to run the job; one that ended
// without an answer did not reach the copier (words of the bridge's own), one that refused a value
// of the job's own is said in the plain words; a run the copier refused is the copier's error as
// before.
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
      {"creation, no answer", 1,
       "<Errors><Error><number>9005</number><sourceOwner>TarnelMachSvcs</sourceOwner></Error></Errors>", 1, false,
       "own 1002"},
      {"creation, a value refused", 1, "", 1, false, "1002"},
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
    session_.m_Job.Pass();  // the loop while it runs
    EXPECT_EQ(session_.commands.size(), static_cast<std::size_t>(c.outrun));
    // A job meanwhile is refused: this one is in progress.
    Receive(kJob);
    Awake();
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_TRUE(IsErr(app_.sent[0], 1001, "Error submitting job - job already in progress"))
        << app_.sent[0];
    app_.sent.clear();
    session_.EndOutrun(c.lateAnswer);
    session_.m_Job.Pass();
    EXPECT_EQ(session_.commands.size(), c.commands);
    EXPECT_EQ(session_.m_Job.Running(), c.running);
    if (*c.heard == '\0') {
      EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
    } else if (std::string(c.heard) == "own 1002") {
      ASSERT_EQ(app_.sent.size(), 1u);
      EXPECT_TRUE(IsOwnErr(app_.sent[0], 1002, 9008)) << app_.sent[0];
    } else if (std::string(c.heard) == "1002") {
      ASSERT_EQ(app_.sent.size(), 1u);
      EXPECT_TRUE(IsErr(app_.sent[0], 1002, "Error submitting job - Submit job failed")) << app_.sent[0];
      EXPECT_NE(app_.sent[0].find("No additional details are available"), std::string::npos) << app_.sent[0];
    } else {
      // The failed run's job was told by its number as it was numbered, before its run.
      ASSERT_EQ(app_.numbered.size(), 1u);
      ASSERT_EQ(app_.sent.size(), 1u);
      EXPECT_TRUE(IsErr(app_.sent[0], 1003, "Error while running job")) << app_.sent[0];
      EXPECT_EQ(app_.sent[0].find("HalbrinClient"), std::string::npos) << app_.sent[0];
    }
    session_.outrunCommand = 0;
    Requests();
  }
}

// The session's wait for the creation runs out while the copier has not yet answered it: the job
// ends at once as not started, in words of the bridge's own, and nothing more is run for it (the
// command deletes a job the copier names after all). The next job waits for that command and goes.
TEST_F(CopyJobFlowTest, ACreationUnansweredInTimeEndsNotStarted) {
  session_.outrunCommand = 1;
  session_.creationUnanswered = true;
  session_.answers = {kWaitRanOut};
  Receive(kJob);
  Awake();
  EXPECT_TRUE(session_.creationGivenUp);
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_TRUE(IsOwnErr(app_.sent[0], 1002, 9008)) << app_.sent[0];
  EXPECT_FALSE(session_.m_Job.Running());
  EXPECT_TRUE(session_.m_Job.ReadyForJob());
  // The command ends (its job deleted): nothing of it goes on.
  session_.EndOutrun(kWaitRanOut);
  session_.m_Job.Pass();
  EXPECT_EQ(session_.commands.size(), 1u);
  EXPECT_EQ(app_.sent.size(), 1u);
  // The next job, while the given-up command still runs, waits for it, then goes.
  session_.outrunCommand = 0;
  session_.creationUnanswered = false;
  session_.commandRunning = true;
  app_.sent.clear();
  Receive(kJob);
  Awake();
  EXPECT_EQ(session_.commands.size(), 1u);
  session_.commandRunning = false;
  session_.FlushJobHeldByCommand();
  ASSERT_EQ(session_.commands.size(), 3u);
  EXPECT_EQ(session_.commands[2], "<runJob/>");
  EXPECT_TRUE(session_.m_Job.Running());
  EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
}

// The job-state question tells what it finds as the notification it stands in for, once per change:
// held for paper (its resources asked), held again (nothing new), waiting for the next original,
// printing again.
TEST_F(CopyJobFlowTest, AJobStateAnswerIsToldOncePerChange) {
  RunningJob(3, 1);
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
    EXPECT_TRUE(session_.m_Job.Running());
  }
}

// The job-state question asks the copies made with the state, and a status told from its answer
// carries the copier's count of that answer, not the last one notified (notifications may have
// been lost): a completion, a hold, copies made while the word stays. An answer that changes
// neither tells nothing; a notification of fewer copies that the answer overtook, or an answer a
// notification overtook, takes none back.
TEST_F(CopyJobFlowTest, AJobStateAnswerCarriesTheCopiersCount) {
  struct Case {
    const char* name;
    std::string answer;
    const char* told;  // the message's start, "" for none
  };
  const Case cases[] = {
      {"completed", WithCopies(JobStateAnswer(7, -1, -1, 0), 30),
       "<job-status status='completed'>\n        <details jobid='17' documentid='1' "
       "quantity-completed='30'"},
      {"held", WithCopies(JobStateAnswer(12, -1, 3), 4),
       "<job-status status='held'>\n        <details jobid='17' documentid='1' "
       "quantity-completed='4'"},
      {"more copies, still printing", WithCopies(JobStateAnswer(3, 1), 12),
       "<job-status status='printing'>\n        <details jobid='17' documentid='1' "
       "quantity-completed='12'"},
      {"nothing new", WithCopies(JobStateAnswer(3, 1), 3), ""},
      {"fewer copies than notified", WithCopies(JobStateAnswer(3, 1), 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWithoutAJob();
    Receive(kJob);
    Awake();
    Requests();
    // Printing, three copies notified.
    NotifyJobState(3, 1);
    CNotifyJobNotify& sets = session_.m_JobNotify;
    sets.m_nJobId = 17;
    sets.m_nEvent = 1;
    sets.m_nSetsCompleted = 3;
    session_.OnJobEvent();
    Requests();
    app_.sent.clear();
    session_.AskJobState();
    std::vector<RouterRequest> asked = RouterRequests(inbox_, true);
    std::erase_if(asked, [](const RouterRequest& r) { return r.type != "CopyJobLOAValuesV1"; });
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].params.find("<value>13</value>\n    <value>192</value>"), std::string::npos)
        << asked[0].params;
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(c.answer)));
    if (*c.told == '\0') {
      EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
      continue;
    }
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_NE(app_.sent[0].find(c.told), std::string::npos) << app_.sent[0];
    if (!session_.m_Job.Running()) continue;
    // The copies' notification the answer overtook comes late.
    app_.sent.clear();
    session_.OnJobEvent();
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_EQ(app_.sent[0].find("quantity-completed='3'"), std::string::npos) << app_.sent[0];
    Requests();
  }
}

// A copier that never describes the job (its answers refused) is not asked for ever: at the third
// such answer in a row the job ends, in words of the bridge's own. An answer that describes it
// starts the count again. One the PC cannot read (the bridge's own reading, or machine services'
// 9004) is no word of the copier's: it neither counts nor ends the job.
TEST_F(CopyJobFlowTest, AnswersThatNeverDescribeTheJobAreBounded) {
  RunningJob(3, 1);
  const Bstr refused(JobStateAnswer(-1, -1, -1, -1, true));
  std::string broken = JobStateAnswer(-1);
  broken.insert(broken.find("</kivores:ReturnValueList>"), "<value><attribute>13</attribute>");
  const Bstr unreadable(broken);
  const Bstr undecoded(UnreadableStateAnswer());
  for (const Bstr& answer : {refused, unreadable, undecoded, unreadable, Bstr(JobStateAnswer(3, 1)), refused,
                             undecoded, unreadable, refused, undecoded}) {
    ASSERT_TRUE(session_.DispatchServiceAnswer(answer));
    EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
    EXPECT_TRUE(session_.m_Job.Running());
  }
  ASSERT_TRUE(session_.DispatchServiceAnswer(refused));
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_TRUE(IsOwnErr(app_.sent[0], 1003, 9009)) << app_.sent[0];
  EXPECT_FALSE(session_.m_Job.Running());
  EXPECT_TRUE(session_.m_Job.ReadyForJob());
}

// A request into the chain unanswered past a command's wait, nothing come back meanwhile: the UI
// hears not responding for the chain (not the copier's loss), once; when the chain answers again,
// ready, and the running job's state is asked, the job not ended.
TEST_F(CopyJobFlowTest, AChainThatDoesNotAnswerIsToldAndTheJobFollowedOnceItDoes) {
  const int state = g_nMachineConnectionState;
  g_nMachineConnectionState = 2;
  RunningJob(3, 1);  // the UI has heard of the job (ALossTellsTheJobsNumberFirst)
  for (const win::DWORD silent : {0u, 19999u}) {
    session_.silentMs = silent;
    session_.CheckChainStall();
  }
  EXPECT_TRUE(app_.sent.empty());
  session_.silentMs = 20000;
  session_.CheckChainStall();
  session_.CheckChainStall();
  EXPECT_EQ(app_.sent, std::vector<std::string>{kMachineStatusChainStalled});
  EXPECT_TRUE(session_.m_Job.Running());
  EXPECT_FALSE(AsksJobState(RouterRequests(inbox_, true)));
  app_.sent.clear();
  session_.silentMs = 0;
  session_.CheckChainStall();
  session_.CheckChainStall();
  EXPECT_EQ(app_.sent, std::vector<std::string>{kMachineStatusReady});
  EXPECT_TRUE(AsksJobState(RouterRequests(inbox_, true)));
  EXPECT_TRUE(session_.m_Job.Running());
  // A copier lost meanwhile was told by its connection: a stall then tells nothing more.
  app_.sent.clear();
  g_nMachineConnectionState = 1;
  session_.silentMs = 30000;
  session_.CheckChainStall();
  EXPECT_TRUE(app_.sent.empty());
  g_nMachineConnectionState = state;
}

// The copier numbered the job and ran it, and no news of it reached the UI yet when the copier is
// lost (the link, the router, a chain that does not answer): the UI heard the job's number as it
// was numbered, before its run, so that it can ask after the job once the copier is back; the loss
// does not tell it again. A UI that had a status of the job hears the loss alone.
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
    session_.m_Job.Connected();  // no job followed
    session_.m_bAwaitingConnection = false;
    session_.m_bChainStallTold = false;
    session_.silentMs = 0;
    app_.numbered.clear();
    Receive(kJob);
    Awake();
    ASSERT_TRUE(session_.m_Job.Running());
    ASSERT_EQ(app_.numbered.size(), 1u);
    EXPECT_NE(app_.numbered[0].find("jobid='17'"), std::string::npos) << app_.numbered[0];
    if (c.heard) NotifyJobState(3, 1);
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
    const auto loss = std::find(app_.sent.begin(), app_.sent.end(),
                                c.loss == Loss::stall ? kMachineStatusChainStalled : kMachineStatusNotResponding);
    ASSERT_NE(loss, app_.sent.end());
    const auto number = std::find_if(app_.sent.begin(), app_.sent.end(), [](const std::string& m) {
      return m.find("<job-status ") != std::string::npos &&
             m.find("jobid='17'") != std::string::npos;
    });
    EXPECT_EQ(number, app_.sent.end()) << *number;
    Requests();
  }
  session_.silentMs = 0;
  g_nMachineConnectionState = state;
}

}  // namespace

namespace {

bool Asks(const std::vector<RouterRequest>& requests, const std::string& type) {
  return std::any_of(requests.begin(), requests.end(),
                     [&](const RouterRequest& r) { return r.type == type; });
}

// The chain's probe answered by machine services, as the router hands it back.
std::string ProbeAnswer() {
  return Answer("GetConnectionState", "", "CommunicationStatus", "<commOK>3</commOK>");
}

// While the copier is connected, a chain heard of no longer than a while is asked a question
// machine services answers itself, a job running or not. Unanswered past its own bound with
// nothing come back, the chain is stalled: the UI hears not responding for the chain, and the
// job's state is not asked of a chain that does not answer; once it answers again, ready, and the
// job's state (with its copies) is asked at once. A chain heard of lately, or a copier not
// connected, asks nothing.
TEST_F(CopyJobFlowTest, AQuietChainIsProbedAndAStallToldOnce) {
  const int connection = g_nMachineConnectionState;
  g_nMachineConnectionState = 1;
  session_.CheckChainStall();
  EXPECT_FALSE(Asks(RouterRequests(inbox_, true), "GetConnectionState")) << "no copier, no probe";
  g_nMachineConnectionState = 2;
  session_.CheckChainStall();
  EXPECT_TRUE(Asks(RouterRequests(inbox_, true), "GetConnectionState")) << "no job, probed all the same";
  session_.HandleMessage(Bstr(ProbeAnswer()));
  EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
  RunningJob(3, 1);
  // Heard of lately: nothing asked.
  session_.m_dwChainHeardTick = GetTickCount();
  session_.CheckChainStall();
  EXPECT_FALSE(Asks(RouterRequests(inbox_, true), "GetConnectionState"));
  // Quiet: probed, once while its answer waits.
  session_.m_dwChainHeardTick = GetTickCount() - kChainQuietMs;
  session_.CheckChainStall();
  session_.CheckChainStall();
  std::vector<RouterRequest> asked = RouterRequests(inbox_, true);
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const RouterRequest& r) { return r.type == "GetConnectionState"; }),
            1);
  // Answered: nothing told, and a probe may go again later.
  session_.HandleMessage(Bstr(ProbeAnswer()));
  EXPECT_EQ(session_.m_dwChainProbeTick, 0u);
  EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
  // Unanswered for its bound, nothing come back meanwhile: told, once.
  session_.m_dwChainHeardTick = GetTickCount() - kChainQuietMs;
  session_.CheckChainStall();
  Requests();
  session_.m_dwChainProbeTick = GetTickCount() - kChainProbeAnswerMs;
  session_.silentMs = kChainProbeAnswerMs - 1;  // something came back since it was sent
  session_.CheckChainStall();
  EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
  session_.m_dwChainProbeTick = GetTickCount() - kChainProbeAnswerMs;
  session_.silentMs = kChainProbeAnswerMs;
  session_.CheckChainStall();
  session_.CheckChainStall();
  EXPECT_EQ(app_.sent, std::vector<std::string>{kMachineStatusChainStalled});
  EXPECT_TRUE(session_.m_Job.Running());
  // No news meanwhile: the job's state is not asked of the stalled chain.
  session_.now += 60000;
  session_.m_Job.Pass();
  EXPECT_FALSE(AsksJobState(RouterRequests(inbox_, true)));
  // It answers again: ready, and the job's state asked at once.
  app_.sent.clear();
  session_.silentMs = 0;
  session_.HandleMessage(Bstr(ProbeAnswer()));
  session_.CheckChainStall();
  EXPECT_EQ(app_.sent, std::vector<std::string>{kMachineStatusReady});
  EXPECT_TRUE(AsksJobState(RouterRequests(inbox_, true)));
  g_nMachineConnectionState = connection;
}

// The session's loop did not run for a probe's bound (the bridge itself was stopped): the running
// job's news may have been lost meanwhile, so its state is asked at once; a loop that ran asks
// nothing.
TEST_F(CopyJobFlowTest, ALoopThatStoodStillAsksTheJobsState) {
  const int connection = g_nMachineConnectionState;
  g_nMachineConnectionState = 2;
  RunningJob(3, 1);
  ASSERT_NE(Job().m_iJobId, 0);
  session_.m_dwChainHeardTick = GetTickCount();  // heard lately: no probe
  session_.m_dwChainCheckTick = GetTickCount();
  session_.CheckChainStall();
  EXPECT_FALSE(AsksJobState(RouterRequests(inbox_, true)));
  session_.m_dwChainCheckTick = GetTickCount() - kChainProbeAnswerMs;
  session_.CheckChainStall();
  EXPECT_TRUE(AsksJobState(RouterRequests(inbox_, true)));
  EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
  g_nMachineConnectionState = connection;
}

// The job's run waits for the copier (a late promotion) while the job's notifications come: they
// are told as they come, not held for the run's answer. A job-control request meanwhile goes once
// the run has ended. A run without its answer after a command's whole wait has the job's state
// asked, as one whose wait ran out, and is still followed to its end.
TEST_F(JobControlTest, ALateRunHoldsNoNewsOfTheJobBack) {
  session_.outrunCommand = 2;
  session_.answers = {"<success/>", kWaitRanOut};
  Receive(kJob);
  Awake();
  ASSERT_TRUE(session_.m_Job.Running());
  EXPECT_FALSE(AsksJobState(RouterRequests(inbox_, true)));
  NotifyJobState(3, 0);
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_NE(app_.sent[0].find("status='scanning'"), std::string::npos) << app_.sent[0];
  app_.sent.clear();
  for (const char* action : {"pause", "delete"}) Control(action);
  EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
  EXPECT_EQ(session_.commands.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(StateAskedOncePastTheWholeWait());
  // The run ends with its answer; the pause and the deletion go, in their order.
  session_.EndOutrun("<results><ok>0</ok></results>\n<results><ok>0</ok></results>");
  session_.m_Job.Pass();
  ASSERT_EQ(session_.commands.size(), 4u);
  EXPECT_EQ(session_.commands[2], "<pauseJob/>");
  EXPECT_EQ(session_.commands[3], "<stopJob/>");
  EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
  EXPECT_TRUE(session_.m_Job.Running());
  session_.outrunCommand = 0;
}

// A pause the copier answers late runs on beside the loop: the job's notifications are told as
// they come, a deletion meanwhile goes once the pause has ended, and a pause without its answer
// after a command's whole wait has the job's state asked, once.
TEST_F(JobControlTest, ALateJobCommandHoldsNoNewsOfTheJobBack) {
  session_.outrunCommand = 3;
  session_.answers = {"<success/>", "<results><ok>0</ok></results>", kWaitRanOut};
  Receive(kJob);
  Awake();
  ASSERT_TRUE(session_.m_Job.Running());
  RouterRequests(inbox_, true);
  app_.sent.clear();
  Control("pause");
  ASSERT_EQ(session_.commands.size(), 3u);
  EXPECT_EQ(session_.commands[2], "<pauseJob/>");
  EXPECT_FALSE(AsksJobState(RouterRequests(inbox_, true)));
  NotifyJobState(3, 0);
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_NE(app_.sent[0].find("status='scanning'"), std::string::npos) << app_.sent[0];
  app_.sent.clear();
  Control("delete");
  EXPECT_EQ(session_.commands.size(), 3u);
  EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
  ASSERT_NO_FATAL_FAILURE(StateAskedOncePastTheWholeWait());
  // The pause ends without its answer (its state was asked already); the deletion goes.
  session_.EndOutrun("");
  session_.m_Job.Pass();
  EXPECT_FALSE(AsksJobState(RouterRequests(inbox_, true)));
  ASSERT_EQ(session_.commands.size(), 4u);
  EXPECT_EQ(session_.commands[3], "<stopJob/>");
  EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
  EXPECT_TRUE(session_.m_Job.Running());
  session_.outrunCommand = 0;
}

}  // namespace

namespace {

// The job's run, answered late, has ended, and a pause comes before the loop's next pass: the run's
// own answer is taken first, never the pause's (machine services' 9004 for an answer the copier
// sent and it could not read). The job goes on, nothing told; the deletion after it waits for the
// pause the copier still answers, and goes once it has ended.
TEST_F(JobControlTest, AJobCommandAfterTheRunsAnswerDoesNotTakeItsPlace) {
  const std::string unreadable =
      "<Errors><Error><sourceOwner>TarnelMachSvcs</sourceOwner><number>9004</number></Error></Errors>";
  session_.outrunCommand = 2;
  session_.answers = {"<success/>", kWaitRanOut, unreadable};
  Receive(kJob);
  Awake();
  ASSERT_TRUE(session_.m_Job.Running());
  Requests();
  // The run ends with its answer; the loop has not passed since.
  const std::shared_ptr<CCommandAnswer> run = session_.outrun;
  ASSERT_TRUE(run);
  session_.EndOutrun("<results><ok>0</ok></results>\n<results><ok>0</ok></results>");
  Control("pause");
  session_.m_Job.Pass();
  ASSERT_EQ(session_.commands.size(), 3u);
  EXPECT_EQ(session_.commands[2], "<pauseJob/>");
  EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
  EXPECT_TRUE(session_.m_Job.Running());
  EXPECT_FALSE(session_.m_Job.ReadyForJob());
  // A pause the copier answers late, then a deletion: the deletion waits for the pause.
  session_.outrunCommand = 4;
  session_.answers = {kWaitRanOut};
  Control("pause");
  Control("delete");
  ASSERT_EQ(session_.commands.size(), 4u);
  session_.EndOutrun(unreadable);
  session_.outrunCommand = 0;
  session_.m_Job.Pass();
  ASSERT_EQ(session_.commands.size(), 5u);
  EXPECT_EQ(session_.commands[4], "<stopJob/>");
  EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
  EXPECT_TRUE(session_.m_Job.Running());
}

}  // namespace

