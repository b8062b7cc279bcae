// The whole system when things go wrong during a copy job: the link lost, a process of the chain
// killed, the accounting PIN asked for, notifications the PC cannot read. Each run is Tolvi under
// Xvfb with the recording voice, keys typed into its window, over the chain down to copier-sim.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "Run.h"
#include "faultsteps.h"
#include "linkreturn.h"

namespace {

namespace fs = std::filesystem;

using E2eFaults = e2e::RunTest;

using chain::Count;
using e2e::Listing;
using linkreturn::JobsCreated;
using linkreturn::kLinkLost;
using linkreturn::kReady;

using namespace faultsteps;

// The link goes down while the job runs: the user hears that the copier does not respond, then,
// once the link is back, that it is ready; the job was created on the copier once.
TEST_F(E2eFaults, LinkLostMidJobIsSpokenAndTheJobIsNotCreatedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "5"));
  ASSERT_TRUE(run.WaitFor([&] { return JobsCreated(run) > 0; }));
  const size_t before = run.Utterances().size();
  ASSERT_EQ(run.Chain().Sim("link down"), "ok");
  const int lost = run.WaitUtterance(linkreturn::kLost, before, 120000);
  ASSERT_GE(lost, 0);
  EXPECT_EQ(run.Chain().Sim("link up").rfind("ok ", 0), 0u);
  EXPECT_GE(run.WaitUtterance(kReady, lost + 1, 120000), 0);
  EXPECT_EQ(JobsCreated(run), 1u);
  CloseTolvi(run);
}

// Machine services ends while it still waits for the copier's configuration, before it reported its
// connection: the user hears that the copier does not respond (not "Connected. Waiting for the
// copier." for ever), and once the copier answers the chain is started again, ready, and a job
// completes.
TEST_F(E2eFaults, MachineServicesGoneBeforeItsConnectionIsHeardAndStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--call", "SMGetSWVersionV1=drop"}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  // The configuration's version query is held unanswered: machine services waits for the copier.
  ASSERT_TRUE(run.WaitFor([&] { return Count(run.Chain().SimRecord(), "name=\"SMGetSWVersionV1\"") > 0; }, 120000));
  std::vector<pid_t> victims;
  for (const chain::RunProcess& p : run.ChainProcesses())
    if (p.program == "TarnelMachSvcs") victims.push_back(p.pid);
  ASSERT_EQ(victims.size(), 1u);
  const size_t before = run.Utterances().size();
  ASSERT_EQ(::kill(victims[0], SIGKILL), 0);
  const int lost = run.WaitUtterance(linkreturn::kLost, before, 120000);
  ASSERT_GE(lost, 0);
  ASSERT_EQ(run.Chain().Sim("call SMGetSWVersionV1=answer"), "ok");
  const int ready = run.WaitUtterance(kReady, static_cast<size_t>(lost) + 1, 180000);
  ASSERT_GE(ready, 0);
  EXPECT_TRUE(run.WaitRunning({"HalbrinClient", "TarnelClientLib", "TarnelMachSvcs"}));
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, ready, false));
  CloseTolvi(run);
}

// The copier's newest job ("job state"); its id 0 when none can be read.
linkreturn::SimJob NewestJob(e2e::Run& run) {
  linkreturn::SimJob job;
  if (!linkreturn::ReadSimJob(run.Chain().Sim("job state"), &job)) job = linkreturn::SimJob{};
  return job;
}

// The link goes while the copier has the job's creation unanswered: the bridge never had the job's
// number, so never ran it. The user hears the copier lost and the job not started (never an error
// of the copier's, nor its end unknown), and the copier made no copy of it.
TEST_F(E2eFaults, ALinkLostAsTheJobIsCreatedIsSaidNotStartedNotACopierError) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--call", "CopyCreateJobV1=drop"}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  const size_t before = run.Utterances().size();
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "3"));
  ASSERT_GE(run.WaitUtterance("The copy job is sent.", before, 120000), 0);
  ASSERT_TRUE(run.WaitFor([&] { return JobsCreated(run) > 0; }, 120000));
  ASSERT_EQ(run.Chain().Sim("link down"), "ok");
  const int lost = run.WaitUtterance(linkreturn::kLost, before, 120000);
  ASSERT_GE(lost, 0);
  EXPECT_GE(run.WaitUtterance("The copier did not start the copy job. No copies were made.", before, 120000), 0);
  const linkreturn::SimJob cut = NewestJob(run);
  EXPECT_EQ(cut.made, 0);
  EXPECT_NE(cut.state, 7);
  ASSERT_EQ(run.Chain().Sim("call CopyCreateJobV1=answer"), "ok");
  ASSERT_EQ(run.Chain().Sim("link up").rfind("ok", 0), 0u);
  const int ready = run.WaitUtterance(kReady, static_cast<size_t>(lost) + 1, 120000);
  ASSERT_GE(ready, 0);
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, ready, true));
  for (const e2e::Utterance& u : run.Utterances()) {
    EXPECT_FALSE(kCopierError.In(u.plain)) << u.plain;
    EXPECT_FALSE(EndNotKnown(u.plain)) << u.plain;
  }
  CloseTolvi(run);
}

