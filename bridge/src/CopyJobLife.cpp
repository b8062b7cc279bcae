#include "CopyJobLife.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "BridgeLog.h"
#include "BridgeState.h"
#include "CopyJobAnswers.h"
#include "common/XmlTagHelpers.h"

using namespace jobanswers;

namespace {
constexpr const char* kJobInProgress = "Error submitting job - job already in progress";
constexpr const char* kSubmitFailed = "Error submitting job - Submit job failed";
// The copier's copy service, as the copy job names it in its requests.
constexpr int kCopyServiceId = 3;
// Answers in a row to the job-state question that do not describe the job before it ends.
constexpr int kUndescribedAnswerBound = 3;

void Trace(const std::string& text) { PostLogMessage(LOG_TYPE_TRACE, "CHalbrinSB: " + text); }
}  // namespace

CCopyJobLife::CCopyJobLife(ICopyJobHost& host, ICopyJobCommands& commands)
    : host_(host), commands_(&commands), clock_([] { return win::GetTickCount(); }) {}

const char* CCopyJobLife::Name(State state) {
  switch (state) {
    case State::None:
      return "none";
    case State::Creating:
      return "creating";
    case State::Submitted:
      return "submitted";
    case State::Running:
      return "running";
    case State::CommandOutstanding:
      return "command outstanding";
    case State::Held:
      return "held";
    case State::FollowedAfterLoss:
      return "followed after a loss";
    case State::Observed:
      return "observed";
    case State::CutOff:
      return "cut off";
    case State::Deleting:
      return "deleting";
    case State::Ended:
      return "ended";
  }
  return "?";
}

bool CCopyJobLife::Running() const {
  switch (state_) {
    case State::Submitted:
    case State::Running:
    case State::CommandOutstanding:
    case State::Held:
    case State::FollowedAfterLoss:
    case State::Observed:
    case State::CutOff:
    case State::Deleting:
      return true;
    default:
      return false;
  }
}

bool CCopyJobLife::ReadyForJob() const {
  // A job the session may not act on never holds the next one: its follow ends as that goes.
  if (Running() && !outstanding_ && !Proven()) return true;
  switch (state_) {
    case State::None:
    case State::Ended:
      return true;
    case State::Running:
      return yields_;
    case State::CommandOutstanding:
      return afterCommand_ == State::Running && yields_;
    default:
      return false;
  }
}

// ---- the one reset -------------------------------------------------------------------------

void CCopyJobLife::ResetFollowing() {
  afterCommand_ = State::Running;
  if (!heldControls_.empty())
    Trace("the job's end drops the job-control requests that waited: " +
          std::to_string(heldControls_.size()));
  heldControls_.clear();
  yields_ = false;
  numberTold_ = false;
  stateAfterWait_ = false;
  undescribedAnswers_ = 0;
  release_ = Release::None;
  deletionTaken_ = false;
  unstartedAnswers_ = 0;
  deletionDetail_.clear();
  newsCheck_ = NewsCheck{};
  identity_ = Identity{};
}

void CCopyJobLife::Reset() {
  ResetFollowing();
  details_ = CJobDetails{};
  // Not the job before's word: a tray's report while this job is created sends it to the UI.
  details_.m_strJobStatus = "unknown";
}

void CCopyJobLife::ToEnded() { state_ = outstanding_ ? State::Ended : State::None; }

void CCopyJobLife::Become(State state) {
  if (state_ == State::CommandOutstanding)
    afterCommand_ = state;
  else
    state_ = state;
}

CCopyJobLife::State CCopyJobLife::Standing() const {
  return state_ == State::CommandOutstanding ? afterCommand_ : state_;
}

void CCopyJobLife::Ask() { host_.AskJobState(); }

// ---- what the UI hears ---------------------------------------------------------------------

bool CCopyJobLife::HoldsNews() const {
  // The job's state asked as its news may have been lost, the chain told stalled, or its router
  // gone with this process cut off: a notification now may be one queued long ago.
  return newsCheck_.asked || silence_ != Silence::None || Standing() == State::CutOff;
}

