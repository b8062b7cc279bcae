// Tolvi over the whole chain, as its user meets it: keys typed into its window, what it says, and
// what the copier did.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>

#include "Run.h"
#include "tolvi_copyjob.h"

namespace {

using E2eTolvi = e2e::RunTest;

// Closed by the window's close button once the copier is ready: Tolvi ends, and with it every
// process of the chain, leaving nothing stale.
TEST_F(E2eTolvi, ClosingTheWindowEndsTheWholeChain) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  ASSERT_GE(TheRun().WaitUtterance("The copier is ready to copy."), 0);
  std::string error;
  ASSERT_TRUE(TheRun().CloseTolvi(&error)) << error;
  EXPECT_EQ(TheRun().WaitTolvi(), 0);
  std::string left;
  EXPECT_TRUE(TheRun().CheckEnd(&left)) << left;
}

// Once the copier is ready, no program of the chain but Tolvi has a window with a title on the
// display, shown or hidden: the bridge's dialog is never shown (a screen reader announced it at
// every start, in Tolvi's place).
TEST_F(E2eTolvi, OnlyTolviHasAWindow) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  ASSERT_GE(TheRun().WaitUtterance("The copier is ready to copy."), 0);
  const std::vector<chain::RunProcess> processes = TheRun().ChainProcesses();
  ASSERT_TRUE(std::any_of(processes.begin(), processes.end(),
                          [](const chain::RunProcess& p) { return p.program == "HalbrinClient"; }));
  for (const chain::RunProcess& p : processes) {
    if (p.pid == TheRun().TolviPid()) continue;
    std::string windows;
    TheRun().Keys().Run({"search", "--all", "--pid", std::to_string(p.pid), "--name", "."}, &windows);
    EXPECT_EQ(windows, "") << p.program;
  }
  std::string error;
  ASSERT_TRUE(TheRun().CloseTolvi(&error)) << error;
  EXPECT_EQ(TheRun().WaitTolvi(), 0);
}

// Closed as soon as its window shows, long before its first connection to the bridge it started:
// that bridge, and what it started, end too.
TEST_F(E2eTolvi, ClosingBeforeTheBridgeIsReachedEndsTheWholeChain) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  std::string error;
  ASSERT_TRUE(TheRun().CloseTolvi(&error)) << error;
  EXPECT_EQ(TheRun().WaitTolvi(), 0);
  std::string left;
  EXPECT_TRUE(TheRun().CheckEnd(&left)) << left;
}

// Ended by a signal it can catch while the copier does not answer, or with a brand no profile
// knows, before it reached the bridge it started: that bridge and everything it started end too.
TEST_F(E2eTolvi, EndedBySignalEndsTheWholeChain) {
  const struct {
    const char* name;
    const char* brand;
    bool silentCopier;
    int signal;
  } cases[] = {
      {"copier silent, SIGTERM", "", true, SIGTERM},
      {"unknown brand, SIGTERM", "Q", false, SIGTERM},
      {"copier silent, SIGHUP", "", true, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartRun({.brand = c.brand}));
    e2e::Run& run = TheRun();
    if (c.silentCopier) {
      ASSERT_NE(run.Chain().Sim("link down"), "");
    }
    ASSERT_TRUE(run.WaitRunning({"HalbrinClient", "TarnelClientLib", "TarnelMachSvcs"})) << run.Logs();
    ASSERT_EQ(::kill(run.TolviPid(), c.signal), 0);
    EXPECT_EQ(run.WaitTolvi(), 0);
    std::string left;
    EXPECT_TRUE(run.CheckEnd(&left)) << left << run.Logs();
    run_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Links, E2eCopyJob, ::testing::Values(chain::Link::serial, chain::Link::usb),
                         [](const auto& info) { return info.param == chain::Link::usb ? "usb" : "serial"; });

// The copier reports another tray's paper changed after the user chose Tray 2 by keys: the
// report is spoken, the choice stays, and the copier gets the job from tray 2.
TEST_F(E2eTolvi, ATrayReportKeepsTheTrayTheUserChose) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance("The copier is ready to copy."), 0);
  ASSERT_NO_FATAL_FAILURE(TypeJob(run, "1", "Tray 2", [&] {
    const size_t before = run.Utterances().size();
    ASSERT_EQ(run.Chain().Sim("tray medium 0 0 A3").rfind("ok", 0), 0u);
    // The tray's description as the report tells it: "Tray 1, White Plain, A3 landscape".
    ASSERT_GE(run.WaitUtterance(e2e::Phrase::Text(2103, {"Tray 1", "", "", "", "A3"}), before), 0)
        << Listing(run.Utterances());
  }));
  ASSERT_GE(run.WaitUtterance("The copy job is complete."), 0) << Listing(run.Utterances());
  const std::string record = run.Chain().SimRecord();
  // The job's paper is a specified tray, at the location the user chose.
  const size_t specified = record.find("<SpecifiedTray>");
  ASSERT_NE(specified, std::string::npos) << record;
  const size_t location = record.find("<tLocation>", specified);
  ASSERT_NE(location, std::string::npos) << record;
  EXPECT_EQ(record.compare(location, 13, "<tLocation>2<"), 0) << record.substr(specified, 300);

  std::string error, left;
  ASSERT_TRUE(run.CloseTolvi(&error)) << error;
  EXPECT_EQ(run.WaitTolvi(), 0);
  EXPECT_TRUE(run.CheckEnd(&left)) << left;
}

