// Copy jobs that fail, that go on without a tray, and that wait for a slow copier, through the real
// chain against copier-sim: what the UI hears and what reached the copier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChainTest.h"
#include "ReferenceJob.h"

namespace {

// The names of the requests copier-sim received, in order.
std::vector<std::string> RequestNames(const std::string& record) {
  std::vector<std::string> names;
  const std::string open = "<Request seq=\"";
  for (size_t at = record.find(open); at != std::string::npos; at = record.find(open, at + 1)) {
    const size_t n = record.find("name=\"", at);
    if (n == std::string::npos) break;
    names.push_back(record.substr(n + 6, record.find('"', n + 6) - n - 6));
  }
  return names;
}

size_t CountOf(const std::vector<std::string>& names, const std::string& name) {
  size_t n = 0;
  for (const std::string& s : names) n += s == name;
  return n;
}

// A job's own completion (a tray's report repeats the last job's status with the tray instead).
constexpr const char* kJobCompleted = "status='completed'>\n        <details jobid=";

// The UI heard the job ended with err-return 1002 as not started, in the bridge's own words (the
// reasons come escaped in the err-return).
::testing::AssertionResult NotStartedInOwnWords(const std::string& out) {
  for (const char* part : {"<errorId>1002</errorId>", "&lt;number&gt;9008&lt;/number&gt;",
                           "&lt;sourceOwner&gt;HalbrinClient&lt;"})
    if (out.find(part) == std::string::npos) return ::testing::AssertionFailure() << "no " << part << " in " << out;
  return ::testing::AssertionSuccess();
}

struct FamilyCase {
  const char* brand;
  const char* variant;
  chain::Link link;
};

class RefusedAttributes : public ChainTest, public ::testing::WithParamInterface<FamilyCase> {};

// An original size the bridge refuses, then a staple location it refuses: each job fails with
// err-return 1002 and is deleted; nothing is submitted or promoted, and the UI hears no job status.
TEST_P(RefusedAttributes, FailWithErrReturn1002AndNothingIsSubmitted) {
  const std::string brand = GetParam().brand;
  const int machineType = MachineTypeOfBrand(brand);
  ASSERT_GE(machineType, 0) << brand;
  ASSERT_NO_FATAL_FAILURE(StartChain({.link = GetParam().link, .simArgs = {"--variant", GetParam().variant}, .tickMs = 20, .brand = brand}));
  JobText bound;
  bound.separateCovers = SeparateCovers(machineType);
  bound.originalSize = "bound-originals";
  JobText center = bound;
  center.originalSize = "auto-dadf";
  center.staple = " staple-location='center' staples='1'";
  const std::string failed = "<errorId>1002</errorId>";
  TestProcess& ui = Chain().Client({"expect status='ready'", RawStep(CopyJobRequest(bound)), "expect " + failed,
                                    RawStep(CopyJobRequest(center)), "expect " + failed, "sleep 1000", "close"},
                                   120000);
  ASSERT_EQ(ui.Wait(300000), 0) << ui.Output();
  const std::string out = ui.Output();
  EXPECT_EQ(chain::Count(out, "Error submitting job - Submit job failed"), 2u) << out;
  EXPECT_EQ(chain::Count(out, "<errorFunction>FlushCopyJob</errorFunction>"), 2u) << out;
  // The bridge refused the job's values itself: no reason is given, least of all one that says the
  // copier never answered (the copier answered every request).
  EXPECT_EQ(chain::Count(out, "No additional details are available"), 2u) << out;
  EXPECT_EQ(out.find("HalbrinClient"), std::string::npos) << out;
  EXPECT_EQ(out.find("<job-status"), std::string::npos) << out;
  const std::vector<std::string> names = RequestNames(Chain().SimRecord());
  EXPECT_EQ(CountOf(names, "CopyCreateJobV1"), 2u);
  EXPECT_EQ(CountOf(names, "CopyDeleteJobV1"), 2u);
  EXPECT_EQ(CountOf(names, "CopySubmitJobV1"), 0u);
  EXPECT_EQ(CountOf(names, "CopyPromoteJobNextV1"), 0u);
  EXPECT_EQ(CountOf(names, "CopySubmitInputV1"), 0u);
}

// One Brand of each family: Quarn (B), Solvik (R), Talmo (S), Yarro (L, serial), Pradow (X).
constexpr chain::Link kSerial = chain::Link::serial, kUsb = chain::Link::usb;
INSTANTIATE_TEST_SUITE_P(Families, RefusedAttributes,
                         ::testing::Values(FamilyCase{"B", "six-tray", kUsb}, FamilyCase{"R", "six-tray", kUsb},
                                           FamilyCase{"S", "five-tray", kUsb}, FamilyCase{"L", "with-feeder", kSerial},
                                           FamilyCase{"X", "five-tray", kUsb}),
                         [](const auto& info) { return std::string(info.param.brand); });

// The copier never answers the job's creation, or answers it past machine services' wait: the UI
// hears the job ended as not started, in the bridge's own words (never the copier's error), and
// nothing more of that job reaches the copier (no document, no attribute with job 0, no
// submission); the copier holds what it made of it unsubmitted, no copy made. Another local
// program then makes a job through the router and sets it up slowly (it stays unsubmitted); the
// session's next job, numbered just after it, completes. The other program's job stays as it is,
// past the bound within which the session asks after a job it follows. The job of the creation
// answered late is deleted by machine services, which the late answer reached (once, with a
// record naming it); the one never answered stays unsubmitted, no copy made.
class UnansweredCreation : public ChainTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "other client:\n%s\n", other_.Output().substr(0, 20000).c_str());
    other_.Stop();
    ChainTest::TearDown();
  }
  TestProcess other_;
};