void CCopyJobLife::Tell(bool fresh) {
  if (!fresh && HoldsNews()) {
    if (!std::exchange(newsCheck_.untold, true))
      Trace("the job's news may be stale: told once the copier answers");
    return;
  }
  newsCheck_.untold = false;
  host_.PostJobStatusDetails();
  if (details_.m_iJobId != 0) numberTold_ = true;
}

void CCopyJobLife::TellNumberFirst() {
  if (!Running() || details_.m_iJobId == 0 || numberTold_) return;
  Trace("the UI has not heard of job " + std::to_string(details_.m_iJobId) +
        " yet: its number first");
  Tell(true);
}

void CCopyJobLife::End(const char* function, const CLogException& e, const char* logAs,
                       bool numberFirst) {
  const bool numberTold = numberTold_;
  commands_->Forget(true);
  ResetFollowing();
  details_.m_strJobStatus = "unknown";
  ToEnded();
  // A job the copier numbered before its run failed (the link lost meanwhile): the UI learns its
  // number first, so that it can ask after the job once the copier is back.
  if (numberFirst && details_.m_iJobId != 0 && !numberTold) Tell(true);
  e.Log(logAs ? logAs : function);
  host_.PostErrReturn(function, e);
}

void CCopyJobLife::FailSubmission(const CLogException& e) {
  if (e.m_nError == 1001) {
    // The job in progress is left as it is.
    e.Log("ProcessCopyJob");
    host_.PostErrReturn("FlushCopyJob", e);
    return;
  }
  End("FlushCopyJob", e, "ProcessCopyJob", e.m_nError == 1003);
}

void CCopyJobLife::EndNotStarted(const char* function) {
  Trace("the copier no longer holds the job it did not start");
  End(function, EndedByBridge(1002, kJobNotReachedError, deletionDetail_.c_str()));
}

void CCopyJobLife::Unreadable(const Bstr& text, const char* what) {
  // No word of the copier's: the job stays followed as it was told, and is asked again.
  LogText(LOG_TYPE_ERROR, std::string("CHalbrinSB: ") + what + "; asked again later", *text);
}

void CCopyJobLife::Undescribed(const Bstr& text, const char* what) {
  if (++undescribedAnswers_ < kUndescribedAnswerBound) {
    LogText(LOG_TYPE_ERROR, std::string("CHalbrinSB: ") + what + "; asked again later", *text);
    return;
  }
  LogText(LOG_TYPE_ERROR,
          std::string("CHalbrinSB: ") + what + "; the copier never describes the job", *text);
  End("ProcessJobStateAnswer",
      EndedByBridge(1003, kJobUndescribedError,
                    "the copier does not describe the job: what became of it is not known"));
}

// ---- the submission ------------------------------------------------------------------------

bool CCopyJobLife::Submit(const std::string& job) {
  TakeEndedCommand();
  // A job in progress, or a command of it still running after its wait: this job is refused and
  // the running one is left as it is.
  if (!ReadyForJob() || commands_->AnyRunning()) {
    FailSubmission(CLogException(1001, kJobInProgress, Bstr()));
    return false;
  }
  if (Running())
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: job " + std::to_string(details_.m_iJobId) +
                                       ", not proven this session's, is no longer followed: the next job goes");
  host_.RegisterJobEvents();
  Reset();
  state_ = State::None;
  copiesAsked_ = BstrToInt(CCopyJob::getAttribute("quantity", "//copy-job//basic-copy", Bstr(job)));
  commands_->Forget(false);
  const auto answer = std::make_shared<CCommandAnswer>();
  const Bstr result = commands_->Run(job, kCopyCommandMs, answer);
  if (Busy(result)) {
    FailSubmission(CLogException(1001, kJobInProgress, Bstr()));
    return true;
  }
  if (NoAnswer(result) && !answer->Ended()) {
    outstanding_ = Command{Command::Create, Now(), false, answer};
    // The copier has not answered the job's creation: the job ends as not started, and a job the
    // copier names after all is deleted by the command.
    if (commands_->GiveUpCreation()) {
      FailSubmission(
          EndedByBridge(1002, kJobNotReachedError, "the job's creation got no answer in time"));
      return true;
    }
    // The job was made and is being set up: the command's own answer decides.
    Trace("the job's creation runs past its wait; its answer is awaited");
    state_ = State::Creating;
    return true;
  }
  TakeCreateAnswer(result);
  return true;
}

