// Tolvi's copy job typed at the keyboard, shared by the test programs of each link. A program on
// RNDIS includes private_network.h first: its job skips, with the reason, where that link cannot run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Run.h"

namespace {

// The index of each phrase's first utterance after the one before it; -1 from the first missing on.
std::vector<int> InOrder(const std::vector<e2e::Utterance>& spoken, const std::vector<e2e::Phrase>& texts) {
  std::vector<int> at;
  size_t from = 0;
  for (const e2e::Phrase& text : texts) {
    int found = -1;
    for (size_t i = from; i < spoken.size() && found < 0 && (at.empty() || at.back() >= 0); ++i)
      if (text.In(spoken[i].plain)) found = static_cast<int>(i);
    at.push_back(found);
    if (found >= 0) from = static_cast<size_t>(found) + 1;
  }
  return at;
}

std::string Listing(const std::vector<e2e::Utterance>& spoken) {
  std::string all;
  for (const e2e::Utterance& u : spoken) all += "  " + u.plain + "\n";
  return all;
}

// Presses the key until an utterance after the ones so far says the phrase; false when none did
// within the presses. A press is repeated when the text has not come within 5 s; after the last
// one the wait is the run's own (a guard against a hang only), so a slow answer does not fail it.
bool PressUntil(e2e::Run& run, const std::string& key, const e2e::Phrase& text, int presses = 6) {
  for (int i = 0; i < presses; ++i) {
    const size_t before = run.Utterances().size();
    if (!run.Keys().Type({key})) return false;
    if (i + 1 < presses ? run.WaitUtterance(text, before, 5000) >= 0 : run.WaitUtterance(text, before) >= 0)
      return true;
  }
  return false;
}

// The keys of a job on the main dialog once the copier is ready: the copies typed into Quantity,
// the tray chosen in Paper tray when given (its name), on the Original page the originals on the
// glass (this copier family reads the feeder only when it reports originals there), then F10.
// `chosen` runs once the tray is chosen.
void TypeJob(e2e::Run& run, const std::string& copies, const std::string& tray,
             const std::function<void()>& chosen = {}) {
  ASSERT_TRUE(run.Keys().Focus(run.Window()));
  // Quantity may have the focus already: the dialog gives it to Quantity once the copier is ready.
  const int ready = run.WaitUtterance("The copier is ready to copy.");
  ASSERT_GE(ready, 0);
  ASSERT_TRUE(run.Keys().Type({"alt+q"}));
  ASSERT_GE(run.WaitUtterance("edit Alt-Q Quantity", static_cast<size_t>(ready)), 0) << Listing(run.Utterances());
  ASSERT_TRUE(run.Keys().Type({"BackSpace"}));
  ASSERT_TRUE(PressUntil(run, copies, copies, 1));
  if (!tray.empty()) {
    ASSERT_TRUE(PressUntil(run, "alt+p", "list Alt-P Paper tray"));
    ASSERT_TRUE(PressUntil(run, "Down", e2e::TrayValue(tray)));
  }
  if (chosen) {
    chosen();
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The Original page: its first control takes the focus, and none of the Basic page's controls
  // that the focus passes as they hide is spoken.
  const size_t page = run.Utterances().size();
  ASSERT_TRUE(PressUntil(run, "alt+2", "Original page."));
  const int input = run.WaitUtterance("list Alt-O Original input", page);
  ASSERT_GE(input, 0) << Listing(run.Utterances());
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  for (int i = static_cast<int>(page); i < input; ++i)
    EXPECT_NE(spoken[i].plain, "list Alt-l Stapling") << Listing(spoken);
  // The glass whatever the list starts at.
  ASSERT_TRUE(run.Keys().Type({"Home"}));
  ASSERT_TRUE(PressUntil(run, "Down", "Glass, size chosen"));
  ASSERT_TRUE(PressUntil(run, "F10", "The copy job is sent.", 1));
}

// A copy job typed at the keyboard runs to its end over each link: what was typed, the job's
// statuses and its end are spoken in order, and the copier got one job of 2 copies from tray 2.
class E2eCopyJob : public e2e::RunTest, public ::testing::WithParamInterface<chain::Link> {};

TEST_P(E2eCopyJob, TwoCopiesFromTrayTwoRunToCompleted) {
#ifdef REQUIRE_PRIVATE_LOOPBACK
  if (GetParam() == chain::Link::rndis) {
    REQUIRE_PRIVATE_LOOPBACK();
  }
#endif
  ASSERT_NO_FATAL_FAILURE(StartRun({.link = GetParam()}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance("The copier is ready to copy."), 0);
  ASSERT_NO_FATAL_FAILURE(TypeJob(run, "2", "Tray 2"));
  ASSERT_GE(run.WaitUtterance("The copy job is complete."), 0);
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  const std::vector<int> at =
      InOrder(spoken, {"edit Alt-Q Quantity", "2", "list Alt-P Paper tray", e2e::TrayValue("Tray 2"),
                       "The copy job is sent.", "The copy job is complete."});
  ASSERT_EQ(std::count(at.begin(), at.end(), -1), 0) << Listing(spoken);
  EXPECT_TRUE(e2e::JobProgressHeard(spoken, at[4], at[5])) << Listing(spoken);

  const std::string record = run.Chain().SimRecord();
  size_t creates = 0;
  for (size_t p = record.find("\"CopyCreateJobV1\""); p != std::string::npos; p = record.find("\"CopyCreateJobV1\"", p + 1))
    ++creates;
  EXPECT_EQ(creates, 1u) << record;
  EXPECT_NE(record.find("<quantity>2</quantity>"), std::string::npos) << record;
  const size_t tray = record.find("<SpecifiedTray>2");
  ASSERT_NE(tray, std::string::npos) << record;
  EXPECT_NE(record.find("<tLocation>2</tLocation>", tray), std::string::npos) << record;

  std::string error, left;
  ASSERT_TRUE(run.CloseTolvi(&error)) << error;
  EXPECT_EQ(run.WaitTolvi(), 0);
  EXPECT_TRUE(run.CheckEnd(&left)) << left;
}

}  // namespace
