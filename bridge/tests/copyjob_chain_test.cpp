// The copy job end to end: bridge-client as the UI, the bridge, the router, machine services and
// copier-sim as processes, on the serial and USB links; the job's status words as the UI hears
// them.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ChainTest.h"
#include "ReferenceJob.h"

namespace {

// The job-status words in the order the UI heard them, a word repeated at once kept once.
std::vector<std::string> StatusWords(const std::string& output) {
  std::vector<std::string> words;
  const std::string mark = "<job-status status='";
  for (size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
    const size_t start = at + mark.size();
    const std::string word = output.substr(start, output.find('\'', start) - start);
    if (words.empty() || words.back() != word) words.push_back(word);
  }
  return words;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

class CopyJobChain : public ChainTest {
 protected:
  // Runs the UI's steps to their end; the UI's output.
  std::string Ui(const std::vector<std::string>& steps) {
    TestProcess& ui = Chain().Client(steps, 120000);
    EXPECT_EQ(ui.Wait(300000), 0) << ui.Output();
    return ui.Output();
  }
  // Sends a job of three copies once the session is ready, and waits until copier-sim received the
  // run's call that it was told to lose or refuse (the promotion unless named).
  void SendJobLosingItsPromotion(chain::UiSocket& ui,
                                 const std::string& lost = "CopyPromoteJobNextV1") {
    ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
    ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
    ASSERT_TRUE(ui.SendBytes(BasicJobRequest(3) + '\0'));
    ASSERT_TRUE(chain::WaitUntil(
        [&] { return Chain().SimRecord().find("name=\"" + lost + "\"") != std::string::npos; },
        240000));
  }
};

class CopyJobOverLink : public CopyJobChain, public ::testing::WithParamInterface<chain::Link> {};

TEST_P(CopyJobOverLink, CompletesWithTheStatusWordsInOrder) {
  chain::Options options;
  options.link = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartChain(options));
  const std::string out = Ui(
      {"expect status='ready'", RawStep(BasicJobRequest(2)), "expect status='completed'", "close"});
  EXPECT_EQ(Joined(StatusWords(out)), "unknown, pending, scanning, printing, completed") << out;
  EXPECT_NE(out.find("quantity-completed='2'"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Links, CopyJobOverLink,
                         ::testing::Values(chain::Link::serial, chain::Link::usb),
                         [](const auto& info) {
                           return info.param == chain::Link::usb ? "usb" : "serial";
                         });

// Held for paper: the out-of-paper status is set, the UI hears the job's missing resources (an
// empty tray and the medium it takes), the copier fills a tray, the status is cleared and the job
// goes on.
TEST_F(CopyJobChain, HeldForPaperThenReleasedByATray) {
  // Both trays of the standard copier emptied before the job; tray 1 (A4, 210 x 297) filled only
  // once the UI has heard the resources of the held job; tray 2 (A3, 420 x 297) stays empty.
  ASSERT_NO_FATAL_FAILURE(StartChain({.startBridge = false}));
  ASSERT_EQ(Chain().Sim("tray fill 0 0 0"), "ok");
  ASSERT_EQ(Chain().Sim("tray fill 0 1 0"), "ok");
  std::string error;
  ASSERT_TRUE(Chain().StartBridge(&error)) << error;
  TestProcess& ui = Chain().Client({"expect status='ready'", RawStep(BasicJobRequest(1)), "expect status='held'",
                                    "expect <resources tray='2' ", "expect status='completed'", "close"},
                                   120000);
  ASSERT_TRUE(ui.WaitOutput("<resources tray='2' ", 240000)) << ui.Output();
  EXPECT_EQ(Chain().Sim("tray fill 0 0"), "ok");
  ASSERT_EQ(ui.Wait(300000), 0) << ui.Output();
  const std::string out = ui.Output();
  EXPECT_EQ(Joined(StatusWords(out)), "unknown, pending, scanning, held, printing, completed") << out;
  const size_t set = out.find("chain='7' link='100' extension='0' state='SCSset'");
  ASSERT_NE(set, std::string::npos) << out;
  EXPECT_NE(out.find("chain='7' link='100' extension='0' state='SCSclear'", set), std::string::npos)
      << out;

  // Each empty tray's resource, the tray and its medium, is heard while the job is held, before it
  // prints again.
  const size_t held = out.find("<job-status status='held'");
  ASSERT_NE(held, std::string::npos) << out;
  const size_t at = out.find(
      "<resources tray='2' mediumType='0' mediumColor='0' mediumFeedSize='420' "
      "mediumCrossFeedSize='297' "
      "available='no' />",
      held);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LT(at, out.find("status='printing'", held)) << out;
  EXPECT_EQ(out.rfind("<job-status status='", at), out.rfind("<job-status status='held'", at))
      << out;
  const size_t tray1 = out.find("<resources tray='1' ");
  ASSERT_NE(tray1, std::string::npos) << out;
  EXPECT_EQ(out.substr(tray1, out.find("/>", tray1) + 2 - tray1),
            "<resources tray='1' mediumType='0' mediumColor='0' mediumFeedSize='210' "
            "mediumCrossFeedSize='297' "
            "available='no' />");
}

TEST_F(CopyJobChain, CompletedWithErrors) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--scenario", "completed-with-errors"}}));
  const std::string out = Ui({"expect status='ready'", RawStep(BasicJobRequest(1)),
                              "expect status='completed - errors'", "close"});
  EXPECT_NE(out.find("errors='1'"), std::string::npos) << out;
}

TEST_F(CopyJobChain, ValidationErrorReachesTheUi) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--scenario", "validation-error"}}));
  const std::string out =
      Ui({"expect status='ready'", RawStep(BasicJobRequest(1)), "type job-validation",
          "expect status='completed - terminated'", "close"});
  EXPECT_NE(out.find("jve='1'"), std::string::npos) << out;
}

TEST_F(CopyJobChain, PauseResumeAndDelete) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  const std::string out =
      Ui({"expect status='ready'", RawStep(BasicJobRequest(400)), "expect status='printing'",
          "send copy-job-status pause 1", "expect status='paused'", "send copy-job-status resume 1",
          "expect status='printing'", "send copy-job-status delete 1", "expect status='cancelled'",
          "close"});
  EXPECT_EQ(Joined(StatusWords(out)), "unknown, pending, scanning, printing, paused, printing, cancelled")
      << out;
}