// The copier never answers the job's creation: once machine services gives the creation up, the
// user hears that the copier did not start the job, no copies made (never the copier's error), and
// nothing more of that job reaches the copier, which holds what it made of it unsubmitted and made
// no copy. The next job, its creation answered again, is heard complete.
TEST_F(E2eFaults, ACreationWithoutAnAnswerIsSaidNotStarted) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--call", "CopyCreateJobV1=drop"}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  const size_t before = run.Utterances().size();
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "3"));
  const int notStarted =
      run.WaitUtterance("The copier did not start the copy job. No copies were made.", before, 120000);
  ASSERT_GE(notStarted, 0);
  const linkreturn::SimJob held = NewestJob(run);
  EXPECT_EQ(held.state, 0) << "never submitted";
  EXPECT_EQ(held.made, 0);
  const std::string record = run.Chain().SimRecord();
  for (const char* after : {"CopyJobSOAValuesV1", "CopyCreateDocumentV1", "CopySubmitJobV1", "CopyPromoteJobNextV1"})
    EXPECT_EQ(Count(record, std::string("name=\"") + after + "\""), 0u) << after;

  ASSERT_EQ(run.Chain().Sim("call CopyCreateJobV1=answer"), "ok");
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, notStarted, true));
  const linkreturn::SimJob next = NewestJob(run);
  EXPECT_NE(next.id, held.id);
  EXPECT_EQ(next.state, 7);
  EXPECT_EQ(next.made, 1);
  for (const e2e::Utterance& u : run.Utterances())
    EXPECT_FALSE(kCopierError.In(u.plain)) << u.plain;
  CloseTolvi(run);
}

// The copier gets a job's submission but loses its promotion: the bridge releases the job it
// finds unstarted, and the user hears it complete as the copier made it. The next job's promotion
// is lost too and its release refused: the user hears that the copier did not start it, no copies
// made. Never the copier's error, an unknown end or a job waited for for ever: the job after runs.
TEST_F(E2eFaults, AJobWhosePromotionWasLostIsReleasedOrSaidNotStarted) {
  ASSERT_NO_FATAL_FAILURE(
      StartRun({.simArgs = {"--call", "CopyPromoteJobNextV1=lose-next"}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  const auto promotions = [&] {
    return Count(run.Chain().SimRecord(), "name=\"CopyPromoteJobNextV1\"");
  };
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "3"));
  ASSERT_GE(run.WaitUtterance("The copy job is complete.", 0, 240000), 0);
  const linkreturn::SimJob released = NewestJob(run);
  EXPECT_EQ(released.state, 7);
  EXPECT_EQ(released.made, 3);
  EXPECT_EQ(promotions(), 2u);  // the lost one and the bridge's release

  ASSERT_EQ(run.Chain().Sim("call CopyPromoteJobNextV1=lose-next"), "ok");
  const size_t before = run.Utterances().size();
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "2", true));
  ASSERT_TRUE(run.WaitFor([&] { return promotions() == 3u; }, 240000));
  // The release comes only once machine services gave the lost call up.
  ASSERT_EQ(run.Chain().Sim("call CopyPromoteJobNextV1=refuse"), "ok");
  const int notStarted = run.WaitUtterance(
      "The copier did not start the copy job. No copies were made.", before, 240000);
  ASSERT_GE(notStarted, 0);
  const linkreturn::SimJob deleted = NewestJob(run);
  EXPECT_NE(deleted.id, released.id);
  EXPECT_EQ(deleted.made, 0);
  EXPECT_EQ(deleted.reason, 3);

  ASSERT_EQ(run.Chain().Sim("call CopyPromoteJobNextV1=answer"), "ok");
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, notStarted, true));
  for (const e2e::Utterance& u : run.Utterances()) {
    EXPECT_FALSE(kCopierError.In(u.plain)) << u.plain;
    EXPECT_FALSE(EndNotKnown(u.plain)) << u.plain;
  }
  CloseTolvi(run);
}

// The first job of one copy, heard complete; the copier's record of it.
void FirstJobCompletes(e2e::Run& run, linkreturn::SimJob* job) {
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "1"));
  ASSERT_GE(run.WaitUtterance("The copy job is complete.", 0, 120000), 0);
  *job = NewestJob(run);
  ASSERT_GT(job->id, 0);
}

// A tray changes after the next job is sent and before the copier has made it: the bridge reports
// the job before again (with the tray now in use). The user must not hear the new job complete
// until the copier has made it, and must hear its own statuses.
TEST_F(E2eFaults, ATrayChangeAfterTheNextJobStartsIsNotItsEnd) {
  // The copier takes its time to create each job, so the tray's report comes first.
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--call", "CopyCreateJobV1=late:5000"}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  linkreturn::SimJob first;
  ASSERT_NO_FATAL_FAILURE(FirstJobCompletes(run, &first));

  const size_t from = run.Utterances().size();
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "2", true));
  const int sent = run.WaitUtterance("The copy job is sent.", from, 120000);
  ASSERT_GE(sent, 0);
  ASSERT_EQ(run.Chain().Sim("tray fill 0 1"), "ok");
  const int complete = run.WaitUtterance("The copy job is complete.", static_cast<size_t>(sent) + 1, 120000);
  ASSERT_GE(complete, 0);
  const linkreturn::SimJob second = NewestJob(run);
  EXPECT_GT(second.id, first.id);
  EXPECT_EQ(second.requested, 2);
  EXPECT_EQ(second.made, 2) << "the end was heard before the copier had made the job";
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  EXPECT_TRUE(e2e::JobProgressHeard(spoken, sent, complete))
      << "none of the job's progress was spoken";
  EXPECT_EQ(JobsCreated(run), 2u);
  CloseTolvi(run);
}

