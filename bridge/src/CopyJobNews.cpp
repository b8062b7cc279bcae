// The copy job's news: the copier's notifications of it, its trays, and the answers to the question
// of its state, told to the UI as what the copier did.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "BridgeLog.h"
#include "BridgeState.h"
#include "CopyJobAnswers.h"
#include "CopyJobLife.h"
#include "SessionXml.h"
#include "common/XmlTagHelpers.h"
#include "xmlutil/XmlScanner.h"

using namespace jobanswers;

namespace {
void Trace(const std::string& text) { PostLogMessage(LOG_TYPE_TRACE, "CHalbrinSB: " + text); }
}  // namespace

bool CCopyJobLife::DeletedAsAsked(const CCopyJobAttNotifyParams& n) const {
  if (Standing() != State::Deleting || details_.m_iQuantityCompleted != 0) return false;
  return (n.m_nMessageKind == CCopyJobAttNotifyParams::kCompletion &&
          n.m_nCompletionReason == kCompletedDeleted) ||
         (n.m_nMessageKind == CCopyJobAttNotifyParams::kJobState &&
          n.m_nJobState == kCopierJobCancelled);
}

void CCopyJobLife::SetJobState(const CCopyJobAttNotifyParams& n) {
  int jobState = details_.m_iJobState;
  std::string word = details_.m_strJobStatus;
  if (!JobStateWord(n, n.m_nJobState, &jobState, &word)) return;
  details_.m_iJobState = jobState;
  details_.m_strJobStatus = word;
  if (n.m_nJobState == 3 && n.m_nProcessingState == 11) yields_ = true;
  if (n.m_nJobState == kCopierJobHeld && (n.m_nHeldReason == 3 || n.m_nHeldReason == 12))
    host_.RequestJobResources();
}

void CCopyJobLife::Notified(const CCopyJobAttNotifyParams& n) { Take(n, false); }

void CCopyJobLife::Take(const CCopyJobAttNotifyParams& n, bool fresh) {
  if (!Running() || n.m_nJobId != details_.m_iJobId) return;
  // A notification of the job deleted as asked (no copies made): it ends as not started.
  if (DeletedAsAsked(n)) return EndNotStarted("PostJobStatus");
  newsTick_ = Now();
  if (n.m_nMessageKind == CCopyJobAttNotifyParams::kCompletion && newsCheck_.asked) {
    Trace("the job's end notified while its state is asked: told with the copier's answer");
    newsCheck_.completion = Completion{n.m_nJobState, n.m_nCompletionReason, n.m_nErrorReason, n.m_nTerminatedReason};
    return;
  }
  // The copier describes the job.
  stateAfterWait_ = false;
  undescribedAnswers_ = 0;
  const int previous = details_.m_iJobState;
  switch (n.m_nMessageKind) {
    case CCopyJobAttNotifyParams::kJobState:
      SetJobState(n);
      break;
    case CCopyJobAttNotifyParams::kCompletion:
      details_.m_iJobState = 7;
      if (const char* word = CompletionWord(n.m_nCompletionReason)) details_.m_strJobStatus = word;
      details_.m_nCompletionReason = n.m_nCompletionReason;
      details_.m_nCompletionDetail = n.m_nCompletionReason == 1   ? n.m_nErrorReason
                                     : n.m_nCompletionReason == 2 ? n.m_nTerminatedReason
                                                                  : 0;
      ResetFollowing();
      ToEnded();
      break;
    case CCopyJobAttNotifyParams::kScannedSheets:
      details_.m_iOriginals = n.m_nScannedSheets;
      break;
    default:
      return;
  }
  if (details_.m_iJobState == 3 && previous != 3) host_.RequestJobResources();
  Tell(fresh || n.m_nMessageKind == CCopyJobAttNotifyParams::kCompletion);
}

bool CCopyJobLife::TellKeptCompletion() {
  newsCheck_.asked = false;
  const std::optional<Completion> kept = std::exchange(newsCheck_.completion, std::nullopt);
  if (!kept) return false;
  CCopyJobAttNotifyParams n;
  n.m_nServiceId = details_.m_iServiceId;
  n.m_nJobId = details_.m_iJobId;
  n.m_nMessageKind = CCopyJobAttNotifyParams::kCompletion;
  n.m_nJobState = kept->state;
  n.m_nCompletionReason = kept->reason;
  n.m_nErrorReason = kept->error;
  n.m_nTerminatedReason = kept->terminated;
  Take(n, true);
  return true;
}

