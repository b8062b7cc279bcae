// A program of the chain stopped (SIGSTOP) while Tolvi runs, as its user meets it: machine
// services, the router or the bridge stopped mid-job or between jobs, the bridge long enough that
// the router cuts it off. Every count said is the copier's (made now, or as it last reported
// them), and the loss is said in the PC's words, never as the copier's.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Run.h"
#include "faultsteps.h"
#include "jobwords.h"
#include "platform/test_time.h"
#include "linkreturn.h"

namespace {

using E2eStalls = e2e::RunTest;

using chain::Count;
using e2e::Listing;
using linkreturn::kLinkLost;
using linkreturn::kReady;

using namespace faultsteps;

constexpr const char* kStillHas = "The copier still has the copy job.";

// A job's copies as an utterance says them: as made now, or as the copier last reported them.
struct CountSaid {
  bool lastReported;
  int made, requested;
};
// A bare number, where no key is typed, is the copies made as the job's status says them.
std::optional<CountSaid> CountIn(const std::string& plain, bool bare) {
  static const std::regex kCount(R"((The copier last reported )?(\d+) (?:copies |copy )?of (\d+) (?:copies )?made)");
  static const std::regex kBare(R"(\s*(\d+)\s*)");
  std::smatch m;
  if (bare && std::regex_match(plain, m, kBare)) return CountSaid{false, std::stoi(m[1].str()), 0};
  if (!std::regex_search(plain, m, kCount)) return std::nullopt;
  return CountSaid{m[1].matched, std::stoi(m[2].str()), std::stoi(m[3].str())};
}

// The utterances from `from` to `to` against what copier-sim had made meanwhile (at most `made`,
// and all of them said as made only where `madeNow`, the count copier-sim held all that time):
// no copy said made that the copier had not made then, none said as made unless it is the count
// it held, "still has" never where `ended`, and the loss never said as the copier's. After the
// stop (`resumed`) no key is typed until `to`: a bare number there is a count too.
void JudgeCounts(const std::vector<e2e::Utterance>& spoken, size_t from, size_t to, int made,
                 std::optional<int> madeNow, bool ended, bool resumed = true) {
  static const std::vector<e2e::Phrase> kNever{kCopierError, e2e::Phrase(kLinkLost), e2e::Phrase(linkreturn::kLost),
                                               e2e::Phrase::Text(126), e2e::Phrase::Text(127)};
  const e2e::Phrase stillHas(kStillHas);
  for (size_t i = from; i < to && i < spoken.size(); ++i) {
    const std::string& plain = spoken[i].plain;
    for (const e2e::Phrase& text : kNever) EXPECT_FALSE(text.In(plain)) << plain;
    if (ended) {
      EXPECT_FALSE(stillHas.In(plain)) << "copier-sim had ended the job: " << plain;
    }
    const std::optional<CountSaid> count = CountIn(plain, resumed);
    if (!count) continue;
    EXPECT_LE(count->made, made) << plain;
    if (!count->lastReported) {
      EXPECT_TRUE(madeNow.has_value()) << "said as made while copier-sim went on: " << plain;
      if (madeNow) {
        EXPECT_EQ(count->made, *madeNow) << plain;
      }
    }
  }
}

// A program of the chain stopped (SIGSTOP) while the copier makes the job, let go on once the
// copier has ended it: heard within the stop as a program of the PC that no longer answers, with
// the copies the copier last reported; after it, the job's true end with every copy copier-sim
// made, never "still has" the job, an error of the copier's or its loss. The index of that end,
// or -1.
int StoppedMidJobThenTheTrueEnd(e2e::Run& run, const char* program, chain::SimJob job, bool stepsHeld) {
  const size_t before = run.Utterances().size();
  GoOnAtEnd stopped{SignalProgram(run, program, SIGSTOP)};
  EXPECT_GT(stopped.pid, 0) << program;
  if (stopped.pid <= 0) return -1;
  const int told = run.WaitUtterance(kProgramLost, before, 120000);
  if (stepsHeld) {
    EXPECT_EQ(run.Chain().Sim("steps go"), "ok");
  }
  const std::string id = std::to_string(job.id);
  const bool ended = run.WaitFor(
      [&] { return chain::ReadSimJob(run.Chain().Sim("job state " + id), &job) && job.Ended(); }, 240000);
  const size_t resumed = run.Utterances().size();
  ::kill(stopped.pid, SIGCONT);
  EXPECT_GE(told, 0) << Listing(run, before);
  EXPECT_TRUE(ended);
  if (told < 0 || !ended) return -1;
  EXPECT_EQ(job.made, job.requested);
  std::vector<e2e::Utterance> spoken = run.Utterances();
  // The copies said are those the copier last reported, said as such.
  EXPECT_TRUE(jobwords::LastReported().In(spoken[static_cast<size_t>(told)].plain)) << spoken[static_cast<size_t>(told)].plain;
  const int complete = run.WaitUtterance(linkreturn::kComplete, static_cast<size_t>(told) + 1, 120000);
  EXPECT_GE(complete, 0) << Listing(run, before);
  if (complete < 0) return -1;
  // The user, who last heard the program silent, hears the copier ready again.
  EXPECT_GE(run.WaitUtterance(kReady, static_cast<size_t>(told) + 1, 120000), 0) << Listing(run, before);
  spoken = run.Utterances();
  EXPECT_TRUE(linkreturn::JobTold(linkreturn::kComplete, job.made, job.requested).In(spoken[static_cast<size_t>(complete)].plain))
      << spoken[static_cast<size_t>(complete)].plain;
  JudgeCounts(spoken, before, resumed, job.made, std::nullopt, false, false);
  JudgeCounts(spoken, resumed, spoken.size(), job.made, job.made, true);
  return complete;
}

// Machine services or the router stops while the copier prints a job of 30 (at its fifth copy,
// the copier's steps held until the stop is heard), and goes on once the copier has made them
// all; the next job runs.
class E2eStalledMidJob : public e2e::RunTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(E2eStalledMidJob, IsHeardAndTheJobsEndFollowsOnceItGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  chain::SimJob job;
  ASSERT_NO_FATAL_FAILURE(JobOfThirtyAtCopy(run, 5, &job));
  ASSERT_EQ(run.Chain().Sim("steps hold"), "ok");
  const int complete = StoppedMidJobThenTheTrueEnd(run, GetParam(), job, true);
  ASSERT_GE(complete, 0);
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, complete, true));
  CloseTolvi(run);
}

