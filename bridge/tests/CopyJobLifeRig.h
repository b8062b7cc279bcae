// The copy job's life with its commands scripted and the clock the test's: the rig that brings it
// into each state and applies each event to it, the events by name, and the rows of a table of
// them with what each sends, asks and tells.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "CopyJobFlowFixture.h"

namespace copyjob_life {

using namespace copyjob_flow;
using State = CCopyJobLife::State;

inline constexpr const char* kTaken = "<results><ok>0</ok></results>";

// What the life had the session send, in short: "pending" (a job status with its word, ":N" with
// copies made), "err 1001" (an err-return, "/9008" where the reason is the bridge's own),
// "validation".
class RecordingHost : public ICopyJobHost {
 public:
  CCopyJobLife* life = nullptr;
  std::vector<std::string> told;
  int asked = 0, resources = 0;
  bool connectionNews = false;  // a change of the connection's state not yet taken

  bool ConnectionNewsPending() const override { return connectionNews; }

  void AskJobState() override {
    ++asked;
    life->StateAsked();
  }
  void AskStateOf(int, int) override { ++asked; }
  void RequestJobResources() override { ++resources; }
  void RegisterJobEvents() override {}
  void PostJobStatusDetails() override {
    const CJobDetails& d = life->Details();
    told.push_back(d.m_strJobStatus +
                   (d.m_iQuantityCompleted ? ":" + std::to_string(d.m_iQuantityCompleted) : "") +
                   (d.m_iTrayInUse ? "@" + std::to_string(d.m_iTrayInUse) : ""));
  }
  void PostJobValidation() override { told.push_back("validation"); }
  void PostErrReturn(const char*, const CLogException& e) override {
    std::string t = "err " + std::to_string(e.m_nError);
    const std::string detail = e.m_detail.value_or("");
    for (const char* own : {"9008", "9009", "9010", "9011"})
      if (detail.find("<number>" + std::string(own) + "</number>") != std::string::npos &&
          detail.find("HalbrinClient") != std::string::npos)
        t += std::string("/") + own;
    told.push_back(t);
  }
};

enum class Event {
  EndedOk,         // the command outstanding ends, answered
  EndedNoAnswer,   // ... without an answer
  WaitOver,        // a command's whole wait goes by
  Pause,           // the UI's pause, resume and deletion: each acts on the job
  Resume,
  Delete,
  NotifyPrinting,  // the copier's notifications: printing, cancelled, completed, two copies made
  NotifyCancelled,
  NotifyCompleted,
  NotifyCopies,
  AnswerPrinting,  // the job-state question's answers: printing, pending, unsubmitted, no such
  AnswerPending,   // job, refused
  AnswerUnsubmitted,
  AnswerUnknown,
  AnswerRefused,
  NewsOverdue,  // the job not heard of for a while
  ChainStalled,
  ChainAnswers,
  SessionStood,  // the session did not run for a while (its process stopped)
  CopierLost,
  RouterGone,
  CutOff,     // the router cut the session off as it stood still
  Connected,  // the copier numbering its jobs again
  Submit,     // the next job
  Follow,     // a job lost with the link, to follow
  Follow17,   // ... the job the rig's session numbered (not in the table)
  // In a table of their own (kReadAndTrayRows):
  AnswerUnreadable,  // the job-state question answered with what machine services could not read
  TrayActive,        // tray 2 reported active
};

inline const char* Name(Event e) {
  static const char* const names[] = {
      "ended, answered", "ended, no answer", "wait over",          "pause",              "resume",
      "delete",
      "printing",        "cancelled",        "completed",          "copies",
      "answer printing", "answer pending",   "answer unsubmitted", "answer no such job",
      "answer refused",  "no news",          "chain stalled",      "chain answers",      "session stood still",
      "copier lost",     "router gone",      "cut off",            "connected",          "submit",
      "follow",          "follow 17",        "answer unreadable",  "tray 2 active"};
  return names[static_cast<int>(e)];
}

class Rig {
 public:
  Rig() : life_(host_, commands_) {
    host_.life = &life_;
    life_.SetClock([this] { return now_; });
  }

