// What the copy job's answers say: the results of its commands, the copier's job states and the
// words the UI hears for them, and the job's ends in words of the bridge's own.
#pragma once

#include <string>

#include "JobNotifyHandlers.h"
#include "SequenceBase.h"

namespace jobanswers {

// The copier's job states the session acts on.
constexpr int kCopierJobUnsubmitted = 0;  // created, not (yet) submitted
constexpr int kCopierJobPending = 1;      // submitted and not promoted, or queued
constexpr int kCopierJobPaused = 4;
constexpr int kCopierJobCompleted = 7;
constexpr int kCopierJobCancelled = 10;
constexpr int kCopierJobHeld = 12;
// The completion reason of a job deleted.
constexpr int kCompletedDeleted = 3;
// The job-state question's attributes: the job's state, and the copies made.
constexpr int kAttrJobState = 13;
constexpr int kAttrSetsCompleted = 192;

// A command's result: no text (a step got no answer, which the drop hands back as an empty text)
// or an error element is a failure.
bool Failed(const Bstr& result);
// A command refused because another one still runs.
bool Busy(const Bstr& result);
// A result that tells nothing of what the copier did: no text, or a wait along the chain that ran
// out (ours, 9005 of the drop, or machine services' for the copier's answer).
bool NoAnswer(const Bstr& result);
// Machine services says the call never reached the copier (CCopyJob::NeverReachedCopier).
bool NeverReached(const Bstr& result);
// Machine services gives an error of its own on a call that may have reached the copier
// (CCopyJob::MayHaveReachedCopier): what the copier did is not known, and no error of the copier's.
bool MayHaveReached(const Bstr& result);
// Machine services says the link is not up (CCopyJob::LinkWentWith): the call may have gone
// before the link did.
bool LinkWent(const Bstr& result);
// A command's result that does not tell what the copier did: no answer, or one of machine
// services' own on a call that may have reached it.
bool NotKnown(const Bstr& result);
// A job command the copier took: its answer has the status ok.
bool Taken(const Bstr& result);
// A run's answer whose last call (the promotion) the copier refused by its status: one other than
// ok or acceptDeferred, with no error element.
bool PromotionRefused(const Bstr& result);
// A run's answer that holds an answer of the copier's (its submission's at least).
bool CopierAnswered(const Bstr& result);
// A command's result failed by this process's own finding that the router went (its calls held
// there answered so): the going itself, told as the session takes it, decides what became of it.
bool RouterWent(const Bstr& result);

// The decimal number at the path of the text.
bool DecimalAt(const Bstr& text, const char* path, int* value);
// The job an answer to CopyJobLOAValuesV1 asked about, when it asked for the attribute (the first
// asked); false for any other text.
bool AnswerAbout(const Bstr& text, int attribute, int* job);

// The session's job state and status word for the copier's job state of a notification; false
// where they stay as they were.
bool JobStateWord(const CCopyJobAttNotifyParams& n, int state, int* jobState, std::string* word);
// The status word of a completion reason, or null.
const char* CompletionWord(int reason);

// A job's end in words of the bridge's own (its source owner, and one of kJobNotReachedError,
// kJobUndescribedError, kJobHeldUndeletedError): no error of the copier's.
CLogException EndedByBridge(int number, int error, const char* detail);

}  // namespace jobanswers