void CCopyJobLife::JobEvent(const CNotifyJobNotify& n) {
  if (!Running() || n.m_nJobId != details_.m_iJobId) return;
  newsTick_ = Now();
  if (n.m_nEvent == 1) {
    // A job-state answer may have overtaken this notification with a later count: copies made
    // never go down.
    details_.m_iQuantityCompleted =
        std::max(details_.m_iQuantityCompleted, static_cast<int>(n.m_nSetsCompleted));
    Tell();
  } else if (n.m_nEvent == 28) {
    details_.m_iJobValidationError = n.m_nValidationError;
    host_.PostJobValidation();
  }
}

void CCopyJobLife::TrayActive(int tray, bool active) {
  // A tray's activity is the job's only where the session has heard the copier's every tray
  // report since it numbered the job, on this connection: a job followed by its number (after a
  // loss, a cut-off, a new bridge) names no tray rather than one another report made active.
  if (Running() && !Proven()) {
    Trace("tray " + std::to_string(tray) + (active ? " became active" : " is no longer active") +
          " while job " + std::to_string(details_.m_iJobId) +
          " is followed by its number: no tray is named in use for it");
    return;
  }
  if (!active) {
    if (details_.m_iTrayInUse != tray) return;
    Trace("tray " + std::to_string(tray) +
          ", in use, is no longer active: no tray is named in use");
    tray = 0;
  }
  details_.m_iTrayInUse = tray;
  Tell();
}

bool CCopyJobLife::StateAnswer(const Bstr& text) {
  int job = 0;
  if (!AnswerAbout(text, kAttrJobState, &job)) return false;
  if (Orphan* orphan = FindOrphan(job); orphan && !(Running() && job == details_.m_iJobId))
    return OrphanAnswer(text, *orphan);
  if (!Running() || job != details_.m_iJobId) return true;  // a job before
  // An answer that does not describe the job tells a completion kept for it as notified.
  if (GetElementByTag("Errors", text, false)) {
    if (TellKeptCompletion()) return true;
    // Never sent (the link down): no word of the copier's; asked again when the link answers.
    if (NeverReached(text))
      LogText(LOG_TYPE_ERROR,
              "CHalbrinSB: the job's state could not be asked of the copier; asked again when it answers",
              *text);
    else if (MayHaveReached(text) && !NoAnswer(text))
      Unreadable(text, "machine services could not read the copier's answer to the job's state");
    else
      Undescribed(text, "the job's state could not be asked");
    return true;
  }
  const std::string path =
      "//value[attribute=\"" + std::to_string(kAttrJobState) + "\"]/CopyJobUnionUnion/jobState";
  xml::Document doc;
  bool known = false;
  try {
    doc = Load(text);
    known = static_cast<bool>(doc.documentElement().selectSingleNode(path));
  } catch (const CLogException&) {
    if (!TellKeptCompletion()) Unreadable(text, "the job's state cannot be read");
    return true;
  } catch (const xml::DomError&) {
  }
  if (!known) {
    if (!TellKeptCompletion()) UnknownJob();
    return true;
  }
  Answer a;
  a.n.m_nHeldReason = 0;
  if (!a.n.ReadJobState(doc, path, text)) {
    if (!TellKeptCompletion()) Unreadable(text, "the job's state cannot be read");
    return true;
  }
  a.n.m_nServiceId = details_.m_iServiceId;
  a.n.m_nJobId = details_.m_iJobId;
  int made = 0;
  if (NumberOf(Select(doc, "//value[attribute=\"" + std::to_string(kAttrSetsCompleted) +
                               "\"]/CopyJobUnionUnion/setscompleted/setsCompleted"),
               &made))
    a.made = made;
  else
    LogText(LOG_TYPE_ERROR, "CHalbrinSB: the job's state came without its copies made", *text);
  int requested = 0;
  if (NumberOf(Select(doc, "//value[attribute=\"" + std::to_string(kAttrSetsCompleted) +
                               "\"]/CopyJobUnionUnion/setscompleted/setsRequested"),
               &requested))
    a.requested = requested;
  FollowAnswer(a);
  return true;
}

void CCopyJobLife::UnknownJob() {
  // No longer held: gone with its deletion.
  if (Standing() == State::Deleting) return EndNotStarted("ProcessJobStateAnswer");
  // Our wait ran out before the job was on the copier, and it never came there.
  if (stateAfterWait_)
    return End("ProcessJobStateAnswer",
               EndedByBridge(1002, kJobNotReachedError,
                             "the job did not reach the copier: no answer came in time and the "
                             "copier has no such job"));
  // A job not proven the session's: the copier no longer reports the job of that number.
  if (!Proven())
    return End("ProcessJobStateAnswer",
               EndedByBridge(1003, kJobUndescribedError,
                             "the copier no longer knows the job: what became of it is not known"));
  // Switched off and on, the copier numbers its jobs afresh: this one's end will never come.
  End("ProcessJobStateAnswer",
      CLogException(1003, "Error while running job", Bstr("the copier no longer knows the job")));
}

