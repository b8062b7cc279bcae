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

namespace {
void Trace(const std::string& text) { PostLogMessage(LOG_TYPE_TRACE, "CHalbrinSB: " + text); }
}  // namespace

void CCopyJobLife::Orphaned() {
  const Orphan orphan{details_.m_iServiceId, details_.m_iJobId, copiesAsked_, false};
  if (FindOrphan(orphan.job) == nullptr) orphans_.push_back(orphan);
  PostLogMessage(LOG_TYPE_ERROR,
                 "CHalbrinSB: the copier holds job " + std::to_string(orphan.job) +
                     " created and never submitted: it is asked after, to be deleted");
  host_.AskStateOf(orphan.service, orphan.job);
}

void CCopyJobLife::AskAfterUnnamed(int service, int job) {
  // The creations given up came just before this job. Their copies were never set.
  const int unnamed = std::exchange(unnamed_, 0);
  for (int k = 1; k <= unnamed; ++k) {
    const int candidate = job - k;
    if (candidate < 1 || FindOrphan(candidate) != nullptr) continue;
    orphans_.push_back(Orphan{service, candidate, -1, false});
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: a creation given up before job " + std::to_string(job) +
                                       " may have made job " + std::to_string(candidate) +
                                       ": it is asked after, to be deleted if held unsubmitted");
    host_.AskStateOf(service, candidate);
  }
}

CCopyJobLife::Orphan* CCopyJobLife::FindOrphan(int job) {
  for (Orphan& o : orphans_)
    if (o.job == job) return &o;
  return nullptr;
}

bool CCopyJobLife::OrphanAnswer(const Bstr& text, Orphan& orphan) {
  const std::string job = std::to_string(orphan.job);
  if (GetElementByTag("Errors", text, false)) {
    LogText(LOG_TYPE_ERROR,
            "CHalbrinSB: job " + job +
                ", left unsubmitted, could not be asked; asked again at the next connection",
            *text);
    return true;
  }
  const std::string path =
      "//value[attribute=\"" + std::to_string(kAttrJobState) + "\"]/CopyJobUnionUnion/jobState";
  CCopyJobAttNotifyParams n;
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
  if (known && n.m_nJobState == kCopierJobUnsubmitted && (orphan.copies < 0 || requested == orphan.copies)) {
    if (orphan.copies < 0 && (orphan.heldSince == 0 || Now() - orphan.heldSince < kJobNewsBoundMs)) {
      // Not known as the session's by its copies: found so again a news bound later, it is.
      if (orphan.heldSince == 0) orphan.heldSince = Now() ? Now() : 1;
      Trace("job " + job + " is held unsubmitted: asked again later");
      return true;
    }
    orphan.found = true;
    if (!commands_->AnyRunning()) DeleteFoundOrphan();
    return true;
  }
  // Gone, or not as it was left: not the session's to delete.
  LogText(LOG_TYPE_TRACE,
          "CHalbrinSB: job " + job + ", left unsubmitted, is not held so; left as it is", *text);
  std::erase_if(orphans_, [&](const Orphan& o) { return o.job == orphan.job; });
  return true;
}

void CCopyJobLife::DeleteFoundOrphan() {
  const auto found = std::find_if(orphans_.begin(), orphans_.end(), [](const Orphan& o) { return o.found; });
  if (found == orphans_.end()) return;
  const Orphan orphan = *found;
  orphans_.erase(found);
  PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: the copier holds job " + std::to_string(orphan.job) +
                                     " created and never submitted: it is deleted");
  const Bstr result =
      commands_->Run(CCopyJob::DeleteCommand(orphan.service, orphan.job), kCopyCommandMs, nullptr);
  LogText(Taken(result) ? LOG_TYPE_TRACE : LOG_TYPE_ERROR,
          "CHalbrinSB: the deletion of the job left unsubmitted returns", result.value_or(""));
}
