// The copy job's life as a table: every event at every state, with the copy-job commands sent to
// the copier, the job-state questions and resource queries asked, what the UI is told and the state
// the job is in after it. The commands are scripted, the clock is the test's.
#include "CopyJobLifeRig.h"

namespace {

using namespace copyjob_life;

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
    {S::None, E::Submit, S::Running, "copy-job,runJob", 0, 0, "unknown"},
    {S::None, E::Follow, S::Observed, "", 1, 0, ""},

    // The creation runs past its wait: its answer goes on to run the job; no news of a job not
    // yet numbered, nor a command of it; a new connection drops it.
    {S::Creating, E::EndedOk, S::Running, "runJob", 0, 0, "unknown"},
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
    {S::Submitted, E::ChainStalled, S::Submitted, "", 0, 0, ""},
    {S::Submitted, E::ChainAnswers, S::Submitted, "", 1, 0, ""},
    {S::Submitted, E::SessionStood, S::Submitted, "", 1, 0, ""},
    {S::Submitted, E::CopierLost, S::Submitted, "", 0, 0, ""},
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
    {S::Running, E::ChainStalled, S::Running, "", 0, 0, ""},
    {S::Running, E::ChainAnswers, S::Running, "", 1, 0, ""},
    {S::Running, E::SessionStood, S::Running, "", 1, 0, ""},
    {S::Running, E::CopierLost, S::Running, "", 0, 0, ""},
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
    {S::CommandOutstanding, E::ChainStalled, S::CommandOutstanding, "", 0, 0, ""},
    {S::CommandOutstanding, E::ChainAnswers, S::CommandOutstanding, "", 1, 0, ""},
    {S::CommandOutstanding, E::SessionStood, S::CommandOutstanding, "", 1, 0, ""},
    {S::CommandOutstanding, E::CopierLost, S::CommandOutstanding, "", 0, 0, ""},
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
    {S::Held, E::ChainStalled, S::Held, "", 0, 0, ""},
    {S::Held, E::ChainAnswers, S::Held, "", 1, 0, ""},
    {S::Held, E::SessionStood, S::Held, "", 1, 0, ""},
    {S::Held, E::CopierLost, S::Held, "", 0, 0, ""},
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
    {S::Observed, E::Submit, S::Running, "copy-job,runJob", 0, 0, "unknown"},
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
    {S::CutOff, E::ChainStalled, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::ChainAnswers, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::SessionStood, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::CopierLost, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::RouterGone, S::None, "", 0, 0, "err 1003"},
    {S::CutOff, E::CutOff, S::CutOff, "", 0, 0, ""},
    {S::CutOff, E::Connected, S::Observed, "", 1, 0, ""},
    {S::CutOff, E::Submit, S::Running, "copy-job,runJob", 0, 0, "unknown"},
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
    {S::Deleting, E::ChainStalled, S::Deleting, "", 0, 0, ""},
    {S::Deleting, E::ChainAnswers, S::Deleting, "", 1, 0, ""},
    {S::Deleting, E::SessionStood, S::Deleting, "", 1, 0, ""},
    {S::Deleting, E::CopierLost, S::Deleting, "", 0, 0, ""},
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

// The run fails as the router goes (this process's own answer to the calls the router held),
// while the session has yet to take the router's going: the going is taken first, so the UI hears
// the chain's silence before any end of the job; then the run ends, once. Whether the run's failure
// came within its short wait or after it, and once the going was taken, as it always did.
TEST(CopyJobLife, ARunFailedAsTheRouterWentWaitsForTheGoing) {
  const std::string routerWent =
      "<Errors><Error><number>9004</number><extraInfo>The router went away before it answered</extraInfo>"
      "<sourceOwner>HalbrinClient</sourceOwner></Error></Errors>";
  struct Case {
    const char* name;
    bool withinItsWait;  // the run's failure came within its short wait
    bool goingPending;   // the router's going not yet taken by the session
  };
  const Case cases[] = {
      {"within its wait, the going pending", true, true},
      {"after its wait, the going pending", false, true},
      {"within its wait, the going taken", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.ConnectionNews(c.goingPending);
    if (c.withinItsWait) {
      rig.SubmitAnswered({kTaken, routerWent});
    } else {
      rig.SubmitWithRunOutstanding();
      rig.EndCommand(routerWent);
    }
    rig.Later(0);
    if (!c.goingPending) {
      EXPECT_EQ(CCopyJobLife::Name(rig.Life().state()), std::string("none"));
      EXPECT_EQ(rig.Told(), "unknown,err 1003");
      continue;
    }
    // Nothing told of the job but its number, until the going is taken.
    EXPECT_EQ(CCopyJobLife::Name(rig.Life().state()), std::string("submitted"));
    EXPECT_EQ(rig.Told(), "unknown");
    rig.ConnectionNews(false);
    rig.Apply(E::ChainStalled);
    rig.Apply(E::CutOff);
    rig.Later(0);
    EXPECT_EQ(rig.Told(), "unknown,err 1003");
    EXPECT_EQ(CCopyJobLife::Name(rig.Life().state()), std::string("none"));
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
