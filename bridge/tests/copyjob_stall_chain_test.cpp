// A program of the chain stalls (SIGSTOP) while a copy job prints, through the real chain: the UI
// hears not responding for the chain (not the copier's loss) while it is stopped, and once it goes on, the job's end as
// copier-sim made it, with its copies; then the next job runs. The bridge itself stopped past the
// router's wait on it: the chain's silence, never the copier's loss, and no count but the copier's.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ChainTest.h"
#include "ReferenceJob.h"

namespace {

using chain::Count;

// The copies of each job status in the text, in order.
std::vector<int> CountsTold(const std::string& text) {
  static const std::regex kCount("type='job-status'>[^<]*<job-status [^>]*>[^<]*<details [^>]*quantity-completed='(\\d+)'");
  std::vector<int> counts;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kCount); it != std::sregex_iterator(); ++it)
    counts.push_back(std::stoi((*it)[1].str()));
  return counts;
}

class StallChainTest : public ChainTest {
 protected:
  // A chain of its own (a copy a tick), a job of `copies` sent from the UI once it is ready, and
  // the copier's record of it once it has made `made` of them.
  void JobUnderWay(chain::UiSocket& ui, int tickMs, int copies, int made, chain::SimJob* job) {
    ASSERT_NO_FATAL_FAILURE(StartChain({.tickMs = tickMs}));
    ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
    ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
    ASSERT_TRUE(ui.SendBytes(BasicJobRequest(copies) + '\0'));
    ASSERT_TRUE(chain::WaitUntil(
        [&] { return chain::ReadSimJob(Chain().Sim("job state"), job) && job->made >= made; }, 240000));
  }
  // As JobUnderWay for 30 copies, the copier's steps then held at the fifth, and its count heard.
  void HeldWithItsCountHeard(chain::UiSocket& ui, chain::SimJob* job, int tickMs = 150) {
    ASSERT_NO_FATAL_FAILURE(JobUnderWay(ui, tickMs, 30, 5, job));
    ASSERT_EQ(Chain().Sim("steps hold"), "ok");
    ASSERT_TRUE(chain::ReadSimJob(Chain().Sim("job state"), job));
    ASSERT_TRUE(ui.WaitCount("quantity-completed='" + std::to_string(job->made) + "'", 1, 240000)) << ui.Received();
  }
  // Lets the held copier go on; true once it has ended the job (its record in *job).
  bool CopierEndsTheJob(chain::SimJob* job) {
    const std::string id = std::to_string(job->id);
    const std::string going = Chain().Sim("steps go");
    EXPECT_EQ(going, "ok");
    return going == "ok" &&
           chain::WaitUntil([&] { return chain::ReadSimJob(Chain().Sim("job state " + id), job) && job->Ended(); },
                            240000);
  }
  // Once the stopped program went on: the job told completed, every count the UI heard from
  // `mark` on the one the copier answers then, every copy made, and no error.
  void ExpectOnlyTheCopiersCountSince(chain::UiSocket& ui, size_t mark, const chain::SimJob& job) {
    EXPECT_EQ(job.made, 30);
    ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received().substr(mark);
    const std::string after = ui.Received().substr(mark);
    for (int c : CountsTold(after)) EXPECT_EQ(c, job.made) << after;
    EXPECT_EQ(Count(after, "err-return"), 0u) << after;
  }
  // The program stopped for `stop` from now while the held copier ends the job, then gone on:
  // only the copier's count is told since.
  void StoppedWhileTheCopierEndsTheJob(chain::UiSocket& ui, chain::SimJob* job, const std::string& program,
                                       std::chrono::milliseconds stop) {
    const std::vector<pid_t> stopped = Chain().Alive(program);
    ASSERT_EQ(stopped.size(), 1u);
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(stopped[0], SIGSTOP), 0);
    const size_t mark = ui.Received().size();
    const bool ended = CopierEndsTheJob(job);
    std::this_thread::sleep_until(stoppedAt + stop);
    ::kill(stopped[0], SIGCONT);
    ASSERT_TRUE(ended);
    ASSERT_NO_FATAL_FAILURE(ExpectOnlyTheCopiersCountSince(ui, mark, *job));
  }
};

class StalledProgram : public StallChainTest, public ::testing::WithParamInterface<std::string> {};

