// The copier's link lost and given back at varied moments, over serial and USB: each time Tolvi's
// user hears the copier ready to copy again, and a job typed at the keyboard completes; a job the
// loss cut short is said lost with the link and told to its end once the link is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "Run.h"
#include "linkreturn.h"

namespace {

class E2eLinkReturn : public e2e::RunTest, public ::testing::WithParamInterface<chain::Link> {
 protected:
  // A job of the copies printing, Tolvi told of it, its steps held on the copier; the link goes.
  // The user hears the copier not responding (the index of it in *lost) and the job lost with the
  // link, its end not known; *before is the index of the first utterance after the cut.
  void CutWhilePrinting(e2e::Run& run, const std::string& copies, size_t* before, int* lost) {
    ASSERT_GE(run.WaitUtterance(linkreturn::kReady, 0, linkreturn::kLimitMs), 0);
    const auto statuses = [&] { return chain::Count(run.Chain().Records(), "got job status"); };
    const size_t statusesBefore = statuses();
    ASSERT_EQ(linkreturn::JobPrinting(run, copies), "");
    ASSERT_TRUE(run.WaitFor([&] { return statuses() > statusesBefore; }, linkreturn::kLimitMs))
        << "Tolvi had no status of the job";
    ASSERT_EQ(linkreturn::SimRefusal(run, "steps hold"), "");
    linkreturn::SimJob job;
    ASSERT_TRUE(linkreturn::ReadSimJob(run.Chain().Sim("job state"), &job));
    ASSERT_TRUE(job.Marking()) << "the job ended before the link went";
    *before = run.Utterances().size();
    ASSERT_EQ(linkreturn::SimRefusal(run, "link down"), "");
    *lost = run.WaitUtterance(linkreturn::kLost, *before, linkreturn::kLimitMs);
    ASSERT_GE(*lost, 0);
    const int cut = run.WaitUtterance(linkreturn::kEndUnknown, *before, linkreturn::kLimitMs);
    ASSERT_GE(cut, 0);
    EXPECT_TRUE(e2e::Phrase(linkreturn::kLinkLost).In(run.Utterances()[static_cast<size_t>(cut)].plain));
  }

  // As CutWhilePrinting, then the copier's steps go on once the loss is heard, so that it surely
  // makes every copy while the link is away; *job is copier-sim's record of it then.
  void CutThenEndedByTheCopier(e2e::Run& run, const std::string& copies, size_t* before, int* lost,
                               linkreturn::SimJob* job) {
    ASSERT_NO_FATAL_FAILURE(CutWhilePrinting(run, copies, before, lost));
    ASSERT_EQ(linkreturn::SimRefusal(run, "steps go"), "");
    ASSERT_TRUE(run.WaitFor(
        [&] { return linkreturn::ReadSimJob(run.Chain().Sim("job state"), job) && job->Ended(); },
        linkreturn::kLimitMs))
        << "the copier did not end the job while the link was away";
    ASSERT_EQ(job->state, 7);
    ASSERT_EQ(job->made, job->requested);
  }

  // The copier's steps go on after "The copier still has the copy job." (at index still): the job
  // is heard complete with every copy made, and never said stopped since *before; ready to copy
  // only after it, not since the loss at `lost`.
  void FollowedToCompletion(e2e::Run& run, size_t before, int lost, int still) {
    ASSERT_EQ(linkreturn::SimRefusal(run, "steps go"), "");
    const int complete = run.WaitUtterance(linkreturn::kComplete, static_cast<size_t>(still) + 1, linkreturn::kLimitMs);
    ASSERT_GE(complete, 0);
    EXPECT_EQ(linkreturn::ReadyOnceEnded(run, lost, complete), "");
    linkreturn::SimJob job;
    ASSERT_TRUE(linkreturn::ReadSimJob(run.Chain().Sim("job state"), &job));
    EXPECT_EQ(job.state, 7);
    EXPECT_EQ(job.made, job.requested);
    EXPECT_EQ(linkreturn::HeardWith(run, before, linkreturn::StoppedWords()), std::vector<std::string>{});
  }
};

TEST_P(E2eLinkReturn, EveryReturnEndsReadyToCopyAndAJobCompletes) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.link = GetParam()}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(linkreturn::kReady, 0, linkreturn::kLimitMs), 0);
  // One return at each moment; bench/linkreturn runs the long form.
  for (linkreturn::Moment moment : linkreturn::kMoments) {
    SCOPED_TRACE(linkreturn::Name(moment));
    ASSERT_EQ(linkreturn::LoseAndReturn(run, moment), "");
  }
  CloseTolvi(run);
}