TEST_P(UnansweredCreation, EndsNotStartedAndNothingMoreIsSent) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", std::string("CopyCreateJobV1=") + GetParam()}}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 300000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 300000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount("err-return", 1, 300000)) << ui.Received();
  std::string out = ui.Received();
  EXPECT_TRUE(NotStartedInOwnWords(out));
  const std::vector<std::string> names = RequestNames(Chain().SimRecord());
  EXPECT_EQ(CountOf(names, "CopyCreateJobV1"), 1u);
  for (const char* after : {"CopyJobSOAValuesV1", "CopyCreateDocumentV1", "CopyDocumentSOAValuesV1",
                            "CopySubmitJobV1", "CopyPromoteJobNextV1"})
    EXPECT_EQ(CountOf(names, after), 0u) << after;
  chain::SimJob held;
  ASSERT_TRUE(chain::ReadSimJob(Chain().Sim("job state"), &held));
  EXPECT_EQ(held.state, 0) << "never submitted";
  EXPECT_EQ(held.made, 0);

  ASSERT_EQ(Chain().Sim("call CopyCreateJobV1=answer"), "ok");
  ASSERT_TRUE(other_.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}, Chain().Environment(),
                           Chain().Folder()));
  ASSERT_TRUE(other_.WaitOutput("ready", 300000)) << other_.Output();
  other_.Write(OtherClientsCreation());
  ASSERT_TRUE(other_.WaitOutput("</job>", 300000)) << other_.Output();
  chain::SimJob others;
  ASSERT_TRUE(chain::ReadSimJob(Chain().Sim("job state"), &others));
  EXPECT_EQ(others.id, held.id + 1);

  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 300000)) << ui.Received();
  out = ui.Received();
  EXPECT_EQ(chain::Count(out, "<errorId>"), 1u) << out;
  chain::SimJob next;
  ASSERT_TRUE(chain::ReadSimJob(Chain().Sim("job state"), &next));
  EXPECT_EQ(next.id, others.id + 1);
  EXPECT_EQ(next.state, 7);
  EXPECT_EQ(next.made, 2);
  // Past the session's news bound (30 s), within which a job it took for its own would have been
  // asked after again and deleted.
  ui.Drain(40000);
  chain::SimJob left;
  ASSERT_TRUE(chain::ReadSimJob(Chain().Sim("job state " + std::to_string(others.id)), &left));
  EXPECT_EQ(left.state, 0) << "the other program's job: not deleted, never submitted";
  const bool late = std::string(GetParam()).rfind("late", 0) == 0;
  const std::string heldState = "job state " + std::to_string(held.id);
  EXPECT_TRUE(chain::WaitUntil([&] {
    return chain::ReadSimJob(Chain().Sim(heldState), &left) && left.Ended() == late;
  }, 120000)) << Chain().Sim(heldState);
  EXPECT_EQ(left.made, 0);
  if (late) {
    EXPECT_EQ(left.reason, 3) << "deleted";
  }
  const auto deletions = [&] { return CountOf(RequestNames(Chain().SimRecord()), "CopyDeleteJobV1"); };
  // copier-sim records a call once it has handled it: the job may be ended a moment before.
  EXPECT_TRUE(chain::WaitUntil([&] { return deletions() == (late ? 1u : 0u); }, 120000));
  EXPECT_EQ(deletions(), late ? 1u : 0u) << Chain().SimRecord();
  if (late) {
    EXPECT_NE(Chain().Records().find("CRPCApmt : job " + std::to_string(held.id) +
                                     " of service 3 was made for a creation answered after its time-out: it is deleted"),
              std::string::npos);
  }
  EXPECT_EQ(ui.Received().find("jobid='" + std::to_string(held.id) + "'"), std::string::npos) << ui.Received();
  other_.Write("quit");
  EXPECT_EQ(other_.Wait(), 0) << other_.Output();
}

