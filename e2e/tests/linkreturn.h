// The copier's link lost and given back at a chosen moment, as Tolvi's user meets it: a job the
// loss cuts short is said lost with the link (its end not known, never "stopped") and is told to
// its end once the link is back; after each return Tolvi must say "ready to copy" and a one-copy
// job typed at the keyboard must complete. Shared by the e2e test (a few returns) and
// bench/linkreturn (many).
#pragma once

#include <string>
#include <vector>

#include "Run.h"

namespace linkreturn {

constexpr const char* kReady = "The copier is ready to copy.";
constexpr const char* kConnected = "Connected. Waiting for the copier.";
// Tolvi's record of a connection to a bridge, said or only shown.
constexpr const char* kConnectedRecord = "Connection status set to 2 (";
constexpr const char* kLinkLost = "The copier no longer answers.";
constexpr const char* kEndUnknown = "The copy job's end is not known yet.";
constexpr const char* kLost = "The copier is not responding.";
constexpr const char* kComplete = "The copy job is complete.";
constexpr int kLimitMs = 120000;

enum class Moment {
  idle,            // ready to copy, nothing running
  configRead,      // the link comes back and goes again while machine services reads the configuration
  midJob,          // a job of many copies prints on the copier
  afterConnected,  // Tolvi has just reached a bridge it started again, the copier still away
};
inline const std::vector<Moment> kMoments{Moment::idle, Moment::configRead, Moment::midJob, Moment::afterConnected};

inline const char* Name(Moment m) {
  switch (m) {
    case Moment::idle: return "idle";
    case Moment::configRead: return "during the configuration read";
    case Moment::midJob: return "mid-job";
    case Moment::afterConnected: return "right after Connected";
  }
  return "?";
}

inline size_t Requests(e2e::Run& run) { return chain::Count(run.Chain().SimRecord(), "<Request "); }
inline size_t JobsCreated(e2e::Run& run) { return chain::Count(run.Chain().SimRecord(), "name=\"CopyCreateJobV1\""); }

// Presses each key and waits for an utterance that says the phrase, after those so far.
inline bool KeysHeard(e2e::Run& run, const std::vector<std::string>& keys, const e2e::Phrase& text) {
  const size_t before = run.Utterances().size();
  return run.Keys().Type(keys) && run.WaitUtterance(text, before) >= 0;
}

// Presses each key and waits for an utterance, after those so far, that is the value itself (F2
// says a box's whole text: "200" must not be taken for "2000").
inline bool ValueHeard(e2e::Run& run, const std::vector<std::string>& keys, const std::string& value) {
  const size_t before = run.Utterances().size();
  if (!run.Keys().Type(keys)) return false;
  return run.WaitFor(
      [&] {
        const std::vector<e2e::Utterance> spoken = run.Utterances();
        for (size_t i = before; i < spoken.size(); ++i) {
          const std::string& plain = spoken[i].plain;
          const size_t first = plain.find_first_not_of(" \t\r\n");
          const size_t last = plain.find_last_not_of(" \t\r\n");
          if (first != std::string::npos && plain.compare(first, last - first + 1, value) == 0) return true;
        }
        return false;
      },
      60000);
}

// A job's keys on the main dialog up to F10: originals on the glass (the list's second entry), the
// copies. "" once the copies are in their box, else what went wrong.
inline std::string TypeJob(e2e::Run& run, const std::string& copies) {
  // Without a window manager the X focus can fall back to the root while Tolvi redraws.
  if (!run.Keys().Focus(run.Window())) return "the window took no focus";
  if (!KeysHeard(run, {"alt+2", "alt+o", "Home", "Down"}, "Glass, size chosen")) return "the glass was not chosen";
  // The digits one key each; F2 says the value the box then holds.
  std::vector<std::string> keys{"alt+1", "alt+q", "BackSpace", "BackSpace", "BackSpace", "BackSpace"};
  for (char digit : copies) keys.emplace_back(1, digit);
  keys.emplace_back("F2");
  if (!ValueHeard(run, keys, copies)) return "the quantity was not typed";
  return "";
}

// The job's keys and F10: "" once the job is sent, else what went wrong.
inline std::string StartJob(e2e::Run& run, const std::string& copies) {
  if (std::string why = TypeJob(run, copies); !why.empty()) return why;
  const size_t before = run.Utterances().size();
  if (!run.Keys().Type({"F10"})) return "F10 was not typed";
  if (run.WaitUtterance("The copy job is sent.", before, kLimitMs) < 0) return "the job was not sent";
  return "";
}

// One copy to its end: "" once "The copy job is complete." is heard.
inline std::string OneJob(e2e::Run& run) {
  const size_t before = run.Utterances().size();
  if (std::string why = StartJob(run, "1"); !why.empty()) return why;
  if (run.WaitUtterance("The copy job is complete.", before, kLimitMs) < 0) return "the job did not complete";
  return "";
}

// "" when copier-sim answers the command "ok", else what it refused the command with.
inline std::string SimRefusal(e2e::Run& run, const std::string& command) {
  const std::string answer = run.Chain().Sim(command);
  return answer.rfind("ok", 0) == 0 ? "" : command + " refused (\"" + answer + "\")";
}
inline bool SimOk(e2e::Run& run, const std::string& command) { return SimRefusal(run, command).empty(); }

using chain::ReadSimJob;
using chain::SimJob;

// A job of the copies typed and sent, a copy a step. "" once it prints on the copier, else what
// went wrong. The first tray is filled first, so that the jobs of many returns do not empty it.
inline std::string JobPrinting(e2e::Run& run, const std::string& copies) {
  if (!SimOk(run, "tray fill 0 0")) return "tray fill refused";
  SimJob earlier;
  ReadSimJob(run.Chain().Sim("job state"), &earlier);
  if (std::string why = StartJob(run, copies); !why.empty()) return why;
  // The copier is asked, not Tolvi's voice: a newer status takes the place of one not yet spoken.
  std::string answer;
  SimJob job;
  const auto markingOrEnded = [&] {
    answer = run.Chain().Sim("job state");
    job = SimJob{};
    return ReadSimJob(answer, &job) && job.id > earlier.id && (job.Marking() || job.Ended());
  };
  run.WaitFor(markingOrEnded, kLimitMs);
  if (job.id <= earlier.id || !job.Marking())
    return "the job was not printing on the copier (\"" + answer + "\")";
  return "";
}

// A job of 200 copies: the copier prints for seconds.
inline std::string LongJobPrinting(e2e::Run& run) { return JobPrinting(run, "200"); }

// A sentence of a job ("The copier still has the copy job.") told with the copies made of those
// asked for, as Tolvi says it (with the tray in use or without).
inline e2e::Phrase JobTold(std::string lead, int made, int requested) {
  if (!lead.empty() && lead.back() == '.') lead.pop_back();
  const std::vector<std::string> values = {lead, std::to_string(made), std::to_string(requested)};
  const int withTray = made != 1 ? 24 : requested == 1 ? 26 : 25;
  const int withoutTray = made != 1 ? 85 : requested == 1 ? 87 : 86;
  return e2e::Phrase::Text(withTray, values).Or(e2e::Phrase::Text(withoutTray, values));
}

// Each utterance from the index on that says one of the phrases, as said.
inline std::vector<std::string> HeardWith(e2e::Run& run, size_t from, const std::vector<e2e::Phrase>& phrases) {
  std::vector<std::string> found;
  const std::vector<e2e::Utterance> spoken = run.Utterances();
  for (size_t i = from; i < spoken.size(); ++i)
    for (const e2e::Phrase& p : phrases)
      if (p.In(spoken[i].plain)) {
        found.push_back(spoken[i].plain);
        break;
      }
  return found;
}

// The copier back while a job it had when the link went still holds the keys: the job as the
// copier last reported it, after "Connected. Waiting for the copier." ([Strings] 3024-3026,
// 3085-3087); ready to copy is said once the job has ended.
inline e2e::Phrase FollowedOnReturn() {
  std::string lead = kConnected;
  lead.pop_back();
  e2e::Phrase said = e2e::Phrase::Text(3024, {lead});
  for (int id : {3025, 3026, 3085, 3086, 3087}) said = said.Or(e2e::Phrase::Text(id, {lead}));
  return said;
}

// "" when ready to copy was said only once the keys work: never after utterance `lost` and before
// the followed job's end at `end`, and after it; else what was heard.
inline std::string ReadyOnceEnded(e2e::Run& run, int lost, int end) {
  const int early = run.WaitUtterance(kReady, static_cast<size_t>(lost) + 1, 0);
  if (early >= 0 && early < end) return "ready to copy said while the job still held the keys";
  if (run.WaitUtterance(kReady, static_cast<size_t>(end) + 1, kLimitMs) < 0) return "not ready to copy after the job's end";
  return "";
}

// Said of a job the copier stopped, never of one the loss cut.
inline std::vector<e2e::Phrase> StoppedWords() { return {e2e::Phrase::Text(18), e2e::Phrase::Text(98)}; }

// The link goes (Tolvi is ready to copy) and comes back at the moment; "" when Tolvi is then ready
// to copy and a job completes, else what went wrong.
inline std::string LoseAndReturn(e2e::Run& run, Moment moment) {
  if (moment == Moment::midJob) {
    const auto statuses = [&] { return chain::Count(run.Chain().Records(), "got job status"); };
    const size_t statusesBefore = statuses();
    if (std::string why = LongJobPrinting(run); !why.empty()) return why;
    // Tolvi asks after a job it has the number of: the link goes once it has heard of the job.
    if (!run.WaitFor([&] { return statuses() > statusesBefore; }, kLimitMs))
      return "Tolvi had no status of the job";
  }
  const size_t before = run.Utterances().size();
  const size_t connections = chain::Count(run.Chain().Records(), kConnectedRecord);
  if (std::string why = SimRefusal(run, "link down"); !why.empty()) return why;
  const int lost = run.WaitUtterance(kLost, before, kLimitMs);
  if (lost < 0) return "the loss was not heard";
  // The job the link cut short: the user hears that its end is not known.
  if (moment == Moment::midJob && run.WaitUtterance(kEndUnknown, before, kLimitMs) < 0)
    return "the cut job was not said lost with the link";
  size_t from = static_cast<size_t>(lost) + 1;
  if (moment == Moment::afterConnected) {
    // Shown, not said again during the loss: Tolvi's record tells it reached a bridge.
    if (!run.WaitFor([&] { return chain::Count(run.Chain().Records(), kConnectedRecord) > connections; }, kLimitMs))
      return "Tolvi did not reach a bridge again";
    from = run.Utterances().size();
  }
  if (moment == Moment::configRead) {
    // Back until the copier has the configuration read's first request, then away again.
    const size_t requests = Requests(run);
    if (std::string why = SimRefusal(run, "link up"); !why.empty()) return why;
    if (!run.WaitFor([&] { return Requests(run) > requests; }, kLimitMs)) return "no request came after the return";
    if (!SimOk(run, "link down")) return "the second link down refused";
  }
  if (std::string why = SimRefusal(run, "link up"); !why.empty()) return why;
  if (moment == Moment::midJob) {
    // The copier went on with the cut job: it is said followed, then told to its end before the
    // next job can go; ready to copy once it has ended.
    const int back = run.WaitUtterance(FollowedOnReturn(), from, kLimitMs);
    if (back < 0) return "the cut job was not said followed once the copier was back";
    const int complete = run.WaitUtterance(kComplete, static_cast<size_t>(back) + 1, kLimitMs);
    if (complete < 0) return "the cut job was not followed to its end";
    if (std::string why = ReadyOnceEnded(run, lost, complete); !why.empty()) return why;
  } else if (run.WaitUtterance(kReady, from, kLimitMs) < 0) {
    return "not ready to copy after the return";
  }
  if (const std::vector<std::string> stopped = HeardWith(run, before, StoppedWords()); !stopped.empty())
    return "said stopped: " + stopped[0];
  return OneJob(run);
}

}  // namespace linkreturn
