// Machine services' own errors on the calls of a copy job, as Tolvi's user hears them: an answer of
// the copier's that the PC cannot decode is never said as the copier's error; the job is told to
// its end as copier-sim made it.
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

}  // namespace