// The link goes while a job prints and Tolvi has had a status of it; the copier holds its steps
// until the link is back. The user hears the link lost and the job's end not known (never that it
// stopped); once the copier is back, the job followed, that the copier still has it with the copies
// it made, and then the job to its end and the copier ready to copy; the next job completes.
TEST_P(E2eLinkReturn, AJobStillRunningWhenTheLinkIsBackIsFollowedToItsEnd) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.link = GetParam(), .simArgs = {}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  size_t before = 0;
  int lost = -1;
  ASSERT_NO_FATAL_FAILURE(CutWhilePrinting(run, "30", &before, &lost));
  ASSERT_EQ(linkreturn::SimRefusal(run, "link up"), "");
  const int back =
      run.WaitUtterance(linkreturn::FollowedOnReturn(), static_cast<size_t>(lost) + 1, linkreturn::kLimitMs);
  ASSERT_GE(back, 0);
  const int still = run.WaitUtterance("The copier still has the copy job.",
                                      static_cast<size_t>(back) + 1, linkreturn::kLimitMs);
  ASSERT_GE(still, 0);
  // The copies it tells are the copier's, its steps held meanwhile.
  linkreturn::SimJob job;
  ASSERT_TRUE(linkreturn::ReadSimJob(run.Chain().Sim("job state"), &job));
  EXPECT_TRUE(linkreturn::JobTold("The copier still has the copy job.", job.made, job.requested)
                  .In(run.Utterances()[static_cast<size_t>(still)].plain))
      << run.Utterances()[static_cast<size_t>(still)].plain;
  ASSERT_NO_FATAL_FAILURE(FollowedToCompletion(run, before, lost, still));
  ASSERT_EQ(linkreturn::OneJob(run), "");
  CloseTolvi(run);
}

// The link goes while a job prints that Tolvi has not heard of yet (the copier's notifications
// lost, so that no status of it came): the bridge tells the job's number before the loss, so the
// user hears the link lost and the job's end not known, and once the copier is back, that it still
// has the job, then its end.
TEST_P(E2eLinkReturn, AJobCutBeforeTolviHeardOfItIsFollowedAllTheSame) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.link = GetParam(), .simArgs = {}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(linkreturn::kReady, 0, linkreturn::kLimitMs), 0);
  ASSERT_EQ(linkreturn::SimRefusal(run, "notify lose"), "");
  ASSERT_EQ(linkreturn::JobPrinting(run, "20"), "");
  ASSERT_EQ(linkreturn::SimRefusal(run, "steps hold"), "");
  linkreturn::SimJob job;
  ASSERT_TRUE(linkreturn::ReadSimJob(run.Chain().Sim("job state"), &job));
  ASSERT_TRUE(job.Marking()) << "the job ended before the link went";
  const size_t before = run.Utterances().size();
  ASSERT_EQ(linkreturn::SimRefusal(run, "link down"), "");
  const int cut = run.WaitUtterance(linkreturn::kEndUnknown, before, linkreturn::kLimitMs);
  ASSERT_GE(cut, 0);
  EXPECT_TRUE(e2e::Phrase(linkreturn::kLinkLost).In(run.Utterances()[static_cast<size_t>(cut)].plain));
  ASSERT_EQ(linkreturn::SimRefusal(run, "notify send"), "");
  ASSERT_EQ(linkreturn::SimRefusal(run, "link up"), "");
  const int back =
      run.WaitUtterance(linkreturn::FollowedOnReturn(), static_cast<size_t>(cut) + 1, linkreturn::kLimitMs);
  ASSERT_GE(back, 0);
  const int still = run.WaitUtterance("The copier still has the copy job.",
                                      static_cast<size_t>(back) + 1, linkreturn::kLimitMs);
  ASSERT_GE(still, 0);
  ASSERT_NO_FATAL_FAILURE(FollowedToCompletion(run, before, cut, still));
  CloseTolvi(run);
}

