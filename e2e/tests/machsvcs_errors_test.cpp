// Machine services' own errors on the calls of a copy job, as Tolvi's user hears them: an answer of
// the copier's that the PC cannot decode is never said as the copier's error; the job is told to
// its end as copier-sim made it. A call it answers without a link is the link's loss.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Run.h"
#include "linkreturn.h"

namespace {

using linkreturn::kLimitMs;

// The copier's newest job as its control channel tells it.
chain::SimJob NewestJob(e2e::Run& run) {
  const std::string answer = run.Chain().Sim("job state");
  chain::SimJob job;
  EXPECT_TRUE(chain::ReadSimJob(answer, &job)) << answer;
  return job;
}

// Nothing the user heard says the copier stopped the job or reported an error.
void NeverStopped(e2e::Run& run) {
  for (const e2e::Utterance& u : run.Utterances())
    for (const e2e::Phrase& stopped : linkreturn::StoppedWords()) EXPECT_FALSE(stopped.In(u.plain)) << u.plain;
}

// The copier carries out the job's submission, or its promotion, and answers it with a byte no
// reply decodes from: the job is heard complete, as copier-sim made it.
class E2eUndecodable : public e2e::RunTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(E2eUndecodable, TheJobIsHeardCompleteNeverTheCopiersError) {
  const std::string call = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--call", call + "=undecodable"}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(linkreturn::kReady, 0, kLimitMs), 0);
  const size_t before = run.Utterances().size();
  ASSERT_EQ(linkreturn::StartJob(run, "3"), "");
  ASSERT_GE(run.WaitUtterance("The copy job is complete.", before, kLimitMs), 0) << e2e::Listing(run);
  const chain::SimJob job = NewestJob(run);
  EXPECT_EQ(job.state, 7);
  EXPECT_EQ(job.reason, 0);
  EXPECT_EQ(job.made, 3);
  EXPECT_NE(run.Chain().SimRecord().find("answered undecodable"), std::string::npos);
  NeverStopped(run);
  CloseTolvi(run);
}

INSTANTIATE_TEST_SUITE_P(Calls, E2eUndecodable, ::testing::Values("CopySubmitJobV1", "CopyPromoteJobNextV1"),
                         [](const auto& info) {
                           return std::string(info.param) == "CopySubmitJobV1" ? "submission" : "promotion";
                         });

// Machine services answers the job's promotion without a link: the link went as the copier
// answered the submission. Tolvi says the job's end not known, with the copies last reported;
// once the link is back, the bridge it starts again follows the job by the copies asked. Its
// copies prove nothing (the copier may have been switched off and on, and another program's job
// carry the number and the copies), so the job the copier holds pending is told, never released:
// Tolvi says the copier holds it without starting it, so its end is not known. The next job is
// heard complete.
class E2eCutPromotion : public e2e::RunTest {};

TEST_F(E2eCutPromotion, TheJobTheCopierHoldsIsNeverReleasedByANewBridge) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--call", "CopySubmitJobV1=late:8000"}}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(linkreturn::kReady, 0, kLimitMs), 0);
  ASSERT_EQ(linkreturn::TypeJob(run, "3"), "");
  const size_t before = run.Utterances().size();
  ASSERT_TRUE(run.Keys().Type({"F10"}));
  // Submitted, its answer held back: the router is stopped once Tolvi has the job's news of it,
  // so that no notification to the router is in flight behind which the answer would wait.
  ASSERT_TRUE(run.WaitFor([&] { return chain::Count(run.Chain().SimRecord(), "name=\"CopySubmitJobV1\"") == 1; },
                          kLimitMs));
  ASSERT_TRUE(run.WaitFor([&] { return chain::RecordWith(run.Chain().Records(), "got job status", "status='pending'"); },
                          kLimitMs)) << e2e::Listing(run, before);
  ASSERT_EQ(run.Chain().LoseLinkBehindAnswer("CopySubmitJobV1", kLimitMs), "");
  // Machine services has the promotion while the link is away.
  ASSERT_TRUE(run.WaitFor([&] {
    return chain::RecordWith(run.Chain().Records(), "In from ClientLib", "CopyPromoteJobNextV1");
  }, kLimitMs)) << "the promotion did not reach machine services";
  // The copies the copier last reported: none of the three.
  const std::string lead = e2e::Phrase::Text(119).What();
  const std::vector<std::string> values = {lead.substr(0, lead.size() - 1), "0", "3"};
  const e2e::Phrase lost = e2e::Phrase::Text(3085, values).Or(e2e::Phrase::Text(3024, values));
  const int lostAt = run.WaitUtterance(lost, before, kLimitMs);
  ASSERT_GE(lostAt, 0) << e2e::Listing(run, before);
  const chain::SimJob held = NewestJob(run);
  EXPECT_EQ(held.state, 1) << "the copier holds the job pending";
  EXPECT_EQ(held.made, 0);
  const auto promotions = [&] { return chain::Count(run.Chain().SimRecord(), "name=\"CopyPromoteJobNextV1\""); };
  EXPECT_EQ(promotions(), 0u);

  ASSERT_EQ(linkreturn::SimRefusal(run, "link up"), "");
  // The job's end is told, and the copier ready to copy once it has ended.
  const int end = run.WaitUtterance(e2e::Phrase::Text(136), static_cast<size_t>(lostAt) + 1, kLimitMs);
  ASSERT_GE(end, 0) << e2e::Listing(run, before);
  EXPECT_EQ(linkreturn::ReadyOnceEnded(run, lostAt, end), "") << e2e::Listing(run, before);
  chain::SimJob left;
  const std::string answer = run.Chain().Sim("job state " + std::to_string(held.id));
  ASSERT_TRUE(chain::ReadSimJob(answer, &left)) << answer;
  EXPECT_EQ(left.state, 1) << "still pending";
  EXPECT_EQ(left.made, 0);
  EXPECT_EQ(promotions(), 0u);
  EXPECT_EQ(linkreturn::JobsCreated(run), 1u);
  NeverStopped(run);

  const size_t next = run.Utterances().size();
  ASSERT_EQ(linkreturn::StartJob(run, "2"), "");
  ASSERT_GE(run.WaitUtterance(linkreturn::kComplete, next, kLimitMs), 0) << e2e::Listing(run, next);
  const chain::SimJob second = NewestJob(run);
  EXPECT_NE(second.id, held.id);
  EXPECT_EQ(second.state, 7);
  EXPECT_EQ(second.made, 2);
  EXPECT_EQ(promotions(), 1u);
  CloseTolvi(run);
}

}  // namespace