INSTANTIATE_TEST_SUITE_P(Calls, UnansweredCreation, ::testing::Values("drop", "late:25000"),
                         [](const auto& info) { return std::string(info.param).substr(0, 4); });

class CopyJobOutcomes : public ChainTest {};

// The copier is switched off and on while it has the job's creation unanswered (just after F10):
// the job ends for the UI without a number (its loss, or not started), nothing of it reaches the
// copier that comes back, and the next job, which that copier numbers from 1 again, completes.
TEST_F(CopyJobOutcomes, ACopierSwitchedOffAndOnAsTheJobIsCreatedNumbersTheNextJobAgain) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", "CopyCreateJobV1=late:3000"}}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 300000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 300000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(chain::WaitUntil([&] { return Chain().SimRecord().find("CopyCreateJobV1") != std::string::npos; },
                               300000));
  std::string error;
  ASSERT_TRUE(Chain().RestartSim(&error)) << error;
  ASSERT_TRUE(ui.WaitCount("<errorId>", 1, 300000)) << ui.Received();
  ASSERT_TRUE(ui.WaitCount("status='ready'", 2, 300000)) << ui.Received();
  std::string out = ui.Received();
  EXPECT_NE(out.find("<errorId>1002</errorId>"), std::string::npos) << out;
  EXPECT_EQ(out.find("jobid='"), std::string::npos) << out;
  EXPECT_EQ(CountOf(RequestNames(Chain().SimRecord()), "CopyCreateJobV1"), 0u) << Chain().SimRecord();

  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 300000)) << ui.Received();
  out = ui.Received();
  EXPECT_EQ(chain::Count(out, "<errorId>"), 1u) << out;
  EXPECT_NE(out.find("jobid='1'"), std::string::npos) << out;
  chain::SimJob next;
  ASSERT_TRUE(chain::ReadSimJob(Chain().Sim("job state"), &next));
  EXPECT_EQ(next.id, 1);
  EXPECT_EQ(next.state, 7);
  EXPECT_EQ(next.made, 2);
  EXPECT_EQ(CountOf(RequestNames(Chain().SimRecord()), "CopyCreateJobV1"), 1u);
}

// Transparencies on the automatic paper source (trans-location 999, no tray) and separate covers
// (Pradow's form) from a tray the copier does not have: the requests go out, and the job runs to
// completion.
TEST_F(CopyJobOutcomes, TransparenciesOnAutoPaperAndAnUnknownCoverTrayComplete) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.link = kUsb, .simArgs = {"--variant", "five-tray"}, .tickMs = 20, .brand = "X"}));
  JobText j;
  j.separateCovers = true;
  j.stockTray = "auto";
  j.staple = "";
  j.originalSize = "auto-dadf";
  j.covers = "<covers type='both' front-image='side-1' front-location='9' back-image='none' back-location='3' />";
  j.transparencies = "<transparencies dividers='none' trans-location='999' div-location='999' />";
  TestProcess& ui = Chain().Client(
      {"expect status='ready'", RawStep(CopyJobRequest(j)), "expect status='completed'", "close"}, 120000);
  ASSERT_EQ(ui.Wait(300000), 0) << ui.Output();
  EXPECT_EQ(ui.Output().find("err-return"), std::string::npos) << ui.Output();
  const std::vector<std::string> names = RequestNames(Chain().SimRecord());
  EXPECT_EQ(CountOf(names, "CopySubmitJobV1"), 1u);
  EXPECT_EQ(CountOf(names, "CopyDeleteJobV1"), 0u);
}

// The power-saver queries the copier received after the first wake request, before the first job
// was created.
size_t QueriesAfterTheWakeRequest(const std::vector<std::string>& names) {
  size_t at = 0, queries = 0;
  while (at < names.size() && names[at] != "SMExitPowerSaverModeV1") ++at;
  for (; at < names.size() && names[at] != "CopyCreateJobV1"; ++at) queries += names[at] == "SMServiceLOAValuesV1";
  return queries;
}