// The copier is switched off and on between two jobs, and numbers its jobs from 1 again: the user
// hears it lost and ready again, and the job after it, with the number of the job before, is
// followed to its end.
TEST_F(E2eFaults, ACopierSwitchedOffAndOnNumbersItsJobsAgain) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  linkreturn::SimJob before;
  ASSERT_NO_FATAL_FAILURE(FirstJobCompletes(run, &before));

  const size_t from = run.Utterances().size();
  std::string error;
  ASSERT_TRUE(run.Chain().RestartSim(&error)) << error;
  const int lost = run.WaitUtterance(linkreturn::kLost, from, 120000);
  ASSERT_GE(lost, 0);
  const int ready = run.WaitUtterance(kReady, static_cast<size_t>(lost) + 1, 120000);
  ASSERT_GE(ready, 0);
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, ready, true));
  const linkreturn::SimJob again = NewestJob(run);
  EXPECT_EQ(again.id, before.id) << "the copier did not number its jobs again";
  EXPECT_EQ(again.made, 1);
  CloseTolvi(run);
}

// Tray 1, chosen, runs out at the job's fifth copy of thirty and the copier goes on from tray 2: F11
// never says the copies come from tray 1, and the job is heard complete with every copy.
TEST_F(E2eFaults, ATrayThatRanOutIsNotSaidInUse) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  const size_t from = run.Utterances().size();
  chain::SimJob job;
  ASSERT_NO_FATAL_FAILURE(JobOfThirtyAtCopy(run, 5, &job));
  const auto reports = [&] { return Count(run.Chain().Records(), "CHalbrinSB: TRAYACTIVESTATE"); };
  const size_t reported = reports();
  ASSERT_EQ(run.Chain().Sim("tray fill 0 0 0"), "ok");
  // The bridge took the tray's report, and the copier feeds from tray 2; the job then stands still.
  ASSERT_TRUE(run.WaitFor([&] { return reports() > reported; }, 120000));
  ASSERT_TRUE(run.WaitFor(
      [&] { return chain::ReadSimJob(run.Chain().Sim("job state"), &job) && job.tray == "0.1"; }, 120000));
  ASSERT_EQ(run.Chain().Sim("steps hold"), "ok");
  const size_t before = run.Utterances().size();
  ASSERT_TRUE(run.Keys().Type({"F11"}));
  // The job's copies, with the tray in use or without; and those that name tray 1 as the one.
  e2e::Phrase copies = e2e::Phrase::Text(24), fromTray1 = e2e::Phrase::Text(24, {"", "", "", "Tray 1"});
  for (int id : {25, 26, 3024, 3025, 3026}) {
    copies = copies.Or(e2e::Phrase::Text(id));
    fromTray1 = fromTray1.Or(e2e::Phrase::Text(id, {"", "", "", "Tray 1"}));
  }
  for (int id : {85, 86, 87, 3085, 3086, 3087}) copies = copies.Or(e2e::Phrase::Text(id));
  const int status = run.WaitUtterance(copies, before, 120000);
  ASSERT_GE(status, 0) << Listing(run, before);
  EXPECT_FALSE(fromTray1.In(run.Utterances()[static_cast<size_t>(status)].plain))
      << run.Utterances()[static_cast<size_t>(status)].plain;
  ASSERT_EQ(run.Chain().Sim("steps go"), "ok");
  const int complete = run.WaitUtterance(linkreturn::kComplete, before, 120000);
  ASSERT_GE(complete, 0) << Listing(run, from);
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  for (size_t i = from; i < spoken.size(); ++i) EXPECT_FALSE(fromTray1.In(spoken[i].plain)) << spoken[i].plain;
  ASSERT_TRUE(chain::ReadSimJob(run.Chain().Sim("job state"), &job));
  EXPECT_EQ(job.made, 30);
  CloseTolvi(run);
}

// A job's keys typed from where the user is, ending on its tray (the answer waited for), then F10:
// the job is heard sent and complete, and copier-sim made it as typed (with that number, if given).
struct TypedJob {
  std::vector<std::string> keys;
  const char* tray;     // as spoken
  const char* simTray;  // as copier-sim's job state names it
  int copies;
};
void TypedJobCompletes(e2e::Run& run, const TypedJob& job, size_t from, int id = 0) {
  ASSERT_TRUE(run.Keys().Focus(run.Window()));
  ASSERT_TRUE(linkreturn::KeysHeard(run, job.keys, e2e::TrayValue(job.tray))) << Listing(run, from);
  const size_t before = run.Utterances().size();
  ASSERT_TRUE(run.Keys().Type({"F10"}));
  const int sent = run.WaitUtterance("The copy job is sent.", before, 120000);
  ASSERT_GE(sent, 0) << Listing(run, from);
  ASSERT_GE(run.WaitUtterance("The copy job is complete.", static_cast<size_t>(sent) + 1, 240000), 0)
      << Listing(run, from);
  const linkreturn::SimJob made = NewestJob(run);
  if (id > 0) {
    EXPECT_EQ(made.id, id);
  }
  EXPECT_EQ(made.state, 7);
  EXPECT_EQ(made.requested, job.copies);
  EXPECT_EQ(made.made, job.copies);
  EXPECT_EQ(made.tray, job.simTray);
}

