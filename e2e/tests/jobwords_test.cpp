// The judge the soak and the fault table share, on small fixtures of utterances, copier-sim
// readings and the faults that cut the chain's news: each count at the moment it was said (a count
// alone too, a "last reported" one from the loss it follows), a "still has" said after the copier
// ended the job or while a loss lasts, and the soak's silence while the copier makes a job.
#include "jobwords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using jobwords::Facts;
using jobwords::Heard;
using jobwords::Reading;
using jobwords::Spoken;

const std::vector<jobwords::Word>& Words() {
  static std::string error;
  static const std::vector<jobwords::Word> words =
      jobwords::LoadWords(std::string(COPIER_BIN_DIR) + "/Tolvi.ini", &error);
  return words;
}

// copier-sim's job 7 of 20 copies read at `t`, answered 10 ms later: processing (state 3) until
// its last copy, then completed normally.
Reading Read(double t, int made, int state = 3) {
  Reading r;
  r.asked = t;
  r.answered = t + 0.01;
  r.job.id = 7;
  r.job.made = made;
  r.job.requested = 20;
  r.job.state = made == 20 ? 7 : state;
  r.job.processing = made == 20 ? -1 : 1;
  r.job.reason = made == 20 ? 0 : -1;
  r.job.tray = "0.0";
  return r;
}

// copier-sim making it, one copy every 0.5 s from 2 s (the 20th at 12 s), read every 0.5 s from
// 0.25 s to 20 s.
std::vector<Reading> Making() {
  std::vector<Reading> readings;
  for (double t = 0.25; t < 20; t += 0.5)
    readings.push_back(Read(t, std::clamp(static_cast<int>((t - 2) / 0.5), 0, 20)));
  return readings;
}

struct Said {
  std::string plain;
  double at;
};

// The judgement of the words, each at its moment, and the job's end heard after the copier ended
// it, against the readings above, with the faults that cut the chain's news beside it.
std::string JudgeWords(const std::vector<Said>& said, const std::vector<jobwords::Loss>& losses = {}) {
  Facts facts;
  facts.copies = 20;
  facts.tray = "0.0";
  facts.readings = Making();
  facts.made = {facts.readings.back().job};
  facts.losses = losses;
  facts.lostWhileRunning = [](double) { return true; };
  std::vector<Heard> words;
  for (const Said& s : said) {
    const jobwords::Word* w = jobwords::WordOf(Words(), s.plain);
    EXPECT_NE(w, nullptr) << s.plain;
    if (w != nullptr) words.push_back({w, s.plain, false, s.at});
  }
  words.push_back(
      {jobwords::WordOf(Words(), "The copy job is complete. 20 of 20 copies made. Job 7."),
       "The copy job is complete. 20 of 20 copies made. Job 7.", false, 25});
  return jobwords::Judge(facts, words);
}

std::string StillHas(int made) {
  return "The copier still has the copy job. " + std::to_string(made) +
         " of 20 copies made. Job 7.";
}
std::string LastReported(int made) {
  return "The copier no longer answers. The copy job's end is not known yet. The copier last "
         "reported " +
         std::to_string(made) + " of 20 copies made. Job 7.";
}

TEST(JobWords, TheWordsAreThoseOfTolviIni) { ASSERT_FALSE(Words().empty()); }

// The words said, the faults that cut the chain's news, and a part of the judgement ("": none).
struct CountCase {
  const char* what;
  std::vector<Said> said;
  std::vector<jobwords::Loss> losses;
  std::string wrong;
};

void ExpectJudged(const std::vector<CountCase>& cases) {
  for (const CountCase& c : cases) {
    const std::string wrong = JudgeWords(c.said, c.losses);
    if (c.wrong.empty())
      EXPECT_EQ(wrong, "") << c.what;
    else
      EXPECT_NE(wrong.find(c.wrong), std::string::npos) << c.what << ": " << wrong;
  }
}