// The copier falls asleep after three idle steps: the job wakes it, and the power-saver status (a
// plain status code) is heard cleared. Steps of a second leave the bridge time to submit the job
// between the wake and the next sleep.
TEST_F(CopyJobChain, SleepingCopierIsWokenForTheJob) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--scenario", "falls-asleep"}, .tickMs = 1000}));
  const std::string out =
      Ui({"expect status='ready'", "expect chain='1' link='500' extension='0' state='SCSset'",
          RawStep(BasicJobRequest(1)), "expect status='completed'", "close"});
  EXPECT_NE(out.find("chain='1' link='500' extension='0' state='SCSclear' text='The copier is in "
                     "power saver mode'"),
            std::string::npos)
      << out;
}

// The line goes down while the job prints: the UI hears the copier not responding, then ready
// again once the line is back.
TEST_F(CopyJobChain, LinkLossMidJobIsHeardAndTheLinkComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  TestProcess& ui = Chain().Client(
      {"expect status='ready'", RawStep(BasicJobRequest(400)), "expect status='printing'",
       "expect status='not-responding'", "expect status='ready'", "close"},
      240000);
  ASSERT_TRUE(ui.WaitOutput("status='printing'", 240000)) << ui.Output();
  EXPECT_EQ(Chain().Sim("link down").rfind("ok", 0), 0u);
  ASSERT_TRUE(ui.WaitOutput("status='not-responding'", 240000)) << ui.Output();
  EXPECT_EQ(Chain().Sim("link up").rfind("ok", 0), 0u);
  EXPECT_EQ(ui.Wait(300000), 0) << ui.Output();
}

// The router dies while the job prints: the UI hears the copier not responding, the next request
// starts the router again, the copier is ready and answers; the UI's close ends every process.
TEST_F(CopyJobChain, RouterKilledMidJobIsHeardAndTheNextRequestStartsItAgain) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  TestProcess& ui = Chain().Client(
      {"expect status='ready'", RawStep(BasicJobRequest(400)), "expect status='printing'",
       "expect status='not-responding'", "send refresh-status", "expect status='ready'",
       "send machine-config-request", "expect type='machine-config'", "close"},
      240000);
  ASSERT_TRUE(ui.WaitOutput("status='printing'", 240000)) << ui.Output();
  const std::vector<pid_t> routers = Chain().Alive("TarnelClientLib");
  ASSERT_EQ(routers.size(), 1u);
  ASSERT_EQ(::kill(routers[0], SIGKILL), 0);
  EXPECT_EQ(ui.Wait(300000), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
}

// The router dies while the UI keeps its connection, and the UI's next request starts it again:
// the router that comes knows the session's notification handlers and the copier its event
// registrations again, so the next job's statuses reach the UI, to its end.
TEST_F(CopyJobChain, AfterTheRouterStartsAgainTheNextJobIsFollowed) {
  StartChain();
  TestProcess& ui = Chain().Client(
      {"expect status='ready'", "expect status='not-responding'", "send Ping", "expect <Ping!/>",
       "expect status='ready'", RawStep(BasicJobRequest(2)), "expect status='completed'", "close"},
      240000);
  ASSERT_TRUE(ui.WaitOutput("status='ready'", 240000)) << ui.Output();
  const std::vector<pid_t> routers = Chain().Alive("TarnelClientLib");
  ASSERT_EQ(routers.size(), 1u);
  ASSERT_EQ(::kill(routers[0], SIGKILL), 0);
  EXPECT_EQ(ui.Wait(300000), 0) << ui.Output();
  const std::string out = ui.Output();
  EXPECT_EQ(Joined(StatusWords(out.substr(out.rfind("status='ready'")))), "unknown, pending, scanning, printing, completed")
      << out;
  EXPECT_NE(out.find("quantity-completed='2'"), std::string::npos) << out;
  EXPECT_EQ(Chain().WaitBridge(), 0);
}

// The copier's notifications are lost from the job's scanning on (as when more wait than its link
// takes): the job completes on the copier unheard. Heard of no more, it is asked of the copier,
// and its completion is told as a notified one would be.
TEST_F(CopyJobChain, ACompletionNeverNotifiedIsToldFromTheJobsState) {
  ASSERT_NO_FATAL_FAILURE(StartChain());
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  ASSERT_EQ(Chain().Sim("steps hold"), "ok");
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount("status='scanning'", 1, 240000)) << ui.Received();
  ASSERT_EQ(Chain().Sim("notify lose"), "ok");
  ASSERT_EQ(Chain().Sim("steps go"), "ok");
  // Its completion (state 7) lost too.
  ASSERT_TRUE(chain::WaitUntil([&] { return Chain().Records().find("(job state 7) is lost") != std::string::npos; },
                               240000));
  ASSERT_EQ(Chain().Sim("notify send"), "ok");
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
  EXPECT_EQ(chain::Count(ui.Received(), "err-return"), 0u) << ui.Received();
  // The record reaches the log viewer after the UI's message may.
  EXPECT_TRUE(chain::WaitUntil(
      [&] { return Chain().Records().find("the job's end was not notified") != std::string::npos; }, 60000));
}

// copier-sim's newest job (or job `job`) as its control channel tells it.
// The UI's request to follow a job lost with the link.
std::string FollowRequest(int job, int copies = 0) {
  return "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job-status'>\n"
         "<copy-job-status action='follow' jobid='" + std::to_string(job) + "'" +
         (copies > 0 ? " copies='" + std::to_string(copies) + "'" : std::string()) + " />\n</client-request>\n";
}

chain::SimJob SimJobState(chain::Chain& chain, const std::string& job = "") {
  const std::string answer = chain.Sim("job state" + (job.empty() ? "" : " " + job));
  chain::SimJob j;
  EXPECT_TRUE(chain::ReadSimJob(answer, &j)) << answer;
  return j;
}

