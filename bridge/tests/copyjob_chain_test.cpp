// The copy job end to end: bridge-client as the UI, the bridge, the router, machine services and
// copier-sim as processes, on the serial and USB links; the job's status words as the UI hears
// them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ChainTest.h"
#include "ReferenceJob.h"

namespace {

// A request as one "send raw" step (its line feeds escaped).
std::string Raw(const std::string& text) {
  std::string out = "send raw ";
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// The basic job: copies on automatically selected paper, nothing else chosen.
std::string BasicJob(int copies) {
  return "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job'>\n    <copy-job>\n"
         "        <basic-copy quantity='" +
         std::to_string(copies) +
         "' stock-tray='auto' platen='0'>\n            <output collated='true' />\n"
         "            <plex from='1' to='1' rotate-side-two='false' />\n        </basic-copy>\n    </copy-job>\n"
         "</client-request>\n";
}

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
};

class CopyJobOverLink : public CopyJobChain, public ::testing::WithParamInterface<chain::Link> {};

TEST_P(CopyJobOverLink, CompletesWithTheStatusWordsInOrder) {
  chain::Options options;
  options.link = GetParam();
  StartChain(options);
  const std::string out = Ui({"expect status='ready'", Raw(BasicJob(2)), "expect status='completed'", "close"});
  EXPECT_EQ(Joined(StatusWords(out)), "pending, scanning, printing, completed") << out;
  EXPECT_NE(out.find("quantity-completed='2'"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Links, CopyJobOverLink, ::testing::Values(chain::Link::serial, chain::Link::usb),
                         [](const auto& info) { return info.param == chain::Link::usb ? "usb" : "serial"; });

// Held for paper: the out-of-paper status is set, the copier fills a tray, the status is cleared
// and the job goes on.
TEST_F(CopyJobChain, HeldForPaperThenReleasedByATray) {
  StartChain({.simArgs = {"--scenario", "held-for-paper"}});
  const std::string out = Ui({"expect status='ready'", Raw(BasicJob(1)), "expect status='held'",
                              "expect status='completed'", "close"});
  EXPECT_EQ(Joined(StatusWords(out)), "pending, scanning, held, printing, completed") << out;
  const size_t set = out.find("chain='7' link='100' extension='0' state='SCSset'");
  ASSERT_NE(set, std::string::npos) << out;
  EXPECT_NE(out.find("chain='7' link='100' extension='0' state='SCSclear'", set), std::string::npos) << out;
}

TEST_F(CopyJobChain, CompletedWithErrors) {
  StartChain({.simArgs = {"--scenario", "completed-with-errors"}});
  const std::string out =
      Ui({"expect status='ready'", Raw(BasicJob(1)), "expect status='completed - errors'", "close"});
  EXPECT_NE(out.find("errors='1'"), std::string::npos) << out;
}

TEST_F(CopyJobChain, ValidationErrorReachesTheUi) {
  StartChain({.simArgs = {"--scenario", "validation-error"}});
  const std::string out = Ui({"expect status='ready'", Raw(BasicJob(1)), "type job-validation",
                              "expect status='completed - terminated'", "close"});
  EXPECT_NE(out.find("jve='1'"), std::string::npos) << out;
}

TEST_F(CopyJobChain, PauseResumeAndDelete) {
  StartChain();
  const std::string out = Ui({"expect status='ready'", Raw(BasicJob(400)), "expect status='printing'",
                              "send copy-job-status pause 1", "expect status='paused'",
                              "send copy-job-status resume 1", "expect status='printing'",
                              "send copy-job-status delete 1", "expect status='cancelled'", "close"});
  EXPECT_EQ(Joined(StatusWords(out)), "pending, scanning, printing, paused, printing, cancelled") << out;
}

// The copier falls asleep after three idle steps: the job wakes it, and the power-saver status (a
// plain status code) is heard cleared. Steps of a second leave the bridge time to submit the job
// between the wake and the next sleep.
TEST_F(CopyJobChain, SleepingCopierIsWokenForTheJob) {
  StartChain({.simArgs = {"--scenario", "falls-asleep"}, .tickMs = 1000});
  const std::string out = Ui({"expect status='ready'", "expect chain='1' link='500' extension='0' state='SCSset'",
                              Raw(BasicJob(1)), "expect status='completed'", "close"});
  EXPECT_NE(out.find("chain='1' link='500' extension='0' state='SCSclear' text='The copier is in power saver mode'"),
            std::string::npos)
      << out;
}

// The line goes down while the job prints: the UI hears the copier not responding, then ready
// again once the line is back.
TEST_F(CopyJobChain, LinkLossMidJobIsHeardAndTheLinkComesBack) {
  StartChain();
  TestProcess& ui = Chain().Client({"expect status='ready'", Raw(BasicJob(400)), "expect status='printing'",
                                    "expect status='not-responding'", "expect status='ready'", "close"},
                                   240000);
  ASSERT_TRUE(ui.WaitOutput("status='printing'", 240000)) << ui.Output();
  EXPECT_EQ(Chain().Sim("link down").rfind("ok", 0), 0u);
  ASSERT_TRUE(ui.WaitOutput("status='not-responding'", 240000)) << ui.Output();
  EXPECT_EQ(Chain().Sim("link up").rfind("ok", 0), 0u);
  EXPECT_EQ(ui.Wait(300000), 0) << ui.Output();
}

}  // namespace
