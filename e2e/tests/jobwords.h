// The words Tolvi says of a copy job and of the copier, each with what it claims, read from the
// Tolvi.ini beside the programs (a check of what the user heard follows a text that changes; the
// first word an utterance says, as whole sentences, decides its claim), and the judgement of a
// job's words against copier-sim's record of it: its end, and each count at the moment it was said.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Chain.h"
#include "Phrase.h"

namespace jobwords {

enum class Claim {
  none,
  sent,
  completed,
  completedWithErrors,
  notCompleted,  // stopped, cancelled, not started: the copier did not complete it
  copierError,   // the copier ended or refused it itself
  unknown,       // its end is not known: the PC lost the copier
  heldUnstarted, // the copier holds it unstarted, and it is neither released nor deleted
  lost,          // the copier is not responding
  ready
};

// A job's end, as opposed to its progress or the copier's state.
inline bool EndsJob(Claim c) {
  return c == Claim::completed || c == Claim::completedWithErrors || c == Claim::notCompleted ||
         c == Claim::copierError || c == Claim::unknown || c == Claim::heldUnstarted;
}

struct Word {
  int id;            // its [Strings] key
  Claim claim;
  std::string text;  // its text in Tolvi.ini
  e2e::Phrase said;  // ... as an utterance says it: whole sentences, each format field any value
};

// [Strings] ids: "The copy job is sent.", "... is complete.", "The copier did not start the copy
// job. No copies were made.", "The copier still has the copy job."
constexpr int kSent = 1, kComplete = 3, kNotStarted = 127, kStillHeld = 125;
// "A program on this PC no longer answers. ...": the job's end not known yet, the job still
// followed over the same connection.
constexpr int kProgramLost = 143;
// "The copier last reported": the copies said as the copier's last report, not as made now (the
// words of [Strings] 3024-3026 and 3085-3087 before their counts).
constexpr int kLastReported = 3085;
// A count alone ("57"), said as the copier makes the job: the copies made so far. No [Strings]
// text; its word is the number as the whole utterance.
constexpr int kBareCount = -1;
// A job's copies said as the copier last reported them (with the tray in use or without).
inline const e2e::Phrase& LastReported() {
  static const e2e::Phrase said = [] {
    e2e::Phrase p = e2e::Phrase::Text(3024);
    for (int id : {3025, 3026, 3085, 3086, 3087}) p = p.Or(e2e::Phrase::Text(id));
    return p;
  }();
  return said;
}

// Every word, in the order they are looked for; empty when Tolvi.ini could not be read (`error`
// says why).
inline std::vector<Word> LoadWords(const std::string& iniFile, std::string* error) {
  static const std::pair<int, Claim> kIds[] = {
      {kSent, Claim::sent},
      {kComplete, Claim::completed},
      {2608, Claim::completed},  // "The copy job completed."
      {17, Claim::completedWithErrors},
      {119, Claim::unknown},  // the link lost, the job's end not known
      {kProgramLost, Claim::unknown},  // a program of the PC silent, the job's end not known
      {126, Claim::unknown},  // the copier no longer reports the job
      {136, Claim::heldUnstarted},  // held unstarted, neither released nor deleted
      {kNotStarted, Claim::notCompleted},
      {18, Claim::notCompleted},  // stopped
      {19, Claim::notCompleted},  // cancelled
      {98, Claim::copierError},
      {69, Claim::copierError},   // refused, with its number
      {118, Claim::copierError},  // refused
      {2200, Claim::lost},        // not responding
      {2201, Claim::lost},        // not connected
      {2206, Claim::lost},        // a program of the PC not responding
      {2205, Claim::ready},
      {kStillHeld, Claim::none},  // told, with the copies, once the copier is back
      {kLastReported, Claim::none},  // the copies as last reported (after an end's words)
      {22, Claim::none},  // the job's state word ("Job status: printing.")
      {23, Claim::none},  // ... or its wait ("The job is held until ...")
  };
  const std::map<int, std::string> texts = e2e::ReadIniStrings(iniFile);
  if (texts.empty()) {
    *error = "cannot read " + iniFile;
    return {};
  }
  std::vector<Word> words;
  for (const auto& [id, claim] : kIds) {
    const auto t = texts.find(id);
    if (t == texts.end() || t->second.empty()) {
      *error = iniFile + " has no text " + std::to_string(id);
      return {};
    }
    words.push_back({id, claim, t->second, e2e::Phrase::Format(t->second)});
  }
  words.push_back({kBareCount, Claim::none, "%d", e2e::Phrase::Format("%d")});
  return words;
}

// The text of the word with the id ("" when there is none).
inline std::string Text(const std::vector<Word>& words, int id) {
  for (const Word& w : words)
    if (w.id == id) return w.text;
  return "";
}

// The first word the utterance says; null for none.
inline const Word* WordOf(const std::vector<Word>& words, const std::string& plain) {
  for (const Word& w : words)
    if (w.said.In(plain)) return &w;
  return nullptr;
}

// Whether an utterance's markup names a control, as the focus moves to it (its type, a pause, its
// name, with its Alt key where it has one): the value said after it is the control's.
inline bool NamesControl(const std::string& markup) {
  return markup.find("<silence msec='300'/>") != std::string::npos ||
         markup.find("<PRON SYM='aa l t' >Alt-</PRON>") != std::string::npos;
}

// The word utterance `i` of the voice's record says (`all`: each with its `plain` text and its
// `text`, the markup); null for none. A number alone is a count of the job, unless it is the value
// of a control named just before it: the first utterance met going back over the table's sentences
// (a word of more urgency may be said between a control's name and its value) names a control.
template <class Utterances>
const Word* WordAt(const std::vector<Word>& words, const Utterances& all, size_t i) {
  const Word* w = WordOf(words, all[i].plain);
  if (w == nullptr || w->id != kBareCount) return w;
  for (size_t k = i; k-- > 0;) {
    const Word* before = WordOf(words, all[k].plain);
    if (before != nullptr && before->id != kBareCount) continue;
    return before == nullptr && NamesControl(all[k].text) ? nullptr : w;
  }
  return w;
}

// A word heard: the voice's record of it (`at`: when it was handed over, in seconds on the
// caller's clock, the one copier-sim's readings are timed by; `purged`: cut off before its end, so
// not heard).
struct Heard {
  const Word* word;
  std::string plain;
  bool purged;
  double at;
};

// Where the voice's clock (the milliseconds of its record) starts on the caller's clock. An
// utterance is written to the record as it ends, so one read at `now` ended no later: the
// earliest-read sets the start, late by no more than that read's delay (a time mapped is never
// early).
class VoiceClock {
 public:
  void Saw(long long endedMs, double now) {
    start_ = std::min(start_, now - static_cast<double>(endedMs) / 1000);
  }
  double At(long long ms) const { return start_ + static_cast<double>(ms) / 1000; }