// Each count against what copier-sim had made when it was said: at 6.1 s it had made 7 or 8 (the
// reading after says 8), 3 s before 1; at 8.1 s 11 or 12, 3 s before 5.
TEST(JobWords, EachCountIsTheCopiersAtItsMoment) {
  const std::vector<CountCase> cases = {
      {"made, as the copier has it", {{StillHas(8), 6.1}}, {}, ""},
      {"made, a copy or two behind while its report was on its way", {{StillHas(9), 8.1}}, {}, ""},
      {"made, more than the copier had made",
       {{StillHas(9), 6.1}},
       {},
       "more than the 8 the copier had made then"},
      {"made, a report long passed",
       {{StillHas(2), 8.1}},
       {},
       "fewer than the 5 the copier had made 3 s before"},
      {"last reported, as the copier had it when the fault struck",
       {{LastReported(4), 10}},
       {{6.5, 6.5}},
       ""},
      {"last reported, more than the copier had made",
       {{LastReported(9), 6.1}},
       {{5, 5}},
       "more than the 8 the copier had made then"},
      {"last reported, less than it had reported before the fault",
       {{LastReported(2), 10}},
       {{7, 7}},
       "fewer than the 3 the copier had made 3 s before the loss at 7.0 s"},
      {"last reported, below a count said before",
       {{StillHas(8), 6.1}, {LastReported(6), 7}},
       {{6.5, 6.5}},
       "fewer than the 8 said before"},
  };
  ExpectJudged(cases);
}

// A count alone ("57"), said at each copy as the copier makes the job, is judged as a count said
// as made.
TEST(JobWords, ACountAloneIsTheCopiersAtItsMoment) {
  const std::vector<CountCase> cases = {
      {"as the copier has it", {{"8", 6.1}}, {}, ""},
      {"every copy in turn", {{"1", 2.6}, {"5", 4.6}, {"12", 8.1}}, {}, ""},
      {"more than the copier had made", {{"9", 6.1}}, {}, "said \"9\" at 6.1 s: more than the 8 the copier had made then"},
      {"a report long passed", {{"2", 8.1}}, {}, "said \"2\" at 8.1 s: fewer than the 5 the copier had made 3 s before"},
      {"below a count said before", {{StillHas(8), 6.1}, {"6", 7}}, {}, "said \"6\" at 7.0 s: fewer than the 8 said before"},
      {"a burst of stale ones once a stalled program goes on: the first and the last told",
       {{"2", 10}, {"4", 10.01}, {"5", 10.02}, {"6", 10.03}},
       {},
       "said \"2\" at 10.0 s: fewer than the 9 the copier had made 3 s before; 2 more counts so, then said \"6\" "
       "at 10.0 s: fewer than the 9 the copier had made 3 s before"},
  };
  ExpectJudged(cases);
}

// A number alone is a count of the job, or the value of a control the focus moved to (Quantity's,
// said after its name).
TEST(JobWords, ANumberAloneAfterAControlsNameIsItsValue) {
  struct Utterance {
    std::string plain, text;
  };
  const Utterance quantity{"edit Alt-Q Quantity",
                           "edit<silence msec='300'/><EMPH><PRON SYM='aa l t' >Alt-</PRON><SPELL>Q</SPELL></EMPH>"
                           "<silence msec='500'/>Quantity"};
  const auto said = [](const std::string& plain) { return Utterance{plain, plain}; };
  struct Case {
    const char* what;
    std::vector<Utterance> spoken;  // the last is judged
    bool count;
  };
  const std::vector<Case> cases = {
      {"each copy's count as the job prints", {said("Job status: printing."), said("1"), said("2")}, true},
      {"Quantity's value as the focus comes back to it", {said("The copy job is complete."), quantity, said("30")}, false},
      {"... with the copier's loss said between its name and its value",
       {quantity, said("The copier is not responding."), said("30")},
       false},
      {"a count after the value and the help",
       {quantity, said("30"), said("Type the number of copies, from 1 to 9999."), said("1")},
       true},
      {"the count after a count after a control's name", {quantity, said("3"), said("4")}, true},
  };
  for (const Case& c : cases) {
    const jobwords::Word* w = jobwords::WordAt(Words(), c.spoken, c.spoken.size() - 1);
    EXPECT_EQ(w != nullptr && w->id == jobwords::kBareCount, c.count) << c.what;
  }
}