void CCopyJobLife::TakeCreateAnswer(const Bstr& result) {
  // No result: the copy job refused a value of the job's own (and withdrew the job it made).
  if (!result || result->empty()) return FailSubmission(CLogException(1002, kSubmitFailed, Bstr()));
  if (NoAnswer(result)) {
    // The copier may have made the job all the same: its number is never heard here (machine
    // services deletes a job whose creation's answer comes after its wait).
    return FailSubmission(
        EndedByBridge(1002, kJobNotReachedError, "the job's creation got no answer"));
  }
  if (NeverReached(result))
    return FailSubmission(EndedByBridge(1002, kJobNotReachedError,
                                        "the job's creation could not be sent to the copier"));
  if (MayHaveReached(result)) {
    // Machine services has no answer of the copier's to give: a creation without an answer. A job
    // the copier named meanwhile was withdrawn by the copy job; one it never named is left.
    return FailSubmission(EndedByBridge(1002, kJobNotReachedError,
                                        "machine services has no answer of the copier's to the job's creation"));
  }
  if (Failed(result)) return FailSubmission(CLogException(1002, kSubmitFailed, result));
  LogText(LOG_TYPE_TRACE, "CHalbrinSB: Job returned", *result);
  Bstr jobIdText, docIdText;
  commands_->KeptJobIds(&jobIdText, &docIdText);
  CJobDetails& d = details_;
  if (!DecimalAt(jobIdText, "/jobId/service/", &d.m_iServiceId))
    return FailSubmission(CLogException(
        1002, "Error submitting job - can't get service from submit job return", jobIdText));
  if (!DecimalAt(jobIdText, "/jobId/job/", &d.m_iJobId))
    return FailSubmission(CLogException(
        1002, "Error submitting job - can't get job id from submit job return", jobIdText));
  if (!DecimalAt(docIdText, "/docId/document/", &d.m_iDocumentId))
    return FailSubmission(CLogException(
        1002, "Error submitting job - can't get document id from submit job return", docIdText));
  char info[128];
  std::snprintf(info, sizeof info, "Job info - Service %d, Job Id %d, Doc Id %d", d.m_iServiceId,
                d.m_iJobId, d.m_iDocumentId);
  Trace(info);
  if (std::erase_if(orphans_, [&](const Orphan& o) { return o.job == d.m_iJobId; }) > 0) {
    // The copier numbers its jobs again (switched off and on): the one left is gone.
    Trace("the copier gave job " + std::to_string(d.m_iJobId) +
          " again: the one left unsubmitted is gone");
  }
  identity_ = Identity{d.m_iJobId, connection_, true, copiesAsked_};
  numbered_ = identity_;
  state_ = State::Submitted;
  newsTick_ = Now();
  // Told before the job runs: a UI that never heard the number knows the job never ran, and one
  // that did can ask after it, whatever becomes of this process.
  TellNumberFirst();
  Trace("running job");
  StartRun();
}