// The copier is switched off while it prints a job, at its fifth copy of thirty, and on again: the
// new copier numbers its jobs from 1 again. The user hears the job cut off with the link, its end
// not known, then the copier ready and the job no longer reported. The next two jobs are typed
// from where that left the user (the Original page was the last shown; no Alt+1 first) and each is
// heard complete as copier-sim made it, with the copies and the tray typed: the first of them with
// the number the lost job had.
TEST_F(E2eFaults, ACopierSwitchedOffAndOnMidJobLeavesTheNextJobsTheirKeys) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = 1000}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  const auto statuses = [&] { return Count(run.Chain().Records(), "got job status"); };
  const size_t statusesBefore = statuses();
  // Thirty copies from tray 1, the originals on the glass: sent from the Original page.
  ASSERT_TRUE(run.Keys().Focus(run.Window()));
  ASSERT_TRUE(
      linkreturn::KeysHeard(run, {"alt+q", "BackSpace", "3", "0", "alt+p", "End", "Up"}, e2e::TrayValue("Tray 1")));
  ASSERT_TRUE(linkreturn::KeysHeard(run, {"alt+2", "alt+o", "Home", "Down"}, "Glass, size chosen"));
  ASSERT_TRUE(linkreturn::KeysHeard(run, {"F10"}, "The copy job is sent."));
  // Held at its fifth copy, Tolvi knowing the job by its number, then switched off and on.
  linkreturn::SimJob cut;
  ASSERT_TRUE(run.WaitFor([&] { return (cut = NewestJob(run)).made >= 5 || cut.Ended(); }, 240000));
  ASSERT_EQ(run.Chain().Sim("steps hold"), "ok");
  cut = NewestJob(run);
  ASSERT_FALSE(cut.Ended()) << "the job ended before the copier was switched off";
  ASSERT_EQ(cut.requested, 30);
  ASSERT_TRUE(run.WaitFor([&] { return statuses() > statusesBefore; }, 120000)) << "Tolvi had no status of the job";
  const size_t from = run.Utterances().size();
  std::string error;
  ASSERT_TRUE(run.Chain().RestartSim(&error)) << error;
  const int lost = run.WaitUtterance(linkreturn::kEndUnknown, from, 120000);
  ASSERT_GE(lost, 0) << Listing(run, from);
  EXPECT_GE(run.WaitUtterance(kReady, static_cast<size_t>(lost) + 1, 120000), 0) << Listing(run, from);
  const int gone =
      run.WaitUtterance(e2e::Phrase::Text(126), static_cast<size_t>(lost) + 1, 120000);
  ASSERT_GE(gone, 0) << Listing(run, from);

  // The copier switched on numbers its first job as the lost one was numbered.
  const TypedJob jobs[] = {{{"alt+q", "BackSpace", "2", "alt+p", "End"}, "Tray 2", "0.1", 2},
                           {{"alt+q", "BackSpace", "1", "alt+p", "End", "Up"}, "Tray 1", "0.0", 1}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(jobs[i].tray);
    ASSERT_NO_FATAL_FAILURE(TypedJobCompletes(run, jobs[i], from, cut.id + i));
  }
  for (const e2e::Utterance& u : run.Utterances())
    EXPECT_FALSE(kCopierError.In(u.plain)) << u.plain;
  CloseTolvi(run);
}

// The copier refuses a job's creation: the user hears the job not started, and the next job, its keys
// typed from where that left the user (the Original page was the last shown; no Alt+1 first), is
// heard complete as copier-sim made it, with the copies and the tray typed.
TEST_F(E2eFaults, AJobTheCopierRefusedLeavesTheNextJobItsKeys) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--call", "CopyCreateJobV1=refuse"}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  ASSERT_TRUE(run.Keys().Focus(run.Window()));
  ASSERT_TRUE(linkreturn::KeysHeard(run, {"alt+q", "BackSpace", "3", "alt+p", "End", "Up"}, e2e::TrayValue("Tray 1")));
  ASSERT_TRUE(linkreturn::KeysHeard(run, {"alt+2", "alt+o", "Home", "Down"}, "Glass, size chosen"));
  const size_t from = run.Utterances().size();
  ASSERT_TRUE(run.Keys().Type({"F10"}));
  ASSERT_GE(run.WaitUtterance("The copier did not start the copy job.", from, 120000), 0) << Listing(run, from);
  EXPECT_EQ(NewestJob(run).id, 0) << "the copier made a job it refused";
  ASSERT_EQ(run.Chain().Sim("call CopyCreateJobV1=answer"), "ok");
  ASSERT_NO_FATAL_FAILURE(
      TypedJobCompletes(run, {{"alt+q", "BackSpace", "2", "alt+p", "End"}, "Tray 2", "0.1", 2}, from));
  CloseTolvi(run);
}

// Tolvi's bridge starts end at once while another bridge holds the one-instance lock (as one still
// ending does): Tolvi keeps starting it, and once the lock is free the copier is spoken ready.
TEST_F(E2eFaults, BridgeStartEndingAtOnceIsMadeAgain) {
  int lock = -1;
  auto holdLock = [&](chain::Chain& chain) {
    lock = ::open((chain.RuntimeFolder() + "/copier/HalbrinClient.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      lock = -1;
    }
  };
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = 150, .beforeTolvi = holdLock}));
  ASSERT_GE(lock, 0);
  e2e::Run& run = TheRun();
  const bool again = run.WaitFor([&] { return Count(run.Chain().Records(), "Starting HalbrinClient") >= 2; }, 120000);
  ::close(lock);
  ASSERT_TRUE(again) << run.Chain().Records();
  EXPECT_GE(run.WaitUtterance(kReady, 0, 120000), 0);
  CloseTolvi(run);
}