INSTANTIATE_TEST_SUITE_P(Chain, E2eStalledMidJob, ::testing::Values("TarnelMachSvcs", "TarnelClientLib"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Between a stall told and "ready" after it, with no key typed, nothing is said of Quantity, where
// the copier's readiness left the keys: neither its name nor its help.
void NothingSaidOfQuantity(e2e::Run& run, int told, int ready) {
  const char* const quantity[] = {"edit Alt-Q Quantity", "The number of copies.",
                                  "Type the number of copies, from 1 to 9999."};
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  for (size_t i = static_cast<size_t>(told) + 1; i <= static_cast<size_t>(ready) && i < spoken.size(); ++i)
    for (const char* said : quantity) EXPECT_NE(spoken[i].plain, said) << Listing(run, static_cast<size_t>(told));
}

// Machine services, the router or the bridge stops (SIGSTOP) between jobs: the user hears within
// the stall that a program of the PC is not responding (the chain's probe, or Tolvi's watch of the
// bridge, unanswered), never the copier's loss, and once it goes on, that the copier is ready to
// copy, with nothing said of the control the keys are back on; the next job runs.
class E2eStallBetweenJobs : public e2e::RunTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(E2eStallBetweenJobs, IsToldWithinTheStallAndReadyAfterIt) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  const size_t before = run.Utterances().size();
  GoOnAtEnd stalled{SignalProgram(run, GetParam(), SIGSTOP)};
  ASSERT_GT(stalled.pid, 0);
  // The stall lasts until it is heard, however long that takes on a busy machine.
  const int told = run.WaitUtterance(kProgramSilent, before, 120000);
  ::kill(stalled.pid, SIGCONT);
  ASSERT_GE(told, 0) << Listing(run, before);
  const int ready = run.WaitUtterance(kReady, static_cast<size_t>(told) + 1, 120000);
  ASSERT_GE(ready, 0) << Listing(run, before);
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  for (size_t i = before; i < spoken.size(); ++i)
    EXPECT_FALSE(e2e::Phrase(linkreturn::kLost).In(spoken[i].plain)) << Listing(run, before);
  NothingSaidOfQuantity(run, told, ready);
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, ready, false));
  CloseTolvi(run);
}

