// The copy job's life as a table: every event at every state, with the copy-job commands sent to
// the copier, the job-state questions and resource queries asked, what the UI is told and the state
// the job is in after it. The commands are scripted, the clock is the test's.
#include <functional>

#include "CopyJobFlowFixture.h"

namespace {

using namespace copyjob_flow;
using State = CCopyJobLife::State;

constexpr const char* kTaken = "<results><ok>0</ok></results>";

// What the life had the session send, in short: "pending" (a job status with its word, ":N" with
// copies made), "err 1001" (an err-return, "/9008" where the reason is the bridge's own),
// "validation".
class RecordingHost : public ICopyJobHost {
 public:
  CCopyJobLife* life = nullptr;
  std::vector<std::string> told;
  int asked = 0, resources = 0;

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

const char* Name(Event e) {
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
  // A job submitted whose run goes on past its short wait.
  void SubmitWithRunOutstanding() {
    commands_.commands.clear();
    commands_.answers = {kTaken, kWaitRanOut};
    commands_.outrunCommand = 2;
    life_.Submit(kJob);
    commands_.outrunCommand = 0;
  }
  const RecordingHost& Host() const { return host_; }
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

// clang-format off
const Row kRows[] = {
    // No job followed: a job-control request has no job to act on; a job goes, or one lost is
    // followed.
    {S::None, E::EndedOk, S::None, "", 0, 0, ""},
    {S::None, E::EndedNoAnswer, S::None, "", 0, 0, ""},
    {S::None, E::WaitOver, S::None, "", 0, 0, ""},
    {S::None, E::Pause, S::None, "", 0, 0, "err 1003/9011"},
    {S::None, E::Resume, S::None, "", 0, 0, "err 1003/9011"},
    {S::None, E::Delete, S::None, "", 0, 0, "err 1003/9011"},
    {S::None, E::NotifyPrinting, S::None, "", 0, 0, ""},
    {S::None, E::NotifyCancelled, S::None, "", 0, 0, ""},
    {S::None, E::NotifyCompleted, S::None, "", 0, 0, ""},
    {S::None, E::NotifyCopies, S::None, "", 0, 0, ""},
    {S::None, E::AnswerPrinting, S::None, "", 0, 0, ""},
    {S::None, E::AnswerPending, S::None, "", 0, 0, ""},
    {S::None, E::AnswerUnsubmitted, S::None, "", 0, 0, ""},
    {S::None, E::AnswerUnknown, S::None, "", 0, 0, ""},
    {S::None, E::AnswerRefused, S::None, "", 0, 0, ""},
    {S::None, E::NewsOverdue, S::None, "", 0, 0, ""},
    {S::None, E::ChainStalled, S::None, "", 0, 0, ""},
    {S::None, E::ChainAnswers, S::None, "", 0, 0, ""},
    {S::None, E::SessionStood, S::None, "", 0, 0, ""},
    {S::None, E::CopierLost, S::None, "", 0, 0, ""},
    {S::None, E::RouterGone, S::None, "", 0, 0, ""},
    {S::None, E::CutOff, S::None, "", 0, 0, ""},
    {S::None, E::Connected, S::None, "", 0, 0, ""},
    {S::None, E::Submit, S::Running, "copy-job,runJob", 0, 0, ""},
    {S::None, E::Follow, S::Observed, "", 1, 0, ""},

    // The creation runs past its wait: its answer goes on to run the job; no news of a job not
    // yet numbered, nor a command of it; a new connection drops it.
    {S::Creating, E::EndedOk, S::Running, "runJob", 0, 0, ""},
    {S::Creating, E::EndedNoAnswer, S::None, "", 0, 0, "err 1002/9008"},
    {S::Creating, E::WaitOver, S::Creating, "", 0, 0, ""},
    {S::Creating, E::Pause, S::Creating, "", 0, 0, "err 1003/9011"},
    {S::Creating, E::Resume, S::Creating, "", 0, 0, "err 1003/9011"},
    {S::Creating, E::Delete, S::Creating, "", 0, 0, "err 1003/9011"},
    {S::Creating, E::NotifyPrinting, S::Creating, "", 0, 0, ""},
    {S::Creating, E::NotifyCancelled, S::Creating, "", 0, 0, ""},
    {S::Creating, E::NotifyCompleted, S::Creating, "", 0, 0, ""},
    {S::Creating, E::NotifyCopies, S::Creating, "", 0, 0, ""},
    {S::Creating, E::AnswerPrinting, S::Creating, "", 0, 0, ""},
    {S::Creating, E::AnswerPending, S::Creating, "", 0, 0, ""},
    {S::Creating, E::AnswerUnsubmitted, S::Creating, "", 0, 0, ""},
    {S::Creating, E::AnswerUnknown, S::Creating, "", 0, 0, ""},
    {S::Creating, E::AnswerRefused, S::Creating, "", 0, 0, ""},
    {S::Creating, E::NewsOverdue, S::Creating, "", 0, 0, ""},
    {S::Creating, E::ChainStalled, S::Creating, "", 0, 0, ""},
    {S::Creating, E::ChainAnswers, S::Creating, "", 0, 0, ""},
    {S::Creating, E::SessionStood, S::Creating, "", 0, 0, ""},
    {S::Creating, E::CopierLost, S::Creating, "", 0, 0, ""},
    {S::Creating, E::RouterGone, S::Creating, "", 0, 0, ""},
    {S::Creating, E::CutOff, S::Creating, "", 0, 0, ""},
    {S::Creating, E::Connected, S::Ended, "", 0, 0, "err 1002"},
    {S::Creating, E::Submit, S::Creating, "", 0, 0, "err 1001"},
    {S::Creating, E::Follow, S::Creating, "", 0, 0, ""},

    // The run runs past its short wait: the job's news is told meanwhile, job commands wait for
    // it; past its whole wait the job's state is asked.
    {S::Submitted, E::EndedOk, S::Running, "", 0, 0, ""},
    {S::Submitted, E::EndedNoAnswer, S::Held, "", 1, 0, ""},
    {S::Submitted, E::WaitOver, S::Submitted, "", 1, 0, ""},
    {S::Submitted, E::Pause, S::Submitted, "", 0, 0, ""},
    {S::Submitted, E::Resume, S::Submitted, "", 0, 0, ""},
    {S::Submitted, E::Delete, S::Submitted, "", 0, 0, ""},
    {S::Submitted, E::NotifyPrinting, S::Submitted, "", 0, 1, "printing"},
    {S::Submitted, E::NotifyCancelled, S::Submitted, "", 0, 0, "cancelled"},
    {S::Submitted, E::NotifyCompleted, S::Ended, "", 0, 0, "completed"},
    {S::Submitted, E::NotifyCopies, S::Submitted, "", 0, 0, "unknown:2"},
    {S::Submitted, E::AnswerPrinting, S::Submitted, "", 0, 1, "printing"},
    {S::Submitted, E::AnswerPending, S::Submitted, "", 0, 0, "pending"},
    {S::Submitted, E::AnswerUnsubmitted, S::Submitted, "", 0, 1, "processing"},
    {S::Submitted, E::AnswerUnknown, S::Ended, "", 0, 0, "err 1003"},
    {S::Submitted, E::AnswerRefused, S::Submitted, "", 0, 0, ""},
    {S::Submitted, E::NewsOverdue, S::Submitted, "", 1, 0, ""},
    {S::Submitted, E::ChainStalled, S::Submitted, "", 0, 0, "unknown"},
    {S::Submitted, E::ChainAnswers, S::Submitted, "", 1, 0, ""},
    {S::Submitted, E::SessionStood, S::Submitted, "", 1, 0, ""},
    {S::Submitted, E::CopierLost, S::Submitted, "", 0, 0, "unknown"},
    {S::Submitted, E::RouterGone, S::Ended, "", 0, 0, "err 1003"},
    {S::Submitted, E::CutOff, S::Ended, "", 0, 0, "err 1003"},
    {S::Submitted, E::Connected, S::Ended, "", 0, 0, ""},
    {S::Submitted, E::Submit, S::Submitted, "", 0, 0, "err 1001"},
    {S::Submitted, E::Follow, S::Submitted, "", 0, 0, ""},

    // Followed by its news.
    {S::Running, E::EndedOk, S::Running, "", 0, 0, ""},
    {S::Running, E::EndedNoAnswer, S::Running, "", 0, 0, ""},
    {S::Running, E::WaitOver, S::Running, "", 0, 0, ""},
    {S::Running, E::Pause, S::Running, "pauseJob", 0, 0, ""},
    {S::Running, E::Resume, S::Running, "resumeJob", 0, 0, ""},
    {S::Running, E::Delete, S::Running, "stopJob", 0, 0, ""},
    {S::Running, E::NotifyPrinting, S::Running, "", 0, 1, "printing"},
    {S::Running, E::NotifyCancelled, S::Running, "", 0, 0, "cancelled"},
    {S::Running, E::NotifyCompleted, S::None, "", 0, 0, "completed"},
    {S::Running, E::NotifyCopies, S::Running, "", 0, 0, "unknown:2"},
    {S::Running, E::AnswerPrinting, S::Running, "", 0, 1, "printing"},
    {S::Running, E::AnswerPending, S::Running, "", 0, 0, "pending"},
    {S::Running, E::AnswerUnsubmitted, S::Running, "", 0, 1, "processing"},
    {S::Running, E::AnswerUnknown, S::None, "", 0, 0, "err 1003"},
    {S::Running, E::AnswerRefused, S::Running, "", 0, 0, ""},
    {S::Running, E::NewsOverdue, S::Running, "", 1, 0, ""},
    {S::Running, E::ChainStalled, S::Running, "", 0, 0, "unknown"},
    {S::Running, E::ChainAnswers, S::Running, "", 1, 0, ""},
    {S::Running, E::SessionStood, S::Running, "", 1, 0, ""},
    {S::Running, E::CopierLost, S::Running, "", 0, 0, "unknown"},
    {S::Running, E::RouterGone, S::None, "", 0, 0, "err 1003"},
    {S::Running, E::CutOff, S::CutOff, "", 0, 0, ""},
    {S::Running, E::Connected, S::None, "", 0, 0, ""},
    {S::Running, E::Submit, S::Running, "", 0, 0, "err 1001"},
    {S::Running, E::Follow, S::Running, "", 0, 0, ""},

    // A pause runs past its short wait: followed as running, job commands wait for it.
    {S::CommandOutstanding, E::EndedOk, S::Running, "", 0, 0, ""},
    {S::CommandOutstanding, E::EndedNoAnswer, S::Running, "", 1, 0, ""},
    {S::CommandOutstanding, E::WaitOver, S::CommandOutstanding, "", 1, 0, ""},
    {S::CommandOutstanding, E::Pause, S::CommandOutstanding, "", 0, 0, ""},
    {S::CommandOutstanding, E::Resume, S::CommandOutstanding, "", 0, 0, ""},
    {S::CommandOutstanding, E::Delete, S::CommandOutstanding, "", 0, 0, ""},
    {S::CommandOutstanding, E::NotifyPrinting, S::CommandOutstanding, "", 0, 1, "printing"},
    {S::CommandOutstanding, E::NotifyCancelled, S::CommandOutstanding, "", 0, 0, "cancelled"},
    {S::CommandOutstanding, E::NotifyCompleted, S::Ended, "", 0, 0, "completed"},
    {S::CommandOutstanding, E::NotifyCopies, S::CommandOutstanding, "", 0, 0, "unknown:2"},
    {S::CommandOutstanding, E::AnswerPrinting, S::CommandOutstanding, "", 0, 1, "printing"},
    {S::CommandOutstanding, E::AnswerPending, S::CommandOutstanding, "", 0, 0, "pending"},
    {S::CommandOutstanding, E::AnswerUnsubmitted, S::CommandOutstanding, "", 0, 1, "processing"},
    {S::CommandOutstanding, E::AnswerUnknown, S::Ended, "", 0, 0, "err 1003"},
    {S::CommandOutstanding, E::AnswerRefused, S::CommandOutstanding, "", 0, 0, ""},
    {S::CommandOutstanding, E::NewsOverdue, S::CommandOutstanding, "", 1, 0, ""},
    {S::CommandOutstanding, E::ChainStalled, S::CommandOutstanding, "", 0, 0, "unknown"},
    {S::CommandOutstanding, E::ChainAnswers, S::CommandOutstanding, "", 1, 0, ""},
    {S::CommandOutstanding, E::SessionStood, S::CommandOutstanding, "", 1, 0, ""},
    {S::CommandOutstanding, E::CopierLost, S::CommandOutstanding, "", 0, 0, "unknown"},
    {S::CommandOutstanding, E::RouterGone, S::Ended, "", 0, 0, "err 1003"},
    {S::CommandOutstanding, E::CutOff, S::CommandOutstanding, "", 0, 0, ""},
    {S::CommandOutstanding, E::Connected, S::Ended, "", 0, 0, ""},
    {S::CommandOutstanding, E::Submit, S::CommandOutstanding, "", 0, 0, "err 1001"},
    {S::CommandOutstanding, E::Follow, S::CommandOutstanding, "", 0, 0, ""},

    // Its run cut: the copier's answer decides, a job held pending is released, one unsubmitted
    // deleted (never told as processing); one the copier does not have did not reach it. A new
    // connection asks it again: its end is told before a next job goes.
    {S::Held, E::EndedOk, S::Held, "", 0, 0, ""},
    {S::Held, E::EndedNoAnswer, S::Held, "", 0, 0, ""},
    {S::Held, E::WaitOver, S::Held, "", 0, 0, ""},
    {S::Held, E::Pause, S::Held, "pauseJob", 0, 0, ""},
    {S::Held, E::Resume, S::Held, "resumeJob", 0, 0, ""},
    {S::Held, E::Delete, S::Held, "stopJob", 0, 0, ""},
    {S::Held, E::NotifyPrinting, S::Held, "", 0, 1, "printing"},
    {S::Held, E::NotifyCancelled, S::Held, "", 0, 0, "cancelled"},
    {S::Held, E::NotifyCompleted, S::None, "", 0, 0, "completed"},
    {S::Held, E::NotifyCopies, S::Held, "", 0, 0, "unknown:2"},
    {S::Held, E::AnswerPrinting, S::Running, "", 0, 1, "printing"},
    {S::Held, E::AnswerPending, S::Running, "releaseJob", 0, 0, "pending"},
    {S::Held, E::AnswerUnsubmitted, S::Deleting, "stopJob", 1, 0, ""},
    {S::Held, E::AnswerUnknown, S::None, "", 0, 0, "err 1002/9008"},
    {S::Held, E::AnswerRefused, S::Held, "", 0, 0, ""},
    {S::Held, E::NewsOverdue, S::Held, "", 1, 0, ""},
    {S::Held, E::ChainStalled, S::Held, "", 0, 0, "unknown"},
    {S::Held, E::ChainAnswers, S::Held, "", 1, 0, ""},
    {S::Held, E::SessionStood, S::Held, "", 1, 0, ""},
    {S::Held, E::CopierLost, S::Held, "", 0, 0, "unknown"},
    {S::Held, E::RouterGone, S::None, "", 0, 0, "err 1003"},
    {S::Held, E::CutOff, S::CutOff, "", 0, 0, ""},
    {S::Held, E::Connected, S::Held, "", 1, 0, ""},
    {S::Held, E::Submit, S::Held, "", 0, 0, "err 1001"},
    {S::Held, E::Follow, S::Held, "", 0, 0, ""},

    // The UI's job lost with the link, numbered for this session on this connection: the copier's
    // first answer is told whatever it is; one that tells no copies asked does not tie it to the
    // session's job, which is then observed only (never released or deleted).
    {S::FollowedAfterLoss, E::EndedOk, S::FollowedAfterLoss, "", 0, 0, ""},
    {S::FollowedAfterLoss, E::EndedNoAnswer, S::FollowedAfterLoss, "", 0, 0, ""},
    {S::FollowedAfterLoss, E::WaitOver, S::FollowedAfterLoss, "", 0, 0, ""},
    {S::FollowedAfterLoss, E::Pause, S::FollowedAfterLoss, "pauseJob", 0, 0, ""},
    {S::FollowedAfterLoss, E::Resume, S::FollowedAfterLoss, "resumeJob", 0, 0, ""},
    {S::FollowedAfterLoss, E::Delete, S::FollowedAfterLoss, "stopJob", 0, 0, ""},
    {S::FollowedAfterLoss, E::NotifyPrinting, S::FollowedAfterLoss, "", 0, 1, "printing"},
    {S::FollowedAfterLoss, E::NotifyCancelled, S::FollowedAfterLoss, "", 0, 0, "cancelled"},
    {S::FollowedAfterLoss, E::NotifyCompleted, S::None, "", 0, 0, "completed"},
    {S::FollowedAfterLoss, E::NotifyCopies, S::FollowedAfterLoss, "", 0, 0, "unknown:2"},
    {S::FollowedAfterLoss, E::AnswerPrinting, S::Running, "", 0, 1, "printing"},
    {S::FollowedAfterLoss, E::AnswerPending, S::Running, "", 0, 0, "pending"},
    {S::FollowedAfterLoss, E::AnswerUnsubmitted, S::Observed, "", 0, 0, ""},
    {S::FollowedAfterLoss, E::AnswerUnknown, S::None, "", 0, 0, "err 1003"},
    {S::FollowedAfterLoss, E::AnswerRefused, S::FollowedAfterLoss, "", 0, 0, ""},
    {S::FollowedAfterLoss, E::NewsOverdue, S::FollowedAfterLoss, "", 1, 0, ""},
    {S::FollowedAfterLoss, E::ChainStalled, S::FollowedAfterLoss, "", 0, 0, ""},
    {S::FollowedAfterLoss, E::ChainAnswers, S::FollowedAfterLoss, "", 1, 0, ""},
    {S::FollowedAfterLoss, E::SessionStood, S::FollowedAfterLoss, "", 1, 0, ""},
    {S::FollowedAfterLoss, E::CopierLost, S::FollowedAfterLoss, "", 0, 0, ""},
    {S::FollowedAfterLoss, E::RouterGone, S::None, "", 0, 0, "err 1003"},
    {S::FollowedAfterLoss, E::CutOff, S::CutOff, "", 0, 0, ""},
    {S::FollowedAfterLoss, E::Connected, S::None, "", 0, 0, ""},
    {S::FollowedAfterLoss, E::Submit, S::FollowedAfterLoss, "", 0, 0, "err 1001"},
    {S::FollowedAfterLoss, E::Follow, S::FollowedAfterLoss, "", 0, 0, ""},

    // A job the UI names that the copier never numbered for this session (or numbered before a
    // connection since): what the copier answers of it is told, nothing is done to it (a pause,
    // resume or deletion refused in the bridge's words; held pending, its release is refused and
    // its follow ends, its end not known); held unsubmitted, it is left and asked again. It never
    // holds the next job.
    {S::Observed, E::EndedOk, S::Observed, "", 0, 0, ""},
    {S::Observed, E::EndedNoAnswer, S::Observed, "", 0, 0, ""},
    {S::Observed, E::WaitOver, S::Observed, "", 0, 0, ""},
    {S::Observed, E::Pause, S::Observed, "", 0, 0, "err 1003/9011"},
    {S::Observed, E::Resume, S::Observed, "", 0, 0, "err 1003/9011"},
    {S::Observed, E::Delete, S::Observed, "", 0, 0, "err 1003/9011"},
    {S::Observed, E::NotifyPrinting, S::Observed, "", 0, 1, "printing"},
    {S::Observed, E::NotifyCancelled, S::Observed, "", 0, 0, "cancelled"},
    {S::Observed, E::NotifyCompleted, S::None, "", 0, 0, "completed"},
    {S::Observed, E::NotifyCopies, S::Observed, "", 0, 0, "unknown:2"},
    {S::Observed, E::AnswerPrinting, S::Running, "", 0, 1, "printing"},
    {S::Observed, E::AnswerPending, S::None, "", 0, 0, "pending,err 1003/9010"},
    {S::Observed, E::AnswerUnsubmitted, S::Observed, "", 0, 0, ""},
    {S::Observed, E::AnswerUnknown, S::None, "", 0, 0, "err 1003/9009"},
    {S::Observed, E::AnswerRefused, S::Observed, "", 0, 0, ""},
    {S::Observed, E::NewsOverdue, S::Observed, "", 1, 0, ""},
    {S::Observed, E::ChainStalled, S::Observed, "", 0, 0, ""},
    {S::Observed, E::ChainAnswers, S::Observed, "", 1, 0, ""},
    {S::Observed, E::SessionStood, S::Observed, "", 1, 0, ""},
    {S::Observed, E::CopierLost, S::Observed, "", 0, 0, ""},
    {S::Observed, E::RouterGone, S::None, "", 0, 0, "err 1003"},
    {S::Observed, E::CutOff, S::CutOff, "", 0, 0, ""},
    {S::Observed, E::Connected, S::None, "", 0, 0, ""},
    {S::Observed, E::Submit, S::Running, "copy-job,runJob", 0, 0, ""},
    {S::Observed, E::Follow, S::Observed, "", 0, 0, ""},


    // Cut off by the router as the session stood still: its news held until the copier is
    // connected again and answers; then observed (the copier may have gone meanwhile), never acted
    // on, and never holding the next job.
    {S::CutOff, E::EndedOk, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::EndedNoAnswer, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::WaitOver, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::Pause, S::CutOff, "", 0, 0, "err 1003/9011"},
    {S::CutOff, E::Resume, S::CutOff, "", 0, 0, "err 1003/9011"},
    {S::CutOff, E::Delete, S::CutOff, "", 0, 0, "err 1003/9011"},
    {S::CutOff, E::NotifyPrinting, S::CutOff, "", 0, 1, ""},
    {S::CutOff, E::NotifyCancelled, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::NotifyCompleted, S::None, "", 0, 0, "completed"},
    {S::CutOff, E::NotifyCopies, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::AnswerPrinting, S::CutOff, "", 0, 1, "printing"},
    {S::CutOff, E::AnswerPending, S::CutOff, "", 0, 0, "pending"},
    {S::CutOff, E::AnswerUnsubmitted, S::CutOff, "", 0, 1, "processing"},
    {S::CutOff, E::AnswerUnknown, S::None, "", 0, 0, "err 1003/9009"},
    {S::CutOff, E::AnswerRefused, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::NewsOverdue, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::ChainStalled, S::CutOff, "", 0, 0, "unknown"},
    {S::CutOff, E::ChainAnswers, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::SessionStood, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::CopierLost, S::CutOff, "", 0, 0, "unknown"},
    {S::CutOff, E::RouterGone, S::None, "", 0, 0, "err 1003"},
    {S::CutOff, E::CutOff, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::Connected, S::Observed, "", 1, 0, ""},
    {S::CutOff, E::Submit, S::Running, "copy-job,runJob", 0, 0, ""},
    {S::CutOff, E::Follow, S::CutOff, "", 0, 0, ""},

    // Deleted as unstarted, the deletion taken: what the copier holds now decides, a job still
    // held unstarted told only as not started; never deleted twice.
    {S::Deleting, E::EndedOk, S::Deleting, "", 0, 0, ""},
    {S::Deleting, E::EndedNoAnswer, S::Deleting, "", 0, 0, ""},
    {S::Deleting, E::WaitOver, S::Deleting, "", 0, 0, ""},
    {S::Deleting, E::Pause, S::Deleting, "pauseJob", 0, 0, ""},
    {S::Deleting, E::Resume, S::Deleting, "resumeJob", 0, 0, ""},
    {S::Deleting, E::Delete, S::Deleting, "stopJob", 0, 0, ""},
    {S::Deleting, E::NotifyPrinting, S::Deleting, "", 0, 1, "printing"},
    {S::Deleting, E::NotifyCancelled, S::None, "", 0, 0, "err 1002/9008"},
    {S::Deleting, E::NotifyCompleted, S::None, "", 0, 0, "completed"},
    {S::Deleting, E::NotifyCopies, S::Deleting, "", 0, 0, "unknown:2"},
    {S::Deleting, E::AnswerPrinting, S::Running, "", 0, 1, "printing"},
    {S::Deleting, E::AnswerPending, S::None, "", 0, 0, "err 1002/9008"},
    {S::Deleting, E::AnswerUnsubmitted, S::None, "", 0, 0, "err 1002/9008"},
    {S::Deleting, E::AnswerUnknown, S::None, "", 0, 0, "err 1002/9008"},
    {S::Deleting, E::AnswerRefused, S::Deleting, "", 0, 0, ""},
    {S::Deleting, E::NewsOverdue, S::Deleting, "", 1, 0, ""},
    {S::Deleting, E::ChainStalled, S::Deleting, "", 0, 0, "unknown"},
    {S::Deleting, E::ChainAnswers, S::Deleting, "", 1, 0, ""},
    {S::Deleting, E::SessionStood, S::Deleting, "", 1, 0, ""},
    {S::Deleting, E::CopierLost, S::Deleting, "", 0, 0, "unknown"},
    {S::Deleting, E::RouterGone, S::None, "", 0, 0, "err 1003"},
    {S::Deleting, E::CutOff, S::None, "", 0, 0, "err 1003"},
    {S::Deleting, E::Connected, S::Deleting, "", 1, 0, ""},
    {S::Deleting, E::Submit, S::Deleting, "", 0, 0, "err 1001"},
    {S::Deleting, E::Follow, S::Deleting, "", 0, 0, ""},

    // Ended while its run still goes on: nothing more of it is told or acted on; the next job
    // waits for the run, and the run's answer changes nothing.
    {S::Ended, E::EndedOk, S::None, "", 0, 0, ""},
    {S::Ended, E::EndedNoAnswer, S::None, "", 0, 0, ""},
    {S::Ended, E::WaitOver, S::Ended, "", 0, 0, ""},
    {S::Ended, E::Pause, S::Ended, "", 0, 0, "err 1003/9011"},
    {S::Ended, E::Resume, S::Ended, "", 0, 0, "err 1003/9011"},
    {S::Ended, E::Delete, S::Ended, "", 0, 0, "err 1003/9011"},
    {S::Ended, E::NotifyPrinting, S::Ended, "", 0, 0, ""},
    {S::Ended, E::NotifyCancelled, S::Ended, "", 0, 0, ""},
    {S::Ended, E::NotifyCompleted, S::Ended, "", 0, 0, ""},
    {S::Ended, E::NotifyCopies, S::Ended, "", 0, 0, ""},
    {S::Ended, E::AnswerPrinting, S::Ended, "", 0, 0, ""},
    {S::Ended, E::AnswerPending, S::Ended, "", 0, 0, ""},
    {S::Ended, E::AnswerUnsubmitted, S::Ended, "", 0, 0, ""},
    {S::Ended, E::AnswerUnknown, S::Ended, "", 0, 0, ""},
    {S::Ended, E::AnswerRefused, S::Ended, "", 0, 0, ""},
    {S::Ended, E::NewsOverdue, S::Ended, "", 0, 0, ""},
    {S::Ended, E::ChainStalled, S::Ended, "", 0, 0, ""},
    {S::Ended, E::ChainAnswers, S::Ended, "", 0, 0, ""},
    {S::Ended, E::SessionStood, S::Ended, "", 0, 0, ""},
    {S::Ended, E::CopierLost, S::Ended, "", 0, 0, ""},
    {S::Ended, E::RouterGone, S::Ended, "", 0, 0, ""},
    {S::Ended, E::CutOff, S::Ended, "", 0, 0, ""},
    {S::Ended, E::Connected, S::Ended, "", 0, 0, ""},
    {S::Ended, E::Submit, S::Ended, "", 0, 0, "err 1001"},
    {S::Ended, E::Follow, S::Ended, "", 0, 0, ""},
};
// clang-format on

// Each row's event at its state.
void RunRows(const Row* rows, size_t count) {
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

TEST(CopyJobLife, EveryEventAtEveryState) { RunRows(kRows, std::size(kRows)); }

// A completion notified while the job's state is asked because its news may have been lost (the
// chain answering again, the session having stood still) ends the job with the copier's count of
// that answer: the copies notified last may fall short of those made, and are not told. An answer
// that does not describe the job, or none within a command's wait, tells it as notified; nothing
// is told twice.
TEST(CopyJobLife, ACompletionWhileTheNewsIsAskedIsToldWithTheAnswersCount) {
  struct Case {
    const char* name;
    Event lost;
    std::string answer;  // "" : none comes
    const char* told;
  };
  const Case cases[] = {
      {"the chain answers, the answer completed", E::ChainAnswers, WithCopies(JobStateAnswer(7, -1, -1, 0), 7),
       "completed:7"},
      {"the session stood, the answer completed", E::SessionStood, WithCopies(JobStateAnswer(7, -1, -1, 0), 7),
       "completed:7"},
      {"the answer still printing", E::ChainAnswers, WithCopies(JobStateAnswer(3, 1), 6), "completed:6"},
      {"the answer refused", E::ChainAnswers, JobStateAnswer(-1, -1, -1, -1, true), "completed:2"},
      {"no such job", E::ChainAnswers, JobStateAnswer(-1), "completed:2"},
      {"no answer", E::ChainAnswers, "", "completed:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Into(S::Running);
    rig.Apply(c.lost);
    rig.Apply(E::NotifyCopies);
    rig.Apply(E::NotifyCompleted);
    EXPECT_EQ(rig.Life().state(), S::Running) << "told before the copier's answer";
    if (c.answer.empty())
      rig.Later(kCopyCommandMs);
    else
      rig.Answer(c.answer);
    EXPECT_EQ(rig.Life().state(), S::None);
    EXPECT_EQ(rig.Told(), c.told);
    rig.Answer(WithCopies(JobStateAnswer(7, -1, -1, 0), 7));
    EXPECT_EQ(rig.Told(), c.told) << "told again";
  }
}

// A job the UI names is released or deleted only where the copier numbered it for this session
// on this connection and its answer tells the copies the session asked (one): a job found only by
// its number (another local program's, the copier switched off and on since) is told, never acted
// on (held pending, its follow ends with its end not known), and one asked for other copies is
// not the session's job, whose end is then not known.
TEST(CopyJobLife, AFollowedJobIsActedOnOnlyWhereTheCopierTiesItToTheSession) {
  struct Case {
    const char* name;
    bool numberedHere;  // the session's job 17 ran before, its creation answered on this connection
    bool connected;     // a connection made since
    std::string answer;
    State after;
    const char* commands;
    const char* told;
  };
  const Case cases[] = {
      {"numbered here, pending", true, false, WithCopies(JobStateAnswer(1), 0, 1), S::Running, "releaseJob", "pending"},
      {"numbered here, unsubmitted", true, false, WithCopies(JobStateAnswer(0), 0, 1), S::Deleting, "stopJob", ""},
      {"numbered here, other copies", true, false, WithCopies(JobStateAnswer(0), 0, 3), S::None, "", "err 1003/9009"},
      {"a connection since, unsubmitted", true, true, WithCopies(JobStateAnswer(0), 0, 1), S::Observed, "", ""},
      {"a connection since, pending", true, true, WithCopies(JobStateAnswer(1), 0, 1), S::None, "",
       "pending,err 1003/9010"},
      {"a connection since, other copies", true, true, WithCopies(JobStateAnswer(0), 0, 30), S::None, "",
       "err 1003/9009"},
      {"never numbered here, unsubmitted", false, false, WithCopies(JobStateAnswer(0), 0, 1), S::Observed, "", ""},
      {"never numbered here, printing", false, false, WithCopies(JobStateAnswer(3, 1), 2, 1), S::Running, "",
       "printing:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Into(c.numberedHere ? S::FollowedAfterLoss : S::Observed);
    if (c.connected) {
      rig.Apply(E::Connected);
      rig.Apply(E::Follow17);
      ASSERT_EQ(rig.Life().state(), S::Observed);
    }
    rig.Script({kTaken, kTaken});
    rig.Answer(c.answer);
    rig.Later(0);
    EXPECT_EQ(CCopyJobLife::Name(rig.Life().state()), std::string(CCopyJobLife::Name(c.after)));
    EXPECT_EQ(rig.Commands(), c.commands);
    EXPECT_EQ(rig.Told(), c.told);
    // Asked again, a job left is still not acted on.
    rig.Answer(c.answer);
    rig.Later(kJobNewsBoundMs);
    EXPECT_EQ(rig.Commands(), c.commands) << "acted on again";
  }
}

// A job numbered before a connection made since (a cut run's job kept through the connection, its
// own copies one; or one a bridge before this one numbered, followed with the four copies the UI
// asked): the copier may have been switched off and on, so what it holds under the number is
// never released or deleted, whatever its copies. Held pending, its follow ends with its end not
// known; with other copies it is another program's job.
TEST(CopyJobLife, AJobNumberedBeforeAConnectionIsNeverActedOn) {
  enum How { CutRunKept, FollowedByCopies, Either };
  struct Case {
    const char* name;
    int state, processing, made;  // the answer's job state; -1: copies not told
    bool theSessions;              // its copies those of the session's job
    State after;
    const char* told;
    How only = Either;
  };
  const Case cases[] = {
      {"pending, the session's copies", 1, -1, 0, true, S::None, "pending,err 1003/9010"},
      {"pending, other copies", 1, -1, 0, false, S::None, "err 1003/9009"},
      {"pending, no copies told", 1, -1, -1, true, S::None, "pending,err 1003/9010"},
      // A cut run's job held so never started; one followed may be another's being set up.
      {"unsubmitted, the session's copies", 0, -1, 0, true, S::None, "err 1002/9008", CutRunKept},
      {"unsubmitted, the session's copies", 0, -1, 0, true, S::Observed, "", FollowedByCopies},
      {"printing, the session's copies", 3, 1, 1, true, S::Running, "printing:1"},
  };
  for (const How how : {CutRunKept, FollowedByCopies}) {
    const int copies = how == CutRunKept ? 1 : 4;
    for (const Case& c : cases) {
      if (c.only != Either && c.only != how) continue;
      SCOPED_TRACE(std::string(how == CutRunKept ? "a cut run kept, " : "followed by its copies, ") + c.name);
      Rig rig;
      if (how == CutRunKept) {
        rig.Into(S::Held);
        rig.Apply(E::Connected);
        ASSERT_EQ(rig.Life().state(), S::Held);
      } else {
        ASSERT_TRUE(rig.Follow(17, copies));
      }
      rig.Script({kTaken, kTaken});
      const std::string answer = JobStateAnswer(c.state, c.processing);
      rig.Answer(c.made < 0 ? answer : WithCopies(answer, c.made, c.theSessions ? copies : copies + 2));
      rig.Later(0);
      EXPECT_EQ(CCopyJobLife::Name(rig.Life().state()), std::string(CCopyJobLife::Name(c.after)));
      EXPECT_EQ(rig.Commands(), "");
      EXPECT_EQ(rig.Told(), c.told);
    }
  }
}

// Every request that acts on a job (pause, resume, deletion) goes only to a job the copier's own
// answers prove the session's on this connection. A job followed without that proof, however it
// came to be followed and whatever the copier answered of it since, is refused each in the
// bridge's own words, nothing sent, and never holds the next job; the session's own job is acted
// on, and holds it.
TEST(CopyJobLife, EveryActingRequestGoesOnlyToAJobProvenTheSessions) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> into;
    bool proven;
  };
  const auto printing = [](Rig& rig) { rig.Answer(WithCopies(JobStateAnswer(3, 1), 1, 1)); };
  const Case cases[] = {
      {"the session's job, running", [](Rig& rig) { rig.Into(S::Running); }, true},
      {"followed, numbered here", [](Rig& rig) { rig.Into(S::FollowedAfterLoss); }, true},
      {"followed, numbered here, printing",
       [&](Rig& rig) {
         rig.Into(S::FollowedAfterLoss);
         printing(rig);
       },
       true},
      {"observed, printing",
       [&](Rig& rig) {
         rig.Into(S::Observed);
         printing(rig);
       },
       false},
      {"followed by its copies, printing",
       [&](Rig& rig) {
         rig.Follow(17, 1);
         printing(rig);
       },
       false},
      {"numbered here, its answer without copies",
       [](Rig& rig) {
         rig.Into(S::FollowedAfterLoss);
         rig.Answer(JobStateAnswer(3, 1));
       },
       false},
      {"cut off, connected again, printing",
       [&](Rig& rig) {
         rig.Into(S::CutOff);
         rig.Apply(E::Connected);
         printing(rig);
       },
       false},
      {"a cut run kept through a connection",
       [](Rig& rig) {
         rig.Into(S::Held);
         rig.Apply(E::Connected);
       },
       false},
  };
  const struct {
    Event request;
    const char* command;
  } requests[] = {{E::Pause, "pauseJob"}, {E::Resume, "resumeJob"}, {E::Delete, "stopJob"}};
  for (const Case& c : cases) {
    for (const auto& r : requests) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(r.request));
      Rig rig;
      c.into(rig);
      ASSERT_TRUE(rig.Life().Running());
      ASSERT_EQ(rig.Life().Proven(), c.proven);
      const std::size_t told = rig.Host().told.size();
      rig.Script({kTaken});
      rig.Apply(r.request);
      const std::string commands = rig.Commands();
      EXPECT_EQ(commands.substr(commands.rfind(',') == std::string::npos ? 0 : commands.rfind(',') + 1),
                c.proven ? r.command : "")
          << commands;
      const std::vector<std::string> after(rig.Host().told.begin() + static_cast<std::ptrdiff_t>(told),
                                           rig.Host().told.end());
      EXPECT_EQ(after, c.proven ? std::vector<std::string>{} : std::vector<std::string>{"err 1003/9011"});
      EXPECT_TRUE(rig.Life().Running()) << "still followed";
      // The next job: held by the session's own job, never by one it may not act on.
      rig.Apply(E::Submit);
      EXPECT_EQ(rig.Host().told.back() == "err 1001", c.proven);
    }
  }
}

// Job-control requests held while the job's run or a command of it goes on belong to that job:
// however it ends, none reaches the next job.
TEST(CopyJobLife, ControlsHeldForAJobNeverReachTheNext) {
  struct Case {
    const char* name;
    State held;  // where the pause is held
    Event end;
  };
  const Case cases[] = {
      {"completed during the run", S::Submitted, E::NotifyCompleted},
      {"no such job during the run", S::Submitted, E::AnswerUnknown},
      {"the router gone during the run", S::Submitted, E::RouterGone},
      {"a connection during the run", S::Submitted, E::Connected},
      {"completed during a pause", S::CommandOutstanding, E::NotifyCompleted},
      {"a connection during a pause", S::CommandOutstanding, E::Connected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Into(c.held);
    rig.Apply(E::Pause);
    rig.Apply(c.end);
    rig.Apply(E::EndedOk);  // the run or command that held it ends
    ASSERT_EQ(rig.Life().state(), S::None);
    // The next job's run goes on past its short wait, and ends: what waited for it goes then.
    rig.SubmitWithRunOutstanding();
    ASSERT_EQ(rig.Life().state(), S::Submitted);
    rig.Apply(E::EndedOk);
    ASSERT_EQ(rig.Life().state(), S::Running);
    EXPECT_EQ(rig.Commands(), "copy-job,runJob");
  }
}

// While the job's news may be stale (its state asked because the session stood still or the chain
// answers again, the chain told stalled, the session cut off by the router) its notifications,
// perhaps queued long ago, are taken but not told: the UI hears the copier's answer, with its
// count, also where it found the job as the held news had it. Without an answer in time, the next
// notification is told.
TEST(CopyJobLife, NewsThatMayBeStaleIsToldFromTheCopiersAnswer) {
  struct Case {
    const char* name;
    std::vector<Event> lost;  // before the news that may be stale
    std::vector<Event> back;  // after it, before the answer
    std::string answer;       // "" : none comes in time, then a notification
    const char* told;
  };
  // The rig's job asks one copy; a count of 9 stands out from the notifications' 2.
  const std::string printing9 = WithCopies(JobStateAnswer(3, 1), 9, 1);
  const Case cases[] = {
      {"the session stood", {E::SessionStood}, {}, printing9, "printing:9"},
      {"the chain answers again", {E::ChainStalled, E::ChainAnswers}, {}, printing9, "printing:9"},
      {"the chain stalled until it answers", {E::ChainStalled}, {E::ChainAnswers}, printing9, "printing:9"},
      {"cut off until connected", {E::CutOff}, {E::Connected}, printing9, "printing:9"},
      {"the answer as the held news", {E::SessionStood}, {}, WithCopies(JobStateAnswer(3, 1), 2, 1), "printing:2"},
      {"no answer in time", {E::SessionStood}, {E::WaitOver}, "", "printing:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Into(S::Running);
    for (Event e : c.lost) rig.Apply(e);
    rig.Apply(E::NotifyPrinting);
    rig.Apply(E::NotifyCopies);
    for (Event e : c.back) rig.Apply(e);
    const std::string before = rig.Told();
    EXPECT_EQ(before.find("printing"), std::string::npos) << before;
    EXPECT_EQ(before.find(":2"), std::string::npos) << before;
    if (c.answer.empty())
      rig.Apply(E::NotifyCopies);
    else
      rig.Answer(c.answer);
    const std::string told = rig.Told();
    EXPECT_EQ(told.substr(told.rfind(',') == std::string::npos ? 0 : told.rfind(',') + 1), c.told) << told;
  }
}

// An answer the PC cannot read is no word of the copier's: at no state does it end the job, count
// towards the answers that do not describe it, or tell anything; the job is asked again as it would
// be. A tray reported active is the job's tray only where the session numbered the job on this
// connection: of a job followed by its number alone it names nothing.
// clang-format off
const Row kReadAndTrayRows[] = {
    {S::None, E::AnswerUnreadable, S::None, "", 0, 0, ""},
    {S::Creating, E::AnswerUnreadable, S::Creating, "", 0, 0, ""},
    {S::Submitted, E::AnswerUnreadable, S::Submitted, "", 0, 0, ""},
    {S::Running, E::AnswerUnreadable, S::Running, "", 0, 0, ""},
    {S::CommandOutstanding, E::AnswerUnreadable, S::CommandOutstanding, "", 0, 0, ""},
    {S::Held, E::AnswerUnreadable, S::Held, "", 0, 0, ""},
    {S::FollowedAfterLoss, E::AnswerUnreadable, S::FollowedAfterLoss, "", 0, 0, ""},
    {S::Observed, E::AnswerUnreadable, S::Observed, "", 0, 0, ""},
    {S::CutOff, E::AnswerUnreadable, S::CutOff, "", 0, 0, ""},
    {S::Deleting, E::AnswerUnreadable, S::Deleting, "", 0, 0, ""},
    {S::Ended, E::AnswerUnreadable, S::Ended, "", 0, 0, ""},

    {S::None, E::TrayActive, S::None, "", 0, 0, "@2"},
    {S::Creating, E::TrayActive, S::Creating, "", 0, 0, "unknown@2"},
    {S::Submitted, E::TrayActive, S::Submitted, "", 0, 0, "unknown@2"},
    {S::Running, E::TrayActive, S::Running, "", 0, 0, "unknown@2"},
    {S::CommandOutstanding, E::TrayActive, S::CommandOutstanding, "", 0, 0, "unknown@2"},
    {S::Held, E::TrayActive, S::Held, "", 0, 0, "unknown@2"},
    {S::FollowedAfterLoss, E::TrayActive, S::FollowedAfterLoss, "", 0, 0, "unknown@2"},
    {S::Observed, E::TrayActive, S::Observed, "", 0, 0, ""},
    {S::CutOff, E::TrayActive, S::CutOff, "", 0, 0, ""},
    {S::Deleting, E::TrayActive, S::Deleting, "", 0, 0, "unknown@2"},
    {S::Ended, E::TrayActive, S::Ended, "", 0, 0, "completed@2"},
};
// clang-format on

TEST(CopyJobLife, UnreadableAnswersAndTrayReportsAtEveryState) {
  RunRows(kReadAndTrayRows, std::size(kReadAndTrayRows));
  constexpr int kStates = static_cast<int>(State::Ended) + 1;
  for (const Event e : {E::AnswerUnreadable, E::TrayActive})
    for (int s = 0; s < kStates; ++s)
      EXPECT_TRUE(std::any_of(std::begin(kReadAndTrayRows), std::end(kReadAndTrayRows),
                              [&](const Row& row) { return row.event == e && static_cast<int>(row.state) == s; }))
          << CCopyJobLife::Name(static_cast<State>(s)) << ", " << Name(e);
}

// However many answers the PC cannot read come, the job is asked again at its news bound and ends
// only on the copier's word: here the third answer in a row that the copier refused.
TEST(CopyJobLife, UnreadableAnswersNeverEndTheJob) {
  Rig rig;
  rig.Into(S::Running);
  const std::string refused = JobStateAnswer(-1, -1, -1, -1, true);
  for (const std::string& answer : {refused, UnreadableStateAnswer(), UnreadableStateAnswer(), UnreadableStateAnswer(),
                                    refused, UnreadableStateAnswer()}) {
    rig.Answer(answer);
    EXPECT_EQ(rig.Life().state(), S::Running);
    const int asked = rig.Host().asked;
    rig.Later(kJobNewsBoundMs);
    EXPECT_EQ(rig.Host().asked, asked + 1) << "not asked again";
  }
  EXPECT_EQ(rig.Told(), "");
  rig.Answer(refused);
  EXPECT_EQ(rig.Life().state(), S::None);
  EXPECT_EQ(rig.Told(), "err 1003/9009");
}

// The tray a job is told made from: the copier's report of a tray that became active, taken for the
// job the session numbered on this connection; never for one followed by its number after a
// connection made since (the same bridge's after a loss or a cut-off, a new bridge's), whose words
// then name no tray.
TEST(CopyJobLife, ATrayIsNamedOnlyForAJobNumberedOnThisConnection) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> into;
    const char* told;  // after tray 2's report and a printing notification
  };
  const Case cases[] = {
      {"numbered here", [](Rig& r) { r.Into(S::Running); }, "unknown@2,printing@2"},
      {"numbered here, followed after its completion", [](Rig& r) { r.Into(S::FollowedAfterLoss); },
       "unknown@2,printing@2"},
      {"a loss, the connection made again",
       [](Rig& r) {
         r.Into(S::Running);
         r.Apply(E::Connected);
         r.Follow(17, 1);
       },
       "printing"},
      {"cut off, the connection made again",
       [](Rig& r) {
         r.Into(S::CutOff);
         r.Apply(E::Connected);
         r.Answer(WithCopies(JobStateAnswer(3, 1), 0, 1));
       },
       "printing"},
      {"a new bridge's follow", [](Rig& r) { r.Follow(17, 1); }, "printing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.into(rig);
    const size_t before = rig.Host().told.size();
    rig.Apply(E::TrayActive);
    rig.Apply(E::NotifyPrinting);
    std::string told;
    for (size_t i = before; i < rig.Host().told.size(); ++i) told += (told.empty() ? "" : ",") + rig.Host().told[i];
    EXPECT_EQ(told, c.told);
    EXPECT_TRUE(rig.Life().Running());
  }
}

// The copier answers the job's submission and the link goes. Whether its answer reached machine
// services first (the promotion then never sent) or the link went first (the submission answered
// that the link is not up, the copier's answer lost with it), and whichever of the run's end and
// the copier's loss the session takes first, the job ends the same: a cut run, nothing told of its
// end, and once connected again the job the copier holds pending is told and left: a connection
// made again proves nothing of the job, so it is not released.
TEST(CopyJobLife, ARunTheLinkCutIsFollowedWhicheverComesFirst) {
  const std::string linkGone =
      "<Errors><Error><sourceOwner>TarnelMachSvcs</sourceOwner><number>9025</number></Error></Errors>";
  struct Case {
    const char* name;
    std::string run;  // the run's result
  };
  const Case cases[] = {
      {"the submission answered, the promotion never sent", std::string(kTaken) + linkGone},
      {"the link gone before the submission's answer", linkGone},
  };
  for (const Case& c : cases) {
    for (const bool lossFirst : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (lossFirst ? ", the loss taken first" : ", the run's end taken first"));
      Rig rig;
      rig.Into(S::Submitted);
      if (lossFirst) rig.Apply(E::CopierLost);
      rig.EndCommand(c.run);
      if (!lossFirst) rig.Apply(E::CopierLost);
      EXPECT_EQ(CCopyJobLife::Name(rig.Life().state()), std::string("held"));
      EXPECT_EQ(rig.Host().asked, 1);
      rig.Apply(E::Connected);
      EXPECT_EQ(rig.Host().asked, 2);
      rig.Script({kTaken});
      rig.Answer(WithCopies(JobStateAnswer(1), 0, 1));
      rig.Later(0);
      EXPECT_EQ(CCopyJobLife::Name(rig.Life().state()), std::string("none"));
      EXPECT_EQ(rig.Commands(), "");
      const std::string told = rig.Told();
      EXPECT_EQ(told.substr(told.rfind(',') + 1), "err 1003/9010") << told;
      EXPECT_EQ(told.find("err "), told.rfind("err ")) << told;
    }
  }
}

// Once the copier is lost, what comes of the job until the connection is made again was sent
// before the loss (the state asked as the chain answered again after a stall, a notification
// queued): the UI, told the copier lost, hears no state of the job from it, only its end, and
// nothing is done to the job on it. An answer taken before the loss is told as it came.
TEST(CopyJobLife, AfterTheCopiersLossOnlyTheJobsEndIsToldUntilConnected) {
  const std::string printing9 = WithCopies(JobStateAnswer(3, 1), 9, 1);
  const std::string completed9 = WithCopies(JobStateAnswer(7, -1, -1, 0), 9, 1);
  struct Case {
    const char* name;
    State job;
    std::vector<Event> before;  // the loss among them
    std::string answer;         // "" : a printing notification instead
    const char* told;
    const char* commands;
  };
  const Case cases[] = {
      {"a stall, the loss, then the answer", S::Running, {E::ChainStalled, E::ChainAnswers, E::CopierLost}, printing9,
       "", ""},
      {"the loss, then the answer", S::Running, {E::SessionStood, E::CopierLost}, printing9, "", ""},
      {"the loss, then a notification", S::Running, {E::CopierLost}, "", "", ""},
      {"the loss, then the answer completed", S::Running, {E::ChainStalled, E::ChainAnswers, E::CopierLost},
       completed9, "completed:9", ""},
      {"the answer before the loss", S::Running, {E::ChainStalled, E::ChainAnswers}, printing9, "printing:9", ""},
      {"a cut run's job, the loss, then the answer pending", S::Held, {E::CopierLost}, WithCopies(JobStateAnswer(1), 0, 1),
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Into(c.job);
    rig.Apply(E::NotifyPrinting);  // the UI has had the job's number
    rig.Script({kTaken, kTaken});
    const std::string before = rig.Told();
    for (Event e : c.before) rig.Apply(e);
    if (c.answer.empty())
      rig.Apply(E::NotifyPrinting);
    else
      rig.Answer(c.answer);
    rig.Later(0);
    const std::string told = rig.Told().substr(std::min(before.size() + 1, rig.Told().size()));
    EXPECT_EQ(told, c.told) << rig.Told();
    EXPECT_EQ(rig.Commands(), c.commands);
  }
  // The cut run's job is told by the answer given once connected again, and left: the connection
  // made again proves nothing of it.
  Rig rig;
  rig.Into(S::Held);
  rig.Apply(E::CopierLost);
  rig.Script({kTaken, kTaken});
  rig.Answer(WithCopies(JobStateAnswer(1), 0, 1));
  rig.Apply(E::Connected);
  rig.Script({kTaken, kTaken});
  rig.Answer(WithCopies(JobStateAnswer(1), 0, 1));
  rig.Later(0);
  EXPECT_EQ(rig.Commands(), "");
  EXPECT_EQ(CCopyJobLife::Name(rig.Life().state()), std::string("none"));
  const std::string told = rig.Told();
  EXPECT_EQ(told.substr(told.rfind(',') + 1), "err 1003/9010") << told;
}

// The table holds every event at every state.
TEST(CopyJobLife, TheTableHoldsEveryPair) {
  constexpr int kStates = static_cast<int>(State::Ended) + 1,
                kEvents = static_cast<int>(Event::Follow) + 1;
  bool seen[kStates][kEvents] = {};
  for (const Row& row : kRows)
    seen[static_cast<int>(row.state)][static_cast<int>(row.event)] = true;
  for (int s = 0; s < kStates; ++s)
    for (int e = 0; e < kEvents; ++e)
      EXPECT_TRUE(seen[s][e]) << CCopyJobLife::Name(static_cast<State>(s)) << ", "
                              << Name(static_cast<Event>(e));
}

}  // namespace