// The router cannot be started (its class names a program that ends at once): the user hears that
// the copier does not respond, never "Connected. Waiting for the copier." for ever; Tolvi starts a
// bridge again at its timer, as after any bridge's end. Once the router can be started, the copier
// is spoken ready, and at the close every process of the chain ends.
TEST_F(E2eFaults, ARouterThatCannotStartIsHeardAndTriedAgain) {
  constexpr const char* kRouter = "TarnelClientLibP.Application";
  auto breakRouter = [](chain::Chain& chain) { EXPECT_TRUE(chain.NameProgram(kRouter, "/bin/false")); };
  ASSERT_NO_FATAL_FAILURE(StartRun({.tickMs = 150, .beforeTolvi = breakRouter}));
  e2e::Run& run = TheRun();
  const int lost = run.WaitUtterance("The copier is not responding.", 0, 120000);
  ASSERT_GE(lost, 0) << Listing(run);
  const auto unreached = [&] { return Count(run.Chain().Records(), "Connection - the router could not be reached: "); };
  ASSERT_TRUE(run.WaitFor([&] { return unreached() >= 2; }, 120000)) << "no bridge started again";
  ASSERT_TRUE(run.Chain().NameProgram(kRouter, std::string(COPIER_BIN_DIR) + "/TarnelClientLib"));
  EXPECT_GE(run.WaitUtterance(kReady, static_cast<size_t>(lost) + 1, 180000), 0) << Listing(run);
  CloseTolvi(run);
}

// A process of the chain dies while a job runs. The user hears what happened, Tolvi's next
// connection attempt starts what is missing (the bridge, and the bridge the router and machine
// services), the copier is spoken ready again, and at the close every process of the chain ends.
// The next job then runs to its end (the copier forgets what it still had for the session before;
// the bridge fails at once the requests a dead router held).
struct Killed {
  const char* program;
  const char* heard;  // the bridge gone is the connection lost; the router or machine services
                      // gone, the job cut off with the link (not an error of the copier's)
  bool nextJob;
  int inFlight = 0;  // requests another router client has at the copier when the kill comes
};

// A request of another router client, told apart by its transaction id.
std::string VersionRequest(int n) {
  return "<TarnelDoc>\\n\\t<TarnelLvl1Info><ThreadID>0x00000077</ThreadID><transId>" + std::to_string(n) +
         "</transId></TarnelLvl1Info>\\n\\t<TarnelRequest>\\n\\t\\t<kivoreq:RequestType>SMGetSWVersionV1</kivoreq:RequestType>"
         "\\n\\t\\t<kivoreq:ParameterList></kivoreq:ParameterList>\\n\\t</TarnelRequest>\\n</TarnelDoc>\\n";
}
class E2eKilled : public e2e::RunTest, public ::testing::WithParamInterface<Killed> {};

TEST_P(E2eKilled, DuringAJobIsSpokenAndWhatIsMissingIsStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  // Another client of the router, to have requests on their way to the copier when the kill
  // comes: each is answered once, by the copier or as failed, whatever the kill cut short.
  TestProcess other;
  const int inFlight = GetParam().inFlight;
  if (inFlight > 0) {
    ASSERT_TRUE(other.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}, run.Chain().Environment(),
                            run.Chain().Folder()));
    ASSERT_TRUE(other.WaitOutput("ready"));
  }
  // The copier's steps held: the job stands still until the kill has been heard, however long
  // the kill takes to come.
  ASSERT_EQ(run.Chain().Sim("steps hold"), "ok");
  const auto statuses = [&] { return Count(run.Chain().Records(), "got job status"); };
  const size_t statusesBefore = statuses();
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "5"));
  ASSERT_TRUE(run.WaitFor([&] { return JobsCreated(run) > 0; }));
  // Tolvi knows the job by its number: it follows it once the chain is back. The job's run has
  // reached the copier: the kill comes during the job, not between its number and its run.
  ASSERT_TRUE(run.WaitFor([&] { return statuses() > statusesBefore; }, 120000))
      << "Tolvi had no status of the job";
  ASSERT_TRUE(run.WaitFor([&] { return Count(run.Chain().SimRecord(), "name=\"CopyPromoteJobNextV1\"") > 0; }, 120000));
  std::vector<pid_t> victims;
  for (const chain::RunProcess& p : run.ChainProcesses())
    if (p.program == GetParam().program) victims.push_back(p.pid);
  ASSERT_EQ(victims.size(), 1u);
  if (inFlight > 0) {
    for (int n = 0; n < inFlight; ++n) other.Write("sendtext " + VersionRequest(n));
    ASSERT_TRUE(other.WaitOutput("ok sendtext"));
  }
  const size_t before = run.Utterances().size();
  ASSERT_EQ(::kill(victims[0], SIGKILL), 0);
  if (inFlight > 0) {
    // Every request's answer names its transaction, once.
    const auto times = [&](int t) { return Count(other.Output(), "<transId>" + std::to_string(t) + "</transId>"); };
    const auto answered = [&] {
      int n = 0;
      for (int t = 0; t < inFlight; ++t) n += times(t) >= 1;
      return n;
    };
    EXPECT_TRUE(chain::WaitUntil([&] {
      other.WaitOutput("\x01", 100);
      return answered() == inFlight;
    }, 120000)) << other.Output();
    other.WaitOutput("\x01", 2000);
    for (int t = 0; t < inFlight; ++t) EXPECT_LE(times(t), 1u) << "answered twice: " << t;
    // The kill cut requests short: at least one was answered as failed, not by the copier.
    EXPECT_GE(Count(other.Output(), "<number>9004</number>"), 1u) << other.Output();
    // It leaves, so that the chain can end at the close.
    other.Write("quit");
    EXPECT_EQ(other.Wait(), 0);
  }

  const int heard = run.WaitUtterance(GetParam().heard, before, 120000);
  ASSERT_GE(heard, 0);
  ASSERT_EQ(run.Chain().Sim("steps go"), "ok");
  // The copier went on with the job: it is told to its end before the next can go, and the copier
  // ready to copy once it has ended.
  const int followed = run.WaitUtterance("The copy job is complete.", static_cast<size_t>(heard) + 1, 120000);
  ASSERT_GE(followed, 0) << Listing(run, before);
  EXPECT_EQ(linkreturn::ReadyOnceEnded(run, heard, followed), "") << Listing(run, before);
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  for (size_t i = before; i < static_cast<size_t>(followed); ++i)
    EXPECT_FALSE(kCopierError.In(spoken[i].plain)) << spoken[i].plain;
  EXPECT_TRUE(run.WaitRunning({"HalbrinClient", "TarnelClientLib", "TarnelMachSvcs"}));
  if (GetParam().nextJob) {
    ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, followed, true));
  }
  CloseTolvi(run);
}