// Machine services stops (SIGSTOP) while the bridge's run command waits for the copier's answer,
// for longer than a command's wait, and then goes on: the UI hears the copier not responding while
// it is stopped, and then the job's true end, as copier-sim made it; never the copier's error.
TEST_F(CopyJobChain, AStalledMachineServicesIsHeardAndTheJobFollowedToItsEnd) {
  // The copier answers the job's promotion late: machine services is stopped while it waits.
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", "CopyPromoteJobNextV1=late:2000"}}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  const std::vector<pid_t> services = Chain().Alive("TarnelMachSvcs");
  ASSERT_EQ(services.size(), 1u);
  // The job stands still on the copier while machine services is stopped.
  ASSERT_EQ(Chain().Sim("steps hold"), "ok");
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(3) + '\0'));
  ASSERT_TRUE(chain::WaitUntil(
      [&] {
        return Chain().SimRecord().find("name=\"CopyPromoteJobNextV1\"") != std::string::npos;
      },
      240000));
  ASSERT_EQ(::kill(services[0], SIGSTOP), 0);
  const bool told = ui.WaitCount("status='not-responding'", 1, win::TestLimit(120000));
  ::kill(services[0], SIGCONT);
  ASSERT_TRUE(told) << ui.Received();
  EXPECT_EQ(chain::Count(ui.Received(), "err-return"), 0u) << ui.Received();
  ASSERT_EQ(Chain().Sim("steps go"), "ok");
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
  const std::string out = ui.Received();
  EXPECT_EQ(chain::Count(out, "err-return"), 0u) << out;
  EXPECT_LT(out.find("status='not-responding'"), out.find("status='completed'")) << out;
  // What the UI heard is what the copier did: the job completed, every copy made. (A completion
  // told from the job's state may come before the copies' news, and its count with it.)
  const chain::SimJob made = SimJobState(Chain());
  EXPECT_EQ(made.state, 7);
  EXPECT_EQ(made.made, made.requested);
}

// The job-status messages of the job, by its number.
std::vector<std::string> StatusesOf(const std::string& out, int job) {
  std::vector<std::string> statuses;
  const std::string open = "<job-status ", details = "<details jobid='" + std::to_string(job) + "'";
  for (std::size_t at = out.find(open); at != std::string::npos; at = out.find(open, at + 1)) {
    const std::string message = out.substr(at, out.find("</job-status>", at) - at);
    if (message.find(details) != std::string::npos) statuses.push_back(message);
  }
  return statuses;
}

// The bridge stops as its job's promotion goes (the copier never answers it), until the router
// cuts it off; then it goes on. The UI hears the chain's silence first, with the job's number, and
// only then any failure of the job: never a failure taken for the copier's own before the loss.
TEST_F(CopyJobChain, ARunCutOffWithTheStoppedBridgeIsToldAsTheChainsSilenceFirst) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", "CopyPromoteJobNextV1=drop"}}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  const size_t mark = ui.Received().size();
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(3) + '\0'));
  ASSERT_TRUE(chain::WaitUntil(
      [&] { return Chain().SimRecord().find("name=\"CopyPromoteJobNextV1\"") != std::string::npos; }, 240000));
  const pid_t bridge = Chain().BridgePid();
  ::kill(bridge, SIGSTOP);
  const bool cut = chain::WaitUntil(
      [&] { return Chain().Records().find("cut off") != std::string::npos || Chain().BridgeEnded(); }, 240000);
  const bool ended = Chain().BridgeEnded();
  if (!ended) ::kill(bridge, SIGCONT);
  ASSERT_FALSE(ended);
  ASSERT_TRUE(cut) << "the router did not cut the stopped bridge off";
  ASSERT_TRUE(ui.WaitCount("status='not-responding' cause='chain'", 1, 240000)) << ui.Received();
  ui.Drain(2000);
  const std::string after = ui.Received().substr(mark);
  const size_t silence = after.find("status='not-responding' cause='chain'");
  const size_t failure = after.find("type='err-return'");
  EXPECT_TRUE(failure == std::string::npos || failure > silence) << after;
  const chain::SimJob job = SimJobState(Chain());
  EXPECT_NE(after.substr(0, silence).find("<details jobid='" + std::to_string(job.id) + "'"), std::string::npos)
      << after;
}

// Tray 2 is filled while a job prints from tray 1: the copier reports tray 2 no longer the active
// one, and the UI is never told tray 2 in use for the job.
TEST_F(CopyJobChain, AnotherTrayFilledWhileAJobPrintsIsNeverToldInUse) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.tickMs = 100}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(30) + '\0'));
  ASSERT_TRUE(ui.WaitCount("quantity-completed='5'", 1, 240000)) << ui.Received();
  ASSERT_EQ(Chain().Sim("tray fill 0 1 7"), "ok");
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
  const chain::SimJob job = SimJobState(Chain());
  EXPECT_EQ(job.made, 30);
  EXPECT_EQ(job.tray, "0.0");
  const std::vector<std::string> statuses = StatusesOf(ui.Received(), job.id);
  EXPECT_FALSE(statuses.empty()) << ui.Received();
  for (const std::string& s : statuses) EXPECT_EQ(s.find("tray-in-use='2'"), std::string::npos) << s;
  // The fill's report reached the bridge.
  EXPECT_NE(Chain().Records().find("CHalbrinSB: TRAYACTIVESTATE"), std::string::npos);
}

// Tray 1 runs out as the job prints (at its fifth copy), and for the next job just before it is
// sent: the copier goes on from tray 2, and the UI is never told tray 1 in use for either job once
// it ran out.
TEST_F(CopyJobChain, ATrayThatRanOutIsNeverToldInUse) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.tickMs = 100}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  const auto inUseOne = [](const std::vector<std::string>& statuses) {
    return std::count_if(statuses.begin(), statuses.end(),
                         [](const std::string& m) { return m.find("tray-in-use='1'") != std::string::npos; });
  };
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(30) + '\0'));
  ASSERT_TRUE(ui.WaitCount("quantity-completed='5'", 1, 240000)) << ui.Received();
  ASSERT_EQ(Chain().Sim("tray fill 0 0 0"), "ok");
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
  const chain::SimJob first = SimJobState(Chain());
  EXPECT_EQ(first.made, 30);
  EXPECT_EQ(first.tray, "0.1") << "the copier went on from tray 2";
  EXPECT_EQ(inUseOne(StatusesOf(ui.Received(), first.id)), 0) << ui.Received();

  // Tray 1 filled (its report heard), then emptied as the next job goes.
  ASSERT_EQ(Chain().Sim("tray fill 0 0"), "ok");
  ASSERT_TRUE(ui.WaitCount("tray-in-use='1'", 1, 240000)) << ui.Received();
  ASSERT_EQ(Chain().Sim("tray fill 0 0 0"), "ok");
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(3) + '\0'));
  chain::SimJob next;
  ASSERT_TRUE(chain::WaitUntil(
      [&] {
        next = SimJobState(Chain());
        ui.WaitCount("never", 1, 50);
        return next.id != first.id && next.Ended() &&
               ui.Received().find("status='completed'>\n        <details jobid='" + std::to_string(next.id) + "'") !=
                   std::string::npos;
      },
      240000))
      << ui.Received();
  EXPECT_EQ(next.made, 3);
  EXPECT_EQ(next.tray, "0.1");
  EXPECT_EQ(inUseOne(StatusesOf(ui.Received(), next.id)), 0) << ui.Received();
}