// The link goes while a job prints, and the copier makes every copy before it comes back: the user
// hears the link lost and the job's end not known (never that it stopped), then, once the copier is
// ready again, the job complete with the copies the copier made, once; the next job completes.
TEST_P(E2eLinkReturn, AJobTheCopierEndsWhileTheLinkIsAwayIsToldCompleteWithItsCopies) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.link = GetParam(), .simArgs = {}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  size_t before = 0;
  int lost = -1;
  linkreturn::SimJob job;
  ASSERT_NO_FATAL_FAILURE(CutThenEndedByTheCopier(run, "20", &before, &lost, &job));
  ASSERT_EQ(linkreturn::SimRefusal(run, "link up"), "");
  const e2e::Phrase told = linkreturn::JobTold(linkreturn::kComplete, job.made, job.requested);
  const int complete =
      run.WaitUtterance(told, static_cast<size_t>(lost) + 1, linkreturn::kLimitMs);
  ASSERT_GE(complete, 0) << "not heard: " << told.What();
  EXPECT_EQ(linkreturn::ReadyOnceEnded(run, lost, complete), "");
  EXPECT_EQ(linkreturn::HeardWith(run, before, linkreturn::StoppedWords()), std::vector<std::string>{});
  ASSERT_EQ(linkreturn::OneJob(run), "");
  // The job's end was told once.
  EXPECT_EQ(
      linkreturn::HeardWith(run, static_cast<size_t>(lost) + 1, {linkreturn::kComplete}).size(), 2u);
  CloseTolvi(run);
}