INSTANTIATE_TEST_SUITE_P(Chain, E2eKilled,
                         ::testing::Values(Killed{"HalbrinClient", "Not connected to the copier.", true},
                                           Killed{"TarnelClientLib", kLinkLost, true},
                                           Killed{"TarnelMachSvcs", kLinkLost, true},
                                           Killed{"TarnelMachSvcs", kLinkLost, true, 30}),
                         [](const ::testing::TestParamInfo<Killed>& info) {
                           return std::string(info.param.program) + (info.param.inFlight > 0 ? "WithRequestsInFlight" : "");
                         });

// The bridge is killed as it runs the job: the copier lost the call that would have taken it on
// (its submission, or its promotion), so it holds the job unstarted. Tolvi heard the job's number
// before the run went, says a program of this PC no longer answers, and the bridge started again follows the job by it: never proven the new
// session's, it is not acted on, and its end is told from what the copier holds: made and never
// submitted, it did not start; submitted and never promoted, the copier holds it without starting
// it. Then the next job completes.
struct KilledRun {
  const char* name;
  const char* lostCall;
  int heldState;  // copier-sim's state of the job left: 0 made, 1 submitted
  e2e::Phrase end;
};
class E2eKilledAsItRuns : public e2e::RunTest, public ::testing::WithParamInterface<KilledRun> {};

TEST_P(E2eKilledAsItRuns, TheJobIsToldAsTheCopierHoldsIt) {
  const KilledRun& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--call", std::string(c.lostCall) + "=lose-next"}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  const auto statuses = [&] { return Count(run.Chain().Records(), "got job status"); };
  const size_t statusesBefore = statuses();
  const size_t from = run.Utterances().size();
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "5"));
  chain::SimJob job;
  ASSERT_TRUE(run.WaitFor([&] {
    return Count(run.Chain().SimRecord(), std::string("name=\"") + c.lostCall + "\"") > 0 &&
           chain::ReadSimJob(run.Chain().Sim("job state"), &job) && job.state == c.heldState;
  }, 120000)) << run.Chain().Sim("job state");
  // Tolvi knows the job by its number, told before the run went.
  ASSERT_TRUE(run.WaitFor([&] { return statuses() > statusesBefore; }, 120000)) << "Tolvi had no status of the job";
  std::vector<pid_t> bridge;
  for (const chain::RunProcess& p : run.ChainProcesses())
    if (p.program == "HalbrinClient") bridge.push_back(p.pid);
  ASSERT_EQ(bridge.size(), 1u);
  const size_t before = run.Utterances().size();
  ASSERT_EQ(::kill(bridge[0], SIGKILL), 0);
  // The bridge is a program of this PC: its loss is said so, never as the copier's.
  const int lost = run.WaitUtterance(kProgramLost, before, 120000);
  ASSERT_GE(lost, 0) << Listing(run, from);
  const int end = run.WaitUtterance(c.end, static_cast<size_t>(lost), 120000);
  ASSERT_GE(end, 0) << Listing(run, from);
  // What the copier holds: the job as the killed bridge left it, never acted on since.
  ASSERT_TRUE(chain::ReadSimJob(run.Chain().Sim("job state " + std::to_string(job.id)), &job));
  EXPECT_EQ(job.state, c.heldState);
  EXPECT_EQ(job.made, 0);
  EXPECT_EQ(Count(run.Chain().SimRecord(), "name=\"CopyDeleteJobV1\""), 0u);
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  for (size_t i = before; i < static_cast<size_t>(end); ++i) {
    EXPECT_FALSE(kCopierError.In(spoken[i].plain)) << spoken[i].plain;
    EXPECT_FALSE(e2e::Phrase(kLinkLost).In(spoken[i].plain)) << spoken[i].plain;
    EXPECT_FALSE(e2e::Phrase(linkreturn::kComplete).In(spoken[i].plain)) << spoken[i].plain;
  }
  const int ready = run.WaitUtterance(kReady, before, 120000);
  ASSERT_GE(ready, 0) << Listing(run, from);
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, std::max(ready, end), true));
  CloseTolvi(run);
}

INSTANTIATE_TEST_SUITE_P(Chain, E2eKilledAsItRuns,
                         ::testing::Values(KilledRun{"Submission", "CopySubmitJobV1", 0,
                                                     e2e::Phrase("The copier did not start the copy job.")},
                                           KilledRun{"Promotion", "CopyPromoteJobNextV1", 1, e2e::Phrase::Text(136)}),
                         [](const ::testing::TestParamInfo<KilledRun>& info) { return std::string(info.param.name); });