void CCopyJobLife::StartRun() {
  // The job's news goes on while the run waits for the copier; its answer is taken when it ends.
  const auto answer = std::make_shared<CCommandAnswer>();
  const std::optional<Bstr> acted = ActOn(identity_, "run", "<runJob/>", kRunSliceMs, answer);
  if (!acted)
    return End("FlushCopyJob", EndedByBridge(1002, kJobNotReachedError, "the job was not run: it is not proven this session's"),
               "ProcessCopyJob");
  const Bstr run = *acted;
  if ((NoAnswer(run) && !answer->Ended()) || AwaitsRouterNews(run)) {
    outstanding_ = Command{Command::Run, Now(), false, answer};
    return;
  }
  if (NoAnswer(run)) return CutRun("runJob got no answer in time");
  TakeRunAnswer(run);
}

bool CCopyJobLife::AwaitsRouterNews(const Bstr& answer) const {
  // Failed as the router went, before the session took the going: taken first, the failure would
  // be told before the loss, and the UI would take it for the copier's. The going decides.
  if (!RouterWent(answer) || !host_.ConnectionNewsPending()) return false;
  Trace("a command failed as the router went: the router's going is taken first");
  return true;
}

void CCopyJobLife::CutRun(const char* why) {
  // The copier may run the job all the same, or hold it submitted and never promoted.
  if (commands_->PlatenMode() != 1) release_ = Release::Owed;
  Become(release_ == Release::Owed ? State::Held : State::Running);
  stateAfterWait_ = true;
  Trace(std::string(why) + "; the job's state is asked");
  Ask();
}

void CCopyJobLife::TakeRunAnswer(const Bstr& result) {
  release_ = Release::None;  // the run's promotion was answered
  // Machine services' own error on a call of the run that may have reached the copier (its answer
  // could not be read): the copier may hold the job submitted, or run it. Its state decides.
  const bool mayHaveReached = MayHaveReached(result);
  if (NeverReached(result)) {
    // A submission the link went with may have reached the copier before it (its answer lost
    // with the link, whichever of the two the chain brings first): what the copier holds decides.
    if (!CopierAnswered(result) && LinkWent(result))
      return CutRun("the link went as the job's submission was sent: the copier may hold it submitted");
    // Machine services never sent the submission: the copier holds the job created, never
    // submitted, and made nothing of it.
    if (!CopierAnswered(result) && !mayHaveReached) {
      Orphaned();
      return End("FlushCopyJob",
                 EndedByBridge(1002, kJobNotReachedError,
                               "the job's submission could not be sent to the copier"),
                 "ProcessCopyJob");
    }
    // Submitted, its promotion never sent: what the copier holds decides, as for a cut run.
    return CutRun("the job's promotion could not be sent to the copier");
  }
  if (mayHaveReached) return CutRun("machine services has no answer of the copier's to the job's run");
  if (Failed(result))
    return End("FlushCopyJob", CLogException(1003, "Error while running job", result),
               "ProcessCopyJob", true);
  LogText(LOG_TYPE_TRACE, "CHalbrinSB: runJob returns", *result);
  if (commands_->PlatenMode() != 1 && PromotionRefused(result)) {
    // As a release not taken: the copier's state decides, a job it holds unstarted is deleted.
    Trace("the copier refused the job's promotion; its state is asked");
    release_ = Release::Unconfirmed;
    Become(State::Held);
    Ask();
    return;
  }
  Become(State::Running);
  if (GetElementByTag("acceptDeferred", result, false)) {
    yields_ = true;
    details_.m_strJobStatus = "unknown";
    Tell();
  }
}

// ---- the one guard of what acts on a job ---------------------------------------------------

std::optional<Bstr> CCopyJobLife::ActOn(const Identity& job, const char* request, const std::string& command,
                                        win::DWORD waitMs, const std::shared_ptr<CCommandAnswer>& answer) {
  if (!Proven(job)) {
    PostLogMessage(LOG_TYPE_ERROR,
                   std::string("CHalbrinSB: ") + request + " refused: " +
                       (job.job == 0 ? std::string("no job of this session is followed")
                                     : "job " + std::to_string(job.job) +
                                           " is not proven this session's on this connection") +
                       "; nothing is sent");
    return std::nullopt;
  }
  return commands_->Run(command, waitMs, answer);
}