INSTANTIATE_TEST_SUITE_P(Chain, E2eStallBetweenJobs, ::testing::Values("TarnelMachSvcs", "TarnelClientLib", "HalbrinClient"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Once Tolvi is ready, a job of 20 copies typed and sent, and copier-sim's record of it once it
// has made `made` of them.
void JobOfTwentyUnderWay(e2e::Run& run, int made, chain::SimJob* job) {
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "20"));
  ASSERT_TRUE(run.WaitFor(
      [&] { return chain::ReadSimJob(run.Chain().Sim("job state"), job) && job->made >= made; }, 120000));
}

// The bridge stops while the copier prints a job, and goes on once the copier has made it:
// Tolvi's watch of the bridge tells within the stop that a program of the PC no longer answers,
// and the job is followed once the bridge goes on; the next job runs.
TEST_F(E2eStalls, ABridgeStoppedMidJobIsToldAndTheJobFollowedOnceItGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = 300}));
  e2e::Run& run = TheRun();
  chain::SimJob job;
  ASSERT_NO_FATAL_FAILURE(JobOfTwentyUnderWay(run, 2, &job));
  ASSERT_TRUE(run.WaitFor([&] { return Count(run.Chain().Records(), "got job status") > 0; }, 120000))
      << "Tolvi had no status of the job";
  // The copier's steps held until the stop is heard, so that the job still runs then.
  ASSERT_EQ(run.Chain().Sim("steps hold"), "ok");
  const int complete = StoppedMidJobThenTheTrueEnd(run, "HalbrinClient", job, true);
  ASSERT_GE(complete, 0);
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, complete, true));
  CloseTolvi(run);
}

// A job of 20 under way, the copier's steps held at its fifth copy and Tolvi told of the copies so
// far, then the bridge stopped (SIGSTOP): what a test of the stop goes on from.
struct BridgeStopped {
  chain::SimJob job;
  int at = 0;                   // the copies made when it stopped
  size_t before = 0, cuts = 0;  // the utterances, and the router's cut-offs, before the stop
  std::chrono::steady_clock::time_point when;
  GoOnAtEnd stopped{0};
};
void StopTheBridgeAtTheFifthCopy(e2e::Run& run, BridgeStopped* s) {
  ASSERT_NO_FATAL_FAILURE(JobOfTwentyUnderWay(run, 5, &s->job));
  ASSERT_EQ(run.Chain().Sim("steps hold"), "ok");
  ASSERT_TRUE(chain::ReadSimJob(run.Chain().Sim("job state"), &s->job));
  s->at = s->job.made;
  // Tolvi has heard the copies the copier made so far.
  ASSERT_TRUE(run.WaitFor(
      [&] { return Count(run.Chain().Records(), "quantity-completed='" + std::to_string(s->at) + "'") > 0; }, 120000));
  s->before = run.Utterances().size();
  s->cuts = Count(run.Chain().Records(), ": cut off");
  s->when = std::chrono::steady_clock::now();
  s->stopped.pid = SignalProgram(run, "HalbrinClient", SIGSTOP);
  ASSERT_GT(s->stopped.pid, 0);
}

// The bridge stops (SIGSTOP) for half a minute at the fifth copy of 20 (the copier's steps held
// there until the stop), while the copier goes on: the router cuts the stopped bridge off. Within
// the stop the user hears that a program of the PC no longer answers, with the copies the copier
// last reported; once the bridge goes on, never the copier's loss (the copier never went) and no
// copy said made but those copier-sim holds then: where it ended the job meanwhile, the job
// complete with every copy and never "still has"; where it still makes it (its steps held again
// five copies on), "still has" with those copies, then the job complete.
struct BridgeStop {
  const char* name;
  bool copierEnds;  // the copier ends the job while the bridge is stopped
};
class E2eBridgeStoppedLong : public e2e::RunTest, public ::testing::WithParamInterface<BridgeStop> {};