// The copier refuses the job's submission (over USB, where the answers come close together): the
// job is found unsubmitted and deleted, and the UI hears only its number, told before its run, and
// that it was not started: no state of it before or after.
TEST_F(CopyJobChain, ARefusedSubmissionIsToldOnlyAsNotStarted) {
  ASSERT_NO_FATAL_FAILURE(
      StartChain({.link = chain::Link::usb, .simArgs = {"--call", "CopySubmitJobV1=refuse"}}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount("<errorId>", 1, 240000)) << ui.Received();
  const chain::SimJob deleted = SimJobState(Chain());
  EXPECT_EQ(deleted.state, 7);
  EXPECT_EQ(deleted.reason, 3);
  EXPECT_EQ(deleted.made, 0);
  // Anything more the bridge sends of the job comes before the next job's answers.
  ASSERT_EQ(Chain().Sim("call CopySubmitJobV1=answer"), "ok");
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(1) + '\0'));
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
  const std::string out = ui.Received();
  EXPECT_NE(out.find("<errorId>1002</errorId>"), std::string::npos) << out;
  EXPECT_NE(out.find("&lt;number&gt;9008&lt;/number&gt;"), std::string::npos) << out;
  const std::vector<std::string> statuses = StatusesOf(out, deleted.id);
  ASSERT_EQ(statuses.size(), 1u) << out;
  EXPECT_NE(statuses[0].find("status='unknown'"), std::string::npos) << statuses[0];
}

// The copier never takes the job's submission (the call is lost on its way): the UI has heard the
// job's number all the same, told before the run went, so that a UI whose bridge goes now can ask
// after the job by it.
TEST_F(CopyJobChain, TheJobsNumberIsToldBeforeItsRun) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", "CopySubmitJobV1=lose-next"}}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  chain::SimJob job;
  ASSERT_TRUE(chain::WaitUntil([&] {
    return chain::Count(Chain().SimRecord(), "name=\"CopySubmitJobV1\"") > 0 && chain::ReadSimJob(Chain().Sim("job state"), &job);
  }, 240000));
  EXPECT_EQ(job.state, 0) << "the copier holds the job made, never submitted";
  ASSERT_TRUE(ui.WaitCount("<details jobid='" + std::to_string(job.id) + "'", 1, 240000)) << ui.Received();
}

// The UI's job-control request for the job.
std::string ControlRequest(const std::string& action, int job) {
  return "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job-status'>\n"
         "<copy-job-status action='" + action + "' jobid='" + std::to_string(job) + "' />\n</client-request>\n" +
         '\0';
}

// The copier answers the job's promotion late, and a pause comes just after that answer reached the
// bridge, before its loop took it (the job's resources, asked meanwhile, answered later still); the
// copier's answer to the pause cannot be read (machine services' 9004). The run's answer is its
// own: the job is paused and resumed as the copier does it, and told complete with every copy, no
// err-return.
TEST_F(CopyJobChain, APauseJustAfterTheRunsLateAnswerLeavesTheJobRunning) {
  ASSERT_NO_FATAL_FAILURE(StartChain(
      {.simArgs = {"--call", "CopyPromoteJobNextV1=late:3000", "--call", "MarkStopV1=undecodable", "--call",
                   "CopyJobLOAValuesV1=late:5000"}}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  // The job stands at its scanning while it is paused and resumed.
  ASSERT_EQ(Chain().Sim("steps hold"), "ok");
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(5) + '\0'));
  ASSERT_TRUE(chain::WaitUntil(
      [&] { return Chain().Records().find("CCopyJob - the command runJob ended") != std::string::npos; },
      240000));
  const chain::SimJob job = SimJobState(Chain());
  ASSERT_TRUE(ui.SendBytes(ControlRequest("pause", job.id)));
  // The job paused, or ended for the UI (which this must never do).
  ASSERT_TRUE(chain::WaitUntil(
      [&] { return ui.WaitCount("err-return", 1, 50) || SimJobState(Chain()).state == 4; }, 240000));
  ASSERT_EQ(chain::Count(ui.Received(), "err-return"), 0u) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(ControlRequest("resume", job.id)));
  ASSERT_TRUE(chain::WaitUntil([&] { return SimJobState(Chain()).state == 3; }, 240000));
  ASSERT_EQ(Chain().Sim("steps go"), "ok");
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
  const std::string out = ui.Received();
  EXPECT_EQ(chain::Count(out, "err-return"), 0u) << out;
  EXPECT_NE(out.find("quantity-completed='5'"), std::string::npos) << out;
  const chain::SimJob made = SimJobState(Chain(), std::to_string(job.id));
  EXPECT_EQ(made.state, 7);
  EXPECT_EQ(made.made, 5);
}

// The copier gets a job's submission but loses its promotion (the call never reaches the machine,
// and machine services' wait for its answer runs out): the bridge asks the job's state, finds it
// held unstarted, and releases it, once. Taken, the job runs as the copier runs it, to every copy;
// refused, or lost too, the job is deleted and ends in the bridge's words that the copier did not
// start it, no copies made. Either way the next job runs. A promotion the copier refuses comes
// back from machine services as one whose wait ran out, and goes the same way. A job whose
// submission the copier lost is never promoted: found unsubmitted, it is deleted and ends as not
// started.
struct ReleaseCase {
  const char* name;
  const char* release;  // how copier-sim treats the bridge's release
  const char* lost = "CopyPromoteJobNextV1";  // the run's call that copier-sim loses
  const char* how = "lose-next";              // or "refuse": how copier-sim treats that call
  int held = 1;  // the copier's state of the job then; -1: not asked (it may be deleted already)
  std::size_t promotions = 2;  // the promotions copier-sim has of the job
};

