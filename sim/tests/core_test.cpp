// The simulated copier's core in-process: jobs through their states, scenarios, faults, record,
// catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/Catalogue.h"
#include "sim/Faults.h"
#include "sim/Machine.h"
#include "sim/Record.h"

using namespace sim;

namespace {

// A job state as the machine reports it: the state, and what a processing job is doing.
using Step = std::pair<int32_t, int32_t>;
constexpr Step kPending{kJobPending, kNoProcessingState};
// The second half of a step tells apart stages that share the state kJobProcessing, so a job going
// from scanning to marking shows as two steps although its state stays the same.
constexpr Step kScan{kJobProcessing, kScanning};
constexpr Step kMark{kJobProcessing, kMarking};
constexpr Step kWaitInput{kJobProcessing, kWaitingForInput};
constexpr Step kPausedStep{kJobPaused, kNoProcessingState};
constexpr Step kHeldStep{kJobHeld, kNoProcessingState};
constexpr Step kDone{kJobCompleted, kNoProcessingState};

// Keeps each event of one machine in the order received. Events raised before it is attached are
// missed, so the tests build it right after the machine. The tests read the list straight after a
// call or a tick, which relies on the machine handing events to the sink before it returns.
struct Recorder {
  explicit Recorder(Machine& m) {
    // The sink holds a pointer to this recorder, so the recorder must stay where it is, and the
    // machine must send nothing once it is gone.
    m.SetEventSink([this](const Event& e) { events.push_back(e); });
  }
  std::vector<int32_t> JobStates(uint32_t job) const {
    std::vector<int32_t> s;
    for (const Event& e : events) {
      if (e.kind == Event::kJobState && e.job == job) s.push_back(e.state);
    }
    return s;
  }
  // Nothing is merged or sorted, so comparing the result with an expected list also catches a
  // state reported twice, left out or out of order.
  std::vector<Step> Steps(uint32_t job) const {
    std::vector<Step> s;
    for (const Event& e : events) {
      if (e.kind == Event::kJobState && e.job == job) s.emplace_back(e.state, e.processingState);
    }
    return s;
  }
  // What the numbers mean depends on the kind: a running count for scanned sheets, the new policy
  // for a policy change, 1 or 0 for a status set or cleared.
  std::vector<int32_t> Values(Event::Kind kind) const {
    std::vector<int32_t> v;
    for (const Event& e : events) {
      if (e.kind == kind) v.push_back(e.state);
    }
    return v;
  }
  std::vector<Event> events;
};

// Takes a job to scanning without a single tick: the submission and promotion alone report
// pending, then scanning. The checks are EXPECT and not ASSERT because gtest's ASSERT macros
// return without a value and so cannot be used in a function that returns the job.
uint32_t CreateSubmitPromote(Machine& m, uint32_t quantity = 1) {
  uint32_t job = 0, doc = 0;
  EXPECT_EQ(m.CreateJob(&job), Result::kOk);
  // The quantity has to be set before the submission; afterwards an attribute change is answered
  // with kBadState.
  EXPECT_EQ(m.SetJobAttribute(job, Machine::kAttributeQuantity, quantity), Result::kOk);
  EXPECT_EQ(m.CreateDocument(job, &doc), Result::kOk);
  EXPECT_EQ(m.SubmitJob(job), Result::kOk);
  EXPECT_EQ(m.PromoteJob(job), Result::kOk);
  return job;
}

// Platen 1: a first original submitted as input. Returns the job.
uint32_t FirstPlatenInput(Machine& m, uint32_t quantity) {
  uint32_t job = 0, doc = 0;
  EXPECT_EQ(m.CreateJob(&job), Result::kOk);
  EXPECT_EQ(m.SetJobAttribute(job, Machine::kAttributeQuantity, quantity), Result::kOk);
  EXPECT_EQ(m.CreateDocument(job, &doc), Result::kOk);
  // With neither the output submitted nor the job promoted, the job goes to kWaitingForInput once
  // this original is scanned, instead of marking.
  EXPECT_EQ(m.SubmitInput(job, doc), Result::kOk);
  return job;
}

// Platen 2: the last original, its output and the promotion.
void LastPlatenInput(Machine& m, uint32_t job) {
  uint32_t doc = 0;
  EXPECT_EQ(m.CreateDocument(job, &doc), Result::kOk);
  // Replaces the quantity given with the first original: the platen roads start with 1 and still
  // end with 2 copies.
  EXPECT_EQ(m.SetJobAttribute(job, Machine::kAttributeQuantity, 2), Result::kOk);
  EXPECT_EQ(m.SubmitInput(job, doc), Result::kOk);
  // This comes after the last document on purpose: once the output is submitted, CreateDocument on
  // the job is refused with kBadState.
  EXPECT_EQ(m.SubmitOutput(job), Result::kOk);
  EXPECT_EQ(m.PromoteJob(job), Result::kOk);
}

// For a promoted job with paper, the first tick ends the scan and each further one makes a copy.
// Two copies thus take 3 ticks: scan done, copy 1, copy 2 and completion.
void Ticks(Machine& m, int n) {
  for (int i = 0; i < n; ++i) m.Tick();
}

}  // namespace