TEST_P(E2eBridgeStoppedLong, EveryCountSaidIsTheCopiersAndTheLossThePCs) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = 300}));
  e2e::Run& run = TheRun();
  BridgeStopped s;
  ASSERT_NO_FATAL_FAILURE(StopTheBridgeAtTheFifthCopy(run, &s));
  chain::SimJob& job = s.job;
  const int at = s.at;
  const size_t before = s.before, cutsBefore = s.cuts;
  const auto stoppedAt = s.when;
  const pid_t stopped = s.stopped.pid;
  const int told = run.WaitUtterance(kProgramLost, before, 120000);
  ASSERT_EQ(run.Chain().Sim("steps go"), "ok");
  const std::string id = std::to_string(job.id);
  const bool reached = run.WaitFor(
      [&] {
        return chain::ReadSimJob(run.Chain().Sim("job state " + id), &job) &&
               (GetParam().copierEnds ? job.Ended() : job.made >= at + 5);
      },
      240000);
  if (!GetParam().copierEnds) {
    EXPECT_EQ(run.Chain().Sim("steps hold"), "ok");
  }
  // The copier's news piles up for the stopped bridge until the router cuts it off.
  const bool cut = run.WaitFor([&] { return Count(run.Chain().Records(), ": cut off") > cutsBefore; }, 120000);
  ASSERT_TRUE(chain::ReadSimJob(run.Chain().Sim("job state " + id), &job));
  std::this_thread::sleep_until(stoppedAt + std::chrono::seconds(30));
  const size_t resumed = run.Utterances().size();
  ::kill(stopped, SIGCONT);
  ASSERT_GE(told, 0) << Listing(run, before);
  ASSERT_TRUE(cut) << "the router did not cut the stopped bridge off";
  ASSERT_TRUE(reached);
  EXPECT_TRUE(jobwords::LastReported().In(run.Utterances()[static_cast<size_t>(told)].plain))
      << run.Utterances()[static_cast<size_t>(told)].plain;
  JudgeCounts(run.Utterances(), before, resumed, at, std::nullopt, false, false);

  if (GetParam().copierEnds) {
    const int complete = run.WaitUtterance(linkreturn::kComplete, resumed, 120000);
    ASSERT_GE(complete, 0) << Listing(run, before);
    const std::vector<e2e::Utterance> spoken = run.Utterances();
    EXPECT_TRUE(linkreturn::JobTold(linkreturn::kComplete, 20, 20).In(spoken[static_cast<size_t>(complete)].plain))
        << Listing(run, before);
    JudgeCounts(spoken, resumed, spoken.size(), job.made, job.made, true);
    ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, complete, true));
  } else {
    const int held = job.made;
    const int still = run.WaitUtterance(kStillHas, resumed, 120000);
    ASSERT_GE(still, 0) << Listing(run, before);
    EXPECT_TRUE(linkreturn::JobTold(kStillHas, held, 20).In(run.Utterances()[static_cast<size_t>(still)].plain))
        << Listing(run, before);
    const size_t going = run.Utterances().size();
    JudgeCounts(run.Utterances(), resumed, going, held, held, false);
    ASSERT_EQ(run.Chain().Sim("steps go"), "ok");
    const int complete = run.WaitUtterance(linkreturn::kComplete, going, 120000);
    ASSERT_GE(complete, 0) << Listing(run, before);
    const std::vector<e2e::Utterance> spoken = run.Utterances();
    EXPECT_TRUE(linkreturn::JobTold(linkreturn::kComplete, 20, 20).In(spoken[static_cast<size_t>(complete)].plain))
        << Listing(run, before);
    ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, complete, true));
  }
  CloseTolvi(run);
}

INSTANTIATE_TEST_SUITE_P(Chain, E2eBridgeStoppedLong,
                         ::testing::Values(BridgeStop{"CopierEndsMeanwhile", true}, BridgeStop{"CopierStillMakesIt", false}),
                         [](const ::testing::TestParamInfo<BridgeStop>& info) { return std::string(info.param.name); });

// A control as Tolvi names it when the keys land on it, and as F3 says it: its kind, its Alt key and
// its name ("button Alt-J Job Details").
bool NamesControl(const std::string& plain) {
  static const std::regex kControl(R"(\s*(button|edit|list) Alt-\S+ [^.]+)");
  return std::regex_match(plain, kControl);
}

// The job's words said with a tray name it in `tray`'s words ("Tray 1"), or name none.
bool TrayTold(const std::string& plain, const std::string& tray) {
  static const std::regex kFrom(R"(, from ([^.]+)\. Job \d+\.)");
  std::smatch m;
  return !std::regex_search(plain, m, kFrom) || m[1].str() == tray;
}

