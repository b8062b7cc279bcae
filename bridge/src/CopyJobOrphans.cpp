// A job the session created and never submitted: found on the copier by its numbers, and deleted
// once.
#include <string>
#include <utility>

#include "BridgeLog.h"
#include "CopyJobAnswers.h"
#include "CopyJobLife.h"
#include "SessionXml.h"
#include "common/XmlTagHelpers.h"
#include "xmlutil/XmlScanner.h"

using namespace jobanswers;

// The entry keeps what is needed to recognise the job later: its number, the copies asked and the
// connection it was created on. Nothing is deleted here: the answer to the state question comes
// through StateAnswer, which hands it to OrphanAnswer.
void CCopyJobLife::Orphaned() {
  const Orphan orphan{details_.m_iServiceId, details_.m_iJobId, copiesAsked_, false, connection_};
  // A number already listed keeps its first entry, with that entry's copies and connection; the
  // state is asked again all the same.
  if (FindOrphan(orphan.job) == nullptr) orphans_.push_back(orphan);
  PostLogMessage(LOG_TYPE_ERROR,
                 "CHalbrinSB: the copier holds job " + std::to_string(orphan.job) +
                     " created and never submitted: it is asked after, to be deleted");
  host_.AskStateOf(orphan.service, orphan.job);
}

// The pointer leads into orphans_ itself, so it must not be used once its entry is erased.
CCopyJobLife::Orphan* CCopyJobLife::FindOrphan(int job) {
  for (Orphan& o : orphans_)
    if (o.job == job) return &o;
  return nullptr;
}

bool CCopyJobLife::OrphanAnswer(const Bstr& text, Orphan& orphan) {
  const std::string job = std::to_string(orphan.job);
  if (GetElementByTag("Errors", text, false)) {
    // Asked again at a connection, its number might be another job's by then.
    LogText(LOG_TYPE_ERROR,
            "CHalbrinSB: job " + job + ", left unsubmitted, could not be asked; left as it is",
            *text);
    std::erase_if(orphans_, [&](const Orphan& o) { return o.job == orphan.job; });
    return true;
  }
  const std::string path =
      "//value[attribute=\"" + std::to_string(kAttrJobState) + "\"]/CopyJobUnionUnion/jobState";
  CCopyJobAttNotifyParams n;
  // No real count equals -1, so an answer that fails before its count is read cannot match.
  int requested = -1;
  bool known = false;
  try {
    const xml::Document doc = Load(text);
    known = static_cast<bool>(Select(doc, path)) && n.ReadJobState(doc, path, text);
    NumberOf(Select(doc, "//value[attribute=\"" + std::to_string(kAttrSetsCompleted) +
                             "\"]/CopyJobUnionUnion/setscompleted/setsRequested"),
             &requested);
  } catch (const CLogException&) {
  }
  // The number alone does not prove the job is the same one. With 5 copies asked, an unsubmitted
  // job of 5 is marked for deletion; one of 3, or one already pending, is dropped from the list
  // and left alone.
  if (known && n.m_nJobState == kCopierJobUnsubmitted && requested == orphan.copies) {
    orphan.found = true;
    // While a command runs, the entry only stays marked, for a later call of DeleteFoundOrphan.
    if (!commands_->AnyRunning()) DeleteFoundOrphan();
    return true;
  }
  // Gone, or not as it was left: not the session's to delete.
  LogText(LOG_TYPE_TRACE,
          "CHalbrinSB: job " + job + ", left unsubmitted, is not held so; left as it is", *text);
  std::erase_if(orphans_, [&](const Orphan& o) { return o.job == orphan.job; });
  return true;
}

// Takes one marked entry a call, and does nothing where none is marked.
void CCopyJobLife::DeleteFoundOrphan() {
  const auto found = std::find_if(orphans_.begin(), orphans_.end(), [](const Orphan& o) { return o.found; });
  if (found == orphans_.end()) return;
  // Copied, then erased before the command goes out: a deletion that fails is logged and not tried
  // again from this entry.
  const Orphan orphan = *found;
  orphans_.erase(found);
  PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: the copier holds job " + std::to_string(orphan.job) +
                                     " created and never submitted: it is deleted");
  const std::optional<Bstr> acted = ActOn(Identity{orphan.job, orphan.connection, true, orphan.copies},
                                          "the deletion of the job left unsubmitted",
                                          CCopyJob::DeleteCommand(orphan.service, orphan.job), kCopyCommandMs, nullptr);
  if (!acted) return;
  const Bstr& result = *acted;
  LogText(Taken(result) ? LOG_TYPE_TRACE : LOG_TYPE_ERROR,
          "CHalbrinSB: the deletion of the job left unsubmitted returns", result.value_or(""));
}