class LostPromotion : public CopyJobChain, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(LostPromotion, TheJobIsReleasedOrEndsNotStarted) {
  const std::string release = GetParam().release;
  const std::string lost = GetParam().lost;
  const std::string how = GetParam().how;
  const bool notStarted = release != "answer" || lost != "CopyPromoteJobNextV1";
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", lost + "=" + how}}));
  chain::UiSocket ui;
  ASSERT_NO_FATAL_FAILURE(SendJobLosingItsPromotion(ui, lost));
  // The release can come only after machine services gave the lost call up.
  ASSERT_EQ(Chain().Sim("call CopyPromoteJobNextV1=" + release), "ok");
  const chain::SimJob first = SimJobState(Chain());
  if (GetParam().held >= 0) {
    ASSERT_EQ(first.state, GetParam().held) << "the copier holds the job unstarted";
  }
  if (notStarted) {
    ASSERT_TRUE(ui.WaitCount("err-return", 1, 240000)) << ui.Received();
    const std::string out = ui.Received();
    EXPECT_NE(out.find("<errorId>1002</errorId>"), std::string::npos) << out;
    // In the bridge's own words (the reasons come escaped in the err-return).
    EXPECT_NE(out.find("&lt;number&gt;9008&lt;/number&gt;"), std::string::npos) << out;
    EXPECT_NE(out.find("&lt;sourceOwner&gt;HalbrinClient&lt;"), std::string::npos) << out;
    EXPECT_EQ(out.find("status='completed'"), std::string::npos) << out;
    // The copier never started it, and no longer holds it.
    const chain::SimJob deleted = SimJobState(Chain(), std::to_string(first.id));
    EXPECT_EQ(deleted.state, 7);
    EXPECT_EQ(deleted.reason, 3);
    EXPECT_EQ(deleted.made, 0);
    ASSERT_EQ(Chain().Sim("call CopyPromoteJobNextV1=answer"), "ok");
  } else {
    ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
    const std::string out = ui.Received();
    EXPECT_EQ(chain::Count(out, "err-return"), 0u) << out;
    const chain::SimJob made = SimJobState(Chain(), std::to_string(first.id));
    EXPECT_EQ(made.state, 7);
    EXPECT_EQ(made.reason, 0);
    EXPECT_EQ(made.made, 3);
    // Told with the copies made: the completion's own, or the copies' news after it.
    EXPECT_NE(out.find("quantity-completed='3'"), std::string::npos) << out;
  }
  // Released once at most: the run's lost promotion and the bridge's own.
  EXPECT_EQ(chain::Count(Chain().SimRecord(), "name=\"CopyPromoteJobNextV1\""),
            GetParam().promotions);
  // The next job runs.
  const std::size_t completions = chain::Count(ui.Received(), "status='completed'");
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount("status='completed'", completions + 1, 240000)) << ui.Received();
  const chain::SimJob next = SimJobState(Chain());
  EXPECT_NE(next.id, first.id);
  EXPECT_EQ(next.state, 7);
  EXPECT_EQ(next.made, 2);
}

INSTANTIATE_TEST_SUITE_P(Release, LostPromotion,
                         ::testing::Values(ReleaseCase{"taken", "answer"},
                                           ReleaseCase{"refused", "refuse"},
                                           ReleaseCase{"lost", "lose-next"},
                                           ReleaseCase{"submission_lost", "answer",
                                                       "CopySubmitJobV1", "lose-next", 0, 0},
                                           ReleaseCase{"promotion_refused", "refuse",
                                                       "CopyPromoteJobNextV1", "refuse", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The copier loses the run's promotion, then refuses the release and the deletion: it still holds
// the job pending and could start it yet, so the UI never hears it not started. The bridge follows
// it, and, still held so at its bound, ends it with its end not known, in words of its own. The
// copier made no copy, and the next job runs.
TEST_F(CopyJobChain, AJobWhoseDeletionIsNotTakenIsNotSaidNotStarted) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", "CopyPromoteJobNextV1=lose-next", "--call",
                                                  "CopyDeleteJobV1=refuse"}}));
  chain::UiSocket ui;
  ASSERT_NO_FATAL_FAILURE(SendJobLosingItsPromotion(ui));
  ASSERT_EQ(Chain().Sim("call CopyPromoteJobNextV1=refuse"), "ok");
  const chain::SimJob first = SimJobState(Chain());
  ASSERT_TRUE(ui.WaitCount("err-return", 1, 300000)) << ui.Received();
  const std::string out = ui.Received();
  EXPECT_NE(out.find("<errorId>1003</errorId>"), std::string::npos) << out;
  EXPECT_NE(out.find("&lt;number&gt;9010&lt;/number&gt;"), std::string::npos) << out;
  EXPECT_EQ(out.find("&lt;number&gt;9008&lt;/number&gt;"), std::string::npos) << out;
  EXPECT_EQ(chain::Count(Chain().SimRecord(), "name=\"CopyDeleteJobV1\""), 1u);
  const chain::SimJob held = SimJobState(Chain(), std::to_string(first.id));
  EXPECT_EQ(held.state, 1) << "the copier still holds the job pending";
  EXPECT_EQ(held.made, 0);

  ASSERT_EQ(Chain().Sim("call CopyPromoteJobNextV1=answer"), "ok");
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
  const chain::SimJob next = SimJobState(Chain());
  EXPECT_NE(next.id, first.id);
  EXPECT_EQ(next.state, 7);
  EXPECT_EQ(next.made, 2);
}