void CCopyJobLife::EndUnreleased(const char* why) {
  PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: job " + std::to_string(details_.m_iJobId) + ", held unstarted, " +
                                     why + ": left as it is");
  End("ProcessJobStateAnswer",
      EndedByBridge(1003, kJobHeldUndeletedError,
                    "the copier holds the job unstarted and it is not proven this session's: it is "
                    "neither released nor deleted, so what becomes of it is not known"));
}

// ---- commands outstanding ------------------------------------------------------------------

void CCopyJobLife::TakeEndedCommand() {
  if (!outstanding_ || !outstanding_->answer->Ended() || AwaitsRouterNews(outstanding_->answer->Answer())) return;
  const Command command = *outstanding_;
  outstanding_.reset();
  // Its own answer: no other command's, whichever ended since.
  const Bstr answer = command.answer->Answer();
  LogText(LOG_TYPE_TRACE, "CHalbrinSB: the command that ran past its wait ended",
          answer.value_or(""));
  CommandEnded(command, answer);
}

void CCopyJobLife::CommandEnded(const Command& command, const Bstr& answer) {
  switch (state_) {
    case State::Creating:
      TakeCreateAnswer(answer);
      break;
    case State::Submitted:
      if (NoAnswer(answer))
        CutRun("runJob ended without an answer");
      else
        TakeRunAnswer(answer);
      break;
    case State::CommandOutstanding:
      state_ = afterCommand_;
      // What the command did shows in the job's state.
      if (NotKnown(answer) && !command.waitOver && details_.m_iJobId != 0) {
        Trace("a job command ended without an answer; the job's state is asked");
        Ask();
      }
      break;
    case State::Ended:
      Trace("a command of a job that ended has ended; its answer changes nothing");
      state_ = State::None;
      return;
    default:
      return;
  }
  SendHeldControls();
}

void CCopyJobLife::CommandWaitOver(Command& command) {
  command.waitOver = true;
  if (command.kind == Command::Control) {
    // What the command did shows in the job's state.
    Trace("a job command got no answer in time; the job's state is asked");
    Ask();
    return;
  }
  // A command's whole wait without the run's answer: the job may run all the same, or be held
  // submitted and never promoted. Its state decides; the run is still followed to its end.
  if (commands_->PlatenMode() != 1) release_ = Release::Owed;
  stateAfterWait_ = true;
  Trace("runJob got no answer in time; the job's state is asked");
  Ask();
}

void CCopyJobLife::Pass() {
  TakeEndedCommand();
  if (!commands_->AnyRunning()) DeleteFoundOrphan();
  if (outstanding_ && !outstanding_->waitOver && outstanding_->kind != Command::Create &&
      Running() && Now() - outstanding_->sentAt >= kCopyCommandMs)
    CommandWaitOver(*outstanding_);
  if (newsCheck_.asked && Now() - newsCheck_.at >= kCopyCommandMs) {
    Trace("the job's state, asked as its news may have been lost, was not answered in time");
    TellKeptCompletion();
  }
  // A chain told stalled, or gone with this process cut off, is not asked: the job's state is
  // asked once it answers again.
  if (Running() && details_.m_iJobId != 0 && silence_ == Silence::None && Standing() != State::CutOff &&
      Now() - newsTick_ >= kJobNewsBoundMs) {
    Trace("no news of the job, asking its state");
    Ask();
  }
}

void CCopyJobLife::Control(const char* command) {
  // A run or job command that ended since the loop's last pass is taken first: its answer is its
  // own, and the requests held for it go first.
  TakeEndedCommand();
  if (state_ == State::Submitted || state_ == State::CommandOutstanding) {
    Trace("a job-control request waits for the job's command before it");
    heldControls_.emplace_back(command);
    return;
  }
  StartControl(command);
}