// A copier that stays asleep after the wake request (until the test wakes it, once the bridge has
// found it asleep twice): the bridge asks again (a second after an answer, at the end of the loop's
// next pass) until it is awake, then submits the job. A second job meanwhile is refused with 1001.
TEST_F(CopyJobOutcomes, ASlowCopierIsAskedAgainUntilAwake) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--scenario", "slow-to-wake", "--wake-delay-ms", "600000"}}));
  TestProcess& ui = Chain().Client({"expect status='ready'", RawStep(BasicJobRequest(1)),
                                    "expect <power-saver>1</power-saver>", RawStep(BasicJobRequest(1)),
                                    "expect <errorId>1001</errorId>", "expect <power-saver>0</power-saver>",
                                    "expect status='completed'", "close"},
                                   240000);
  ASSERT_TRUE(ui.WaitOutput("<errorId>1001</errorId>", 240000)) << ui.Output();
  ASSERT_TRUE(chain::WaitUntil([&] { return QueriesAfterTheWakeRequest(RequestNames(Chain().SimRecord())) >= 2; },
                               240000))
      << Chain().SimRecord();
  EXPECT_EQ(Chain().Sim("wake"), "ok");
  ASSERT_EQ(ui.Wait(300000), 0) << ui.Output();
  const std::string out = ui.Output();
  EXPECT_NE(out.find("<errorFunction>FlushCopyJob</errorFunction>"), std::string::npos) << out;
  EXPECT_NE(out.find("Error submitting job - job already in progress"), std::string::npos) << out;
  // Found asleep, asked again, and flushed only after the last answer that said asleep.
  const std::string records = Chain().Records();
  const size_t firstWait = records.find("CHalbrinSB: waiting for power saver");
  const size_t lastWait = records.rfind("CHalbrinSB: waiting for power saver");
  ASSERT_NE(firstWait, std::string::npos) << records;
  EXPECT_NE(records.find("CHalbrinSB: checking power saver", firstWait), std::string::npos);
  const size_t flush = records.find("CHalbrinSB: flushing job", lastWait);
  EXPECT_NE(flush, std::string::npos);
  EXPECT_EQ(records.find("CHalbrinSB: flushing job"), flush);
  // Asked again after the wake request (answers that said asleep, one that said awake), and the
  // job went only once awake.
  const std::vector<std::string> names = RequestNames(Chain().SimRecord());
  EXPECT_GE(QueriesAfterTheWakeRequest(names), 3u);
  EXPECT_EQ(CountOf(names, "CopyCreateJobV1"), 1u);
}

// The link is down as a job comes (the UI sent it before it heard the copier lost, or sent it all
// the same): machine services sends nothing of it to the copier, and the UI hears the job not
// started in the bridge's own words, never machine services' refusal as the copier's answer. The
// link back, the next job completes.
TEST_F(CopyJobOutcomes, AJobWhileTheLinkIsDownIsNotStartedInTheBridgesWords) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 300000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 300000)) << ui.Received();
  ASSERT_EQ(Chain().Sim("link down"), "ok");
  ASSERT_TRUE(ui.WaitCount("status='not-responding'", 1, 300000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount("err-return", 1, 300000)) << ui.Received();
  const std::string out = ui.Received();
  EXPECT_TRUE(NotStartedInOwnWords(out));
  EXPECT_EQ(out.find("TarnelMachSvcs"), std::string::npos) << out;
  EXPECT_EQ(CountOf(RequestNames(Chain().SimRecord()), "CopyCreateJobV1"), 0u);
  ASSERT_EQ(Chain().Sim("link up").rfind("ok", 0), 0u);
  ASSERT_TRUE(ui.WaitCount("status='ready'", 2, 300000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 300000)) << ui.Received();
  EXPECT_EQ(chain::Count(ui.Received(), "<errorId>"), 1u) << ui.Received();
}

