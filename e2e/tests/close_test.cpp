// Tolvi closed by the window manager's close message, sent to each of its windows, while one of
// its modal windows is open over the main one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Run.h"

namespace {

using E2eClose = e2e::RunTest;
using e2e::Listing;
using e2e::OtherWindowShown;

// Each modal window Tolvi can show: the close ends the window and Tolvi, which says goodbye once
// and exits with 0, and every program of the chain ends with it.
TEST_F(E2eClose, TheCloseMessageEndsTolviWhateverModalWindowIsOpen) {
  const struct {
    const char* window;
    std::vector<std::string> simArgs;
    std::vector<std::string> keys;  // typed at the main window once the copier is ready
  } cases[] = {
      {"the user-number dialog", {"--scenario", "pin-required"}, {}},
      {"About", {}, {"alt+space", "a"}},
      {"Preferences", {}, {"alt+n"}},
      {"Covers", {}, {"alt+v", "space"}},
      {"Transparency Dividers", {}, {"alt+i", "space"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = c.simArgs}));
    e2e::Run& run = TheRun();
    ASSERT_GE(run.WaitUtterance("The copier is ready to copy."), 0) << Listing(run);
    if (!c.keys.empty()) {
      ASSERT_TRUE(run.Keys().Focus(run.Window()));
      ASSERT_TRUE(run.Keys().Type(c.keys));
    }
    ASSERT_TRUE(run.WaitFor([&] { return OtherWindowShown(run); }, 120000)) << "not shown\n" << Listing(run);

    std::string error, left;
    ASSERT_TRUE(run.CloseTolvi(&error)) << error;
    EXPECT_EQ(run.WaitTolvi(), 0) << Listing(run);
    int goodbyes = 0;
    for (const e2e::Utterance& u : run.Utterances()) goodbyes += e2e::Phrase::Text(59).In(u.plain);
    EXPECT_EQ(goodbyes, 1) << Listing(run);
    EXPECT_TRUE(run.CheckEnd(&left)) << left;
    if (HasFailure()) return;
  }
}

}  // namespace