void CCopyJobLife::StartControl(const std::string& command) {
  // The job's news goes on while the copier's answer is awaited; the answer is taken when it ends.
  const auto answer = std::make_shared<CCommandAnswer>();
  const std::optional<Bstr> acted = ActOn(identity_, command.c_str(), command, kRunSliceMs, answer);
  if (!acted) {
    const CLogException e = EndedByBridge(
        1003, kJobNotTheSessionsError,
        Running() ? "the copy job is not proven this session's: nothing is done to it"
                  : "no copy job the copier numbered for this session is followed: nothing is done");
    e.Log("ProcessCopyJobStatus");
    host_.PostErrReturn("ProcessCopyJobStatus", e);
    return;
  }
  const Bstr result = *acted;
  if (Busy(result)) {
    const CLogException e(1001, kJobInProgress, Bstr());
    e.Log("ProcessCopyJobStatus");
    host_.PostErrReturn("ProcessCopyJobStatus", e);
    return;
  }
  if (NoAnswer(result) && !answer->Ended()) {
    outstanding_ = Command{Command::Control, Now(), false, answer};
    if (Running()) {
      afterCommand_ = state_;
      state_ = State::CommandOutstanding;
    } else {
      state_ = State::Ended;  // a command of no job followed
    }
    return;
  }
  if (NotKnown(result) && Running() && details_.m_iJobId != 0) {
    Trace("a job command got no answer of the copier's; the job's state is asked");
    Ask();
  }
}

void CCopyJobLife::SendHeldControls() {
  // The job-control requests that came while it went on, in their order (one that runs on past
  // its short wait holds the rest again).
  std::vector<std::string> held = std::exchange(heldControls_, {});
  for (std::size_t i = 0; i < held.size(); ++i) {
    StartControl(held[i]);
    if (outstanding_) {
      heldControls_.insert(heldControls_.begin(), held.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           held.end());
      break;
    }
  }
}

// ---- following after a loss, the chain and the connection ----------------------------------

bool CCopyJobLife::Follow(int job, int copies) {
  // Kept through the connection (a cut run's job): followed already.
  if (Running() && job == details_.m_iJobId) return true;
  if (Running() || !commands_->KeepFollowedJob(kCopyServiceId, job)) return false;
  Trace("following job " + std::to_string(job) + ", lost with the link: asking what became of it");
  // Followed, it ends as the copier holds it.
  std::erase_if(orphans_, [&](const Orphan& o) { return o.job == job; });
  Reset();
  details_.m_iServiceId = kCopyServiceId;
  details_.m_iJobId = job;
  numberTold_ = true;  // the UI named it
  // The run that lost it may have been cut between the job's submission and its promotion.
  release_ = Release::Owed;
  if (numbered_ && numbered_->job == job && Proven(*numbered_)) {
    // The copier numbered it for this session on this connection.
    identity_ = *numbered_;
    state_ = State::FollowedAfterLoss;
  } else {
    // Numbered before this connection, or never for this session: the copier may have been
    // switched off and on since, and another local program's job may carry the number. What the
    // copier answers of it is told; nothing is done to it (its copies, where named, may show it
    // another's).
    Trace("job " + std::to_string(job) + " is not proven this session's on the copier's numbering: observed only");
    const bool numberedBefore = numbered_ && numbered_->job == job;
    identity_ = Identity{job, -1, false, copies > 0 ? copies : numberedBefore ? numbered_->copies : 0};
    state_ = State::Observed;
  }
  Ask();
  return true;
}

void CCopyJobLife::ChainStalled() {
  if (silence_ == Silence::None) silence_ = Silence::ChainStalled;
  TellNumberFirst();
}

void CCopyJobLife::ChainAnswers() {
  // A copier lost meanwhile stays lost until its connection is made again.
  if (silence_ == Silence::ChainStalled) silence_ = Silence::None;
  NewsMayBeLost();
}