// The same cut, but the bridge that ran the job ends before it could release it: a new bridge,
// asked by the UI to follow the job, never had the job numbered for it (another local program's
// job could carry the number), so it tells the job as the copier holds it and does nothing to it:
// held unstarted, the follow ends in the bridge's words that the copier holds it without starting
// it (9010).
TEST_F(CopyJobChain, AFollowedJobHeldUnstartedIsToldAndLeftByANewBridge) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--call", "CopyPromoteJobNextV1=lose-next"}}));
  {
    chain::UiSocket ui;
    ASSERT_NO_FATAL_FAILURE(SendJobLosingItsPromotion(ui));
  }  // the UI goes, and the bridge with it, before machine services gives the lost call up
  EXPECT_EQ(Chain().WaitBridge(240000), 0);
  const chain::SimJob held = SimJobState(Chain());
  ASSERT_EQ(held.state, 1) << "the copier holds the job unstarted";
  std::string error;
  ASSERT_TRUE(Chain().StartBridge(&error)) << error;
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(FollowRequest(held.id) + '\0'));
  ASSERT_TRUE(ui.WaitCount("status='pending'", 1, 240000)) << ui.Received();
  ASSERT_TRUE(ui.WaitCount("err-return", 1, 240000)) << ui.Received();
  EXPECT_EQ(chain::Count(ui.Received(), "&lt;number&gt;9010&lt;/number&gt;"), 1u) << ui.Received();
  const std::string record = Chain().SimRecord();
  EXPECT_EQ(chain::Count(record, "name=\"CopyPromoteJobNextV1\""), 1u) << "only the lost one: " << record;
  EXPECT_EQ(chain::Count(record, "name=\"CopyDeleteJobV1\""), 0u) << record;
  EXPECT_EQ(SimJobState(Chain(), std::to_string(held.id)).state, 1);
}

// The copier is switched off at the third copy of a job of thirty and stays off 8 s; on again, it
// numbers its jobs from 1, and another local program makes job 1 (unsubmitted while it sets it
// up). The UI follows its job 1: the copier's job 1 is asked for other copies, so the UI's job
// ends as one whose end is not known (1003, the bridge's 9009), never as a job that made no copies
// (9008). The UI then follows job 2, the other program's next, which it leaves unsubmitted: never
// the session's, it is observed (held unsubmitted: not told), asked again a set-up's time later
// and, still unsubmitted, ends as not started (1002 with the bridge's 9008). Neither of the other
// program's jobs is deleted or released.
TEST_F(CopyJobChain, AFollowAfterTheCopierWasSwitchedOffAndOnLeavesAnotherProgramsJob) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.tickMs = 100}));
  chain::UiSocket ui;
  ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
  ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(30) + '\0'));
  chain::SimJob job;
  ASSERT_TRUE(chain::WaitUntil([&] {
    return chain::ReadSimJob(Chain().Sim("job state"), &job) && job.made >= 3;
  }, 240000));
  ASSERT_EQ(Chain().Sim("steps hold"), "ok");
  ASSERT_TRUE(ui.WaitCount("quantity-completed='", 1, 240000)) << ui.Received();
  std::string error;
  ASSERT_TRUE(Chain().KillSim(&error)) << error;
  ui.Drain(8000);
  ASSERT_TRUE(Chain().StartSim(&error)) << error;
  ASSERT_TRUE(ui.WaitCount("status='ready'", 2, 240000)) << ui.Received();
  TestProcess other;
  ASSERT_TRUE(other.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}, Chain().Environment(),
                          Chain().Folder()));
  ASSERT_TRUE(other.WaitOutput("ready", 240000)) << other.Output();
  other.Write(OtherClientsCreation());
  ASSERT_TRUE(other.WaitOutput("</job>", 240000)) << other.Output();
  ASSERT_EQ(SimJobState(Chain()).id, 1);

  const std::size_t before = ui.Received().size();
  ASSERT_TRUE(ui.SendBytes(FollowRequest(job.id) + '\0'));
  ASSERT_TRUE(ui.WaitCount("err-return", 1, 240000)) << ui.Received();
  const std::string out = ui.Received().substr(before);
  EXPECT_NE(out.find("<errorId>1003</errorId>"), std::string::npos) << out;
  EXPECT_NE(out.find("&lt;number&gt;9009&lt;/number&gt;"), std::string::npos) << out;
  EXPECT_EQ(out.find("&lt;number&gt;9008&lt;/number&gt;"), std::string::npos) << out;
  // A follow of a job the session never had (the other program's second job): told as the copier
  // holds it, nothing done to it.
  other.Write(OtherClientsCreation());
  ASSERT_TRUE(chain::WaitUntil([&] {
    other.WaitOutput("\x01", 50);
    return chain::Count(other.Output(), "</job>") >= 2;
  }, 240000)) << other.Output();
  ASSERT_EQ(SimJobState(Chain()).id, 2);
  const std::size_t second = ui.Received().size();
  ASSERT_TRUE(ui.SendBytes(FollowRequest(2) + '\0'));
  ASSERT_TRUE(ui.Send({"Ping"}));
  ASSERT_TRUE(ui.WaitCount("<Ping!/>", 1, 240000)) << ui.Received();
  ASSERT_TRUE(ui.WaitCount("<errorId>", 2, 240000)) << ui.Received().substr(second);
  const std::string followed = ui.Received().substr(second);
  EXPECT_EQ(chain::Count(followed, "jobid='2'"), 0u) << followed;
  EXPECT_EQ(chain::Count(followed, "<errorId>1002</errorId>"), 1u) << followed;
  EXPECT_NE(followed.find("&lt;number&gt;9008&lt;/number&gt;"), std::string::npos) << followed;
  const std::string record = Chain().SimRecord();
  EXPECT_EQ(chain::Count(record, "name=\"CopyDeleteJobV1\""), 0u) << record;
  EXPECT_EQ(chain::Count(record, "name=\"CopyPromoteJobNextV1\""), 0u) << record;
  for (const char* id : {"1", "2"}) EXPECT_EQ(SimJobState(Chain(), id).state, 0) << "the other program's job " << id;
  other.Write("quit");
  EXPECT_EQ(other.Wait(), 0) << other.Output();
}

