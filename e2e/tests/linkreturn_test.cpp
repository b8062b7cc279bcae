// The copier's link lost and given back at varied moments, over serial and USB: each time Tolvi's
// user hears the copier ready to copy again, and a job typed at the keyboard completes; a job the
// loss cut short is said stopped.
#include <gtest/gtest.h>

#include "Run.h"
#include "linkreturn.h"

namespace {

class E2eLinkReturn : public e2e::RunTest, public ::testing::WithParamInterface<chain::Link> {};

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

// The link goes while a long job prints and the bridge follows it (Tolvi has had a status of it):
// nothing will tell the job's end, so the user hears it stopped; once the link is back the copier is
// ready to copy and the next job completes. The copier's slow step keeps the job printing meanwhile.
TEST_P(E2eLinkReturn, AJobCutByTheLossIsSaidStoppedAndTheNextCompletes) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.link = GetParam(), .simArgs = {}, .tickMs = 150}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(linkreturn::kReady, 0, linkreturn::kLimitMs), 0);
  const auto statuses = [&] { return chain::Count(run.Chain().Records(), "got job status"); };
  const size_t statusesBefore = statuses();
  ASSERT_EQ(linkreturn::LongJobPrinting(run), "");
  ASSERT_TRUE(run.WaitFor([&] { return statuses() > statusesBefore; }, linkreturn::kLimitMs))
      << "Tolvi had no status of the job";
  linkreturn::SimJob job;
  ASSERT_TRUE(linkreturn::ReadSimJob(run.Chain().Sim("job state"), &job));
  ASSERT_TRUE(job.Marking()) << "the job ended before the link went";
  const size_t before = run.Utterances().size();
  ASSERT_EQ(linkreturn::SimRefusal(run, "link down"), "");
  const int lost = run.WaitUtterance("not responding", before, linkreturn::kLimitMs);
  ASSERT_GE(lost, 0);
  EXPECT_GE(run.WaitUtterance(linkreturn::kJobStopped, before, linkreturn::kLimitMs), 0);
  ASSERT_EQ(linkreturn::SimRefusal(run, "link up"), "");
  ASSERT_GE(run.WaitUtterance(linkreturn::kReady, static_cast<size_t>(lost) + 1, linkreturn::kLimitMs), 0);
  ASSERT_EQ(linkreturn::OneJob(run), "");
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
