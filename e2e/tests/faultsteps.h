// The steps of the tests of a job when things go wrong: a program of the chain signalled, the
// keys of a job, the next job heard complete.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "Run.h"
#include "linkreturn.h"

namespace faultsteps {

using linkreturn::JobsCreated;
using linkreturn::kReady;

// A program of this PC does not answer: said so with a job cut off, and as the connection's state.
inline constexpr const char* kProgramLost = "A program on this PC no longer answers. The copy job's end is not known yet.";
inline constexpr const char* kProgramSilent = "A program on this PC is not responding. Waiting for it to answer.";

// Sends the signal to the process of the chain that runs the program; its pid, or 0 when there
// is not exactly one.
inline pid_t SignalProgram(e2e::Run& run, const char* program, int signal) {
  std::vector<pid_t> found;
  for (const chain::RunProcess& p : run.ChainProcesses())
    if (p.program == program) found.push_back(p.pid);
  if (found.size() != 1 || ::kill(found[0], signal) != 0) return 0;
  return found[0];
}

// Lets a stopped process go on however the test ends.
struct GoOnAtEnd {
  pid_t pid;
  ~GoOnAtEnd() {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
};

// The copier's own error, and the words of a job whose end is not known.
inline const e2e::Phrase kCopierError = "The copier reported an error.";
inline bool EndNotKnown(const std::string& plain) {
  return e2e::Phrase(linkreturn::kEndUnknown).In(plain) || e2e::Phrase::Text(126).In(plain) ||
         e2e::Phrase::Text(136).In(plain);
}

// The keys of one copy job: originals on the glass (this copier family needs it without originals in
// the feeder; the list's second entry, none once the glass is chosen), copies, tray 1, start.
// The utterance of the tray is waited for, so that Start comes after the tray took the choice.
// Tray 1 is the one before the last whatever the list holds, with the automatic tray or without,
// and whatever it has selected.
inline void StartJob(e2e::Run& run, const std::string& copies = "2", bool glassChosen = false) {
  const size_t from = run.Utterances().size();
  // Without a window manager the X focus can fall back to the root while Tolvi redraws.
  ASSERT_TRUE(run.Keys().Focus(run.Window()));
  std::vector<std::string> keys{"alt+2", "alt+o", "Home", "Down", "alt+1", "alt+q", "BackSpace"};
  for (const char digit : copies) keys.push_back(std::string(1, digit));
  keys.insert(keys.end(), {"alt+p", "End", "Up"});
  if (glassChosen) keys.erase(keys.begin() + 2, keys.begin() + 4);
  ASSERT_TRUE(run.Keys().Type(keys));
  ASSERT_GE(run.WaitUtterance(e2e::TrayValue("Tray 1"), from), 0) << "the tray list did not reach Tray 1";
  ASSERT_TRUE(run.Keys().Type({"F10"}));
}

// A job of one copy after the chain spoke "ready" at utterance `ready`: sent, complete, created once.
inline void NextJobCompletes(e2e::Run& run, int ready, bool glassChosen) {
  const size_t jobs = JobsCreated(run);
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "1", glassChosen));
  const int sent = run.WaitUtterance("The copy job is sent.", static_cast<size_t>(ready) + 1, 120000);
  ASSERT_GE(sent, 0);
  EXPECT_GE(run.WaitUtterance("The copy job is complete.", static_cast<size_t>(sent) + 1, 120000), 0);
  EXPECT_EQ(JobsCreated(run), jobs + 1);
}

// Once the chain is ready, a job of thirty copies from tray 1, followed until copier-sim has made
// `made` of them.
inline void JobOfThirtyAtCopy(e2e::Run& run, int made, chain::SimJob* job) {
  ASSERT_GE(run.WaitUtterance(kReady), 0);
  ASSERT_NO_FATAL_FAILURE(StartJob(run, "30"));
  ASSERT_TRUE(run.WaitFor(
      [&] { return chain::ReadSimJob(run.Chain().Sim("job state"), job) && job->made >= made; }, 120000));
}

}  // namespace faultsteps