// Another local program making copy jobs beside the session, through a router client of its own.
class OthersJobs : public CopyJobChain {
 protected:
  void TearDown() override {
    other_.Stop();
    CopyJobChain::TearDown();
  }
  // The chain, the UI connected and ready, and the other program's client.
  void Start(chain::UiSocket& ui, chain::Options options = {}) {
    ASSERT_NO_FATAL_FAILURE(StartChain(std::move(options)));
    ASSERT_TRUE(ui.Connect(Chain().Port(), 240000));
    ASSERT_TRUE(ui.WaitCount("status='ready'", 1, 240000)) << ui.Received();
    ASSERT_NO_FATAL_FAILURE(StartOther());
  }
  void StartOther() {
    other_.Stop();
    ASSERT_TRUE(other_.Start(std::string(COPIER_BIN_DIR) + "/routerdrv", {"client"}, Chain().Environment(),
                             Chain().Folder()));
    ASSERT_TRUE(other_.WaitOutput("ready", 240000)) << other_.Output();
  }
  // The other program's job of `copies` copies, submitted (the copier holds it pending: its
  // program never promotes it) or held unsubmitted as its program sets it up; its number.
  int OthersJob(int copies, bool submit) {
    const std::size_t made = chain::Count(other_.Output(), "</job>");
    other_.Write(OtherClientsCreation());
    EXPECT_TRUE(chain::WaitUntil([&] {
      other_.WaitOutput("\x01", 50);
      return chain::Count(other_.Output(), "</job>") > made;
    }, 240000)) << other_.Output();
    const int job = SimJobState(Chain()).id;
    other_.Write(OtherClientsQuantity(job, copies));
    if (submit) other_.Write(OtherClientsSubmission(job));
    EXPECT_TRUE(chain::WaitUntil([&] {
      const chain::SimJob j = SimJobState(Chain(), std::to_string(job));
      return j.requested == copies && j.state == (submit ? 1 : 0);
    }, 240000)) << Chain().Sim("job state " + std::to_string(job));
    return job;
  }
  // The calls copier-sim has of that name for the job.
  std::size_t CallsFor(const std::string& name, int job) {
    const std::string record = Chain().SimRecord(), open = "<Request ", close = "</Request>";
    std::size_t calls = 0;
    for (std::size_t at = record.find(open); at != std::string::npos; at = record.find(open, at + 1)) {
      const std::string call = record.substr(at, record.find(close, at) - at);
      if (call.find("name=\"" + name + "\"") != std::string::npos &&
          call.find("<job>" + std::to_string(job) + "</job>") != std::string::npos)
        ++calls;
    }
    return calls;
  }

  TestProcess other_;
};

// Another program's job, held unsubmitted as its program sets it up, followed by its number alone
// (the copier never numbered it for this session). While it is followed, the user's next job goes
// and completes. Followed again, the UI's pause and deletion of it are refused in the bridge's own
// words and nothing is sent (the copier's MarkStopV1 would pause every job, its CopyDeleteJobV1
// end the other program's). The other program's job is left as it was.
TEST_F(OthersJobs, AJobNotProvenTheSessionsHoldsNoJobAndIsNeverActedOn) {
  chain::UiSocket ui;
  ASSERT_NO_FATAL_FAILURE(Start(ui));
  const int others = OthersJob(2, false);
  ASSERT_TRUE(ui.SendBytes(FollowRequest(others) + '\0'));
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(chain::WaitUntil(
      [&] { return ui.WaitCount("status='completed'", 1, 50) || ui.WaitCount("<errorId>1001</errorId>", 1, 50); },
      240000)) << ui.Received();
  EXPECT_EQ(chain::Count(ui.Received(), "<errorId>1001</errorId>"), 0u) << ui.Received();
  const chain::SimJob mine = SimJobState(Chain());
  EXPECT_NE(mine.id, others);
  EXPECT_EQ(mine.made, 2);

  const std::size_t before = ui.Received().size();
  ASSERT_TRUE(ui.SendBytes(FollowRequest(others) + '\0'));
  for (const char* action : {"pause", "delete"}) ASSERT_TRUE(ui.SendBytes(ControlRequest(action, others)));
  const auto acted = [&] {
    const std::string record = Chain().SimRecord();
    return record.find("name=\"MarkStopV1\"") != std::string::npos || CallsFor("CopyDeleteJobV1", others) > 0;
  };
  ASSERT_TRUE(chain::WaitUntil(
      [&] { return acted() || ui.WaitCount("&lt;number&gt;9011&lt;/number&gt;", 2, 50); },
      240000)) << ui.Received().substr(before);
  EXPECT_FALSE(acted()) << Chain().SimRecord();
  const std::string out = ui.Received().substr(before);
  EXPECT_EQ(chain::Count(out, "<errorFunction>ProcessCopyJobStatus</errorFunction>"), 2u) << out;
  const chain::SimJob left = SimJobState(Chain(), std::to_string(others));
  EXPECT_EQ(left.state, 0) << "the other program's job";
  EXPECT_EQ(CallsFor("CopyPromoteJobNextV1", others), 0u);
}

// The copier is switched off and on as the session's job of one copy waits on it; on again, it
// numbers its jobs from 1, and another program makes job 1 of one copy too and submits it. The UI
// follows its job with its one copy: the copies alone prove nothing, so the job is told as
// observed and never released; held unstarted, its follow ends in the bridge's words that the
// copier holds it without starting it (9010), never "complete". The other program's job stays
// pending.
TEST_F(OthersJobs, TheSameCopiesAfterTheCopierWasSwitchedOffAndOnAreNoProof) {
  chain::UiSocket ui;
  ASSERT_NO_FATAL_FAILURE(Start(ui));
  ASSERT_EQ(Chain().Sim("steps hold"), "ok");
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(1) + '\0'));
  ASSERT_TRUE(ui.WaitCount("<details jobid='", 1, 240000)) << ui.Received();
  const chain::SimJob mine = SimJobState(Chain());
  std::string error;
  ASSERT_TRUE(Chain().KillSim(&error)) << error;
  ASSERT_TRUE(ui.WaitCount("status='not-responding'", 1, 240000)) << ui.Received();
  ASSERT_TRUE(Chain().StartSim(&error)) << error;
  ASSERT_TRUE(ui.WaitCount("status='ready'", 2, 240000)) << ui.Received();
  ASSERT_NO_FATAL_FAILURE(StartOther());
  const int others = OthersJob(1, true);
  ASSERT_EQ(others, mine.id) << "the copier numbers its jobs again";

  const std::size_t before = ui.Received().size();
  ASSERT_TRUE(ui.SendBytes(FollowRequest(mine.id, 1) + '\0'));
  ASSERT_TRUE(chain::WaitUntil(
      [&] {
        return CallsFor("CopyPromoteJobNextV1", others) > 0 || ui.WaitCount("&lt;number&gt;9010&lt;/number&gt;", 1, 50);
      },
      240000)) << ui.Received().substr(before);
  const std::string out = ui.Received().substr(before);
  EXPECT_NE(out.find("<errorId>1003</errorId>"), std::string::npos) << out;
  EXPECT_NE(out.find("observed='yes'"), std::string::npos) << out;
  EXPECT_EQ(out.find("status='completed'"), std::string::npos) << out;
  EXPECT_EQ(CallsFor("CopyPromoteJobNextV1", others), 0u) << Chain().SimRecord();
  EXPECT_EQ(CallsFor("CopyDeleteJobV1", others), 0u) << Chain().SimRecord();
  const chain::SimJob left = SimJobState(Chain(), std::to_string(others));
  EXPECT_EQ(left.state, 1) << "the other program's job, still pending";
  EXPECT_EQ(left.made, 0);
}