// The bridge stops (SIGSTOP) for half a minute on a job of 20 from tray 1, the copier's steps held
// again three copies on, so that the job still runs once the bridge goes on; meanwhile the user
// last hears Exit named. Once it goes on, a
// control Tolvi names is the one that has the keys: F3, pressed as soon as anything is said,
// names the same.
// Then the job, let go on while the copier reports tray 2 refilled, is told from tray 1, as
// copier-sim made it, or from no tray.
TEST_F(E2eStalls, AfterABridgeStoppedLongTheControlSaidHasTheKeysAndTheTrayIsTheCopiers) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = 300}));
  e2e::Run& run = TheRun();
  BridgeStopped stop;
  ASSERT_NO_FATAL_FAILURE(StopTheBridgeAtTheFifthCopy(run, &stop));
  chain::SimJob& job = stop.job;
  const size_t before = stop.before;
  ASSERT_GE(run.WaitUtterance(kProgramLost, before, 120000), 0) << Listing(run, before);
  // Meanwhile the user moves away from Exit and back, and last hears Exit named.
  const size_t moved = run.Utterances().size();
  ASSERT_TRUE(run.Keys().Type({"Tab"}));
  ASSERT_TRUE(run.WaitFor([&] { return run.Utterances().size() > moved; }, 60000));
  ASSERT_TRUE(run.Keys().Type({"shift+Tab"}));
  ASSERT_GE(run.WaitUtterance("button Alt-x Exit", moved, 60000), 0) << Listing(run, before);
  // The copier's news of three copies more piles up for the stopped bridge until the router cuts
  // it off; the job then stands still again.
  ASSERT_EQ(run.Chain().Sim("steps go"), "ok");
  const std::string id = std::to_string(job.id);
  ASSERT_TRUE(run.WaitFor([&] { return chain::ReadSimJob(run.Chain().Sim("job state " + id), &job) && job.made >= stop.at + 3; },
                          240000));
  ASSERT_EQ(run.Chain().Sim("steps hold"), "ok");
  ASSERT_TRUE(run.WaitFor([&] { return Count(run.Chain().Records(), ": cut off") > stop.cuts; }, 120000))
      << "the router did not cut the stopped bridge off";
  std::this_thread::sleep_until(stop.when + std::chrono::seconds(30));
  const size_t resumed = run.Utterances().size();
  ::kill(stop.stopped.pid, SIGCONT);

  // F3 as soon as anything is said once the bridge goes on: a control named since then is the one
  // F3 names, the one that has the keys.
  ASSERT_TRUE(run.WaitFor([&] { return run.Utterances().size() > resumed; }, 120000)) << Listing(run, before);
  const size_t pressed = run.Utterances().size();
  ASSERT_TRUE(run.Keys().Type({"F3"}));
  int answer = -1;
  ASSERT_TRUE(run.WaitFor(
      [&] {
        const std::vector<e2e::Utterance>& spoken = run.Utterances();
        for (size_t i = pressed; i < spoken.size(); ++i)
          if (NamesControl(spoken[i].plain)) answer = static_cast<int>(i);
        return answer >= 0;
      },
      60000))
      << Listing(run, before);
  {
    const std::vector<e2e::Utterance> spoken = run.Utterances();
    for (size_t i = resumed; i < static_cast<size_t>(answer); ++i)
      if (NamesControl(spoken[i].plain)) {
        int last = static_cast<int>(i);
        for (size_t j = i + 1; j < static_cast<size_t>(answer); ++j)
          if (NamesControl(spoken[j].plain)) last = static_cast<int>(j);
        EXPECT_EQ(spoken[static_cast<size_t>(answer)].plain, spoken[static_cast<size_t>(last)].plain)
            << "a control was named that did not have the keys\n" << Listing(run, before);
        break;
      }
  }

  // The copier reports tray 2 refilled (its trays' state) while it still makes the job from tray 1.
  ASSERT_EQ(run.Chain().Sim("tray fill 0 1 50"), "ok");
  ASSERT_EQ(run.Chain().Sim("steps go"), "ok");
  const int complete = run.WaitUtterance(linkreturn::kComplete, resumed, 120000);
  ASSERT_GE(complete, 0) << Listing(run, before);
  ASSERT_TRUE(chain::ReadSimJob(run.Chain().Sim("job state " + id), &job));
  ASSERT_EQ(job.tray, "0.0");  // copier-sim made every copy from the engine's first tray
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  EXPECT_TRUE(linkreturn::JobTold(linkreturn::kComplete, 20, 20).In(spoken[static_cast<size_t>(complete)].plain))
      << Listing(run, before);
  for (size_t i = before; i < spoken.size(); ++i)
    EXPECT_TRUE(TrayTold(spoken[i].plain, "Tray 1")) << spoken[i].plain << "\n" << Listing(run, before);
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, complete, true));
  CloseTolvi(run);
}

