// Keys at the main dialog's edges over the whole chain: Tolvi under Xvfb with the recording voice,
// keys typed into its windows, copier-sim's record of what reached the copier.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Run.h"

namespace {

using E2eKeys = e2e::RunTest;

constexpr const char* kReady = "The copier is ready to copy.";
// Exit's name as a focus move to it says it.
constexpr const char* kExitName = "button Alt-x Exit";

using e2e::Listing;
using e2e::OtherWindowShown;

// Presses the key until an utterance after it says the phrase (a press is repeated when it has not
// come within 5 s; the last wait is the run's own). The index of that utterance, or -1.
int PressUntil(e2e::Run& run, const std::string& key, const e2e::Phrase& text, int presses = 4) {
  for (int i = 0; i < presses; ++i) {
    const size_t before = run.Utterances().size();
    if (!run.Keys().Type({key})) return -1;
    const int at = run.WaitUtterance(text, before, i + 1 < presses ? 5000 : 60000);
    if (at >= 0) return at;
  }
  return -1;
}

// The first utterance from `from` on that says the phrase, or -1.
int Find(const e2e::Run& run, const e2e::Phrase& text, size_t from) {
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  for (size_t i = from; i < spoken.size(); ++i)
    if (text.In(spoken[i].plain)) return static_cast<int>(i);
  return -1;
}

// Once the copier is ready, Alt+Q and its focus heard (Quantity may have the focus already: the
// dialog gives it to Quantity once the copier is ready).
void ToQuantity(e2e::Run& run) {
  const int ready = run.WaitUtterance(kReady);
  ASSERT_GE(ready, 0);
  ASSERT_TRUE(run.Keys().Focus(run.Window()));
  ASSERT_TRUE(run.Keys().Type({"alt+q"}));
  ASSERT_GE(run.WaitUtterance("edit Alt-Q Quantity", static_cast<size_t>(ready)), 0) << Listing(run);
}

// F10 sends the job, heard sent and then complete; copier-sim got that one job. Its record.
std::string SendOneJob(e2e::Run& run, size_t from) {
  EXPECT_GE(PressUntil(run, "F10", "The copy job is sent.", 1), 0) << Listing(run, from);
  EXPECT_GE(run.WaitUtterance("The copy job is complete.", from, 120000), 0) << Listing(run, from);
  const std::string record = run.Chain().SimRecord();
  EXPECT_EQ(chain::Count(record, "\"CopyCreateJobV1\""), 1u) << record;
  return record;
}

// At "ready", where a first job starts, the keys are on Quantity as Tolvi put them: a digit typed,
// Esc, and the digit again make that many copies, not the digit after the value Esc gave back.
TEST_F(E2eKeys, EscAtReadyGivesBackQuantitySelected) {
  ASSERT_NO_FATAL_FAILURE(StartRun({}));
  e2e::Run& run = TheRun();
  const int ready = run.WaitUtterance(kReady);
  ASSERT_GE(ready, 0);
  ASSERT_TRUE(run.Keys().Focus(run.Window()));
  ASSERT_GE(run.WaitUtterance("edit Alt-Q Quantity", static_cast<size_t>(ready)), 0) << Listing(run);
  size_t from = run.Utterances().size();
  ASSERT_GE(PressUntil(run, "3", "3", 1), 0) << Listing(run, from);
  ASSERT_GE(PressUntil(run, "Escape", "1", 1), 0) << Listing(run, from);
  from = run.Utterances().size();
  ASSERT_TRUE(run.Keys().Type({"3"}));
  ASSERT_TRUE(run.WaitFor([&] { return Find(run, "3", from) >= 0 || Find(run, "13", from) >= 0; }))
      << Listing(run, from);
  EXPECT_EQ(Find(run, "13", from), -1) << Listing(run, from);
  const std::string record = SendOneJob(run, from);
  EXPECT_NE(record.find("<quantity>3</quantity>"), std::string::npos) << record;

  std::string error, left;
  ASSERT_TRUE(run.CloseTolvi(&error)) << error;
  EXPECT_EQ(run.WaitTolvi(), 0);
  EXPECT_TRUE(run.CheckEnd(&left)) << left;
}

// Alt+1/2/3 leave the focused control by its rules: a typed reduce/enlarge below the smallest size
// is said corrected before the new page, a custom width out of range keeps the page and the focus
// (and F10 sends nothing), and the copier receives only what the user was told.
TEST_F(E2eKeys, APageKeyLeavesTheControlByItsRules) {
  ASSERT_NO_FATAL_FAILURE(StartRun({}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  ASSERT_TRUE(run.Keys().Focus(run.Window()));

  ASSERT_GE(PressUntil(run, "alt+r", "list Alt-R Reduce/Enlarge"), 0) << Listing(run);
  ASSERT_GE(PressUntil(run, "1", "1", 1), 0);
  ASSERT_GE(PressUntil(run, "0", "10", 1), 0);
  size_t from = run.Utterances().size();
  const int page = PressUntil(run, "alt+2", "Original page.", 1);
  ASSERT_GE(page, 0) << Listing(run, from);
  const int corrected = Find(run, "The smallest size is 25 percent; 25 percent is chosen.", from);
  ASSERT_GE(corrected, 0) << Listing(run, from);
  EXPECT_LT(corrected, page) << Listing(run, from);

  ASSERT_GE(run.WaitUtterance("list Alt-O Original input", from), 0) << Listing(run, from);
  ASSERT_TRUE(run.Keys().Type({"Home"}));
  ASSERT_GE(PressUntil(run, "Down", "Glass, size chosen"), 0) << Listing(run, from);
  ASSERT_GE(PressUntil(run, "alt+z", "list Alt-z Original size"), 0) << Listing(run, from);
  ASSERT_GE(PressUntil(run, "End", "Custom"), 0) << Listing(run, from);
  ASSERT_GE(PressUntil(run, "alt+w", "edit Alt-W Width"), 0) << Listing(run, from);
  ASSERT_GE(PressUntil(run, "2", "2", 1), 0);
  ASSERT_GE(PressUntil(run, "0", "20", 1), 0);
  from = run.Utterances().size();
  ASSERT_GE(PressUntil(run, "alt+1", "The width must be from 1 to 17 inches.", 1), 0) << Listing(run, from);
  ASSERT_GE(PressUntil(run, "F10", "The width must be from 1 to 17 inches.", 1), 0) << Listing(run, from);
  // The page and the focus stayed: the width is typed again, and the job goes with it.
  ASSERT_TRUE(run.Keys().Type({"BackSpace", "BackSpace", "1"}));
  ASSERT_GE(PressUntil(run, "1", "11", 1), 0) << Listing(run, from);
  EXPECT_EQ(Find(run, "Basic page.", from), -1) << Listing(run, from);
  const std::string record = SendOneJob(run, from);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(record.find("<rePercentage>25"), std::string::npos) << record;
  EXPECT_NE(record.find("<width>279"), std::string::npos) << record;
  EXPECT_EQ(record.find("<width>508"), std::string::npos) << record;

  std::string error, left;
  ASSERT_TRUE(run.CloseTolvi(&error)) << error;
  EXPECT_EQ(run.WaitTolvi(), 0);
  EXPECT_TRUE(run.CheckEnd(&left)) << left;
}

// A digit held two seconds in a full Quantity, on an X server that repeats it, beside a CPU hog
// (so that Tolvi reads the repeats late): the refusal is heard once for the hold.
TEST_F(E2eKeys, AHeldDigitIsRefusedOnceWhateverTheRepeats) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.keyRepeat = true}));
  e2e::Run& run = TheRun();
  ASSERT_NO_FATAL_FAILURE(ToQuantity(run));
  ASSERT_TRUE(run.Keys().Type({"BackSpace", "9", "9", "9"}));
  ASSERT_GE(PressUntil(run, "9", "9999", 1), 0) << Listing(run);
  const std::string refused = "The quantity is a number from 1 to 9999; that was not taken.";
  const size_t from = run.Utterances().size();
  std::atomic<bool> hogging{true};
  std::vector<std::thread> hog;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    hog.emplace_back([&] {
      while (hogging.load(std::memory_order_relaxed)) {
      }
    });
  const bool down = run.Keys().Run({"keydown", "9"}) == 0;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the hold itself
  const bool up = run.Keys().Run({"keyup", "9"}) == 0;
  hogging = false;
  for (std::thread& t : hog) t.join();
  ASSERT_TRUE(down && up);
  // The value asked for comes after whatever the hold said.
  ASSERT_GE(PressUntil(run, "F2", "9999", 1), 0) << Listing(run, from);
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  int refusals = 0;
  for (size_t i = from; i < spoken.size(); ++i)
    refusals += e2e::Phrase(refused).In(spoken[i].plain);
  EXPECT_EQ(refusals, 1) << Listing(run, from);

  std::string error, left;
  ASSERT_TRUE(run.CloseTolvi(&error)) << error;
  EXPECT_EQ(run.WaitTolvi(), 0);
  EXPECT_TRUE(run.CheckEnd(&left)) << left;
}