bool CCopyJobLife::NotTheJob(const Answer& a) {
  const State standing = Standing();
  if (standing != State::FollowedAfterLoss && standing != State::Observed && Proven()) return false;
  if (!a.requested || identity_.copies <= 0 || *a.requested == identity_.copies) return false;
  PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: job " + std::to_string(details_.m_iJobId) + " was asked for " +
                                     std::to_string(*a.requested) + " copies, the session's " +
                                     std::to_string(identity_.copies) +
                                     ": another job has the number; left as it is");
  End("ProcessJobStateAnswer",
      EndedByBridge(1003, kJobUndescribedError,
                    "the copier's job of that number is another's: what became of the job is not known"));
  return true;
}

void CCopyJobLife::FollowAnswer(const Answer& a) {
  if (NotTheJob(a)) return;
  if (silence_ == Silence::CopierLost && a.n.m_nMessageKind != CCopyJobAttNotifyParams::kCompletion) {
    // Given before the copier's loss: the job's state is asked once its connection is made again.
    Trace("the job's state was answered before the copier was lost: not told");
    newsCheck_.untold = true;
    return;
  }
  // The copier's count as it answered: the status told from this answer carries it, never an older
  // one of the notifications (those may have been lost). Copies made never go down: a notification
  // may have overtaken the answer.
  const int counted = details_.m_iQuantityCompleted;
  if (a.made) details_.m_iQuantityCompleted = std::max(details_.m_iQuantityCompleted, *a.made);
  // A completion notified before this answer ends the job with the answer's count; told from the
  // answer where it says so too.
  // The answer to a news check, or news held back for one, is told whatever it found.
  const bool owed = std::exchange(newsCheck_.asked, false) || newsCheck_.untold;
  if (newsCheck_.completion && a.n.m_nMessageKind != CCopyJobAttNotifyParams::kCompletion) {
    TellKeptCompletion();
    return;
  }
  newsCheck_.completion.reset();
  // A job the copier holds unstarted while the session finds out whether it ever starts (its run
  // cut, or deleted as unstarted) is not told as processing or pending: what becomes of it is.
  const State standing = Standing();
  const int s = a.n.m_nJobState;
  const bool cut = standing == State::Held || standing == State::FollowedAfterLoss ||
                   standing == State::Observed ||
                   (standing == State::Submitted && release_ != Release::None);
  const bool untold =
      (cut && s == kCopierJobUnsubmitted) ||
      (standing == State::Deleting && (s == kCopierJobUnsubmitted || s == kCopierJobPending));
  // Told as the notification it stands in for: a completion; a job followed after the link's loss,
  // whatever the copier made of it; any other state, or copies made, once per change.
  const bool afterLoss = standing == State::FollowedAfterLoss || standing == State::Observed;
  int jobState = details_.m_iJobState;
  std::string word = details_.m_strJobStatus;
  const bool changed = (JobStateWord(a.n, a.n.m_nJobState, &jobState, &word) &&
                        (jobState != details_.m_iJobState || word != details_.m_strJobStatus)) ||
                       details_.m_iQuantityCompleted != counted;
  if (untold ||
      (a.n.m_nMessageKind != CCopyJobAttNotifyParams::kCompletion && !afterLoss && !changed && !owed)) {
    stateAfterWait_ = false;
    undescribedAnswers_ = 0;
    Trace(untold ? "the copier holds the job unstarted: not told" : "the job still runs, as told");
  } else {
    Trace(a.n.m_nMessageKind == CCopyJobAttNotifyParams::kCompletion
              ? "the job's end was not notified: told from its state"
              : "the job's state was not notified: told from its answer");
    Take(a.n, true);
  }
  if (!Running()) return;
  switch (Standing()) {
    case State::FollowedAfterLoss:
      if (!a.requested) {
        // The copier's answer does not tie it to the session's job: observed only.
        Trace("the job's answer does not tell its copies asked: observed only");
        identity_.proven = false;
        release_ = Release::None;
        Become(State::Observed);
        AnswerObserved(a);
        break;
      }
      // The run that lost it may have been cut between the job's submission and its promotion.
      Become(State::Held);
      AnswerInHeld(a);
      break;
    case State::Observed:
      AnswerObserved(a);
      break;
    case State::Held:
      AnswerInHeld(a);
      break;
    case State::Deleting:
      AnswerInDeleting(a);
      break;
    case State::Submitted:
      AnswerInSubmitted(a);
      break;
    default:
      break;
  }
}