// The copier refuses the wake request, then the power-saver query, that a queued job waits on (its
// answer does not decode): each time the job ends with err-return 1002 and nothing of it reaches
// the copier; the next job, the call answered again, runs to completion.
TEST_F(CopyJobOutcomes, ARefusedPowerSaverStepEndsTheQueuedJob) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 300000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 300000)) << ui.Received();
  // The connection's own query (the system mode) answered first.
  ASSERT_TRUE(ui.WaitCount("type='system-mode'", 1, 300000)) << ui.Received();
  size_t jobs = 0;
  for (const std::string call : {"SMExitPowerSaverModeV1", "SMServiceLOAValuesV1"}) {
    SCOPED_TRACE(call);
    ++jobs;
    ASSERT_EQ(Chain().Sim("call " + call + "=undecodable"), "ok");
    ASSERT_TRUE(ui.SendBytes(BasicJobRequest(1) + '\0'));
    ASSERT_TRUE(ui.WaitCount("<errorId>", jobs, 300000)) << ui.Received();
    EXPECT_EQ(chain::Count(ui.Received(), "<errorId>1002</errorId>"), jobs) << ui.Received();
    // Machine services could not read the copier's answer: never the copier's refusal.
    EXPECT_TRUE(NotStartedInOwnWords(ui.Received()));
    EXPECT_EQ(CountOf(RequestNames(Chain().SimRecord()), "CopyCreateJobV1"), jobs - 1);
    ASSERT_EQ(Chain().Sim("call " + call + "=answer"), "ok");
    ASSERT_TRUE(ui.SendBytes(BasicJobRequest(1) + '\0'));
    ASSERT_TRUE(chain::WaitUntil([&] {
      ui.Drain(50);
      return chain::Count(ui.Received(), kJobCompleted) + chain::Count(ui.Received(), "<errorId>") > 2 * jobs - 1;
    }, 300000)) << ui.Received();
    EXPECT_EQ(chain::Count(ui.Received(), kJobCompleted), jobs) << ui.Received();
    EXPECT_EQ(chain::Count(ui.Received(), "<errorId>"), jobs) << ui.Received();
  }
}

// copier-sim's newest job (or job `job`) as its control channel tells it.
chain::SimJob SimJob(chain::Chain& chain, const std::string& job = "") {
  const std::string answer = chain.Sim("job state" + (job.empty() ? "" : " " + job));
  chain::SimJob j;
  EXPECT_TRUE(chain::ReadSimJob(answer, &j)) << answer;
  return j;
}

// The copier carries out the job's submission, or its promotion, and answers it with a byte that
// no reply decodes from: machine services has no answer of the copier's to give (its own 9004),
// which is never the copier's error. The job is followed by its state as a cut run's: every copy
// copier-sim makes is told, and it ends complete, as copier-sim's record shows; never an
// err-return. The next job runs.
class UndecodableRunCall : public ChainTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UndecodableRunCall, TheJobIsFollowedToItsEnd) {
  const std::string call = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", call + "=undecodable"}}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 300000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 300000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(6) + '\0'));
  ASSERT_TRUE(ui.WaitCount(kJobCompleted, 1, 300000)) << ui.Received();
  ui.Drain(200);
  const std::string out = ui.Received();
  EXPECT_EQ(chain::Count(out, "err-return"), 0u) << out;
  for (int made = 1; made <= 6; ++made)
    EXPECT_NE(out.find("quantity-completed='" + std::to_string(made) + "'"), std::string::npos) << made << out;
  const chain::SimJob job = SimJob(Chain());
  EXPECT_EQ(job.state, 7);
  EXPECT_EQ(job.reason, 0);
  EXPECT_EQ(job.made, 6);
  // The copier had the call and answered it undecodable; the job was promoted once.
  const std::string record = Chain().SimRecord();
  EXPECT_NE(record.find("name=\"" + call + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("answered undecodable"), std::string::npos) << record;
  EXPECT_EQ(CountOf(RequestNames(record), "CopyPromoteJobNextV1"), 1u) << record;
  EXPECT_TRUE(chain::WaitUntil([&] {
    return Chain().Records().find("machine services has no answer of the copier's to the job's run") !=
           std::string::npos;
  }));

  ASSERT_EQ(Chain().Sim("call " + call + "=answer"), "ok");
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount(kJobCompleted, 2, 300000)) << ui.Received();
  EXPECT_EQ(chain::Count(ui.Received(), "err-return"), 0u) << ui.Received();
  const chain::SimJob next = SimJob(Chain());
  EXPECT_NE(next.id, job.id);
  EXPECT_EQ(next.made, 2);
}

INSTANTIATE_TEST_SUITE_P(Calls, UndecodableRunCall, ::testing::Values("CopySubmitJobV1", "CopyPromoteJobNextV1"),
                         [](const auto& info) {
                           return std::string(info.param) == "CopySubmitJobV1" ? "submission" : "promotion";
                         });