// Every tray empty: the job is held, the hold and the missing paper are spoken; once copier-sim
// fills the tray (its control channel, well before the scenario's own fill three steps later) the
// job ends.
TEST_F(E2eTolvi, HeldForPaperIsSpokenAndEndsOnceATrayIsFilled) {
  ASSERT_NO_FATAL_FAILURE(StartRun({.simArgs = {"--scenario", "held-for-paper"}, .tickMs = 1000}));
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance("The copier is ready to copy."), 0);
  ASSERT_NO_FATAL_FAILURE(TypeJob(run, "1", ""));
  ASSERT_GE(run.WaitUtterance("The job is held until something it needs is supplied."), 0) << Listing(run.Utterances());
  EXPECT_EQ(run.Chain().Sim("tray fill 0 0").rfind("ok", 0), 0u);
  ASSERT_GE(run.WaitUtterance("The copy job is complete."), 0);
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  const std::vector<int> at =
      InOrder(spoken, {"The copy job is sent.", "The job is held until something it needs is supplied.",
                       "A tray is out of paper.", "A tray is out of paper: cleared.", "The copy job is complete."});
  EXPECT_EQ(std::count(at.begin(), at.end(), -1), 0) << Listing(spoken);

  std::string error, left;
  ASSERT_TRUE(run.CloseTolvi(&error)) << error;
  EXPECT_EQ(run.WaitTolvi(), 0);
  EXPECT_TRUE(run.CheckEnd(&left)) << left;
}

// A two-sided job from the glass: once the copier waits for the next original, Tolvi says so;
// F11 and F9 tell the job waiting, never the copier ready to copy, and keep the job, so that the
// next original continues it: the copier makes one job of the two.
TEST_F(E2eTolvi, AGlassJobWaitingForItsNextOriginalIsToldAndKept) {
  ASSERT_NO_FATAL_FAILURE(StartRun());
  e2e::Run& run = TheRun();
  ASSERT_GE(run.WaitUtterance("The copier is ready to copy."), 0);
  ASSERT_TRUE(run.Keys().Focus(run.Window()));
  ASSERT_TRUE(PressUntil(run, "alt+t", "list Alt-T Two-sided"));
  ASSERT_TRUE(PressUntil(run, "Down", "1 to 2 sided"));
  ASSERT_TRUE(PressUntil(run, "alt+2", "Original page."));
  ASSERT_TRUE(run.Keys().Type({"Home"}));
  ASSERT_TRUE(PressUntil(run, "Down", "Glass, size chosen"));
  const size_t sent = run.Utterances().size();
  ASSERT_TRUE(PressUntil(run, "F10", "The first side is being scanned.", 1));
  const int waits =
      run.WaitUtterance("The job is waiting for the next original on the glass.", sent);
  ASSERT_GE(waits, 0) << Listing(run.Utterances());
  // The copier agrees: the job is processing (3), waiting for its next input (11).
  std::string state;
  EXPECT_TRUE(run.WaitFor([&] {
    state = run.Chain().Sim("job state");
    std::istringstream in(state);
    std::string ok;
    int id = 0, job = 0, processing = 0;
    return (in >> ok >> id >> job >> processing) && job == 3 && processing == 11;
  })) << state;

  for (const char* key : {"F11", "F9"}) {
    SCOPED_TRACE(key);
    const size_t before = run.Utterances().size();
    ASSERT_TRUE(PressUntil(run, key, "Waiting for the next original.", 1))
        << Listing(run.Utterances());
    const std::vector<e2e::Utterance> spoken = run.Utterances();
    for (size_t i = before; i < spoken.size(); ++i) {
      EXPECT_FALSE(e2e::Phrase::Text(2205).In(spoken[i].plain)) << Listing(spoken);  // ready to copy
      EXPECT_FALSE(e2e::Phrase::Text(34).In(spoken[i].plain)) << Listing(spoken);    // settings reset
    }
  }
  // Nothing told the job in another state since the wait.
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  for (size_t i = static_cast<size_t>(waits) + 1; i < spoken.size(); ++i)
    EXPECT_FALSE(e2e::Phrase::Text(22).In(spoken[i].plain)) << Listing(spoken);  // "Job status: %s."

  const size_t next = run.Utterances().size();
  ASSERT_TRUE(PressUntil(run, "F10", "The copy job is sent.", 1)) << Listing(run.Utterances());
  ASSERT_GE(run.WaitUtterance("The copy job is complete.", next), 0) << Listing(run.Utterances());
  const std::string record = run.Chain().SimRecord();
  EXPECT_EQ(chain::Count(record, "\"CopyCreateJobV1\""), 1u) << record;
  EXPECT_EQ(chain::Count(record, "\"CopySubmitInputV1\""), 2u) << record;

  std::string error, left;
  ASSERT_TRUE(run.CloseTolvi(&error)) << error;
  EXPECT_EQ(run.WaitTolvi(), 0);
  EXPECT_TRUE(run.CheckEnd(&left)) << left;
}

}  // namespace