// The job's notifications are lost from the stall on (as a long stall loses them), so its end can
// come only from its state asked of the copier. The stall is found by the chain's probe, before
// the job's news bound would have asked the copier anything; once the program goes on, the job's
// state is asked at once and its completion told with every copy copier-sim made.
TEST_P(StalledProgram, MidJobIsToldAndTheJobsEndFollowsOnceItGoesOn) {
  chain::UiSocket ui;
  chain::SimJob job;
  ASSERT_NO_FATAL_FAILURE(JobUnderWay(ui, 150, 30, 3, &job));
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

// The job's notifications are not lost while the program is stopped (copier-sim's steps held at
// the fifth copy until the stall is told, the copier ending the job meanwhile): queued behind the
// stall, they are not told once it goes on. Every count the UI hears after the stall is the one
// the copier answers then, every copy made.
TEST_P(StalledProgram, MidJobTellsNoCountQueuedBehindTheStall) {
  chain::UiSocket ui;
  chain::SimJob job;
  ASSERT_NO_FATAL_FAILURE(JobUnderWay(ui, 150, 30, 5, &job));
  ASSERT_EQ(Chain().Sim("steps hold"), "ok");
  const std::vector<pid_t> stalled = Chain().Alive(GetParam());
  ASSERT_EQ(stalled.size(), 1u);
  ASSERT_EQ(::kill(stalled[0], SIGSTOP), 0);
  const bool told = ui.WaitCount("status='not-responding' cause='chain'", 1, 240000);
  const size_t mark = ui.Received().size();
  const bool ended = CopierEndsTheJob(&job);
  ::kill(stalled[0], SIGCONT);
  ASSERT_TRUE(told) << ui.Received();
  ASSERT_TRUE(ended);
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyTheCopiersCountSince(ui, mark, job));
  EXPECT_FALSE(CountsTold(ui.Received().substr(mark)).empty()) << ui.Received().substr(mark);
}

// A stop under the stall's bound, the job's notifications queued behind it (copier-sim's steps
// held at the fifth copy until the stop, the copier ending the job meanwhile): the chain's probe
// is late before the program goes on, so what it then sends, queued since, is not told. Every
// count the UI hears after the stop is the one the copier answers then, every copy made.
TEST_P(StalledProgram, BrieflyTellsNoCountQueuedBehindTheStop) {
  chain::UiSocket ui;
  chain::SimJob job;
  ASSERT_NO_FATAL_FAILURE(HeldWithItsCountHeard(ui, &job));
  const std::vector<pid_t> stalled = Chain().Alive(GetParam());
  ASSERT_EQ(stalled.size(), 1u);
  const auto stoppedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(stalled[0], SIGSTOP), 0);
  const size_t mark = ui.Received().size();
  const bool ended = CopierEndsTheJob(&job);
  // Gone on once the probe is late (the bridge's record, where it is not held up by the stop) or
  // after 12 s, under the stall's bound of 15.
  chain::WaitUntil([&] { return Chain().Records().find("ms late: a program of the chain stands still") != std::string::npos; },
                   std::max(0, 12000 - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - stoppedAt)
                                                           .count())));
  ::kill(stalled[0], SIGCONT);
  ASSERT_TRUE(ended);
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyTheCopiersCountSince(ui, mark, job));
}

// A stop of 3 s, shorter than the chain's probe takes to be late while the chain is quiet between
// jobs, while the copier ends the job (copier-sim's steps held at the fifth copy until the stop, a
// copy each 40 ms then): the chain's news of the running job comes far more often, so the first of
// it after the stop is held, queued since, and the job's state asked. Every count the UI hears
// after the stop is the one the copier answers then, every copy made.
TEST_P(StalledProgram, ForThreeSecondsTellsNoCountQueuedBehindTheStop) {
  chain::UiSocket ui;
  chain::SimJob job;
  ASSERT_NO_FATAL_FAILURE(HeldWithItsCountHeard(ui, &job, 40));
  ASSERT_NO_FATAL_FAILURE(StoppedWhileTheCopierEndsTheJob(ui, &job, GetParam(), std::chrono::seconds(3)));
  // The record goes to the log on its own time.
  EXPECT_TRUE(chain::WaitUntil(
      [&] { return Chain().Records().find("while the job ran: its news may be late or lost") != std::string::npos; },
      30000));
}