 private:
  double start_ = 1e18;
};

// A copy job's news reaches the voice this soon after the copier's change while the chain works
// (the margin by which a loss after the copier ended a job may still have cut its news off): a
// count said as made is the copier's of no longer ago, and a "still has" is said no longer than
// this after the copier ended the job.
constexpr double kNewsLagS = 3.0;

// copier-sim's state of the job as read once on its control socket (`job state ID`), asked and
// answered at these moments on the caller's clock: it held that state at some moment between.
struct Reading {
  double asked = 0, answered = 0;
  chain::SimJob job;
};

// The copies copier-sim had surely made of the job by `t`: those of the last reading answered by
// then (copies are never unmade); 0 before the first.
inline int MadeBy(const std::vector<Reading>& readings, double t) {
  int made = 0;
  for (const Reading& r : readings)
    if (r.answered <= t) made = std::max(made, r.job.made);
  return made;
}

// The most it can have made by `t`: those of the first reading asked at or after it; after the
// last reading, that one's once the job had ended there or its copier was switched off (`final`);
// -1 when not known.
inline int MadeAtMost(const std::vector<Reading>& readings, double t, bool final) {
  for (const Reading& r : readings)
    if (r.asked >= t) return r.job.made;
  if (!readings.empty() && (final || readings.back().job.Ended())) return readings.back().job.made;
  return -1;
}

// Whether copier-sim had surely ended the job by `t` (a reading answered by then shows it ended),
// or no longer had it (`offAt`: its copier switched off then; -1: never).
inline bool EndedBy(const std::vector<Reading>& readings, double offAt, double t) {
  if (offAt >= 0 && offAt <= t) return true;
  return std::any_of(readings.begin(), readings.end(),
                     [&](const Reading& r) { return r.answered <= t && r.job.Ended(); });
}

// The stretches copier-sim was surely processing the job (state 3): from the answer of the first of
// a run of readings that show it so to the question of the last of them.
inline std::vector<std::pair<double, double>> Processing(const std::vector<Reading>& readings) {
  std::vector<std::pair<double, double>> stretches;
  bool in = false;
  for (const Reading& r : readings) {
    if (r.job.state != 3) {
      in = false;
      continue;
    }
    if (!in) stretches.push_back({r.answered, r.answered});
    stretches.back().second = std::max(stretches.back().second, r.asked);
    in = true;
  }
  return stretches;
}

// Words that say something does not answer (the copier, the link or a program of this PC, or the
// copier no longer reporting the job): a silence after one of them is what the user was told, until
// the chain's news is heard again (any other word of the table: a count alone, a state word, ...).
inline bool SaysNoAnswer(int id) {
  for (int quiet : {119, 126, kProgramLost, 2200, 2201, 2206})
    if (id == quiet) return true;
  return false;
}

// An utterance as the silence rule sees it: when it was handed to the voice and when it ended (or
// was cut off), on the readings' clock, and the id of the word it says (0: none of the table).
struct Spoken {
  double handed = 0, ended = 0;
  int id = 0;
};

// "" when, while copier-sim's readings show it processing the job, the voice was never silent for
// `limitS` or more, unless the last word of the table before the silence said that something does
// not answer (what was said after it, a control's name or help, tells nothing of the copier); else
// each such silence. `spoken` in the order handed; `until`: the silence after the last utterance
// counts up to here.
inline std::string Silences(const std::vector<Reading>& readings, const std::vector<Spoken>& spoken,
                            double limitS, double until) {
  const std::vector<std::pair<double, double>> stretches = Processing(readings);
  std::string wrong;
  double quietFrom = -1e18;  // the voice is silent from here (the latest end so far)
  int lastId = 0;
  bool any = false;
  const auto judge = [&](double quietTo) {
    if (!any || SaysNoAnswer(lastId)) return;
    for (const auto& [from, to] : stretches) {
      const double silent = std::min(to, quietTo) - std::max(from, quietFrom);
      if (silent < limitS) continue;
      char line[160];
      std::snprintf(line, sizeof line,
                    "%.1f s without a word (%.1f to %.1f) while the copier made it", silent,
                    std::max(from, quietFrom), std::min(to, quietTo));
      wrong += std::string(wrong.empty() ? "" : "; ") + line;
      return;
    }
  };
  for (const Spoken& s : spoken) {
    if (any) judge(s.handed);
    quietFrom = std::max(quietFrom, s.ended);
    if (s.id != 0) lastId = s.id;
    any = true;
  }
  judge(until);
  return wrong;
}

// The last word of the job's end that was heard to its end; null when none was.
inline const Heard* EndOf(const std::vector<Heard>& words) {
  const Heard* end = nullptr;
  for (const Heard& w : words)
    if (EndsJob(w.word->claim) && !w.purged) end = &w;
  return end;
}

// The copies an utterance says were made ("5 of 30 copies made", "1 copy of 30 made", "1 of 1 copy
// made"); false when it says none.
inline bool CopiesSaid(const std::string& plain, int* made, int* requested) {
  static const std::regex count(R"((\d+) (?:copy )?of (\d+)(?: cop(?:y|ies))? made)");
  std::smatch m;
  if (!std::regex_search(plain, m, count)) return false;
  *made = std::stoi(m[1]);
  *requested = std::stoi(m[2]);
  return true;
}

// The wait for what became of a job whose end was said not known: over once an end that is known
// is said, or once the copier has not been making the job for `quietMs` (it ended it, holds it
// unsubmitted, or does not have it). A job the copier still makes, however long, is waited for.
class ToldWhenBack {
 public:
  explicit ToldWhenBack(int quietMs) : quiet_(quietMs), since_(std::chrono::steady_clock::now()) {}
  bool Over(bool known, bool making) {
    if (known) return true;
    const auto now = std::chrono::steady_clock::now();
    if (making) since_ = now;
    return now - since_ >= quiet_;
  }

