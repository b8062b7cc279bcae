// The copy job in the session whose run was cut, or whose submission was never sent: a job the
// copier holds unstarted is released once, or deleted once and ended as not started, as the
// copier's answers find it; the copy-job commands are scripted.
#include "CopyJobFlowFixture.h"

namespace {

using namespace copyjob_flow;

// A job whose run was cut (runJob's wait ran out) and that the copier answers pending, unstarted,
// is released, once, and followed. A release not taken leaves it to the copier's next answer: still
// pending, the job is deleted and, the copier answering it deleted, ends as not started, in words of
// the bridge's own; running, it goes on. One the copier holds unsubmitted after its cut run is
// deleted and ends so too, never told as processing.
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
      // Submitted, the link gone before the promotion: machine services never sent it.
      {"promotion not sent, pending",
       taken + "\n<Errors><Error><sourceOwner>TarnelMachSvcs</sourceOwner><number>9025</number></Error></Errors>",
       JobStateAnswer(1),
       JobStateAnswer(1),
       taken,
       {"<releaseJob/>"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWithoutAJob();
    session_.answers = {"<success/>", c.run};
    if (!c.release.empty()) session_.answers.push_back(c.release);
    Receive(kJob);
    Awake();
    ASSERT_TRUE(session_.m_Job.Running());
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(c.first)));
    // A deletion is taken; the copier then answers the job deleted.
    session_.answers.push_back(kDeletionTaken);
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(c.second)));
    if (c.ends) {
      ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(JobStateAnswer(7, -1, -1, 3))));
    }
    ASSERT_GE(session_.commands.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(session_.commands.begin() + 2, session_.commands.end()),
              c.after);
    EXPECT_EQ(session_.m_Job.Running(), !c.ends);
    const auto err = std::find_if(app_.sent.begin(), app_.sent.end(), [](const std::string& m) {
      return m.find("err-return") != std::string::npos;
    });
    if (c.ends) {
      ASSERT_NE(err, app_.sent.end());
      EXPECT_TRUE(IsOwnErr(*err, 1002, 9008)) << *err;
    } else {
      EXPECT_EQ(err, app_.sent.end()) << *err;
    }
    // A cut run's job the copier holds unsubmitted is never told as processing: it never ran.
    if (c.ends || c.run == kWaitRanOut) {
      for (const std::string& m : app_.sent) EXPECT_EQ(m.find("status='processing'"), std::string::npos) << m;
    }
    Requests();
  }
}

// A job held unstarted whose release was not taken is deleted, and its state asked: one the copier
// no longer holds, or holds unstarted after a deletion it took, or tells deleted (no copies), ends
// as not started; one held unstarted after a deletion not taken is followed (the copier may start
// it yet) and, still so at the third answer, ends with its end not known; one that goes on is told
// and followed.
TEST_F(CopyJobFlowTest, ADeletedJobEndsAsTheCopierHoldsIt) {
  constexpr const char* kDeletedNotified = "deleted, notified";
  struct Case {
    const char* name;
    std::string deletion;             // the deletion's answer
    std::vector<std::string> events;  // state answers, or the copier's notification of the deletion
    int reason;                       // the bridge's reason of the end, 0 for none
    const char* heard;                // a state word told, "" for none
  };
  const std::string refused = "<Errors><Error><number>3</number></Error></Errors>";
  const Case cases[] = {
      {"taken, still pending", kDeletionTaken, {JobStateAnswer(1)}, 9008, ""},
      {"taken, no longer held", kDeletionTaken, {JobStateAnswer(-1)}, 9008, ""},
      {"refused, deleted after all", refused, {kDeletedNotified}, 9008, ""},
      {"unanswered, no longer held", kWaitRanOut, {JobStateAnswer(-1)}, 9008, ""},
      {"refused, printing", refused, {JobStateAnswer(3, 1)}, 0, "printing"},
      {"refused, held unstarted", refused, {JobStateAnswer(1), JobStateAnswer(0)}, 0, ""},
      {"refused, held unstarted to the bound", refused,
       {JobStateAnswer(1), JobStateAnswer(1), JobStateAnswer(1)}, 9010, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWithoutAJob();
    session_.answers = {"<success/>", kWaitRanOut, refused, c.deletion};
    Receive(kJob);
    Awake();
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(JobStateAnswer(1))));  // released, refused
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(JobStateAnswer(1))));  // deleted
    ASSERT_EQ(session_.commands.size(), 4u);
    EXPECT_EQ(session_.commands[3], "<stopJob/>");
    EXPECT_TRUE(AsksJobState(RouterRequests(inbox_, true)));
    EXPECT_TRUE(session_.m_Job.Running());
    app_.sent.clear();
    for (const std::string& event : c.events) {
      if (event == kDeletedNotified) {
        CCopyJobAttNotifyParams& n = session_.m_JobAttNotify;
        n.m_nJobId = 17;
        n.m_nMessageKind = CCopyJobAttNotifyParams::kCompletion;
        n.m_nCompletionReason = 3;
        session_.PostJobStatus();
      } else {
        ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(event)));
      }
    }
    EXPECT_EQ(session_.commands.size(), 4u);  // deleted once
    EXPECT_EQ(session_.m_Job.Running(), c.reason == 0);
    const auto err = std::find_if(app_.sent.begin(), app_.sent.end(), [](const std::string& m) {
      return m.find("err-return") != std::string::npos;
    });
    if (c.reason == 0) {
      EXPECT_EQ(err, app_.sent.end()) << *err;
    } else {
      ASSERT_NE(err, app_.sent.end());
      EXPECT_TRUE(IsOwnErr(*err, c.reason == 9008 ? 1002 : 1003, c.reason)) << *err;
      EXPECT_TRUE(session_.m_Job.ReadyForJob());
    }
    // Never "cancelled": the copier made nothing of it.
    for (const std::string& m : app_.sent) EXPECT_EQ(m.find("status='cancelled'"), std::string::npos) << m;
    if (*c.heard) {
      ASSERT_FALSE(app_.sent.empty());
      EXPECT_NE(app_.sent[0].find(std::string("status='") + c.heard + "'"), std::string::npos) << app_.sent[0];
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
  session_.EndOutrun(kWaitRanOut);
  session_.m_Job.Pass();
  EXPECT_TRUE(AsksJobState(RouterRequests(inbox_, true)));
  ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(JobStateAnswer(1))));
  ASSERT_EQ(session_.commands.size(), 3u);
  EXPECT_EQ(session_.commands[2], "<releaseJob/>");
  EXPECT_TRUE(session_.m_Job.Running());
  session_.outrunCommand = 0;
}