// Each road a job can take, step by step: the states reported, the copies made and how it ended.
TEST(SimMachine, JobRoads) {
  // One road: run drives a fresh machine and returns the job it made, and the other fields say
  // what must be seen afterwards. The steps have to be the complete list, since they are compared
  // as a whole.
  struct Case {
    const char* name;
    Scenario scenario;
    std::function<uint32_t(Machine&)> run;
    std::vector<Step> steps;
    uint32_t copies;
    int32_t reason;
  };
  const Case cases[] = {
      {"two copies", Scenario::Normal,
       [](Machine& m) {
         uint32_t job = CreateSubmitPromote(m, 2);
         Ticks(m, 3);
         return job;
       },
       {kPending, kScan, kMark, kDone}, 2, kCompletedNormal},
      {"platen one then two", Scenario::Normal,
       [](Machine& m) {
         uint32_t job = FirstPlatenInput(m, 1);
         Ticks(m, 2);  // scanned; then it waits however long the next original takes
         // The first tick ended the scan and the second changed nothing, so waiting for input is a
         // state that ticks alone do not leave here.
         EXPECT_EQ(m.GetJob(job)->processingState, kWaitingForInput);
         LastPlatenInput(m, job);
         Ticks(m, 3);
         return job;
       },
       {kPending, kScan, kWaitInput, kScan, kMark, kDone}, 2, kCompletedNormal},
      {"platen two promoted while it scans", Scenario::Normal,
       [](Machine& m) {
         uint32_t job = FirstPlatenInput(m, 1);
         // One tick ends the first scan, so the job is waiting when the second original puts it
         // back to scanning. Output and promotion then arrive during that second scan, and the 3
         // ticks are scan done, copy 1, copy 2.
         m.Tick();
         LastPlatenInput(m, job);  // still scanning: marks when the scan is done
         Ticks(m, 3);
         return job;
       },
       {kPending, kScan, kWaitInput, kScan, kMark, kDone}, 2, kCompletedNormal},
      {"completed with errors", Scenario::CompletedWithErrors,
       [](Machine& m) {
         uint32_t job = CreateSubmitPromote(m);
         // The steps are those of a normal single copy; only the completion reason tells the two
         // apart.
         Ticks(m, 2);
         return job;
       },
       {kPending, kScan, kMark, kDone}, 1, kCompletedErrors},
      {"deleted while marking", Scenario::Normal,
       [](Machine& m) {
         uint32_t job = CreateSubmitPromote(m, 5);
         // The first tick ends the scan and the second makes copy 1 of 5, so the cancellation
         // falls in the middle of marking.
         Ticks(m, 2);
         EXPECT_EQ(m.CancelJob(job), Result::kOk);
         // Ticks after the cancellation must add neither copies nor states: the count stays at 1
         // and kDone is the last step.
         Ticks(m, 2);
         return job;
       },
       {kPending, kScan, kMark, kDone}, 1, kDeleted},
      {"paused while marking, resumed", Scenario::Normal,
       [](Machine& m) {
         uint32_t job = CreateSubmitPromote(m, 2);
         Ticks(m, 2);
         m.PauseAll();
         Ticks(m, 3);  // paused: no copies
         EXPECT_EQ(m.GetJob(job)->copiesCompleted, 1u);
         m.ResumeAll();
         // One copy was made before the pause, so a single tick makes the second and completes the
         // job. A resumed job goes on from its count and does not scan again.
         m.Tick();
         return job;
       },
       {kPending, kScan, kMark, kPausedStep, kMark, kDone}, 2, kCompletedNormal},
      {"paused while scanning, resumed", Scenario::Normal,
       [](Machine& m) {
         uint32_t job = CreateSubmitPromote(m);
         m.PauseAll();
         // A tick during the pause must not end the scan. After the resume the job reports
         // scanning once more and needs the usual 2 ticks, one for the scan and one for the copy.
         m.Tick();
         m.ResumeAll();
         Ticks(m, 2);
         return job;
       },
       {kPending, kScan, kPausedStep, kScan, kMark, kDone}, 1, kCompletedNormal},
      {"held for paper, filled", Scenario::HeldForPaper,
       [](Machine& m) {
         uint32_t job = CreateSubmitPromote(m);
         m.Tick();
         EXPECT_EQ(m.Statuses(), std::vector<Status>{kStatusOutOfPaper});
         // Filling tray 1 is enough to release the job, even though it is not the first tray. The
         // next tick then makes the copy, and the job goes from held to marking without another
         // scan.
         EXPECT_TRUE(m.FillTray(0, 1, 10));
         m.Tick();
         return job;
       },
       {kPending, kScan, kHeldStep, kMark, kDone}, 1, kCompletedNormal},
      {"validation error at submission", Scenario::ValidationError,
       [](Machine& m) {
         uint32_t job = 0;
         EXPECT_EQ(m.CreateJob(&job), Result::kOk);
         // The submission itself is answered with kOk; the failure shows in the events and in the
         // job, which is completed at once as terminated. That is why the promotion after it meets
         // a job in the wrong state.
         EXPECT_EQ(m.SubmitJob(job), Result::kOk);
         EXPECT_EQ(m.PromoteJob(job), Result::kBadState);
         Ticks(m, 2);
         return job;
       },
       {kDone}, 0, kTerminated},
      {"validation error at the first platen input", Scenario::ValidationError,
       [](Machine& m) {
         uint32_t job = FirstPlatenInput(m, 1);
         // SubmitInput has already ended the job without reporting pending or scanning, and these
         // ticks must not bring it back to life.
         Ticks(m, 2);
         return job;
       },
       {kDone}, 0, kTerminated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.scenario);
    // Attached before run, because the first states are reported from within the submission.
    Recorder r(m);
    const uint32_t job = c.run(m);
    EXPECT_EQ(r.Steps(job), c.steps);
    // A completed or deleted job can still be looked up. This is an ASSERT because the lines below
    // read through the result.
    ASSERT_TRUE(m.GetJob(job));
    EXPECT_EQ(m.GetJob(job)->copiesCompleted, c.copies);
    EXPECT_EQ(m.GetJob(job)->completionReason, c.reason);
    const bool validation = c.scenario == Scenario::ValidationError;
    // Checked on every road, so a validation error must be reported exactly once in its own
    // scenario and not at all in the others.
    EXPECT_EQ(r.Values(Event::kValidationError),
              validation ? std::vector<int32_t>{kValidationStockCannotBeStapled} : std::vector<int32_t>{});
  }
}