// A visible window of Tolvi's other than its main one, focused; 0 when there is none.
unsigned long FocusOtherWindow(const e2e::Run& run) {
  std::string out;
  if (run.Keys().Run({"search", "--onlyvisible", "--pid", std::to_string(run.TolviPid()), "--name", "."}, &out) != 0)
    return 0;
  for (std::stringstream lines(out); std::getline(lines, out);) {
    const unsigned long w = std::stoul(out);
    std::string focused;
    if (w != run.Window() && run.Keys().Run({"windowfocus", std::to_string(w)}) == 0 &&
        run.Keys().Run({"getwindowfocus"}, &focused) == 0 && std::strtoul(focused.c_str(), nullptr, 10) == w)
      return w;
  }
  return 0;
}


// The copier's link goes down under a window over the main one: the loss is spoken (its utterance
// `lost`), the window closes, and the keys are said to be on Exit.
void LoseTheLinkUnderTheWindow(e2e::Run& run, int& lost) {
  const size_t before = run.Utterances().size();
  ASSERT_EQ(run.Chain().Sim("link down"), "ok");
  lost = run.WaitUtterance("The copier is not responding.", before, 120000);
  ASSERT_GE(lost, 0) << Listing(run, before);
  EXPECT_TRUE(run.WaitFor([&] { return !OtherWindowShown(run); })) << "the window outlived its connection";
  EXPECT_GE(run.WaitUtterance(kExitName, static_cast<size_t>(lost)), 0) << Listing(run, before);
}