// A "last reported" count is judged from the loss it follows: the latest struck, or where the chain
// carried no news since the loss before it (still coming back, or the two at once), from that one.
// The copier had made 7 by 6 s, 3 s before a loss at 9 s.
TEST(JobWords, ALastReportedCountIsJudgedFromTheLossItFollows) {
  const std::string printing = "Job status: printing.";
  const std::vector<CountCase> cases = {
      {"news heard between two losses: the count of before the first",
       {{printing, 8.1}, {LastReported(1), 10}},
       {{3, 4}, {9, 9}},
       "said \"" + LastReported(1) + "\" at 10.0 s: fewer than the 7 the copier had made 3 s before the loss at 9.0 s"},
      {"news heard between two losses: the count of before the second", {{printing, 8.1}, {LastReported(7), 10}}, {{3, 4}, {9, 9}}, ""},
      {"no news between the first's lift and the second", {{LastReported(1), 10}}, {{3, 4}, {9, 9}}, ""},
      // A kill is lifted as it strikes: the news heard just after it was on its way before it.
      {"news on its way at the first's strike, then none", {{printing, 3.2}, {LastReported(1), 10}}, {{3, 3}, {9, 9}},
       ""},
      {"news 3 s after the first's strike", {{printing, 6.5}, {LastReported(1), 10}}, {{3, 3}, {9, 9}},
       "said \"" + LastReported(1) + "\" at 10.0 s: fewer than the 7 the copier had made 3 s before the loss at 9.0 s"},
      {"only the copier ready between them, not yet the job's news",
       {{"The copier is ready to copy.", 8.1}, {LastReported(1), 10}},
       {{3, 4}, {9, 9}},
       ""},
      {"the second struck while the first lasted", {{printing, 8.1}, {LastReported(1), 13}}, {{3, 12}, {9, 9}}, ""},
      {"a loss after the word is not the one it follows", {{printing, 8.1}, {LastReported(1), 8.5}}, {{3, 4}, {9, 9}}, ""},
  };
  ExpectJudged(cases);
}

// "The copier still has the copy job." after "not responding" comes only from an answer given after
// the last loss: never while a loss that blocks the copier's news lasts (struck 3 s or more before;
// news on its way at the strike aside).
TEST(JobWords, StillHasOnlyFromAnAnswerAfterTheLastLoss) {
  const std::string notResponding = "The copier is not responding.";
  struct Case {
    const char* what;
    std::vector<Said> said;
    std::vector<jobwords::Loss> losses;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"while the link is still down", {{notResponding, 6}, {StillHas(15), 9.6}}, {{5, 30, true}}, true},
      {"once the link is back", {{notResponding, 6}, {StillHas(15), 9.6}}, {{5, 9, true}}, false},
      {"a router frozen, then the link down while it lasts",
       {{notResponding, 6}, {StillHas(15), 9.6}},
       {{2, 8, true}, {6, 30, true}},
       true},
      {"the news on its way when the link went", {{StillHas(15), 9.6}}, {{8, 30, true}}, false},
      {"after a program killed and started again", {{notResponding, 6}, {StillHas(15), 9.6}}, {{5, 5}}, false},
  };
  for (const Case& c : cases) {
    const std::string wrong = JudgeWords(c.said, c.losses);
    const bool found = wrong.find("while the copier could not be heard") != std::string::npos;
    EXPECT_EQ(found, c.stale) << c.what << ": " << wrong;
  }
}

// The copier ended the job at 12 s (its reading at 12.25 s): "still has" after that, past the
// news's way, is stale.
TEST(JobWords, StillHasNeverOnceTheCopierHadEndedTheJob) {
  EXPECT_EQ(JudgeWords({{StillHas(20), 14}}), "");
  const std::string stale = JudgeWords({{StillHas(20), 16}});
  EXPECT_NE(stale.find("though the copier had ended the job or was switched off 3 s before"),
            std::string::npos)
      << stale;
  // ... and so once its copier was switched off.
  Facts facts;
  facts.copies = 20;
  facts.tray = "0.0";
  facts.readings = Making();
  facts.readings.resize(10);  // read up to 4.75 s (5 made), then switched off at 5 s
  facts.made = {facts.readings.back().job};
  facts.offAt = 5;
  facts.lostWhileRunning = [](double) { return true; };
  const std::string lost = LastReported(5);
  const std::vector<Heard> words = {
      {jobwords::WordOf(Words(), lost), lost, false, 6},
      {jobwords::WordOf(Words(), StillHas(5)), StillHas(5), false, 30}};
  const std::string off = jobwords::Judge(facts, words);
  EXPECT_NE(off.find("though the copier had ended the job or was switched off"), std::string::npos)
      << off;
  EXPECT_EQ(off.find("more than"), std::string::npos) << off;  // no copy after the switch-off
}