// Another program's job is held pending (its program never promotes it) while the session's own
// job of as many copies completes. The UI follows the other job by its number: told as observed,
// never released, its follow ends in the bridge's words (9010). The bridge is then stopped until
// the router cuts it off, and goes on: the other program's job is still never promoted, and the
// session's next job completes.
TEST_F(OthersJobs, AJobFollowedByItsNumberIsNotPromotedAfterACutOff) {
  chain::UiSocket ui;
  ASSERT_NO_FATAL_FAILURE(Start(ui));
  const int others = OthersJob(2, true);
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(2) + '\0'));
  ASSERT_TRUE(ui.WaitCount("status='completed'", 1, 240000)) << ui.Received();
  ASSERT_NE(SimJobState(Chain()).id, others);
  ASSERT_TRUE(ui.SendBytes(FollowRequest(others) + '\0'));
  ASSERT_TRUE(ui.WaitCount("<details jobid='" + std::to_string(others) + "'", 1, 240000)) << ui.Received();

  // Stopped until the router has cut it off: a tray's news, which the router brings it, waits.
  const pid_t bridge = Chain().BridgePid();
  ::kill(bridge, SIGSTOP);
  const std::string fill = Chain().Sim("tray fill 0 1 7");
  const bool cut = chain::WaitUntil(
      [&] { return Chain().Records().find("cut off") != std::string::npos || Chain().BridgeEnded(); }, 240000);
  int code = 0;
  const bool ended = Chain().BridgeEnded(&code);
  if (!ended) ::kill(bridge, SIGCONT);
  ASSERT_EQ(fill, "ok");
  ASSERT_FALSE(ended) << "the stopped bridge ended, exit status " << code;
  ASSERT_TRUE(cut) << "the router did not cut the stopped bridge off";
  ASSERT_TRUE(ui.WaitCount("status='not-responding' cause='chain'", 1, 240000)) << ui.Received();
  ASSERT_TRUE(chain::WaitUntil(
      [&] { return ui.Send({"Ping"}) && ui.WaitCount("status='ready'", 2, 2000); }, 240000))
      << ui.Received();
  // The next job: it goes once what the session followed has been asked after again.
  const std::size_t completions = chain::Count(ui.Received(), "status='completed'");
  ASSERT_TRUE(ui.SendBytes(BasicJobRequest(1) + '\0'));
  ASSERT_TRUE(chain::WaitUntil(
      [&] {
        return ui.WaitCount("status='completed'", completions + 1, 50) ||
               ui.WaitCount("<errorId>1001</errorId>", 1, 50) || CallsFor("CopyPromoteJobNextV1", others) > 0;
      },
      240000)) << ui.Received();
  EXPECT_EQ(CallsFor("CopyPromoteJobNextV1", others), 0u) << Chain().SimRecord();
  const std::string out = ui.Received();
  EXPECT_NE(out.find("&lt;number&gt;9010&lt;/number&gt;"), std::string::npos) << out;
  EXPECT_EQ(chain::Count(out, "<errorId>1001</errorId>"), 0u) << out;
  const chain::SimJob left = SimJobState(Chain(), std::to_string(others));
  EXPECT_EQ(left.state, 1) << "the other program's job, still pending";
  EXPECT_EQ(left.made, 0);
}

// A copy job whose text is not well-formed is refused with an err-return, as a bad request is:
// nothing is asked of the copier for it, and the session goes on.
TEST_F(CopyJobChain, MalformedCopyJobIsRefusedAndNothingIsMade) {
  StartChain();
  std::string unclosed = BasicJobRequest(2), stray = BasicJobRequest(3);
  const std::string end = "        </basic-copy>\n";
  unclosed.erase(unclosed.find(end), end.size());
  stray.insert(stray.find("    </copy-job>"), "</tray>\n");
  const std::string out = Ui({"expect status='ready'", RawStep(unclosed),
                              "expect Malformed copy-job (not well-formed XML)", RawStep(stray),
                              "expect Malformed copy-job (not well-formed XML)", "send Ping", "expect <Ping!/>",
                              "close"});
  EXPECT_EQ(chain::Count(out, "<errorId>1</errorId>"), 2u) << out;
  const std::string record = Chain().SimRecord();
  EXPECT_EQ(record.find("name=\"CopyCreateJobV1\""), std::string::npos) << record;
}

// Brand M's copier (the Quarn family, served over USB) is ready, and its tray media-size range
// query runs step by step to the answer: each tray with its number and acceptable range.
TEST_F(CopyJobChain, BrandMTrayRangeQuery) {
  chain::Options options;
  options.link = chain::Link::usb;
  options.brand = "M";
  ASSERT_NO_FATAL_FAILURE(StartChain(options));
  const std::string out = Ui({"expect status='ready'", "send trays-mediasize-range",
                              "expect </trays-mediasize-range-response>", "close"});
  const size_t at = out.find("<trays-mediasize-range-response>");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string answer = out.substr(at, out.find("</trays-mediasize-range-response>", at) - at);
  for (int tray : {1, 2}) {
    const std::string value = "<train>1</train>\n    <stack>1</stack>\n    <location>" +
                              std::to_string(tray) + "</location>\n    <trayNumber>" +
                              std::to_string(tray) + "</trayNumber>";
    const size_t v = answer.find(value);
    ASSERT_NE(v, std::string::npos) << value << "\n" << answer;
    const size_t range = answer.find("acceptableRange", v);
    ASSERT_NE(range, std::string::npos) << answer;
    EXPECT_LT(range, answer.find("</value>", v)) << answer;
  }
}

}  // namespace