// Each scanned original is counted and reported.
TEST(SimMachine, ScannedSheetsAreCountedPerOriginal) {
  Machine m;
  Recorder r(m);
  uint32_t job = FirstPlatenInput(m, 1);
  // Ends the scan of the first original before the second is submitted, so the two are counted by
  // separate ticks.
  m.Tick();
  LastPlatenInput(m, job);
  Ticks(m, 3);
  // The values are running totals: the second original reports 2, not another 1. Completed sets
  // count up in the same way.
  EXPECT_EQ(r.Values(Event::kScannedSheets), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(r.Values(Event::kSetCompleted), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(m.GetJob(job)->scannedSheets, 2u);
  EXPECT_EQ(m.Modules()[0].trays[0].sheets, 498u);
}

TEST(SimMachine, RequestsInTheWrongStateOrForUnknownJobsAreRefused) {
  Machine m;
  uint32_t job = 0, doc = 0;
  // No job has been created yet, so 99 cannot be a known number. The three calls have to tell an
  // unknown job apart from one in the wrong state.
  EXPECT_EQ(m.SubmitJob(99), Result::kNoSuchJob);
  EXPECT_EQ(m.SubmitOutput(99), Result::kNoSuchJob);
  EXPECT_EQ(m.CreateDocument(99, &doc), Result::kNoSuchJob);
  ASSERT_EQ(m.CreateJob(&job), Result::kOk);
  EXPECT_EQ(m.PromoteJob(job), Result::kBadState);  // not submitted yet
  EXPECT_EQ(m.SubmitInput(job, 1234), Result::kNoSuchDocument);
  ASSERT_EQ(m.SubmitJob(job), Result::kOk);
  EXPECT_EQ(m.SubmitJob(job), Result::kBadState);
  EXPECT_EQ(m.SetJobAttribute(job, 50, 3), Result::kBadState);
  EXPECT_EQ(m.CreateDocument(job, &doc), Result::kBadState);
  // A submitted job can be cancelled, which ends it; a second cancellation and a late SubmitOutput
  // then find it in the wrong state, not unknown.
  EXPECT_EQ(m.CancelJob(job), Result::kOk);
  EXPECT_EQ(m.CancelJob(job), Result::kBadState);
  EXPECT_EQ(m.SubmitOutput(job), Result::kBadState);

  // A platen job takes no more originals once its output was submitted, and is promoted once.
  uint32_t platen = FirstPlatenInput(m, 1);
  // The output is submitted here after the first original, without a promotion, so that the
  // promotion can be tried by itself after the scan.
  ASSERT_EQ(m.SubmitOutput(platen), Result::kOk);
  m.Tick();
  EXPECT_EQ(m.CreateDocument(platen, &doc), Result::kBadState);
  ASSERT_EQ(m.PromoteJob(platen), Result::kOk);
  EXPECT_EQ(m.PromoteJob(platen), Result::kBadState);
  // No tick runs after the promotion, so the job has to be marking by the time PromoteJob returns.
  EXPECT_EQ(m.GetJob(platen)->processingState, kMarking);
}

TEST(SimMachine, HeldForPaperUntilATrayIsFilled) {
  Machine m(Scenario::HeldForPaper);
  Recorder r(m);
  uint32_t job = CreateSubmitPromote(m);
  m.Tick();
  EXPECT_EQ(m.GetJob(job)->state, kJobHeld);
  // Searches from the end to get the latest state event; the first match from the front would be
  // the pending one.
  auto held = std::find_if(r.events.rbegin(), r.events.rend(), [](const Event& e) { return e.kind == Event::kJobState; });
  ASSERT_NE(held, r.events.rend());
  EXPECT_EQ(held->reason, kHeldForPaper);
  EXPECT_FALSE(m.FillTray(0, 7));  // no such tray: nothing changes
  EXPECT_EQ(m.GetJob(job)->state, kJobHeld);
  ASSERT_TRUE(m.FillTray(0, 1, 10));
  m.Tick();
  EXPECT_EQ(m.GetJob(job)->state, kJobCompleted);
  // Tray 1 went from empty to 10 sheets. The state of the event is the new sheet count, and
  // trayStateChanged is set because the tray crossed between empty and not empty.
  bool trayEvent = std::any_of(r.events.begin(), r.events.end(), [](const Event& e) {
    return e.kind == Event::kTrayChanged && e.tray == 1 && e.state == 10 && e.trayStateChanged;
  });
  EXPECT_TRUE(trayEvent);
}

// Left alone, the held-for-paper scenario fills its first tray after a few steps.
TEST(SimMachine, HeldForPaperFillsATrayAfterAWhile) {
  Machine m(Scenario::HeldForPaper);
  uint32_t job = CreateSubmitPromote(m);
  // The ticks are counted from the promotion, so they include the one that ends the scan and holds
  // the job. One tick short of the constant the job must still be held, which needs the constant
  // to be at least 2.
  for (int i = 0; i < Machine::kHeldTicksBeforeFill - 1; ++i) m.Tick();
  EXPECT_EQ(m.GetJob(job)->state, kJobHeld);
  m.Tick();
  EXPECT_EQ(m.GetJob(job)->state, kJobProcessing);
  // The automatic fill goes up to the capacity of the first tray, and the same tick clears the
  // paper status and puts the job back to processing. The copy itself takes one more tick.
  EXPECT_EQ(m.Modules()[0].trays[0].sheets, m.Modules()[0].trays[0].capacity);
  EXPECT_TRUE(m.Statuses().empty());
  m.Tick();
  EXPECT_EQ(m.GetJob(job)->state, kJobCompleted);
}

TEST(SimMachine, RunningOutOfPaperMidJobHoldsIt) {
  Machine m;
  ASSERT_TRUE(m.FillTray(0, 0, 1));
  // The second tray must be emptied too, or copying would move on to it. With a single sheet in
  // all, the job makes copy 1 of 3 and is held by the third tick.
  ASSERT_TRUE(m.FillTray(0, 1, 0));
  uint32_t job = CreateSubmitPromote(m, 3);
  Ticks(m, 3);
  EXPECT_EQ(m.GetJob(job)->state, kJobHeld);
  EXPECT_EQ(m.GetJob(job)->copiesCompleted, 1u);
}

TEST(SimMachine, RefusedCreate) {
  Machine refusing(Scenario::RefusedCreate);
  uint32_t job = 0;
  EXPECT_EQ(refusing.CreateJob(&job), Result::kRefused);
}

// The accounting policy: required from the start in the pin-required scenario; a change is
// reported once.
TEST(SimMachine, AccountingPolicyChangesAreReported) {
  EXPECT_EQ(Machine().AccountingPolicy(), kAuthDisabled);
  Machine m(Scenario::PinRequired);
  Recorder r(m);
  EXPECT_EQ(m.AccountingPolicy(), kAuthRequired);
  // The policy is already kAuthRequired here, so this call must stay silent; only the change to
  // kAuthDisabled below is recorded.
  m.SetAccountingPolicy(kAuthRequired);
  m.SetAccountingPolicy(kAuthDisabled);
  EXPECT_EQ(r.Values(Event::kPolicyChanged), std::vector<int32_t>{kAuthDisabled});
}

TEST(SimMachine, FallsAsleepWhenIdleAndWakesOnRequest) {
  Machine m(Scenario::FallsAsleep);
  Recorder r(m);
  for (int i = 0; i < Machine::kIdleTicksBeforeSleep; ++i) m.Tick();
  EXPECT_TRUE(m.PowerSaver());
  // Waking takes effect within the call, without a tick, and the idle count starts again: the same
  // number of idle ticks is needed to fall asleep a second time.
  m.ExitPowerSaver();
  EXPECT_FALSE(m.PowerSaver());
  for (int i = 0; i < Machine::kIdleTicksBeforeSleep; ++i) m.Tick();
  ASSERT_TRUE(m.PowerSaver());
  uint32_t job = 0;
  EXPECT_EQ(m.CreateJob(&job), Result::kOk);  // a job wakes it
  EXPECT_FALSE(m.PowerSaver());

  // These 10 ticks show something only as long as kIdleTicksBeforeSleep is not above 10.
  Machine awake;  // other scenarios never sleep
  for (int i = 0; i < 10; ++i) awake.Tick();
  EXPECT_FALSE(awake.PowerSaver());
}

// slow-to-wake: asleep from the start, with its status set; a request to wake is only met at the
// first step after the delay, and a later request does not move the time on.
TEST(SimMachine, SlowToWakeStaysAsleepForItsDelay) {
  Machine m(Scenario::SlowToWake);
  // The delay runs on real time and not on ticks, so this test has to sleep and read the clock.
  m.SetWakeDelayMs(300);
  Recorder r(m);
  EXPECT_TRUE(m.PowerSaver());
  ASSERT_EQ(m.Statuses().size(), 1u);
  EXPECT_TRUE(m.Statuses()[0] == kStatusPowerSaver);
  m.Tick();
  EXPECT_TRUE(m.PowerSaver());  // nobody asked yet
  // Taken before the request, so the time measured can only be longer than the machine's own wait.
  // Taken after it, the check for at least 300 ms could fail by a hair.
  const auto asked = std::chrono::steady_clock::now();
  m.ExitPowerSaver();
  m.ExitPowerSaver();
  // (A machine so loaded that this thread lost the processor for the delay finds it awake.)
  EXPECT_TRUE(m.PowerSaver() || std::chrono::steady_clock::now() - asked >= std::chrono::milliseconds(300));
  // The machine wakes in a tick, so the loop must keep ticking; sleeping alone would not end it.
  // The limit of 60 seconds turns a machine that never wakes into a failure instead of a hang.
  while (m.PowerSaver()) {
    m.Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
  EXPECT_TRUE(m.Statuses().empty());
  // Only the waking is seen, as 0: the machine was asleep before the recorder was attached, and
  // the second request adds no event.
  EXPECT_EQ(r.Values(Event::kPowerSaver), std::vector<int32_t>{0});
  for (int i = 0; i < 10; ++i) m.Tick();
  EXPECT_FALSE(m.PowerSaver());  // it does not fall asleep again
}

TEST(SimMachine, LinkLossAfterTheSetNumberOfRequests) {
  Machine m(Scenario::LinkLoss);
  // With 2, the first request passes and the second one returns true, which tells the caller to
  // drop the link. That happens once per machine, not at every second request.
  m.SetLinkLossAfter(2);
  EXPECT_FALSE(m.NoteRequest());
  EXPECT_TRUE(m.NoteRequest());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(m.NoteRequest());  // a link brought back stays up
  Machine normal;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(normal.NoteRequest());
}

TEST(SimMachine, StatusesAndModeReportChanges) {
  Machine m;
  Recorder r(m);
  const Status jam{5, 120, 1, 0, 3};
  m.SetStatus(jam);
  m.SetStatus(jam);
  // Clearing a status that is not in the list must neither disturb the other one nor send an
  // event.
  m.ClearStatus(kStatusOutOfPaper);
  EXPECT_EQ(m.Statuses(), std::vector<Status>{jam});
  m.ClearStatus(jam);
  EXPECT_TRUE(m.Statuses().empty());
  m.SetSystemMode(3);
  m.SetSystemMode(3);
  // Six calls give 3 events: the status set, the status cleared and the mode changed. The size is
  // asserted first because the events are then read by index.
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].kind, Event::kStatusChanged);
  EXPECT_EQ(r.events[0].state, 1);
  EXPECT_EQ(r.events[1].state, 0);
  EXPECT_EQ(r.events[1].status, jam);
  EXPECT_EQ(r.events[2].kind, Event::kModeChanged);
  EXPECT_EQ(m.SystemMode(), 3);
}

// The status list follows the machine: out of paper while a job waits for paper, power saving
// while asleep; each change is reported once.
TEST(SimMachine, StatusesFollowPaperAndPowerSaving) {
  Machine paper(Scenario::HeldForPaper);
  Recorder r(paper);
  EXPECT_TRUE(paper.Statuses().empty());
  CreateSubmitPromote(paper);
  EXPECT_TRUE(paper.Statuses().empty());  // scanning needs no paper
  paper.Tick();
  EXPECT_EQ(paper.Statuses(), std::vector<Status>{kStatusOutOfPaper});
  // Setting a tray to 0 sheets succeeds as a request, so the return value does not say whether
  // there is paper to copy on.
  ASSERT_TRUE(paper.FillTray(0, 0, 0));  // still empty: the status stays
  EXPECT_EQ(paper.Statuses(), std::vector<Status>{kStatusOutOfPaper});
  ASSERT_TRUE(paper.FillTray(0, 0));
  EXPECT_TRUE(paper.Statuses().empty());
  std::vector<int32_t> changes;
  // Filtered by status as well as kind, so that another status changing would not mix its 1 or 0
  // into this list.
  for (const Event& e : r.events) {
    if (e.kind == Event::kStatusChanged && e.status == kStatusOutOfPaper) changes.push_back(e.state);
  }
  EXPECT_EQ(changes, (std::vector<int32_t>{1, 0}));

  Machine sleepy(Scenario::FallsAsleep);
  for (int i = 0; i < Machine::kIdleTicksBeforeSleep; ++i) sleepy.Tick();
  EXPECT_EQ(sleepy.Statuses(), std::vector<Status>{kStatusPowerSaver});
  sleepy.ExitPowerSaver();
  EXPECT_TRUE(sleepy.Statuses().empty());
}

// A tray reports each change: filled, emptied by copying, another medium; with its module's
// position and the tray as it is after the change.
TEST(SimMachine, TrayChangesAreReported) {
  Machine m;
  Recorder r(m);
  ASSERT_TRUE(m.FillTray(0, 1, 1));
  // Empties the first tray so that the single copy has to take the one sheet in the second.
  ASSERT_TRUE(m.FillTray(0, 0, 0));
  uint32_t job = CreateSubmitPromote(m);
  Ticks(m, 2);  // scans, then takes the last sheet of the second tray
  EXPECT_EQ(m.GetJob(job)->state, kJobCompleted);
  ASSERT_TRUE(m.SetTrayMedium(0, 1, "A4"));
  ASSERT_TRUE(m.SetTrayMedium(0, 1, "A4"));  // unchanged: not reported
  EXPECT_FALSE(m.SetTrayMedium(2, 0, "A4"));
  std::vector<std::tuple<uint32_t, std::string, bool>> seen;  // sheets, medium, state changed
  for (const Event& e : r.events) {
    if (e.kind != Event::kTrayChanged) continue;
    EXPECT_EQ(e.trainPosition, m.Modules()[0].trainPosition);
    // The tray number of an event counts from 0, while the location in the tray's data counts from
    // 1.
    EXPECT_EQ(e.trayData.location, e.tray + 1);
    seen.emplace_back(e.trayData.sheets, e.trayData.medium, e.trayStateChanged);
  }
  // In order: tray 1 set to 1 sheet, tray 0 emptied, tray 1's last sheet used, tray 1's medium
  // changed. The flag is true only for the two that made a tray empty. The first entry still says
  // 1 sheet of A3 although that tray ends with 0 of A4, so each event has to carry its own copy of
  // the tray.
  EXPECT_EQ(seen, (std::vector<std::tuple<uint32_t, std::string, bool>>{
                      {1, "A3", false}, {0, "A4", true}, {0, "A3", true}, {0, "A4", false}}));
}

TEST(SimScenario, NamesRoundTripAndUnknownNamesFail) {
  // The list is written by hand, so a new scenario is covered only once it is added here.
  for (Scenario s : {Scenario::Normal, Scenario::HeldForPaper, Scenario::RefusedCreate, Scenario::CompletedWithErrors,
                     Scenario::FallsAsleep, Scenario::LinkLoss, Scenario::ValidationError, Scenario::PinRequired,
                     Scenario::SlowToWake}) {
    Scenario back = Scenario::Normal;
    ASSERT_TRUE(ParseScenario(ScenarioName(s), &back));
    EXPECT_EQ(back, s);
  }
  Scenario s;
  // Names are matched with their case: the spelling of the enumerator is not the name of the
  // scenario.
  EXPECT_FALSE(ParseScenario("Normal", &s));
  EXPECT_FALSE(ParseScenario("", &s));
}

// ---------------------------------------------------------------------------------------------

TEST(SimFaults, TheSameSeedGivesTheSameFaults) {
  FaultConfig c;
  c.dropRate = 0.3;
  c.corruptRate = 0.3;
  c.delayRate = 0.3;
  c.delayMs = 20;
  c.seed = 42;
  auto run = [&](uint32_t seed) {
    // Writes into the shared configuration, so the injector built after the comparisons takes over
    // the seed of whichever run came last.
    c.seed = seed;
    FaultInjector f(c);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 200; ++i) {
      std::vector<uint8_t> frame(16, static_cast<uint8_t>(i));
      auto d = f.Next(frame);
      // The decision is added to the frame, so the comparison covers drops and delays as well as
      // altered bytes.
      frame.push_back(static_cast<uint8_t>(d.kind));
      out.push_back(frame);
    }
    return out;
  };
  EXPECT_EQ(run(42), run(42));
  EXPECT_NE(run(42), run(43));
  // Rates are honoured roughly.
  FaultInjector f(c);
  std::map<int, int> kinds;
  int corrupted = 0;
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> frame(8, 0);
    auto d = f.Next(frame);
    ++kinds[d.kind];
    if (d.corrupted) {
      ++corrupted;
      EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), 7);  // exactly one byte changed
    }
  }
  // At a rate of 0.3, 2000 frames give about 600 drops, and the limits allow 200 either way. A
  // decision has a single kind, so a dropped frame cannot count as delayed too; this is why the
  // floor for delays is lower.
  EXPECT_GT(kinds[FaultInjector::Decision::kDrop], 400);
  EXPECT_LT(kinds[FaultInjector::Decision::kDrop], 800);
  EXPECT_GT(corrupted, 250);
  EXPECT_GT(kinds[FaultInjector::Decision::kDelay], 250);
}