// The job's submission machine services never sent (the link went as the run came): the job ends
// as not started, and the job the copier holds created is asked after by its number at once. Held
// as it was left (unsubmitted, its copies those asked) it is deleted, once, when no command runs;
// gone, held otherwise, not answered, or a connection made before the answer (the copier may have
// been switched off and on, the number another program's job's), it is left as it is.
TEST_F(CopyJobFlowTest, AJobWhoseSubmissionWasNeverSentIsDeletedOnceTheCopierAnswers) {
  const std::string unsubmitted = WithCopies(JobStateAnswer(0), 0, 1);
  const std::string refused = JobStateAnswer(-1, -1, -1, -1, true);
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // "connect" for a connection made again
    bool deleted;
    bool commandRuns = false;  // a command runs as the answer comes
  };
  const Case cases[] = {
      {"held as left", {unsubmitted, unsubmitted}, true},
      {"the link still down, then held", {refused, "connect", unsubmitted}, false},
      {"a connection, then held", {"connect", unsubmitted}, false},
      {"a command runs", {unsubmitted}, true, true},
      {"gone", {JobStateAnswer(-1), unsubmitted}, false},
      {"other copies asked", {WithCopies(JobStateAnswer(0), 0, 3)}, false},
      {"submitted since", {WithCopies(JobStateAnswer(1), 0, 1), unsubmitted}, false},
  };
  const int connection = g_nMachineConnectionState;
  g_nMachineConnectionState = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWithoutAJob();
    session_.answers = {"<success/>",
                        "<Errors><Error><sourceOwner>TarnelMachSvcs</sourceOwner><number>9007</number></Error></Errors>"};
    Receive(kJob);
    Awake();
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_TRUE(IsOwnErr(app_.sent[0], 1002, 9008)) << app_.sent[0];
    EXPECT_TRUE(AsksJobState(RouterRequests(inbox_, true)));
    session_.commands.clear();
    session_.commandRunning = c.commandRuns;
    for (const std::string& answer : c.answers) {
      if (answer == "connect") {
        session_.OnConnectionEvent();
        EXPECT_FALSE(AsksJobState(RouterRequests(inbox_, true))) << "asked again after a connection";
        continue;
      }
      ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(answer)));
    }
    session_.commandRunning = false;
    session_.m_Job.Pass();
    const auto deletions = std::count_if(session_.commands.begin(), session_.commands.end(), [](const std::string& m) {
      return m.rfind("<stopJob/>", 0) == 0 && m.find("<job>17</job>") != std::string::npos;
    });
    EXPECT_EQ(deletions, c.deleted ? 1 : 0);
    EXPECT_EQ(session_.commands.size(), static_cast<std::size_t>(deletions));
    // Nothing of it is told: it ended for the UI.
    EXPECT_EQ(std::count_if(app_.sent.begin(), app_.sent.end(),
                            [](const std::string& m) {
                              return m.find("job-status") != std::string::npos || m.find("err-return") != std::string::npos;
                            }),
              1);
    Requests();
  }
  g_nMachineConnectionState = connection;
}

// A creation given up without an answer (the copier may have made the job, its number never
// heard): no other job is taken for it. The next job, numbered 18, runs; the job numbered just
// before it (another local program's, perhaps, held unsubmitted while it is set up) is never
// asked after or deleted, however long it stays so.
TEST_F(CopyJobFlowTest, ACreationGivenUpTakesNoOtherJobForItsOwn) {
  const int connection = g_nMachineConnectionState;
  g_nMachineConnectionState = 2;
  SessionWithoutAJob();
  session_.answers = {kWaitRanOut};
  Receive(kJob);
  Awake();
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_TRUE(IsOwnErr(app_.sent[0], 1002, 9008)) << app_.sent[0];
  session_.jobIdText = "<jobId><service>3</service><job>18</job></jobId>";
  session_.docIdText = "<docId><service>3</service><job>18</job><document>1</document></docId>";
  session_.commands.clear();
  Receive(kJob);
  Awake();
  ASSERT_TRUE(session_.m_Job.Running());
  const auto asksAfter17 = [](const std::vector<RouterRequest>& asked) {
    return std::any_of(asked.begin(), asked.end(), [](const RouterRequest& r) {
      return r.type == "CopyJobLOAValuesV1" && r.params.find("<job>17</job>") != std::string::npos;
    });
  };
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_FALSE(asksAfter17(RouterRequests(inbox_, true)));
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(WithCopies(JobStateAnswer(0), 0, 1))));
    session_.now += kJobNewsBoundMs;
    session_.m_Job.Pass();
  }
  for (const std::string& m : session_.commands) EXPECT_EQ(m.find("<job>17</job>"), std::string::npos) << m;
  g_nMachineConnectionState = connection;
}

}  // namespace