// The copier takes the job's submission and the link goes, in each order of the two at machine
// services, each forced: the copier's answer first (answered late, the router stopped before the
// answer passes it, the link taken down once machine services has sent the answer on, the router
// let go: the promotion is then refused as never sent), or the link's loss first (the submission
// carried out and never answered, the link taken down: machine services answers the submission
// that the link is not up). Either way the copier holds the job submitted and unpromoted, and the
// job is followed the same: nothing told of its end until the link is back, then its state is
// asked: the copier still holds it pending. A connection made again proves nothing of the job (the
// copier may have been switched off and on, and another program's job carry the number and the
// copies), so it is not released: the job ends in the bridge's words that the copier holds it
// without starting it (9010), nothing done to it, and the next job runs.
struct LinkCutOrder {
  const char* name;
  const char* submission;  // how copier-sim treats the submission
  bool answerFirst;        // its answer reaches machine services before the link goes
};
const LinkCutOrder kLinkCutOrders[] = {
    {"TheAnswerFirst", "CopySubmitJobV1=late:3000", true},
    {"TheLossFirst", "CopySubmitJobV1=drop", false},
};

class LinkCutRun : public ChainTest, public ::testing::WithParamInterface<LinkCutOrder> {};

TEST_P(LinkCutRun, APromotionTheLinkCutIsToldOnceTheLinkIsBackAndLeft) {
  const LinkCutOrder& order = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", order.submission}}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 300000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 300000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(3) + '\0'));
  ASSERT_TRUE(chain::WaitUntil(
      [&] { return Chain().SimRecord().find("name=\"CopySubmitJobV1\"") != std::string::npos; }, 300000));
  if (order.answerFirst)
    ASSERT_EQ(Chain().LoseLinkBehindAnswer("CopySubmitJobV1", 120000), "");
  else
    ASSERT_EQ(Chain().Sim("link down"), "ok");
  ASSERT_TRUE(ui.WaitCount("status='not-responding'", 1, 300000)) << ui.Received();
  // The run's end taken: the job's state asked (a cut run), or, wrongly, the job given up.
  const auto runEnded = [&] {
    const std::string records = Chain().Records();
    return chain::RecordWith(records, "CHalbrinSB", "; the job's state is asked") ||
           records.find("created and never submitted") != std::string::npos;
  };
  ASSERT_TRUE(chain::WaitUntil(runEnded, 120000)) << "the run did not end";
  EXPECT_NE(Chain().Records().find(order.answerFirst ? "the job's promotion could not be sent to the copier"
                                                     : "the link went as the job's submission was sent"),
            std::string::npos);
  const chain::SimJob held = SimJob(Chain());
  EXPECT_EQ(held.state, 1) << "the copier holds the job pending";
  EXPECT_EQ(held.made, 0);
  EXPECT_EQ(CountOf(RequestNames(Chain().SimRecord()), "CopyPromoteJobNextV1"), 0u);
  EXPECT_EQ(chain::Count(ui.Received(), "err-return"), 0u) << ui.Received();

  ASSERT_EQ(Chain().Sim("link up").rfind("ok", 0), 0u);
  ASSERT_TRUE(ui.WaitCount("status='ready'", 2, 300000)) << ui.Received();
  ASSERT_TRUE(ui.WaitCount("err-return", 1, 300000)) << ui.Received();
  std::string out = ui.Received();
  EXPECT_NE(out.find("<errorId>1003</errorId>"), std::string::npos) << out;
  EXPECT_NE(out.find("&lt;number&gt;9010&lt;/number&gt;"), std::string::npos) << out;
  EXPECT_EQ(CountOf(RequestNames(Chain().SimRecord()), "CopyPromoteJobNextV1"), 0u);
  EXPECT_EQ(CountOf(RequestNames(Chain().SimRecord()), "CopyDeleteJobV1"), 0u);

  ASSERT_EQ(Chain().Sim("call CopySubmitJobV1=answer"), "ok");
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount(kJobCompleted, 1, 300000)) << ui.Received();
  const chain::SimJob next = SimJob(Chain());
  EXPECT_NE(next.id, held.id);
  EXPECT_EQ(next.made, 2);
  EXPECT_EQ(chain::Count(ui.Received(), "<errorId>"), 1u) << ui.Received();
  const chain::SimJob left = SimJob(Chain(), std::to_string(held.id));
  EXPECT_EQ(left.state, 1) << "the job the copier holds pending is left as it is";
  EXPECT_EQ(left.made, 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, LinkCutRun, ::testing::ValuesIn(kLinkCutOrders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