// Byte noise damages bytes one by one, at about its rate, and leaves the frame decisions of the seed
// as they were without it.
TEST(SimFaults, ByteNoiseDropsOrFlipsSingleBytes) {
  FaultConfig frames;
  frames.dropRate = 0.2;
  frames.seed = 9;
  FaultConfig noisy = frames;
  noisy.byteRate = 0.02;
  // Both have the same seed and see frames of the same size, so the only difference is the byte
  // noise. It must not shift the sequence the frame decisions are drawn from.
  FaultInjector plain(frames), withBytes(noisy);
  int damaged = 0, dropped = 0, changed = 0;
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> a(50, 0), b(50, 0);
    auto da = plain.Next(a);
    auto db = withBytes.Next(b);
    // An ASSERT, because once the two sequences are out of step the remaining frames say nothing
    // more.
    ASSERT_EQ(da.kind, db.kind) << i;
    if (db.kind == FaultInjector::Decision::kDrop) continue;
    damaged += db.bytesDamaged;
    // A dropped byte shortens the frame: if 48 of 50 bytes come back, 2 were dropped. The frames
    // start as zeros, so a byte that is not zero is one that was flipped.
    dropped += 50 - static_cast<int>(b.size());
    for (uint8_t x : b) {
      if (x != 0) {
        ++changed;
        EXPECT_EQ(__builtin_popcount(x), 1);  // one bit flipped
      }
    }
  }
  // Each damaged byte is either missing or altered, never both, and none is left out of the count.
  EXPECT_EQ(damaged, dropped + changed);
  // About 1600 frames of 50 bytes pass: some 1600 bytes damaged, half dropped, half changed.
  EXPECT_GT(damaged, 1200);
  EXPECT_LT(damaged, 2000);
  EXPECT_GT(dropped, damaged / 4);
  EXPECT_GT(changed, damaged / 4);
}