// The bridge stops as its job's promotion goes (the copier carries it out, never answering it)
// until the router cuts it off, then goes on: its run under way ends with the router's going. The
// user hears that a program of this PC no longer answers, never the copier's loss, its error, or
// that it no longer reports the job; once the chain answers, the job is asked after and told to
// its end as copier-sim made it; the next job completes.
TEST_F(E2eFaults, ABridgeStoppedAsItsRunGoesIsToldAsTheChainsSilenceAndTheJobAskedAfter) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--call", "CopyPromoteJobNextV1=drop"}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  const size_t from = run.Utterances().size();
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "5"));
  ASSERT_TRUE(run.WaitFor([&] { return Count(run.Chain().SimRecord(), "name=\"CopyPromoteJobNextV1\"") > 0; }, 120000));
  const size_t before = run.Utterances().size();
  const pid_t bridge = SignalProgram(run, "HalbrinClient", SIGSTOP);
  ASSERT_NE(bridge, 0);
  const bool cut = run.WaitFor([&] { return run.Chain().Records().find("cut off") != std::string::npos; }, 120000);
  ::kill(bridge, SIGCONT);
  ASSERT_TRUE(cut) << "the router did not cut the stopped bridge off";
  const int end = run.WaitUtterance(linkreturn::kComplete, before, 120000);
  ASSERT_GE(end, 0) << Listing(run, from);
  EXPECT_GE(run.WaitUtterance(kProgramLost, before, 0), 0) << Listing(run, from);
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  for (size_t i = before; i < static_cast<size_t>(end); ++i) {
    EXPECT_FALSE(kCopierError.In(spoken[i].plain)) << spoken[i].plain;
    EXPECT_FALSE(e2e::Phrase(kLinkLost).In(spoken[i].plain)) << spoken[i].plain;
    EXPECT_FALSE(e2e::Phrase::Text(126).In(spoken[i].plain)) << spoken[i].plain;
  }
  chain::SimJob job;
  ASSERT_TRUE(chain::ReadSimJob(run.Chain().Sim("job state"), &job));
  EXPECT_EQ(job.made, 5);
  EXPECT_EQ(spoken[static_cast<size_t>(end)].plain,
            "The copy job is complete. 5 of 5 copies made. Job " + std::to_string(job.id) + ".");
  const int ready = run.WaitUtterance(kReady, before, 120000);
  ASSERT_GE(ready, 0) << Listing(run, from);
  ASSERT_EQ(run.Chain().Sim("call CopyPromoteJobNextV1=answer"), "ok");
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, std::max(ready, end), true));
  CloseTolvi(run);
}

// Every file of a folder, recursively, that holds the text (not as a part of a longer number).
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    std::error_code typeError;
    if (!e.is_regular_file(typeError)) continue;
    const std::string all = chain::ReadFile(e.path().string());
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
      // A number of which the text is only a part (a time stamp, an id) is not the text.
      const bool digitBefore = at > 0 && std::isdigit(static_cast<unsigned char>(all[at - 1]));
      const size_t after = at + text.size();
      const bool digitAfter = after < all.size() && std::isdigit(static_cast<unsigned char>(all[after]));
      if (!digitBefore && !digitAfter) {
        found.push_back(e.path().string());
        break;
      }
    }
  }
  return found;
}

// The copier asks for an accounting PIN: Tolvi asks the user, the PIN is entered in its dialog and
// accepted by the copier (said so and never refused: the number typed is the one sent), and it
// appears in no file of the run: no log, record, trace, output or utterance of any process.
TEST_F(E2eFaults, TheAccountingPinIsWrittenNowhere) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--scenario", "pin-required"}}));
  e2e::Run& run = TheRun();
  const std::string pin = "13579";  // an account of copier-sim's
  // The dialog: a visible window of Tolvi's other than its main one, focused. Searched again on
  // every try, since a window seen may be gone (or not yet viewable) when it is focused.
  ASSERT_TRUE(run.WaitFor([&] {
    std::string out;
    if (run.Keys().Run({"search", "--onlyvisible", "--pid", std::to_string(run.TolviPid()), "--name", "."}, &out) != 0)
      return false;
    for (std::stringstream lines(out); std::getline(lines, out);) {
      const unsigned long w = std::stoul(out);
      std::string focused;
      if (w != run.Window() && run.Keys().Run({"windowfocus", std::to_string(w)}) == 0 &&
          run.Keys().Run({"getwindowfocus"}, &focused) == 0 && std::strtoul(focused.c_str(), nullptr, 10) == w)
        return true;
    }
    return false;
  }, 120000)) << "no PIN dialog focused";
  std::vector<std::string> keys;
  for (char c : pin) keys.push_back(std::string(1, c));
  keys.push_back("Return");
  ASSERT_TRUE(run.Keys().Type(keys));
  ASSERT_TRUE(run.WaitFor([&] { return run.Chain().SimRecord().find("TripleAGetAccountV1") != std::string::npos; }));
  ASSERT_GE(run.WaitUtterance("The account number was accepted.", 0, 120000), 0);
  EXPECT_EQ(run.WaitUtterance("The account number was not accepted.", 0, 1), -1) << Listing(run, 0);
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  CloseTolvi(run);
  EXPECT_EQ(FilesHolding(run.Chain().Folder(), pin), std::vector<std::string>{});
}

// copier-sim sends a notification that does not decode and one of a procedure the PC does not
// have before each job state: nothing crashes, each job state is still spoken to the end, and
// each bad notification leaves a log record.
TEST_F(E2eFaults, BadNotificationsAreLoggedAndTheJobIsStillSpoken) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--scenario", "bad-notifications"}}));
  e2e::Run& run = TheRun();
  const int ready = run.WaitUtterance(kReady);
  ASSERT_GE(ready, 0);
  ASSERT_NO_FATAL_FAILURE(StartJob(run));
  EXPECT_GE(run.WaitUtterance("The copy job is complete.", ready + 1, 120000), 0);
  EXPECT_EQ(run.ChainProcesses().size(), 4u);  // Tolvi, the bridge, the router, machine services
  // A record for each bad one, as many of one kind as of the other.
  const std::string undecoded = "Cannot Deserialize XdrCopyJobAttNotifyParams";
  const std::string unknown = "unknown procedure 499 of program 0x20000035";
  std::string records;
  run.WaitFor([&] {
    records = run.Chain().Records();
    return Count(records, undecoded) >= 2 && Count(records, undecoded) == Count(records, unknown);
  });
  EXPECT_GE(Count(records, undecoded), 2u) << records;
  EXPECT_EQ(Count(records, undecoded), Count(records, unknown)) << records;
  CloseTolvi(run);
}

