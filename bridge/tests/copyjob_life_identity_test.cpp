// The copy job's identity: a job is acted on only where the copier ties it to the session on this
// connection, what is held for a job never reaches the next, and a tray is named only for a job
// the session numbered. The commands are scripted, the clock is the test's.
#include "CopyJobLifeRig.h"

namespace {

using namespace copyjob_life;

// A job the UI names is released or deleted only where the copier numbered it for this session
// on this connection and its answer tells the copies the session asked (one): a job found only by
// its number (another local program's, the copier switched off and on since) is told, never acted
// on (held pending, its follow ends with its end not known), and one asked for other copies is
// not the session's job, whose end is then not known.
TEST(CopyJobLife, AFollowedJobIsActedOnOnlyWhereTheCopierTiesItToTheSession) {
  struct Case {
    const char* name;
    bool numberedHere;  // the session's job 17 ran before, its creation answered on this connection
    bool connected;     // a connection made since
    std::string answer;
    State after;
    const char* commands;
    const char* told;
  };
  const Case cases[] = {
      {"numbered here, pending", true, false, WithCopies(JobStateAnswer(1), 0, 1), S::Running, "releaseJob", "pending"},
      {"numbered here, unsubmitted", true, false, WithCopies(JobStateAnswer(0), 0, 1), S::Deleting, "stopJob", ""},
      {"numbered here, other copies", true, false, WithCopies(JobStateAnswer(0), 0, 3), S::None, "", "err 1003/9009"},
      {"a connection since, unsubmitted", true, true, WithCopies(JobStateAnswer(0), 0, 1), S::Observed, "", ""},
      {"a connection since, pending", true, true, WithCopies(JobStateAnswer(1), 0, 1), S::None, "",
       "pending,err 1003/9010"},
      {"a connection since, other copies", true, true, WithCopies(JobStateAnswer(0), 0, 30), S::None, "",
       "err 1003/9009"},
      {"never numbered here, unsubmitted", false, false, WithCopies(JobStateAnswer(0), 0, 1), S::Observed, "", ""},
      {"never numbered here, printing", false, false, WithCopies(JobStateAnswer(3, 1), 2, 1), S::Running, "",
       "printing:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Into(c.numberedHere ? S::FollowedAfterLoss : S::Observed);
    if (c.connected) {
      rig.Apply(E::Connected);
      rig.Apply(E::Follow17);
      ASSERT_EQ(rig.Life().state(), S::Observed);
    }
    rig.Script({kTaken, kTaken});
    rig.Answer(c.answer);
    rig.Later(0);
    EXPECT_EQ(CCopyJobLife::Name(rig.Life().state()), std::string(CCopyJobLife::Name(c.after)));
    EXPECT_EQ(rig.Commands(), c.commands);
    EXPECT_EQ(rig.Told(), c.told);
    // Asked again, a job left is still not acted on.
    rig.Answer(c.answer);
    rig.Later(kJobNewsBoundMs);
    EXPECT_EQ(rig.Commands(), c.commands) << "acted on again";
  }
}

// A job numbered before a connection made since (a cut run's job kept through the connection, its
// own copies one; or one a bridge before this one numbered, followed with the four copies the UI
// asked): the copier may have been switched off and on, so what it holds under the number is
// never released or deleted, whatever its copies. Held pending, its follow ends with its end not
// known; with other copies it is another program's job.
TEST(CopyJobLife, AJobNumberedBeforeAConnectionIsNeverActedOn) {
  enum How { CutRunKept, FollowedByCopies, Either };
  struct Case {
    const char* name;
    int state, processing, made;  // the answer's job state; -1: copies not told
    bool theSessions;              // its copies those of the session's job
    State after;
    const char* told;
    How only = Either;
  };
  const Case cases[] = {
      {"pending, the session's copies", 1, -1, 0, true, S::None, "pending,err 1003/9010"},
      {"pending, other copies", 1, -1, 0, false, S::None, "err 1003/9009"},
      {"pending, no copies told", 1, -1, -1, true, S::None, "pending,err 1003/9010"},
      // A cut run's job held so never started; one followed may be another's being set up.
      {"unsubmitted, the session's copies", 0, -1, 0, true, S::None, "err 1002/9008", CutRunKept},
      {"unsubmitted, the session's copies", 0, -1, 0, true, S::Observed, "", FollowedByCopies},
      {"printing, the session's copies", 3, 1, 1, true, S::Running, "printing:1"},
  };
  for (const How how : {CutRunKept, FollowedByCopies}) {
    const int copies = how == CutRunKept ? 1 : 4;
    for (const Case& c : cases) {
      if (c.only != Either && c.only != how) continue;
      SCOPED_TRACE(std::string(how == CutRunKept ? "a cut run kept, " : "followed by its copies, ") + c.name);
      Rig rig;
      if (how == CutRunKept) {
        rig.Into(S::Held);
        rig.Apply(E::Connected);
        ASSERT_EQ(rig.Life().state(), S::Held);
      } else {
        ASSERT_TRUE(rig.Follow(17, copies));
      }
      rig.Script({kTaken, kTaken});
      const std::string answer = JobStateAnswer(c.state, c.processing);
      rig.Answer(c.made < 0 ? answer : WithCopies(answer, c.made, c.theSessions ? copies : copies + 2));
      rig.Later(0);
      EXPECT_EQ(CCopyJobLife::Name(rig.Life().state()), std::string(CCopyJobLife::Name(c.after)));
      EXPECT_EQ(rig.Commands(), "");
      EXPECT_EQ(rig.Told(), c.told);
    }
  }
}

// A job followed by its number that the copier holds unsubmitted may be being set up by its
// program: it is asked again a set-up's time later. Still unsubmitted then, nothing submits it
// (the program that made it went before its submission): it ends as never started, nothing sent
// to it. Submitted or started meanwhile, it is told as any followed job.
TEST(CopyJobLife, AFollowedJobStillUnsubmittedASetUpLaterNeverStarted) {
  struct Case {
    const char* name;
    int state, processing;  // the second answer
    State after;
    const char* told;
  };
  const Case cases[] = {
      {"still unsubmitted", 0, -1, S::None, "err 1002/9008"},
      {"submitted meanwhile, never promoted", 1, -1, S::None, "pending,err 1003/9010"},
      {"printing meanwhile", 3, 1, S::Running, "printing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.Follow(17, 4));
    rig.Script({kTaken, kTaken});
    rig.Answer(WithCopies(JobStateAnswer(0), 0, 4));
    rig.Later(0);
    ASSERT_EQ(rig.Life().state(), S::Observed);
    const int asked = rig.Host().asked;
    rig.Later(kJobSetUpMs - 1);
    EXPECT_EQ(rig.Host().asked, asked) << "asked again before a set-up's time";
    rig.Later(1);
    EXPECT_EQ(rig.Host().asked, asked + 1);
    rig.Answer(WithCopies(JobStateAnswer(c.state, c.processing), 0, 4));
    rig.Later(0);
    EXPECT_EQ(CCopyJobLife::Name(rig.Life().state()), std::string(CCopyJobLife::Name(c.after)));
    EXPECT_EQ(rig.Commands(), "");
    EXPECT_EQ(rig.Told(), c.told);
  }
}

// Every request that acts on a job (pause, resume, deletion) goes only to a job the copier's own
// answers prove the session's on this connection. A job followed without that proof, however it
// came to be followed and whatever the copier answered of it since, is refused each in the
// bridge's own words, nothing sent, and never holds the next job; the session's own job is acted
// on, and holds it.
TEST(CopyJobLife, EveryActingRequestGoesOnlyToAJobProvenTheSessions) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> into;
    bool proven;
  };
  const auto printing = [](Rig& rig) { rig.Answer(WithCopies(JobStateAnswer(3, 1), 1, 1)); };
  const Case cases[] = {
      {"the session's job, running", [](Rig& rig) { rig.Into(S::Running); }, true},
      {"followed, numbered here", [](Rig& rig) { rig.Into(S::FollowedAfterLoss); }, true},
      {"followed, numbered here, printing",
       [&](Rig& rig) {
         rig.Into(S::FollowedAfterLoss);
         printing(rig);
       },
       true},
      {"observed, printing",
       [&](Rig& rig) {
         rig.Into(S::Observed);
         printing(rig);
       },
       false},
      {"followed by its copies, printing",
       [&](Rig& rig) {
         rig.Follow(17, 1);
         printing(rig);
       },
       false},
      {"numbered here, its answer without copies",
       [](Rig& rig) {
         rig.Into(S::FollowedAfterLoss);
         rig.Answer(JobStateAnswer(3, 1));
       },
       false},
      {"cut off, connected again, printing",
       [&](Rig& rig) {
         rig.Into(S::CutOff);
         rig.Apply(E::Connected);
         printing(rig);
       },
       false},
      {"a cut run kept through a connection",
       [](Rig& rig) {
         rig.Into(S::Held);
         rig.Apply(E::Connected);
       },
       false},
  };
  const struct {
    Event request;
    const char* command;
  } requests[] = {{E::Pause, "pauseJob"}, {E::Resume, "resumeJob"}, {E::Delete, "stopJob"}};
  for (const Case& c : cases) {
    for (const auto& r : requests) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(r.request));
      Rig rig;
      c.into(rig);
      ASSERT_TRUE(rig.Life().Running());
      ASSERT_EQ(rig.Life().Proven(), c.proven);
      const std::size_t told = rig.Host().told.size();
      rig.Script({kTaken});
      rig.Apply(r.request);
      const std::string commands = rig.Commands();
      EXPECT_EQ(commands.substr(commands.rfind(',') == std::string::npos ? 0 : commands.rfind(',') + 1),
                c.proven ? r.command : "")
          << commands;
      const std::vector<std::string> after(rig.Host().told.begin() + static_cast<std::ptrdiff_t>(told),
                                           rig.Host().told.end());
      EXPECT_EQ(after, c.proven ? std::vector<std::string>{} : std::vector<std::string>{"err 1003/9011"});
      EXPECT_TRUE(rig.Life().Running()) << "still followed";
      // The next job: held by the session's own job, never by one it may not act on.
      rig.Apply(E::Submit);
      EXPECT_EQ(rig.Host().told.back() == "err 1001", c.proven);
    }
  }
}