// "The copier holds the copy job without starting it ...": true only of a job the copier holds
// unstarted (made and never submitted, or submitted and never promoted) with no copy made.
TEST(JobWords, HeldUnstartedOnlyOfAJobTheCopierHoldsUnstarted) {
  const std::string held =
      "The copier holds the copy job without starting it and did not cancel it, so its end is not known.";
  struct Case {
    const char* what;
    int state;
    int made;
    bool untrue;
  };
  const Case cases[] = {
      {"submitted, never promoted", 1, 0, false},
      {"made, never submitted", 0, 0, false},
      {"printing", 3, 4, true},
      {"completed", 7, 20, true},
  };
  for (const Case& c : cases) {
    Facts facts;
    facts.copies = 20;
    facts.tray = "0.0";
    Reading r = Read(5, c.made, c.state);
    r.job.state = c.state;
    facts.readings = {r};
    facts.made = {r.job};
    facts.held = true;
    facts.running = c.state != 7;
    facts.lostWhileRunning = [](double) { return true; };
    const std::vector<Heard> words = {{jobwords::WordOf(Words(), held), held, false, 6}};
    const std::string wrong = jobwords::Judge(facts, words);
    EXPECT_EQ(wrong.find("untrue by the copier's record") != std::string::npos, c.untrue) << c.what << ": " << wrong;
    EXPECT_EQ(wrong.find("not told once the copier was back"), std::string::npos) << c.what << ": " << wrong;
  }
}

// The soak's silence: copier-sim processing job 7 from 0 to 60 s (held for paper from 10 to 45 s
// where asked).
std::vector<Reading> Processing(bool heldMidway) {
  std::vector<Reading> readings;
  for (double t = 0.25; t < 60; t += 0.5)
    readings.push_back(Read(t, 1, heldMidway && t > 10 && t < 45 ? 5 : 3));
  return readings;
}

TEST(JobWords, NoSilenceOfThirtySecondsWhileTheCopierMakesTheJob) {
  struct Case {
    const char* what;
    std::vector<Spoken> spoken;
    bool held;
    bool silent;
  };
  const auto every5s = [](double from, double to) {
    std::vector<Spoken> s;
    for (double t = from; t < to; t += 5) s.push_back({t, t + 1, 0});
    return s;
  };
  std::vector<Spoken> gap = every5s(0, 11);
  gap.push_back({42, 43, 0});  // 31 s after the word of 10 s ended
  std::vector<Spoken> gapAfterNoAnswer = every5s(0, 11);
  gapAfterNoAnswer.back().id = jobwords::kProgramLost;
  gapAfterNoAnswer.push_back({42, 43, 0});
  // ... and then the focus moved, its control's name and help said.
  std::vector<Spoken> gapAfterNoAnswerAndFocus = gapAfterNoAnswer;
  gapAfterNoAnswerAndFocus.insert(gapAfterNoAnswerAndFocus.end() - 1,
                                  {{11, 11.2, 0}, {11.2, 11.5, 0}});
  // ... and then the chain answered again, with a count alone or the job's state word, each as the
  // soak finds its id in the table.
  const auto answeredAgain = [&](const std::string& plain) {
    std::vector<Spoken> s = gapAfterNoAnswer;
    const jobwords::Word* w = jobwords::WordOf(Words(), plain);
    s.insert(s.end() - 1, {12, 12.3, w != nullptr ? w->id : 0});
    s.back() = {78, 79, 0};  // 65 s after it
    return s;
  };
  std::vector<Spoken> shortGap = every5s(0, 11);
  shortGap.push_back({40, 41, 0});  // 29 s
  for (Spoken s : every5s(45, 60)) shortGap.push_back(s);
  const std::vector<Case> cases = {
      {"a word every 5 s", every5s(0, 60), false, false},
      {"31 s without a word mid-job", gap, false, true},
      {"31 s after \"A program on this PC no longer answers.\"", gapAfterNoAnswer, false, false},
      {"30.5 s after it and a control's name and help", gapAfterNoAnswerAndFocus, false, false},
      {"65 s after it, once the chain told a count alone", answeredAgain("57"), false, true},
      {"65 s after it, once the chain told the job's state", answeredAgain("Job status: printing."), false, true},
      {"29 s without a word", shortGap, false, false},
      {"31 s while the copier holds the job for paper", gap, true, false},
      {"silent from 16 s to the judgement at 60 s", every5s(0, 16), false, true},
  };
  for (const Case& c : cases) {
    const std::string silent = jobwords::Silences(Processing(c.held), c.spoken, 30, 60);
    EXPECT_EQ(!silent.empty(), c.silent) << c.what << ": " << silent;
  }
}

}  // namespace
