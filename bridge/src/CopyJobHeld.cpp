// A copy job whose run was cut: the copier may hold it unstarted. Released once where it holds it
// pending, deleted where it holds it unsubmitted, and what it holds after decides the job's end.
#include <string>

#include "BridgeLog.h"
#include "BridgeState.h"
#include "CopyJobAnswers.h"
#include "CopyJobLife.h"

using namespace jobanswers;

namespace {
// Answers that still find the job unstarted after a deletion the copier did not take: at this
// many the job's end is given up as not known.
constexpr int kUnstartedAfterDeletionBound = 3;

void Trace(const std::string& text) { PostLogMessage(LOG_TYPE_TRACE, "CHalbrinSB: " + text); }
}  // namespace

void CCopyJobLife::AnswerInSubmitted(const Answer& a) {
  // The run still goes on and may release the job itself: a release owed is only cancelled by a
  // state that is no unstarted one.
  const int s = a.n.m_nJobState;
  if (release_ != Release::None && s != kCopierJobUnsubmitted && s != kCopierJobPending)
    release_ = Release::None;
}

void CCopyJobLife::AnswerObserved(const Answer& a) {
  const int s = a.n.m_nJobState;
  if (s == kCopierJobUnsubmitted) {
    // Held unsubmitted it may be being set up by its program: left, and asked again a set-up's
    // time later. Still so, no program submits it (the session's run went before its
    // submission): it never started, and is left as it is.
    if (++unstartedAnswers_ < 2) {
      newsTick_ = Now() - (kJobNewsBoundMs - kJobSetUpMs);
      return;
    }
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: job " + std::to_string(details_.m_iJobId) +
                                       ", followed by its number, is still held unsubmitted: left as it is");
    deletionDetail_ = "the copier did not start the job: its submission was not taken";
    return EndNotStarted("ProcessJobStateAnswer");
  }
  unstartedAnswers_ = 0;
  // Held pending it may be a cut run's, never promoted: its release is for the guard to refuse.
  if (s == kCopierJobPending && release_ == Release::Owed) return SendRelease();
  // Followed by its news, and still never acted on (its identity is not proven).
  release_ = Release::None;
  Become(State::Running);
}

void CCopyJobLife::AnswerInHeld(const Answer& a) {
  const int s = a.n.m_nJobState;
  if (s == kCopierJobUnsubmitted) {
    if (!Proven()) {
      // Numbered before a connection made since: the job held so may be another program's,
      // being set up. Left; the session's never started.
      PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: job " + std::to_string(details_.m_iJobId) +
                                         " is held unsubmitted after a connection made again: left as it is");
      deletionDetail_ = "the copier did not start the job: its submission was not taken";
      return EndNotStarted("ProcessJobStateAnswer");
    }
    // The run ended and the copier never took the job's submission: it is deleted, never
    // submitted again, so that no copy can come of it.
    if (!commands_->AnyRunning())
      DeleteUnstarted("the copier holds the job unsubmitted after its run; the job is deleted",
                      "the copier did not start the job: its submission was not taken");
    return;
  }
  if (s != kCopierJobPending) {
    // Released (by the cut run after all), or held or paused by the user or the copier: not ours.
    release_ = Release::None;
    Become(State::Running);
    return;
  }
  if (commands_->AnyRunning() && Proven()) return;  // a command of it may still release it
  if (release_ == Release::Unconfirmed)
    return DeleteUnstarted(
        "the copier still holds the job unstarted after its release; the job is deleted",
        "the copier did not start the job: its release was not taken");
  SendRelease();
}

void CCopyJobLife::SendRelease() {
  Trace("the copier holds the job unstarted after its run was cut: released");
  const std::optional<Bstr> acted = ActOn(identity_, "the job's release", "<releaseJob/>", kCopyCommandMs, nullptr);
  if (!acted) return EndUnreleased("not proven this session's, is not released");
  const Bstr result = *acted;
  if (Busy(result)) return;
  if (Taken(result)) {
    LogText(LOG_TYPE_TRACE, "CHalbrinSB: the job's release returns", *result);
    release_ = Release::None;
    Become(State::Running);
    return;
  }
  // Refused, or no word of it: the cut run's promotion may still have come late. The copier's
  // state decides: a job it still holds unstarted is deleted.
  LogText(LOG_TYPE_ERROR, "CHalbrinSB: the job's release was not taken; its state is asked",
          result.value_or(""));
  release_ = Release::Unconfirmed;
  Ask();
}

void CCopyJobLife::DeleteUnstarted(const char* record, const char* detail) {
  PostLogMessage(LOG_TYPE_ERROR, std::string("CHalbrinSB: ") + record);
  const std::optional<Bstr> acted = ActOn(identity_, "the unstarted job's deletion", "<stopJob/>", kCopyCommandMs, nullptr);
  if (!acted) return EndUnreleased("not proven this session's, is not deleted");
  const Bstr& deleted = *acted;
  const bool taken = Taken(deleted);
  if (!taken)
    LogText(LOG_TYPE_ERROR,
            "CHalbrinSB: the unstarted job's deletion was not taken; its state is asked",
            deleted.value_or(""));
  // What the copier holds now decides how the job ends.
  release_ = Release::None;
  deletionTaken_ = taken;
  unstartedAnswers_ = 0;
  deletionDetail_ = detail;
  Become(State::Deleting);
  Ask();
}

void CCopyJobLife::AnswerInDeleting(const Answer& a) {
  const int s = a.n.m_nJobState;
  if (s != kCopierJobPending && s != kCopierJobUnsubmitted) {
    // Started after all (or ended, told as such): followed as any job.
    Trace("the job the copier was asked to delete goes on; it is followed");
    Become(State::Running);
    return;
  }
  if (deletionTaken_) return EndNotStarted("ProcessJobStateAnswer");
  // Still held, and the copier may yet start it: not said as not started.
  if (++unstartedAnswers_ < kUnstartedAfterDeletionBound) {
    Trace("the copier holds the job unstarted and did not take its deletion; it is followed");
    return;
  }
  End("ProcessJobStateAnswer", EndedByBridge(1003, kJobHeldUndeletedError,
                                             "the copier holds the job unstarted and did not take "
                                             "its deletion: what becomes of it is not known"));
}