TEST(SimFaults, NoFaultsByDefaultAndCloseAfterACount) {
  FaultInjector none;
  std::vector<uint8_t> frame{1, 2, 3};
  // The same frame goes through all 100 rounds, so one check after the loop finds a change made in
  // any of them.
  for (int i = 0; i < 100; ++i) {
    auto d = none.Next(frame);
    EXPECT_EQ(d.kind, FaultInjector::Decision::kPass);
    EXPECT_FALSE(d.corrupted);
  }
  EXPECT_EQ(frame, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(none.AnswerPings());

  FaultConfig c;
  // Two frames pass and the third closes; from then on the answer stays kClose.
  c.closeAfter = 2;
  FaultInjector closing(c);
  EXPECT_EQ(closing.Next(frame).kind, FaultInjector::Decision::kPass);
  EXPECT_EQ(closing.Next(frame).kind, FaultInjector::Decision::kPass);
  EXPECT_EQ(closing.Next(frame).kind, FaultInjector::Decision::kClose);
  EXPECT_TRUE(closing.Closed());
  EXPECT_EQ(closing.Next(frame).kind, FaultInjector::Decision::kClose);
}

TEST(SimFaults, SettingsText) {
  FaultConfig c;
  std::string error;
  ASSERT_TRUE(ParseFaults("drop=0.1,corrupt=0.05,delay=0.2:50,bytes=0.02,seed=7,noping,close=20", &c, &error))
      << error;
  EXPECT_DOUBLE_EQ(c.dropRate, 0.1);
  EXPECT_DOUBLE_EQ(c.byteRate, 0.02);
  EXPECT_DOUBLE_EQ(c.corruptRate, 0.05);
  EXPECT_DOUBLE_EQ(c.delayRate, 0.2);
  EXPECT_EQ(c.delayMs, 50u);
  EXPECT_EQ(c.seed, 7u);
  EXPECT_TRUE(c.silentPings);
  EXPECT_EQ(c.closeAfter, 20);
  // In order: a rate above 1, no number, a delay without its milliseconds, a negative seed, an
  // empty value, an unknown key, a value on a plain switch, a seed beyond 4294967295, and a byte
  // rate above 1.
  for (const char* bad : {"drop=2", "drop=x", "delay=0.1", "seed=-1", "close=", "wobble=1", "noping=1",
                          "seed=99999999999", "bytes=1.5"}) {
    FaultConfig unchanged;
    // A value no text in the list sets, so finding it afterwards shows that a failed parse left
    // the seed alone.
    unchanged.seed = 5;
    EXPECT_FALSE(ParseFaults(bad, &unchanged, &error)) << bad;
    EXPECT_EQ(unchanged.seed, 5u) << bad;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(SimRecord, RequestsAsXmlWithPinsMasked) {
  Record r;
  r.Add({"CopyCreateJobV1", 0x20000004, 2, "<value>\n<pinNumber>1234567</pinNumber>\n</value>", ""});
  r.Add({"?", 7, 9, "", "unknown procedure <9>"});
  std::string xml = r.Xml();
  // The program is written in decimal: 0x20000004 is 536870916. The sequence number comes from the
  // order of adding and starts at 1.
  EXPECT_NE(xml.find("<Request seq=\"1\" name=\"CopyCreateJobV1\" program=\"536870916\" procedure=\"2\">"),
            std::string::npos) << xml;
  EXPECT_NE(xml.find("<pinNumber>***</pinNumber>"), std::string::npos);
  EXPECT_EQ(xml.find("1234567"), std::string::npos);
  EXPECT_NE(xml.find("error=\"unknown procedure &lt;9&gt;\""), std::string::npos);
  // An empty element stays empty, and one whose closing tag is cut short is left as it stands.
  EXPECT_EQ(MaskPins("<pin></pin><pin>12</pin"), "<pin></pin><pin>12</pin");
}

// ---------------------------------------------------------------------------------------------

TEST(SimCatalogue, LineFormat) {
  Catalogue c;
  std::string error;
  // The fields are name, program, version, procedure, request type and response type, each
  // followed by a comma. A carriage return before the line feed is accepted.
  ASSERT_TRUE(c.Parse("CopyCreateJobV1,536870916,1,3,CopyCreateJobParameters,JobId,\r\n", &error)) << error;
  ASSERT_EQ(c.Rows().size(), 1u);
  EXPECT_EQ(c.Rows()[0].program, 0x20000004u);
  EXPECT_EQ(c.Rows()[0].procedure, 3u);
  EXPECT_EQ(c.Rows()[0].requestType, "CopyCreateJobParameters");
  EXPECT_EQ(c.Rows()[0].responseType, "JobId");
  struct Bad {
    const char* text;
    size_t rowsKept;
  } bad[] = {
      {"A,1,1,3,T,R\n", 0},                  // the last field without its comma
      {"A,1,1,3,T,R,\nB,1,1,4,T,R,", 1},     // a last line without a line feed
      {"A,1,1,3,T,R,\nB,,1,4,T,R,\n", 2},    // no program: the loader keeps it, the simulator refuses
      {"A,1,1,3,T,R,\n\n", 1},               // an empty line
  };
  // The same catalogue is parsed again and again, so each call has to drop the rows of the one
  // before: the first bad text leaves 0 rows although 1 was loaded.
  for (const Bad& b : bad) {
    EXPECT_FALSE(c.Parse(b.text, &error)) << b.text;
    EXPECT_EQ(c.Rows().size(), b.rowsKept) << b.text;
  }
  std::string longLine(300, 'x');
  EXPECT_FALSE(c.Parse(longLine + ",1,1,1,,,\n", &error));
  EXPECT_FALSE(c.Load("/nonexistent/CallData.csv", &error));
  // Looking for the text at position 0 only makes this a test of the beginning, so the message may
  // go on with details.
  EXPECT_EQ(error.rfind("Unable to open call data file.", 0), 0u) << error;
  // A folder or an empty file is no catalogue either.
  EXPECT_FALSE(c.Load("/", &error));
  EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
  EXPECT_FALSE(c.Parse("", &error));
  EXPECT_EQ(error, "no calls in the catalogue");
}

// The shipped catalogue: sorted by name, every device program numbered 1..n in name order, the
// PC's own program with the numbers the PC side expects.
TEST(SimCatalogue, ShippedFileFollowsTheNumberingRule) {
  Catalogue c;
  std::string error;
  ASSERT_TRUE(c.Load(SIM_CATALOGUE, &error)) << error;
  const auto& rows = c.Rows();
  ASSERT_GT(rows.size(), 20u);
  std::map<uint32_t, uint32_t> next;
  uint32_t nextNotification = 400;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      // Strictly less, so a name that occurs twice fails as well as one out of order.
      EXPECT_LT(rows[i - 1].name, rows[i].name);
    }
    EXPECT_EQ(rows[i].version, 1u);
    if (rows[i].program == kPcProgram) {
      // These two have fixed numbers and do not use up one of the series; the PC's other calls
      // count up from 400 in name order.
      if (rows[i].procedure != 27 && rows[i].procedure != 371) {
        EXPECT_EQ(rows[i].procedure, nextNotification++) << rows[i].name;
      }
      continue;
    }
    // A program met for the first time starts at 0 in the map, so its first row must be 1. Adding
    // a call in the middle of the names moves the numbers of the later calls of that program.
    EXPECT_EQ(rows[i].procedure, ++next[rows[i].program]) << rows[i].name;
  }
  devlink::CallRow row;
  ASSERT_TRUE(c.FindByProgProc(kPcProgram, 27, &row));
  EXPECT_EQ(row.requestType, "SystemModeChangedParams");
  ASSERT_TRUE(c.FindByProgProc(kPcProgram, 371, &row));
  for (const char* name : {"SMExitPowerSaverModeV1", "DCPMDeSyncV1", "SMServiceLOAValuesV1", "DiagSyncV1",
                           "SMGetSWVersionV1", "DiagOpenSessionV1", "DiagChangeSystemModeV1", "SMListPlatformIdsV1",
                           "DCPlatformManagerLOAValuesV1", "RegListAllSEV1", "MarkServiceLOAValuesV1",
                           "MarkModuleLOAValuesV1", "ENSRegForSrvObjAttChngEventV1", "MarkTrayLOAValuesV1",
                           "CopyCreateJobV1", "CopyCreateDocumentV1", "CopySubmitJobV1", "CopyPromoteJobNextV1",
                           "CopySubmitInputV1", "CopySubmitOutputV1", "CopyDeleteJobV1", "ScanServiceStopV1",
                           "MarkStopV1", "ScanServiceResumeV1", "MarkResumeV1", "CopyJobSOAValuesV1",
                           "CopyDocumentSOAValuesV1", "CopyJobLOAValuesV1", "ENSRegForEventV1",
                           "ENSRegForAllJobsEventV1", "ENSRegForAllJobsAttChngEventV1", "ENSRegForSrvAttChngEventV1",
                           "ENSUnregForEventV1", "ENSUnregForAllJobEventV1", "ENSUnregForAllJobAttChngEventV1",
                           "ENSUnregForSrvObjAttChngEventV1", "IPServiceLOAValuesV1", "TripleAServiceLOAValuesV1",
                           "TripleAGetAccountV1", "MarkTraySOAValuesV1", "SMListStatusesV1"}) {
    EXPECT_TRUE(c.FindByName(name, &row)) << name;
  }
  // The PC's own program: one call per notification handler, named as the handler names it.
  for (const char* name : {"CopyJobAttNotifyParams", "JobNotifyParams", "StatusChngNotifyParams", "SMServiceUnion",
                           "TripleAServiceUnion", "MarkServiceObjectUnion", "MarkServiceObjectStateReportUnion"}) {
    // An ASSERT, since a failed search would leave the checks below reading the row found before.
    ASSERT_TRUE(c.FindByName(name, &row)) << name;
    EXPECT_EQ(row.program, kPcProgram) << name;
    EXPECT_EQ(row.requestType, name);
  }
  EXPECT_EQ(c.DevicePrograms().size(), 10u);
}

// Events made by two threads go out in the order they were made: a tick that moves a job on
// while a call's events are still on their way waits for them.
TEST(SimMachine, EventsOfACallAndATickGoOutInTheOrderMade) {
  Machine m;
  std::mutex lock;
  std::vector<Step> steps;
  std::thread tick;
  std::atomic<bool> tickDone{false};
  bool held = false;
  m.SetEventSink([&](const Event& e) {
    if (e.kind != Event::kJobState) return;
    const Step step{e.state, e.processingState};
    // Starts the tick once only. The event the tick raises is a marking one, so its thread does
    // not get as far as reading held.
    if (step == kScan && !held) {
      // The call's scanning event is not handed on yet when the tick runs.
      held = true;
      tick = std::thread([&] {
        m.Tick();
        tickDone = true;
      });
      // The wait gives a wrongly ordered marking event time to get in first. It is limited because
      // the tick may itself be waiting for this sink to return, and without a limit both would
      // stand still.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (!tickDone && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    // Taken only after the wait. Held during it, the lock would keep the tick's event out and hide
    // a wrong order.
    std::lock_guard<std::mutex> hold(lock);
    steps.push_back(step);
  });
  CreateSubmitPromote(m, 1);
  // The join comes before any ASSERT can leave the test, since destroying a thread not yet joined
  // ends the program. It also makes sure the marking event is in the list.
  if (tick.joinable()) tick.join();
  ASSERT_TRUE(held);
  const auto scan = std::find(steps.begin(), steps.end(), kScan);
  const auto mark = std::find(steps.begin(), steps.end(), kMark);
  ASSERT_NE(scan, steps.end());
  ASSERT_NE(mark, steps.end());
  EXPECT_LT(scan, mark);
}