  // Brings the life into the state, then forgets what it was sent on the way.
  void Into(State s) {
    ScriptedCommands& c = commands_;
    switch (s) {
      case State::None:
        break;
      case State::Creating:
        c.answers = {kWaitRanOut};
        c.outrunCommand = 1;
        life_.Submit(kJob);
        break;
      case State::Submitted:
        c.answers = {kTaken, kWaitRanOut};
        c.outrunCommand = 2;
        life_.Submit(kJob);
        break;
      case State::Running:
        c.answers = {kTaken, kTaken};
        life_.Submit(kJob);
        break;
      case State::CommandOutstanding:
        Into(State::Running);
        c.answers = {kWaitRanOut};
        c.outrunCommand = 1;
        life_.Control("<pauseJob/>");
        break;
      case State::Held:  // the run ended without an answer
        c.answers = {kTaken, kWaitRanOut};
        life_.Submit(kJob);
        break;
      case State::FollowedAfterLoss:  // the session's own job, numbered on this connection
        c.answers = {kTaken, kTaken};
        life_.Submit(kJob);
        Apply(Event::NotifyCompleted);
        life_.Follow(17);
        break;
      case State::Observed:  // a job the copier never numbered for this session
        life_.Follow(17);
        break;
      case State::CutOff:
        Into(State::Running);
        life_.CutOff();
        break;
      case State::Deleting:  // found unsubmitted after its cut run, its deletion taken
        Into(State::Held);
        c.answers = {kTaken};
        life_.StateAnswer(Bstr(JobStateAnswer(0)));
        break;
      case State::Ended:  // completed while its run still goes on
        Into(State::Submitted);
        Apply(Event::NotifyCompleted);
        break;
    }
    c.outrunCommand = 0;
    c.commands.clear();
    host_.told.clear();
    host_.asked = host_.resources = 0;
  }

  void Apply(Event e) {
    ScriptedCommands& c = commands_;
    c.answers = {kTaken, kTaken};
    switch (e) {
      case Event::EndedOk:
        c.EndOutrun(kTaken);
        life_.Pass();
        break;
      case Event::EndedNoAnswer:
        c.EndOutrun(kWaitRanOut);
        life_.Pass();
        break;
      case Event::WaitOver:
        now_ += kCopyCommandMs;
        life_.Pass();
        break;
      case Event::Pause:
        life_.Control("<pauseJob/>");
        break;
      case Event::Resume:
        life_.Control("<resumeJob/>");
        break;
      case Event::Delete:
        life_.Control("<stopJob/>");
        break;
      case Event::NotifyPrinting:
        Notify(CCopyJobAttNotifyParams::kJobState, 3, 1);
        break;
      case Event::NotifyCancelled:
        Notify(CCopyJobAttNotifyParams::kJobState, 10, -1);
        break;
      case Event::NotifyCompleted:
        Notify(CCopyJobAttNotifyParams::kCompletion, 7, -1);
        break;
      case Event::NotifyCopies: {
        CNotifyJobNotify n;
        n.m_nJobId = 17;
        n.m_nEvent = 1;
        n.m_nSetsCompleted = 2;
        life_.JobEvent(n);
        break;
      }
      case Event::AnswerPrinting:
        life_.StateAnswer(Bstr(JobStateAnswer(3, 1)));
        break;
      case Event::AnswerPending:
        life_.StateAnswer(Bstr(JobStateAnswer(1)));
        break;
      case Event::AnswerUnsubmitted:
        life_.StateAnswer(Bstr(JobStateAnswer(0)));
        break;
      case Event::AnswerUnknown:
        life_.StateAnswer(Bstr(JobStateAnswer(-1)));
        break;
      case Event::AnswerRefused:
        life_.StateAnswer(Bstr(JobStateAnswer(-1, -1, -1, -1, true)));
        break;
      case Event::NewsOverdue:
        now_ += kJobNewsBoundMs;
        life_.Pass();
        break;
      case Event::ChainStalled:
        life_.ChainStalled();
        break;
      case Event::ChainAnswers:
        life_.ChainAnswers();
        break;
      case Event::SessionStood:
        life_.NewsMayBeLost();
        break;
      case Event::CopierLost:
        life_.CopierLost();
        break;
      case Event::RouterGone:
        life_.RouterGone();
        break;
      case Event::CutOff:
        life_.CutOff();
        break;
      case Event::Connected:
        life_.Connected();
        break;
      case Event::Submit:
        life_.Submit(kJob);
        break;
      case Event::Follow:
        life_.Follow(9);
        break;
      case Event::Follow17:
        life_.Follow(17);
        break;
      case Event::AnswerUnreadable:
        life_.StateAnswer(Bstr(UnreadableStateAnswer()));
        break;
      case Event::TrayActive:
        life_.TrayActive(2, true);
        break;
    }
  }