// The bridge itself stops for 5 s, under every bound that tells a stall, while the copier ends the
// job (copier-sim's steps held at the fifth copy until the stop): once it goes on, the news queued
// for it meanwhile is not told. Every count the UI hears after the stop is the copier's answer then.
TEST_F(StallChainTest, ABriefStopOfTheBridgeTellsNoCountQueuedBehindIt) {
  chain::UiSocket ui;
  chain::SimJob job;
  ASSERT_NO_FATAL_FAILURE(HeldWithItsCountHeard(ui, &job));
  ASSERT_NO_FATAL_FAILURE(StoppedWhileTheCopierEndsTheJob(ui, &job, "HalbrinClient", std::chrono::seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(Programs, StalledProgram,
                         ::testing::Values("TarnelMachSvcs", "TarnelClientLib"));

// The router's records of the chain's probe taken from the bridge.
size_t ProbesTaken(const std::string& records) {
  size_t n = 0;
  for (size_t at = records.find("InFromClient"); at != std::string::npos; at = records.find("InFromClient", at + 1)) {
    const size_t end = records.find('\n', at);
    if (records.substr(at, end == std::string::npos ? std::string::npos : end - at).find("GetConnectionState") !=
        std::string::npos)
      ++n;
  }
  return n;
}

// Machine services stops (SIGSTOP) for 11 s, under the stall's bound, while copier-sim ends the
// job, its notifications of that time lost. The chain's probe, sent as the chain fell quiet, is
// answered late once machine services goes on: the job's state is asked at once and its end told
// from the copier's answer, every copy made, before the job's news bound would have asked it.
TEST_F(StallChainTest, ABriefStopOfMachineServicesAsksTheJobsStateOnceItGoesOn) {
  chain::UiSocket ui;
  chain::SimJob job;
  ASSERT_NO_FATAL_FAILURE(JobUnderWay(ui, 150, 30, 3, &job));
  const std::vector<pid_t> services = Chain().Alive("TarnelMachSvcs");
  ASSERT_EQ(services.size(), 1u);
  const size_t probesBefore = ProbesTaken(Chain().Records());
  ASSERT_EQ(Chain().Sim("notify lose"), "ok");
  const auto stoppedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(services[0], SIGSTOP), 0);
  const std::string id = std::to_string(job.id);
  const bool ended = chain::WaitUntil(
      [&] { return chain::ReadSimJob(Chain().Sim("job state " + id), &job) && job.Ended(); }, 240000);
  // The probe reaches the router and waits for machine services: its answer comes late.
  const bool probed = chain::WaitUntil([&] { return ProbesTaken(Chain().Records()) > probesBefore; }, 240000);
  const auto probedAt = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(std::max(stoppedAt + std::chrono::seconds(11), probedAt + std::chrono::seconds(3)));
  const std::string notify = Chain().Sim("notify send");
  ::kill(services[0], SIGCONT);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(probed) << "the bridge did not probe the quiet chain";
  ASSERT_EQ(notify, "ok");
  EXPECT_EQ(job.state, 7);
  EXPECT_EQ(job.made, 30);
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
  const std::string out = ui.Received();
  EXPECT_NE(out.find("quantity-completed='30'", out.find("status='completed'")), std::string::npos) << out;
  EXPECT_EQ(Count(out, "err-return"), 0u) << out;
  // Told from the state asked for the late probe, not from the question of the job's news bound.
  std::string records;
  ASSERT_TRUE(chain::WaitUntil([&] {
    records = Chain().Records();
    return records.find("the job's end was not notified") != std::string::npos;
  }));
  // The probe found late as it waited, or by its answer.
  const size_t late =
      std::min(records.find("ms late: a program of the chain stands still"), records.find("the chain's probe was answered"));
  ASSERT_NE(late, std::string::npos);
  EXPECT_LT(late, records.find("the job's end was not notified"));
  const size_t bound = records.find("no news of the job, asking its state");
  EXPECT_TRUE(bound == std::string::npos || bound > records.find("the job's end was not notified"));
}

// The bridge stops (SIGSTOP) for half a minute at the fifth copy of 20 (copier-sim's steps held
// there until the stop), and the copier goes on; the router cuts the stopped bridge off. Once the
// bridge goes on, the UI hears not responding for the chain (the copier never went), never the
// copier's loss, and, from the copier's answer once the chain is connected again, the count
// copier-sim holds then: where it ended the job meanwhile, completed with 20; where its steps are
// held again five copies on, those copies, then completed with 20. No status tells the copies
// queued for the stopped bridge.
class StoppedBridge : public StallChainTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoppedBridge, IsTheChainsSilenceAndTellsOnlyTheCopiersCount) {
  const bool copierEnds = GetParam();
  chain::UiSocket ui;
  chain::SimJob job;
  ASSERT_NO_FATAL_FAILURE(JobUnderWay(ui, 300, 20, 5, &job));
  ASSERT_EQ(Chain().Sim("steps hold"), "ok");
  ASSERT_TRUE(chain::ReadSimJob(Chain().Sim("job state"), &job));
  const int at = job.made;
  ASSERT_TRUE(ui.WaitCount("quantity-completed='" + std::to_string(at) + "'", 1, 240000)) << ui.Received();
  const size_t cutsBefore = Count(Chain().Records(), ": cut off");
  const auto stoppedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(Chain().BridgePid(), SIGSTOP), 0);
  const std::string going = Chain().Sim("steps go");
  const std::string id = std::to_string(job.id);
  const bool reached = chain::WaitUntil(
      [&] {
        return chain::ReadSimJob(Chain().Sim("job state " + id), &job) &&
               (copierEnds ? job.Ended() : job.made >= at + 5);
      },
      240000);
  const std::string held = copierEnds ? "ok" : Chain().Sim("steps hold");
  // The copier's news piles up for the stopped bridge until the router cuts it off.
  const bool cut = chain::WaitUntil([&] { return Count(Chain().Records(), ": cut off") > cutsBefore; }, 240000);
  const bool read = chain::ReadSimJob(Chain().Sim("job state " + id), &job);
  std::this_thread::sleep_until(stoppedAt + std::chrono::seconds(30));
  const size_t mark = ui.Received().size();
  ::kill(Chain().BridgePid(), SIGCONT);
  ASSERT_EQ(going, "ok");
  ASSERT_TRUE(cut) << "the router did not cut the stopped bridge off";
  ASSERT_TRUE(reached && read);
  ASSERT_EQ(held, "ok");
  // The UI's next request once the bridge took the router's loss brings the router back: pinged
  // until then, as Tolvi's watch of a quiet bridge does.
  ASSERT_TRUE(chain::WaitUntil([&] { return ui.Send({"Ping"}) && ui.WaitCount("status='ready'", 2, 2000); }, 240000))
      << ui.Received().substr(mark);
  const std::string told = copierEnds ? "status='completed'" : "quantity-completed='" + std::to_string(job.made) + "'";
  ASSERT_TRUE(chain::WaitUntil([&] {
    ui.Drain(200);
    return ui.Received().find(told, mark) != std::string::npos;
  }, 240000)) << ui.Received().substr(mark);
  if (!copierEnds) {
    ASSERT_EQ(Chain().Sim("steps go"), "ok");
    ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received().substr(mark);
  }
  const std::string after = ui.Received().substr(mark);
  EXPECT_NE(after.find("status='not-responding' cause='chain'"), std::string::npos) << after;
  EXPECT_EQ(after.find("status='not-responding' />"), std::string::npos) << after;
  EXPECT_EQ(Count(after, "err-return"), 0u) << after;
  // Every count told after the stop is the copier's of then: the one it held, then (the job going
  // on) up to 20; completed with 20.
  const std::vector<int> counts = CountsTold(after.substr(after.find("status='ready'")));
  ASSERT_FALSE(counts.empty()) << after;
  EXPECT_EQ(counts.front(), job.made) << after;
  for (int c : counts) EXPECT_GE(c, job.made) << after;
  EXPECT_EQ(counts.back(), 20) << after;
  EXPECT_TRUE(CountsTold(after.substr(0, after.find("status='ready'"))).empty()) << after;
  EXPECT_NE(after.find("quantity-completed='20'", after.find("status='completed'")), std::string::npos) << after;
}

INSTANTIATE_TEST_SUITE_P(Copier, StoppedBridge, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "EndsTheJobMeanwhile" : "StillMakesIt");
                         });

}  // namespace