 private:
  std::chrono::milliseconds quiet_;
  std::chrono::steady_clock::time_point since_;
};

// A fault that cut the chain's news of the copier (the link or the copier lost, a program of the
// chain killed or stopped), on the words' clock: from its strike to its lift (a kill: at once).
// `blocks`: nothing of the copier's passes while it lasts (the link down, the copier off, a
// program stopped), so no word said then comes from an answer given after its strike.
struct Loss {
  double struck = 0, lifted = 0;
  bool blocks = false;
};

// Whether a word heard tells the job's news the chain carried from the copier, its count with it:
// a count alone, the job's state word, "still has", or copies said as made (not as last reported).
// "Ready" is not: the copier's, not yet the job's.
inline bool JobNews(const Heard& w) {
  if (w.purged) return false;
  const int id = w.word->id;
  int made = 0, of = 0;
  return id == kBareCount || id == 22 || id == 23 || id == kStillHeld ||
         (CopiesSaid(w.plain, &made, &of) && !LastReported().In(w.plain));
}

// The strike of the loss the word said at `t` follows: the latest struck by then; where the chain
// carried no news of the job between the lift of the one before and that strike (the chain not yet
// back, or the two at once), the loss began with that one, and so back. News heard within kNewsLagS
// of the one before's strike was on its way before it (a kill is lifted as it strikes), and parts
// nothing. -1: none struck by then.
inline double LossFollowed(const std::vector<Loss>& losses, const std::vector<Heard>& words, double t) {
  double from = -1, lifted = -1e18, struck = -1e18;
  for (const Loss& l : losses) {
    if (l.struck > t) break;
    const bool news = std::any_of(words.begin(), words.end(), [&](const Heard& w) {
      return JobNews(w) && w.at > lifted && w.at > struck + kNewsLagS && w.at < l.struck;
    });
    if (from < 0 || news) from = l.struck;
    lifted = std::max(lifted, l.lifted);
    struck = l.struck;
  }
  return from;
}

// "" when a "The copier still has the copy job." said at `w.at` can come from an answer the copier
// gave after the last loss before it: no loss that blocks the copier's news, struck kNewsLagS or
// more before (news on its way at the strike aside), still lasts then. Else why not. (Where it was
// lifted, an answer older than the loss tells a count behind the copier's, or a job the copier had
// ended: CountWrong and the "still has" rule of Judge find those.)
inline std::string StillHasDuringLoss(const std::vector<Loss>& losses, const Heard& w) {
  for (const Loss& l : losses) {
    if (l.struck > w.at - kNewsLagS || !l.blocks || l.lifted <= w.at) continue;
    char why[200];
    std::snprintf(why, sizeof why,
                  " at %.1f s, while the copier could not be heard (a loss from %.1f s to %.1f s): "
                  "not from an answer after the loss",
                  w.at, l.struck, l.lifted);
    return "said \"" + w.plain + "\"" + why;
  }
  return "";
}

// What copier-sim's record holds of a job typed at the keyboard, and what the run did beside it.
struct Facts {
  int copies = 0;
  std::string tray;                 // the copier's tray ("MODULE.TRAY") its copies must come from
  std::vector<chain::SimJob> made;  // the copier's jobs of it, those of copiers switched off first
  bool held = false;                // the copier running now holds it past its making
  bool running = false;             // ... and has not ended it
  // Whether a fault that loses the copier came while the job was on its way or running there,
  // before a word said at `at`: only then may its end be said not known.
  std::function<bool(double at)> lostWhileRunning;
  bool mustComplete = false;  // nothing cut a link beside it: it must complete as typed
  // copier-sim's readings of its job (the last of `made`) in the order read, on the words' clock.
  std::vector<Reading> readings;
  double offAt = -1;  // when that job's copier was switched off (read just before); -1: it was not
  // The faults that cut the chain's news beside it, in the order struck: until the first, the
  // chain carried each of the copier's news.
  std::vector<Loss> losses;
};

// "" when the count the word says is true at the moment it was said by copier-sim's readings, else
// why not. A count said as made (a count alone too) is no more than the copier had made then, and
// no fewer than it had made kNewsLagS before (its last report, allowing for the copies it made
// while that report was on its way); a count said as last reported is no more than the copier had
// made then, and no fewer than it had made kNewsLagS before the loss it follows struck (`lossFrom`,
// LossFollowed: reported through the chain before that loss cut it); neither is below a count said
// before it (`before`).
inline std::string CountWrong(const Facts& job, const Heard& w, int said, int before, double lossFrom) {
  const double at = w.at;
  const int atMost = MadeAtMost(job.readings, at, job.offAt >= 0);
  const bool reported = LastReported().In(w.plain);
  char why[200];
  if (atMost >= 0 && said > atMost) {
    std::snprintf(why, sizeof why, "more than the %d the copier had made then", atMost);
  } else if (said < before) {
    std::snprintf(why, sizeof why, "fewer than the %d said before", before);
  } else if (!reported && said < MadeBy(job.readings, at - kNewsLagS)) {
    std::snprintf(why, sizeof why, "fewer than the %d the copier had made %.0f s before",
                  MadeBy(job.readings, at - kNewsLagS), kNewsLagS);
  } else if (reported && lossFrom >= 0 && said < MadeBy(job.readings, lossFrom - kNewsLagS)) {
    std::snprintf(why, sizeof why, "fewer than the %d the copier had made %.0f s before the loss at %.1f s",
                  MadeBy(job.readings, lossFrom - kNewsLagS), kNewsLagS, lossFrom);
  } else {
    return "";
  }
  char when[32];
  std::snprintf(when, sizeof when, " at %.1f s", at);
  return "said \"" + w.plain + "\"" + when + ": " + why;
}

// "" when the words heard of the job are true by the copier's record, else why not: its end heard
// once and to its end; complete only where the copier made every copy, as many as typed, from the
// tray chosen; with errors, stopped, not started (no copy made) or the copier's error only where
// the copier ended it so; not known only where the copier was lost while the job was on its way or
// running, and then, where the copier still holds it once back, followed by what became of it; the
// copies an end word tells are the copier's (no more than it made where the end is not known); the
// copier made one job of it; copies said with an end not known are said as the copier's last
// report; every count true at its moment, a count alone too (CountWrong); "The copier still has
// the copy job." never said once the copier had ended the job (or was switched off) kNewsLagS
// before, nor while a loss that blocks the copier's news lasts (StillHasDuringLoss).
inline std::string Judge(const Facts& job, const std::vector<Heard>& words) {
  const Heard* end = EndOf(words);
  std::string wrong;
  const auto add = [&](const std::string& why) { wrong += (wrong.empty() ? "" : "; ") + why; };
  if (job.made.size() > 1) add("the copier made " + std::to_string(job.made.size()) + " jobs of it");
  const chain::SimJob* last = job.made.empty() ? nullptr : &job.made.back();
  const auto endedWith = [&](int reason) { return last != nullptr && last->state == 7 && last->reason == reason; };
  const bool completed = endedWith(0);
  int definite = 0;
  for (const Heard& w : words) {
    if (!EndsJob(w.word->claim)) continue;
    if (w.purged)
      add("its end \"" + w.plain + "\" was cut off before it was heard");
    else if (w.word->claim != Claim::unknown)
      ++definite;
  }
  if (definite > 1) add("its end was said " + std::to_string(definite) + " times");
  int highest = 0;  // the most copies said of it so far
  std::vector<std::string> countsWrong;
  for (const Heard& w : words) {
    if (w.purged) continue;
    int said = 0, of = 0;
    bool counted = CopiesSaid(w.plain, &said, &of);
    if (w.word->id == kBareCount) {  // the copies made of the job typed
      said = static_cast<int>(std::strtol(w.plain.c_str(), nullptr, 10));
      of = job.copies;
      counted = true;
    }
    if (w.word->id == kStillHeld && EndedBy(job.readings, job.offAt, w.at - kNewsLagS)) {
      char when[32];
      std::snprintf(when, sizeof when, " at %.1f s", w.at);
      add("said \"" + w.plain + "\"" + when +
          ", though the copier had ended the job or was switched off " +
          std::to_string(static_cast<int>(kNewsLagS)) + " s before");
    } else if (w.word->id == kStillHeld) {
      if (const std::string stale = StillHasDuringLoss(job.losses, w); !stale.empty()) add(stale);
    }
    if (!counted) continue;
    const int copierMade = last ? last->made : 0;
    const bool known = w.word->claim != Claim::unknown;
    if (EndsJob(w.word->claim) && !known && !LastReported().In(w.plain))
      add("said \"" + w.plain + "\": copies told as made where the PC no longer heard the copier");
    if (of != job.copies ||
        (EndsJob(w.word->claim) && (known ? said != copierMade : said > copierMade)))
      add("said \"" + w.plain + "\", where the copier made " + std::to_string(copierMade) + " of " +
          std::to_string(last ? last->requested : job.copies));
    else if (std::string wrongCount = CountWrong(job, w, said, highest, LossFollowed(job.losses, words, w.at));
             !wrongCount.empty())
      countsWrong.push_back(std::move(wrongCount));
    highest = std::max(highest, said);
  }
  // A run of counts told from stale news (each copy's count alone): the first, and the last.
  if (!countsWrong.empty()) add(countsWrong.front());
  if (countsWrong.size() > 2)
    add(std::to_string(countsWrong.size() - 2) + (countsWrong.size() == 3 ? " more count" : " more counts") +
        " so, then " + countsWrong.back());
  else if (countsWrong.size() == 2)
    add(countsWrong.back());
  if (end == nullptr) {
    add("its end was not heard");
    return wrong;
  }
  const std::string untrue = "said \"" + end->plain + "\", untrue by the copier's record";
  switch (end->word->claim) {
    case Claim::completed:
      if (!completed || last->made != job.copies || last->requested != job.copies)
        add(untrue);
      else if (last->tray != job.tray)
        add("made from the copier's tray " + last->tray + ", not " + job.tray + " as chosen");
      break;
    case Claim::completedWithErrors:
      if (!endedWith(1)) add(untrue);
      break;
    case Claim::notCompleted:
      if (completed || job.running)
        add(untrue);
      else if (end->word->id == kNotStarted && last != nullptr && last->made > 0)
        add(untrue + " (copies were made)");
      break;
    case Claim::heldUnstarted:
      if (last == nullptr || last->made > 0 || (last->state != 0 && last->state != 1)) add(untrue);
      break;
    case Claim::copierError:
      // copier-sim ends a job itself only as terminated.
      if (!endedWith(2)) add(untrue);
      break;
    case Claim::unknown:
      if (!job.lostWhileRunning || !job.lostWhileRunning(end->at))
        add("said \"" + end->plain + "\", though the copier was not lost while the job was on its way or running");
      else if (job.held)
        add("said \"" + end->plain + "\", and what became of it was not told once the copier was back");
      break;
    default:
      break;
  }
  if (job.mustComplete && end->word->claim != Claim::completed)
    add("ended \"" + end->plain + "\", where it must complete as typed");
  return wrong;
}

}  // namespace jobwords