// The copier's answers to the job-state question cannot be read (machine services decodes nothing
// from them) and the link goes while a job of 30 prints; the copier makes every copy while it is
// away, so only that question can tell the job's end. Once the copier is back the user hears the
// job followed, as the copier last reported it, never the copier ready to copy while the job holds
// the keys, nor that the copier no longer reports the job, however many answers cannot be read;
// once the answers can be read again, the job complete with its copies, then ready to copy.
TEST_P(E2eLinkReturn, AJobWhoseStateCannotBeReadAfterTheLossIsFollowedNeverSaidReady) {
  ASSERT_NO_FATAL_FAILURE(
      StartRun({.link = GetParam(), .simArgs = {"--call", "CopyJobLOAValuesV1=undecodable"}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  size_t before = 0;
  int lost = -1;
  linkreturn::SimJob job;
  ASSERT_NO_FATAL_FAILURE(CutThenEndedByTheCopier(run, "30", &before, &lost, &job));
  const auto unread = [&] {
    return chain::Count(run.Chain().Records(), "could not read the copier's answer to the job's state");
  };
  const size_t unreadBefore = unread();
  ASSERT_EQ(linkreturn::SimRefusal(run, "link up"), "");
  const int back =
      run.WaitUtterance(linkreturn::FollowedOnReturn(), static_cast<size_t>(lost) + 1, linkreturn::kLimitMs);
  ASSERT_GE(back, 0) << e2e::Listing(run, before);
  // Three answers in a row that cannot be read: the question asked again each time.
  ASSERT_TRUE(run.WaitFor([&] { return unread() >= unreadBefore + 3; }, 4 * linkreturn::kLimitMs))
      << e2e::Listing(run, before);
  {
    const std::vector<e2e::Utterance> spoken = run.Utterances();
    for (size_t i = static_cast<size_t>(lost) + 1; i < spoken.size(); ++i) {
      EXPECT_FALSE(e2e::Phrase(linkreturn::kReady).In(spoken[i].plain)) << e2e::Listing(run, before);
      EXPECT_FALSE(e2e::Phrase::Text(126).In(spoken[i].plain)) << e2e::Listing(run, before);
      EXPECT_FALSE(linkreturn::JobTold(linkreturn::kComplete, 30, 30).In(spoken[i].plain));
    }
  }
  ASSERT_EQ(linkreturn::SimRefusal(run, "call CopyJobLOAValuesV1=answer"), "");
  const int complete = run.WaitUtterance(linkreturn::JobTold(linkreturn::kComplete, 30, 30),
                                         static_cast<size_t>(back) + 1, 2 * linkreturn::kLimitMs);
  ASSERT_GE(complete, 0) << e2e::Listing(run, before);
  EXPECT_EQ(linkreturn::ReadyOnceEnded(run, lost, complete), "");
  EXPECT_EQ(linkreturn::HeardWith(run, before, linkreturn::StoppedWords()), std::vector<std::string>{});
  ASSERT_EQ(linkreturn::OneJob(run), "");
  CloseTolvi(run);
}

// Either end of the link stands still for two seconds while a job goes down it (a busy PC that does
// not run machine services, a copier slow to serve its end): the link rides it out, nothing is
// heard of a loss, and the job completes.
TEST_P(E2eLinkReturn, AnEndStoppedForTwoSecondsDuringAJobKeepsTheLink) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.link = GetParam(), .simArgs = {}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(linkreturn::kReady, 0, linkreturn::kLimitMs), 0);
  const size_t before = run.Utterances().size();
  for (const std::string end : {"copier-sim", "TarnelMachSvcs"}) {
    SCOPED_TRACE(end + " stopped");
    const size_t from = run.Utterances().size();
    const size_t requests = linkreturn::Requests(run);
    ASSERT_EQ(linkreturn::StartJob(run, "1"), "");
    // Stopped once the job's first request has reached the copier: the rest follow meanwhile.
    ASSERT_TRUE(
        run.WaitFor([&] { return linkreturn::Requests(run) > requests; }, linkreturn::kLimitMs));
    pid_t pid = end == "copier-sim" ? run.Chain().SimPid() : 0;
    for (const chain::RunProcess& p : run.ChainProcesses())
      if (p.program == end) pid = p.pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_GE(run.WaitUtterance("The copy job is complete.", from, linkreturn::kLimitMs), 0);
  }
  EXPECT_EQ(run.WaitUtterance(linkreturn::kLost, before, 0), -1);
  EXPECT_EQ(run.WaitUtterance(linkreturn::kLinkLost, before, 0), -1);
  CloseTolvi(run);
}

// Tolvi is started while the copier's link is away (the cable not yet plugged in): machine services
// cannot open the link; once it comes, the copier is ready to copy and a job completes.
TEST_P(E2eLinkReturn, StartedWithoutTheLinkIsReadyOnceItComes) {
  std::string down;
  const auto unplug = [&](chain::Chain& c) { down = c.Sim("link down"); };
  ASSERT_NO_FATAL_FAILURE(
      StartRun({.link = GetParam(), .simArgs = {}, .tickMs = 150, .beforeTolvi = unplug}));
  ASSERT_EQ(down.rfind("ok", 0), 0u) << "link down refused (\"" << down << "\")";
  e2e::Run& run = TheRun();
  ASSERT_TRUE(
      run.WaitFor([&] { return chain::Count(run.Chain().Records(), "StartSession failed") > 0; },
                  linkreturn::kLimitMs))
      << "machine services did not try the link";
  const size_t before = run.Utterances().size();
  ASSERT_EQ(linkreturn::SimRefusal(run, "link up"), "");
  ASSERT_GE(run.WaitUtterance(linkreturn::kReady, before, linkreturn::kLimitMs), 0);
  ASSERT_EQ(linkreturn::OneJob(run), "");
  CloseTolvi(run);
}

INSTANTIATE_TEST_SUITE_P(Links, E2eLinkReturn, ::testing::Values(chain::Link::serial, chain::Link::usb),
                         [](const auto& info) { return info.param == chain::Link::usb ? "usb" : "serial"; });

}  // namespace
