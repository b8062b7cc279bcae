// A program of the chain stalls (SIGSTOP) while a copy job prints, through the real chain: the UI
// hears not responding for the chain (not the copier's loss) while it is stopped, and once it goes on, the job's end as
// copier-sim made it, with its copies; then the next job runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "ChainTest.h"
#include "ReferenceJob.h"

namespace {

using chain::Count;

class StalledProgram : public ChainTest, public ::testing::WithParamInterface<std::string> {};

// The job's notifications are lost from the stall on (as a long stall loses them), so its end can
// come only from its state asked of the copier. The stall is found by the chain's probe, before
// the job's news bound would have asked the copier anything; once the program goes on, the job's
// state is asked at once and its completion told with every copy copier-sim made.
TEST_P(StalledProgram, MidJobIsToldAndTheJobsEndFollowsOnceItGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.tickMs = 150}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(30) + '\0'));
  chain::SimJob job;
  ASSERT_TRUE(chain::WaitUntil(
      [&] { return chain::ReadSimJob(Chain().Sim("job state"), &job) && job.made >= 3; }, 240000));
  const std::vector<pid_t> stalled = Chain().Alive(GetParam());
  ASSERT_EQ(stalled.size(), 1u);
  ASSERT_EQ(Chain().Sim("notify lose"), "ok");
  ASSERT_EQ(::kill(stalled[0], SIGSTOP), 0);
  const bool told = ui.WaitCount("status='not-responding' cause='chain'", 1, 240000);
  // The copier goes on meanwhile, to the job's end.
  const std::string id = std::to_string(job.id);
  const bool ended = chain::WaitUntil(
      [&] { return chain::ReadSimJob(Chain().Sim("job state " + id), &job) && job.Ended(); }, 240000);
  const std::string notify = Chain().Sim("notify send");
  ::kill(stalled[0], SIGCONT);
  ASSERT_TRUE(told) << ui.Received();
  ASSERT_TRUE(ended);
  ASSERT_EQ(notify, "ok");
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
  const std::string out = ui.Received();
  EXPECT_EQ(Count(out, "err-return"), 0u) << out;
  const size_t lost = out.find("status='not-responding' cause='chain'");
  const size_t back = out.find("status='ready'", lost);
  const size_t completed = out.find("status='completed'");
  EXPECT_LT(lost, back) << out;
  EXPECT_LT(back, completed) << out;
  // What the UI heard is what the copier did.
  EXPECT_EQ(job.state, 7);
  EXPECT_EQ(job.made, 30);
  EXPECT_NE(out.find("quantity-completed='30'", completed), std::string::npos) << out;
  // Found by the probe, not by a question of the job's news bound; the end told from the state
  // asked once the chain answered again.
  std::string records;
  ASSERT_TRUE(chain::WaitUntil([&] {
    records = Chain().Records();
    return records.find("the job's end was not notified") != std::string::npos;
  }));
  const size_t found = records.find("the chain does not answer its probe");
  ASSERT_NE(found, std::string::npos);
  const size_t asked = records.find("no news of the job, asking its state");
  EXPECT_TRUE(asked == std::string::npos || asked > found);
  EXPECT_LT(found, records.find("the chain answers again"));

  // The next job runs.
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount("status='completed'", 2, 240000)) << ui.Received();
  chain::SimJob next;
  ASSERT_TRUE(chain::ReadSimJob(Chain().Sim("job state"), &next));
  EXPECT_NE(next.id, job.id);
  EXPECT_EQ(next.made, 2);
}

INSTANTIATE_TEST_SUITE_P(Programs, StalledProgram,
                         ::testing::Values("TarnelMachSvcs", "TarnelClientLib"));

}  // namespace