// Job-control requests held while the job's run or a command of it goes on belong to that job:
// however it ends, none reaches the next job.
TEST(CopyJobLife, ControlsHeldForAJobNeverReachTheNext) {
  struct Case {
    const char* name;
    State held;  // where the pause is held
    Event end;
  };
  const Case cases[] = {
      {"completed during the run", S::Submitted, E::NotifyCompleted},
      {"no such job during the run", S::Submitted, E::AnswerUnknown},
      {"the router gone during the run", S::Submitted, E::RouterGone},
      {"a connection during the run", S::Submitted, E::Connected},
      {"completed during a pause", S::CommandOutstanding, E::NotifyCompleted},
      {"a connection during a pause", S::CommandOutstanding, E::Connected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Into(c.held);
    rig.Apply(E::Pause);
    rig.Apply(c.end);
    rig.Apply(E::EndedOk);  // the run or command that held it ends
    ASSERT_EQ(rig.Life().state(), S::None);
    // The next job's run goes on past its short wait, and ends: what waited for it goes then.
    rig.SubmitWithRunOutstanding();
    ASSERT_EQ(rig.Life().state(), S::Submitted);
    rig.Apply(E::EndedOk);
    ASSERT_EQ(rig.Life().state(), S::Running);
    EXPECT_EQ(rig.Commands(), "copy-job,runJob");
  }
}

// The tray a job is told made from: the copier's report of a tray that became active, taken for the
// job the session numbered on this connection; never for one followed by its number after a
// connection made since (the same bridge's after a loss or a cut-off, a new bridge's), whose words
// then name no tray.
TEST(CopyJobLife, ATrayIsNamedOnlyForAJobNumberedOnThisConnection) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> into;
    const char* told;  // after tray 2's report and a printing notification
  };
  const Case cases[] = {
      {"numbered here", [](Rig& r) { r.Into(S::Running); }, "unknown@2,printing@2"},
      {"numbered here, followed after its completion", [](Rig& r) { r.Into(S::FollowedAfterLoss); },
       "unknown@2,printing@2"},
      {"a loss, the connection made again",
       [](Rig& r) {
         r.Into(S::Running);
         r.Apply(E::Connected);
         r.Follow(17, 1);
       },
       "printing"},
      {"cut off, the connection made again",
       [](Rig& r) {
         r.Into(S::CutOff);
         r.Apply(E::Connected);
         r.Answer(WithCopies(JobStateAnswer(3, 1), 0, 1));
       },
       "printing"},
      {"a new bridge's follow", [](Rig& r) { r.Follow(17, 1); }, "printing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.into(rig);
    const size_t before = rig.Host().told.size();
    rig.Apply(E::TrayActive);
    rig.Apply(E::NotifyPrinting);
    std::string told;
    for (size_t i = before; i < rig.Host().told.size(); ++i) told += (told.empty() ? "" : ",") + rig.Host().told[i];
    EXPECT_EQ(told, c.told);
    EXPECT_TRUE(rig.Life().Running());
  }
}

}  // namespace