// The bridge stops (SIGSTOP) for longer than the router waits on a client's sink, while the
// router has something to deliver to it (a tray change; during a job also the job's notifications):
// the router cuts it off. Let go on, the bridge finds its router link gone for its own silence:
// the user hears that a program of the PC does not respond (a job cut short with its end not
// known yet), never the copier's loss, then that the copier is ready, the job (which the copier
// went on with) to its end, and a new job runs to its end.
struct Stalled {
  const char* name;
  bool midJob;
};
class E2eStalledBridge : public e2e::RunTest, public ::testing::WithParamInterface<Stalled> {};

TEST_P(E2eStalledBridge, IsCutOffByTheRouterAndRecovers) {
  const bool midJob = GetParam().midJob;
  // A copier slow enough that the job still prints when the bridge is stopped.
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = midJob ? 1000 : 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  if (midJob) {
    // Stopped once the job prints: no request of the bridge is then on its way (the router
    // reports those on another of its connections to the bridge, which would be cut off first).
    const size_t from = run.Utterances().size();
    ASSERT_NO_FATAL_FAILURE(StartJob(run, "9"));
    ASSERT_GE(run.WaitUtterance("Job status: printing.", from), 0);
    // The job stands still from here until its loss is heard, however long the cut-off takes.
    ASSERT_EQ(run.Chain().Sim("steps hold"), "ok");
  }
  std::vector<pid_t> bridges;
  for (const chain::RunProcess& p : run.ChainProcesses())
    if (p.program == "HalbrinClient") bridges.push_back(p.pid);
  ASSERT_EQ(bridges.size(), 1u);
  const size_t before = run.Utterances().size();
  const size_t cutsBefore = Count(run.Chain().Records(), ": cut off");
  ASSERT_EQ(::kill(bridges[0], SIGSTOP), 0);
  // A tray change is something the router must deliver to the stopped bridge; changed again until
  // the cut-off comes (or two minutes on the clock), so that one change lost on a starved machine
  // does not decide the test.
  std::string filled = "ok";
  bool cut = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(win::TestLimit(120000));
  for (int change = 0; !cut && filled == "ok" && std::chrono::steady_clock::now() < giveUp; ++change) {
    filled = run.Chain().Sim(change % 2 == 0 ? "tray fill 0 0 100" : "tray fill 0 0 50");
    cut = run.WaitFor([&] { return Count(run.Chain().Records(), ": cut off") > cutsBefore; }, 15000);
  }
  ASSERT_EQ(::kill(bridges[0], SIGCONT), 0);
  ASSERT_EQ(filled, "ok");
  ASSERT_TRUE(cut) << "the router did not cut the stopped bridge off";

  const int lost = run.WaitUtterance(midJob ? kProgramLost : kProgramSilent, before, 120000);
  ASSERT_GE(lost, 0) << Listing(run, before);
  if (midJob) {
    ASSERT_EQ(run.Chain().Sim("steps go"), "ok");
  }
  // The copier went on with the job: it is told to its end before the next can go, and the copier
  // ready to copy once it has ended.
  const int complete = midJob ? run.WaitUtterance(linkreturn::kComplete, lost + 1, 120000) : lost;
  ASSERT_GE(complete, 0) << Listing(run, before);
  if (midJob) {
    EXPECT_EQ(linkreturn::ReadyOnceEnded(run, lost, complete), "") << Listing(run, before);
  }
  const int ready = run.WaitUtterance(kReady, static_cast<size_t>(complete) + 1, 120000);
  ASSERT_GE(ready, 0) << Listing(run, before);
  if (!midJob) NothingSaidOfQuantity(run, lost, ready);
  EXPECT_TRUE(run.WaitRunning({"HalbrinClient", "TarnelClientLib", "TarnelMachSvcs"}));
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  for (size_t i = before; i < spoken.size(); ++i) {
    EXPECT_FALSE(e2e::Phrase(linkreturn::kLost).In(spoken[i].plain)) << Listing(run, before);
    EXPECT_FALSE(e2e::Phrase(kLinkLost).In(spoken[i].plain)) << Listing(run, before);
  }
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, ready, midJob));
  CloseTolvi(run);
}

INSTANTIATE_TEST_SUITE_P(Chain, E2eStalledBridge,
                         ::testing::Values(Stalled{"MidJob", true}, Stalled{"Idle", false}),
                         [](const ::testing::TestParamInfo<Stalled>& info) { return std::string(info.param.name); });

}  // namespace