  // The commands sent, by their element's name ("copy-job" for a creation), comma-separated.
  std::string Commands() const {
    std::string out;
    for (const std::string& command : commands_.commands) {
      const std::size_t end = command.find_first_of(" />", 1);
      out += (out.empty() ? "" : ",") + command.substr(1, end - 1);
    }
    return out;
  }
  std::string Told() const {
    std::string out;
    for (const std::string& t : host_.told) out += (out.empty() ? "" : ",") + t;
    return out;
  }
  // The job-state question's answer as the copier wrote it; the clock moved on, the loop's pass.
  void Answer(const std::string& text) { life_.StateAnswer(Bstr(text)); }
  void Later(win::DWORD ms) {
    now_ += ms;
    life_.Pass();
  }
  // The command running past its wait ends with this answer; the loop's pass.
  void EndCommand(const std::string& answer) {
    commands_.EndOutrun(answer);
    life_.Pass();
  }
  // The copier's answers to the commands sent next.
  void Script(std::deque<std::string> answers) { commands_.answers = std::move(answers); }
  // A job submitted, its commands answered so within their short waits.
  void SubmitAnswered(std::deque<std::string> answers) {
    commands_.commands.clear();
    commands_.answers = std::move(answers);
    life_.Submit(kJob);
  }
  // A job submitted whose run goes on past its short wait.
  void SubmitWithRunOutstanding() {
    commands_.commands.clear();
    commands_.answers = {kTaken, kWaitRanOut};
    commands_.outrunCommand = 2;
    life_.Submit(kJob);
    commands_.outrunCommand = 0;
  }
  const RecordingHost& Host() const { return host_; }
  void ConnectionNews(bool pending) { host_.connectionNews = pending; }
  const CCopyJobLife& Life() const { return life_; }
  bool Follow(int job, int copies) { return life_.Follow(job, copies); }

 private:
  void Notify(int kind, int state, int processing) {
    CCopyJobAttNotifyParams n;
    n.m_nJobId = 17;
    n.m_nMessageKind = kind;
    n.m_nJobState = state;
    n.m_nProcessingState = processing;
    n.m_nCompletionReason = kind == CCopyJobAttNotifyParams::kCompletion ? 0 : -1;
    life_.Notified(n);
  }

  ScriptedCommands commands_;
  RecordingHost host_;
  CCopyJobLife life_;
  win::DWORD now_ = 100000;
};

struct Row {
  State state;
  Event event;
  State after;
  const char* commands;  // sent to the copier
  int asked;             // job-state questions
  int resources;         // resource queries
  const char* told;      // to the UI
};

using S = State;
using E = Event;

// Each row's event at its state.
inline void RunRows(const Row* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(CCopyJobLife::Name(row.state)) + ", " + Name(row.event));
    Rig rig;
    rig.Into(row.state);
    if (rig.Life().state() != row.state) {
      ADD_FAILURE() << "not brought into its state: " << CCopyJobLife::Name(rig.Life().state());
      continue;
    }
    rig.Apply(row.event);
    EXPECT_EQ(CCopyJobLife::Name(rig.Life().state()), std::string(CCopyJobLife::Name(row.after)));
    EXPECT_EQ(rig.Commands(), row.commands);
    EXPECT_EQ(rig.Host().asked, row.asked);
    EXPECT_EQ(rig.Host().resources, row.resources);
    EXPECT_EQ(rig.Told(), row.told);
  }
}

}  // namespace copyjob_life