// The copier stops responding while the user-number dialog is open: the dialog closes with its
// connection, the user hears where the keys are, and once the copier is back its new dialog takes
// the number. F2 in its empty box says that it is empty.
TEST_F(E2eKeys, ThePinDialogClosesWhenTheCopierStopsResponding) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--scenario", "pin-required"}}));
  e2e::Run& run = TheRun();
  ASSERT_TRUE(run.WaitFor([&] { return FocusOtherWindow(run) != 0; }, 120000)) << "no PIN dialog focused";
  ASSERT_GE(PressUntil(run, "F2", "The box is empty.", 1), 0) << Listing(run);
  ASSERT_TRUE(run.Keys().Type({"1", "2"}));
  const size_t before = run.Utterances().size();
  int lost = -1;
  ASSERT_NO_FATAL_FAILURE(LoseTheLinkUnderTheWindow(run, lost));
  // The Enter meant for the number reaches Exit, given the keys by the loss: it asks, and Tolvi stays.
  ASSERT_TRUE(run.Keys().Focus(run.Window()));
  const size_t enter = run.Utterances().size();
  ASSERT_TRUE(run.Keys().Type({"Return"}));
  ASSERT_GE(run.WaitUtterance(e2e::Phrase::Text(124), enter), 0) << Listing(run, before);
  EXPECT_EQ(run.TolviEnded(), "");

  EXPECT_EQ(run.Chain().Sim("link up").rfind("ok ", 0), 0u);
  ASSERT_TRUE(run.WaitFor([&] { return FocusOtherWindow(run) != 0; }, 120000)) << "no PIN dialog after the return";
  std::vector<std::string> keys;
  for (char c : std::string("13579")) keys.push_back(std::string(1, c));  // an account of copier-sim's
  keys.push_back("Return");
  ASSERT_TRUE(run.Keys().Type(keys));
  ASSERT_TRUE(run.WaitFor([&] { return run.Chain().SimRecord().find("TripleAGetAccountV1") != std::string::npos; }));
  ASSERT_GE(run.WaitUtterance(kReady, static_cast<size_t>(lost)), 0) << Listing(run, before);

  std::string error, left;
  ASSERT_TRUE(run.CloseTolvi(&error)) << error;
  EXPECT_EQ(run.WaitTolvi(), 0);
  EXPECT_TRUE(run.CheckEnd(&left)) << left;
}