void CCopyJobLife::NewsMayBeLost(bool canAsk) {
  // Its news may have been held up, or lost: the running job's state tells where it stands. Where
  // it cannot be asked now (the chain silent or gone), what comes meanwhile is held all the same,
  // and the state is asked once the chain answers.
  if (!Running() || details_.m_iJobId == 0) return;
  const bool ask = canAsk && silence_ == Silence::None && Standing() != State::CutOff;
  if (!ask && newsCheck_.asked) return;
  if (ask) Ask();
  newsCheck_.asked = true;
  newsCheck_.at = Now();
}

void CCopyJobLife::NewsAfterGap(bool canAsk) {
  if (!Running() || details_.m_iJobId == 0 || HoldsNews()) return;
  Trace("the chain spoke again after a quiet: the job's news is held until its state is answered");
  NewsMayBeLost(canAsk);
}

void CCopyJobLife::CopierLost() {
  // A completion the copier notified is its end, whatever became of the question.
  if (!TellKeptCompletion()) TellNumberFirst();
  // Until the connection is made again, what comes of the job was sent before the loss: the UI,
  // told the copier lost, hears no state of it that an answer after the loss has not given.
  silence_ = Silence::CopierLost;
}

void CCopyJobLife::RouterGone() {
  if (!Running() || TellKeptCompletion()) return;
  End("ProcessConnectionStatus",
      CLogException(1003, "Error while running job", Bstr("the router went away")));
}

void CCopyJobLife::CutOff() {
  // A run under way, or a deletion of an unstarted job, fails with the router as before.
  if (state_ == State::Submitted || Standing() == State::Deleting) return RouterGone();
  if (!Running() || TellKeptCompletion()) return;
  Trace("the router cut the session off: job " + std::to_string(details_.m_iJobId) +
        " is asked after once the copier is connected again, and no longer acted on");
  // Until the connection is made again the copier may go, and number its jobs again.
  identity_.proven = false;
  Become(State::CutOff);
}

void CCopyJobLife::Connected() {
  // The copier may have been switched off and on: the numbers it gave this session may be other
  // jobs' now. A creation still awaiting its answer acts on none, a job left unsubmitted is left.
  commands_->Renumbered();
  ++connection_;
  for (const Orphan& o : orphans_)
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: job " + std::to_string(o.job) +
                                       ", left unsubmitted, is no longer known by its number: left as it is");
  orphans_.clear();
  silence_ = Silence::None;  // the chain answers: this connection's "ready" tells it
  if (Standing() == State::CutOff) {
    // The job is asked after as one lost with the link, and told from the copier's answer. Its
    // number was given on a connection before this one: the copier may have been switched off
    // and on meanwhile, so it is observed, never acted on (a release it was owed is not sent).
    const int job = details_.m_iJobId, document = details_.m_iDocumentId;
    const Identity identity = identity_;
    const Release release = release_;
    Reset();
    details_.m_iServiceId = kCopyServiceId;
    details_.m_iJobId = job;
    details_.m_iDocumentId = document;
    numberTold_ = true;
    identity_ = identity;
    release_ = release;
    Become(State::Observed);
    NewsMayBeLost();
    return;
  }
  TellKeptCompletion();
  // A job whose creation ran past its wait is dropped as a queued one is.
  if (state_ == State::Creating)
    FailSubmission(CLogException(
        1002, kSubmitFailed, Bstr("the copier's connection was made again before the job went")));
  const State standing = Standing();
  if (Running() && (standing == State::Held || standing == State::Deleting)) {
    // A cut run's job: the copier may hold it unstarted, or run it. Its state decides its end;
    // numbered on a connection before this one, it is never released or deleted (the copier
    // switched off and on may have given the number to another program's job).
    Trace("the copier answers again: the state of job " + std::to_string(details_.m_iJobId) +
          ", its run cut, is asked");
    undescribedAnswers_ = 0;
    Ask();
    return;
  }
  // The copier may have been switched off and on, and numbers its jobs again: a tray's report from
  // now on never carries the end of a job it no longer knows.
  Reset();
  ToEnded();
}