// The copier leaves one registration of the connection unanswered (machine services' tray change
// one, the session's job event one): the user hears the copier ready, never a wait for it that
// does not end, and the first job is heard to its end.
class E2eUnansweredRegistration : public e2e::RunTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(E2eUnansweredRegistration, IsHeardReadyAndTheJobCompletes) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--call", std::string(GetParam()) + "=drop"}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady, 0, 240000), 0) << Listing(run, 0);
  linkreturn::SimJob job;
  ASSERT_NO_FATAL_FAILURE(FirstJobCompletes(run, &job));
  EXPECT_EQ(job.made, job.requested);
  CloseTolvi(run);
}

INSTANTIATE_TEST_SUITE_P(Registrations, E2eUnansweredRegistration,
                         ::testing::Values("ENSRegForSrvObjAttChngEventV1", "ENSRegForEventV1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(0, std::string(info.param).size() - 2);
                         });

// The copier refuses a call of the configuration until it is told otherwise: the user hears that
// the copier does not respond, never that it is ready, while machine services tries again; once
// the copier takes the call, the copier is heard ready and the first job completes.
TEST_F(E2eFaults, AStoppedConfigurationIsHeardAndTriedAgainUntilReady) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--call", "SMGetSWVersionV1=refuse"}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  const int lost = run.WaitUtterance(linkreturn::kLost, 0, 240000);
  ASSERT_GE(lost, 0) << Listing(run, 0);
  const std::string stopped = "localDoNextConfigStep : the configuration stopped at step ";
  ASSERT_TRUE(run.WaitFor([&] { return Count(run.Chain().Records(), stopped) >= 2; }, 240000));
  EXPECT_LT(run.WaitUtterance(kReady, 0, 1), 0) << Listing(run, 0);
  ASSERT_EQ(run.Chain().Sim("call SMGetSWVersionV1=answer"), "ok");
  ASSERT_GE(run.WaitUtterance(kReady, static_cast<size_t>(lost) + 1, 240000), 0) << Listing(run, 0);
  linkreturn::SimJob job;
  ASSERT_NO_FATAL_FAILURE(FirstJobCompletes(run, &job));
  EXPECT_EQ(job.made, job.requested);
  CloseTolvi(run);
}

// The copier's link goes for longer than Tolvi takes to connect again, after the router died or
// alone: each loss is heard once as the copier not responding (a bridge connected during it reports
// the same loss), and the link's return as ready, with nothing after it but the next job's words.
class E2eLosses : public e2e::RunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(E2eLosses, EachIsHeardOnceAndTheReturnAsReady) {
  const bool routerFirst = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  const size_t before = run.Utterances().size();
  // Tolvi's record of each not-responding it was sent.
  const auto reports = [&] {
    return Count(run.Chain().Records(), "machine-status not-responding");
  };
  size_t losses = 0;
  int at = static_cast<int>(before) - 1;
  if (routerFirst) {
    std::vector<pid_t> routers;
    for (const chain::RunProcess& p : run.ChainProcesses())
      if (p.program == "TarnelClientLib") routers.push_back(p.pid);
    ASSERT_EQ(routers.size(), 1u);
    ASSERT_EQ(::kill(routers[0], SIGKILL), 0);
    at = run.WaitUtterance(linkreturn::kLost, static_cast<size_t>(at) + 1, 120000);
    ASSERT_GE(at, 0) << Listing(run, before);
    ++losses;
    // The chain started again, the copier there.
    at = run.WaitUtterance(kReady, static_cast<size_t>(at) + 1, 120000);
    ASSERT_GE(at, 0) << Listing(run, before);
  }
  const size_t reported = reports();
  ASSERT_EQ(run.Chain().Sim("link down"), "ok");
  ++losses;
  // Tolvi connects again during the loss, and the new bridge reports it.
  ASSERT_TRUE(run.WaitFor([&] { return reports() >= reported + 2; }, 120000))
      << Listing(run, before);
  EXPECT_EQ(run.Chain().Sim("link up").rfind("ok", 0), 0u);
  const int ready = run.WaitUtterance(kReady, static_cast<size_t>(at) + 1, 120000);
  ASSERT_GE(ready, 0) << Listing(run, before);
  ASSERT_NO_FATAL_FAILURE(NextJobCompletes(run, ready, false));
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  size_t told = 0;
  for (size_t i = before; i < spoken.size(); ++i) {
    told += e2e::Phrase(linkreturn::kLost).In(spoken[i].plain);
    // Each bridge connected during the loss changes nothing the user can do: not said.
    for (int state : {2202, 2201}) EXPECT_FALSE(e2e::Phrase::Text(state).In(spoken[i].plain)) << Listing(run, before);
  }
  EXPECT_EQ(told, losses) << Listing(run, before);
  CloseTolvi(run);
}

INSTANTIATE_TEST_SUITE_P(Chain, E2eLosses, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TheRouterThenTheLink" : "TheLink");
                         });

}  // namespace