// About open from the window menu when the copier stops responding: it closes as the dialogs over
// the main window do, and the keys are back on the main window's Exit, which is said.
TEST_F(E2eKeys, AboutClosesWhenTheCopierStopsResponding) {
  ASSERT_NO_FATAL_FAILURE(StartRun({}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  ASSERT_TRUE(run.Keys().Focus(run.Window()));
  const size_t before = run.Utterances().size();
  ASSERT_TRUE(run.Keys().Type({"alt+space", "a"}));  // the window menu's About entry
  ASSERT_GE(run.WaitUtterance(e2e::Phrase::Text(1000), before), 0) << Listing(run, before);
  ASSERT_TRUE(run.WaitFor([&] { return OtherWindowShown(run); })) << "no About window";

  const size_t open = run.Utterances().size();
  int lost = -1;
  ASSERT_NO_FATAL_FAILURE(LoseTheLinkUnderTheWindow(run, lost));
  // The keys are the main window's: F3 names the focused control.
  ASSERT_TRUE(run.Keys().Focus(run.Window()));
  const size_t named = run.Utterances().size();
  ASSERT_GE(PressUntil(run, "F3", kExitName, 1), 0) << Listing(run, named);

  EXPECT_EQ(run.Chain().Sim("link up").rfind("ok ", 0), 0u);
  ASSERT_GE(run.WaitUtterance(kReady, static_cast<size_t>(lost)), 0) << Listing(run, open);
  std::string error, left;
  ASSERT_TRUE(run.CloseTolvi(&error)) << error;
  EXPECT_EQ(run.WaitTolvi(), 0);
  EXPECT_TRUE(run.CheckEnd(&left)) << left;
}

// On this copier, which reads its originals from the glass: a 0 typed into Quantity is answered
// with why the quantity is 1; the Original input starts on the glass, and after the feeder was
// chosen F9 puts it back there, so that F10 makes the job.
TEST_F(E2eKeys, ResetsAndCorrectionsGiveWhatTheCopierTakes) {
  ASSERT_NO_FATAL_FAILURE(StartRun({}));
  e2e::Run& run = TheRun();
  ASSERT_NO_FATAL_FAILURE(ToQuantity(run));
  ASSERT_TRUE(run.Keys().Type({"BackSpace"}));
  ASSERT_GE(PressUntil(run, "0", "The quantity is a number from 1 to 9999; the quantity is 1.", 1), 0)
      << Listing(run);
  ASSERT_GE(PressUntil(run, "F2", "1", 1), 0) << Listing(run);

  const size_t from = run.Utterances().size();
  const int page = PressUntil(run, "alt+2", "Original page.", 1);
  ASSERT_GE(page, 0) << Listing(run, from);
  ASSERT_GE(run.WaitUtterance("Glass, size chosen", static_cast<size_t>(page)), 0) << Listing(run, from);
  ASSERT_GE(PressUntil(run, "Home", "Document feeder, size found automatically", 1), 0) << Listing(run, from);
  ASSERT_GE(PressUntil(run, "F9", "Every setting is back to its default.", 1), 0) << Listing(run, from);
  SendOneJob(run, from);
  EXPECT_EQ(Find(run, "This copier cannot read the originals that way.", from), -1) << Listing(run, from);

  std::string error, left;
  ASSERT_TRUE(run.CloseTolvi(&error)) << error;
  EXPECT_EQ(run.WaitTolvi(), 0);
  EXPECT_TRUE(run.CheckEnd(&left)) << left;
}

// The pop-ups by the window system's keys: the Paper tray list's drop-down (Alt+Down, Space) says
// itself and each tray as the list does, Esc gives back the tray before and Enter keeps the one
// chosen; the menu key on Quantity opens its menu, which says itself and its entries; the menu key
// on a list and Ctrl+Tab say what to use. Shift+F10, the desktops' menu key, does what the menu key
// does and starts no job. The keys after them type the job, and the copier gets that one job, from
// the tray the user heard chosen.
TEST_F(E2eKeys, PopUpsSayWhereTheUserIsAndTheJobGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartRun({}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  ASSERT_TRUE(run.Keys().Focus(run.Window()));
  const size_t from = run.Utterances().size();
  // Each key is pressed once (a second press would close what the first opened); what it says,
  // and what follows that in the same answer.
  struct Step {
    std::string key;
    e2e::Phrase said, then;
  };
  const e2e::Phrase tray1 = e2e::TrayValue("Tray 1"), tray2 = e2e::TrayValue("Tray 2");
  const std::vector<Step> steps = {
      {"alt+p", "list Alt-P Paper tray", ""},
      {"alt+Down", "Paper tray list open.", ""},
      {"Down", tray1, ""},
      {"F2", tray1, ""},
      {"Escape", "Paper tray list closed.", "Automatic tray"},
      {"space", "Paper tray list open.", ""},
      {"Down", tray1, ""},
      {"Down", tray2, ""},
      {"Return", "Paper tray list closed.", tray2},
      {"Menu", "This control has no menu.", ""},
      {"shift+F10", "This control has no menu.", ""},
      {"ctrl+Tab", "Alt 1, 2 and 3 choose the pages.", ""},
      {"alt+q", "edit Alt-Q Quantity", ""},
      {"Menu", "Menu open.", ""},
      {"Down", "Cut", ""},
      {"Escape", "Menu closed.", "edit Alt-Q Quantity"},
      {"shift+F10", "Menu open.", ""},
      {"Escape", "Menu closed.", "edit Alt-Q Quantity"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key + ": " + step.said.What());
    const int at = PressUntil(run, step.key, step.said, 1);
    ASSERT_GE(at, 0) << Listing(run, from);
    if (!step.then.What().empty()) {
      ASSERT_GE(run.WaitUtterance(step.then, static_cast<size_t>(at)), 0) << Listing(run, from);
    }
  }
  ASSERT_TRUE(run.Keys().Type({"BackSpace"}));
  ASSERT_GE(PressUntil(run, "2", "2", 1), 0) << Listing(run, from);
  ASSERT_GE(PressUntil(run, "alt+2", "Original page.", 1), 0) << Listing(run, from);
  ASSERT_TRUE(run.Keys().Type({"Home"}));
  ASSERT_GE(PressUntil(run, "Down", "Glass, size chosen"), 0) << Listing(run, from);
  const std::string record = SendOneJob(run, from);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(record.find("<quantity>2</quantity>"), std::string::npos) << record;
  EXPECT_NE(record.find("<SpecifiedTray>2"), std::string::npos) << record;

  std::string error, left;
  ASSERT_TRUE(run.CloseTolvi(&error)) << error;
  EXPECT_EQ(run.WaitTolvi(), 0);
  EXPECT_TRUE(run.CheckEnd(&left)) << left;
}

}  // namespace
