/*
 * Turns two kinds of notification XML into integer fields and passes them on to the format handler
 * the caller chose. Both Parse methods leave registration answers and foreign types to the
 * inherited ParsePrefix, and only a loaded document reaches Read. Read takes the ids, then picks
 * the remaining fields by the element present or by the event number. The fields live in the
 * handler object across messages, so one that is not read keeps its earlier value.
 */
#include "JobNotifyHandlers.h"

#include "BridgeLog.h"
#include "CopyJobText.h"

namespace {

const std::string kJobStatePath = "//*/*/*/eventData/CopyJobUnionUnion/jobState";
const std::string kImage = "//*/*/*/eventData/CopyJobUnionUnion/IImageJobUnionUnion";

// A query that throws counts as absent, so optional elements can be probed without the error
// record that ReadNotifyInt would write.
bool Exists(const xml::Node& root, const std::string& xpath) {
  try {
    return static_cast<bool>(root.selectSingleNode(xpath));
  } catch (const xml::DomError&) {
    return false;
  }
}

// Reads into the field when the node converts; false ends the parse.
bool Into(int32_t* field, std::optional<int32_t> value) {
  if (!value) return false;
  *field = *value;
  return true;
}

}  // namespace

bool CCopyJobAttNotifyParams::Parse(const Bstr& text, int formatType) {
  xml::Document doc;
  const Prefix prefix = ParsePrefix(text, &doc);
  // Only a foreign message gives false. One that is taken but cannot be loaded or read still gives
  // true.
  if (prefix == Prefix::NotMine) return false;
  if (prefix == Prefix::Loaded) Read(doc, text, formatType);
  return true;
}

void CCopyJobAttNotifyParams::Read(const xml::Document& doc, const Bstr& text, int formatType) {
  // Cleared for each message, so a parse that ends at the ids does not show the kind of the
  // previous message.
  m_nMessageKind = kNone;
  if (!Into(&m_nServiceId, ReadNotifyInt(doc, "//*/*/*/job/service", "can't get service id"))) return;
  if (!Into(&m_nJobId, ReadNotifyInt(doc, "//*/*/*/job/job", "can't get job id"))) return;
  // The first element found decides: a message with both jobState and copiesCompleted is handled
  // as a job state alone.
  if (Exists(doc, kJobStatePath)) {
    if (ReadJobState(doc, kJobStatePath, text)) SendFormat(formatType);
    return;
  }
  if (Exists(doc, kImage + "/copiesCompleted")) {
    PostLogMessage(LOG_TYPE_TRACE, "Message Type: copiesCompleted");
    m_nMessageKind = kCopiesCompleted;
    if (!Into(&m_nCompletedCount, ReadNotifyInt(doc, kImage + "/copiesCompleted", "can't get copiesCompleted"))) return;
    SendFormat(formatType);
    return;
  }
  // XPath names are case sensitive: the outer element is setscompleted, while its child is
  // setsCompleted.
  if (Exists(doc, kImage + "/setscompleted")) {
    PostLogMessage(LOG_TYPE_TRACE, "Message Type: setscompleted");
    m_nMessageKind = kSetsCompleted;
    if (!Into(&m_nCompletedCount, ReadNotifyInt(doc, kImage + "/setscompleted/setsCompleted", "can't get setsCompleted"))) return;
    if (!Into(&m_nSetsRequested, ReadNotifyInt(doc, kImage + "/setscompleted/setsRequested", "can't get setsRequested"))) return;
    SendFormat(formatType);
    return;
  }
  const std::string sheets = "//*/*/*/eventData/CopyJobUnionUnion/numberOfScannedSheets";
  if (Exists(doc, sheets)) {
    PostLogMessage(LOG_TYPE_TRACE, "Message Type: numberOfScannedSheets");
    m_nMessageKind = kScannedSheets;
    if (!Into(&m_nScannedSheets, ReadNotifyInt(doc, sheets, "can't get numberOfScannedSheets"))) return;
    SendFormat(formatType);
    return;
  }
  LogText(LOG_TYPE_TRACE, "Don't care", Str(text));
}

bool CCopyJobAttNotifyParams::ReadJobState(const xml::Document& doc, const std::string& path, const Bstr& text) {
  if (!Into(&m_nJobState, ReadNotifyInt(doc, path + "/dpaJobState", "can't get dpaJobState"))) return false;
  // Set only once dpaJobState is read; a completion reason further down replaces it.
  m_nMessageKind = kJobState;
  const std::string processing = path + "/JobStateUnion/jobProcessingState";
  if (Exists(doc, processing)) {
    LogText(LOG_TYPE_TRACE, "Message Type: jobProcessingState", Str(text));
    if (!Into(&m_nProcessingState, ReadNotifyInt(doc, processing, "can't get jobProcessingState"))) return false;
  }
  const std::string completion = path + "/JobStateUnion/jobCompletionReason/jobCompletionReason";
  if (Exists(doc, completion)) {
    LogText(LOG_TYPE_TRACE, "Job Completed", Str(text));
    m_nMessageKind = kCompletion;
    if (!Into(&m_nCompletionReason, ReadNotifyInt(doc, completion, "can't get jobCompletionReason"))) return false;
    const std::string reason = path + "/JobStateUnion/jobCompletionReason/JobCompletionReasonsUnionUnion";
    // Both reasons keep their detail in the same element, so the reason picks the field: reason 1
    // with detail 7 sets m_nErrorReason to 7, reason 2 would set m_nTerminatedReason, and for
    // other reasons the detail is not read. An absent detail is no failure.
    int32_t* target = m_nCompletionReason == 1 ? &m_nErrorReason : m_nCompletionReason == 2 ? &m_nTerminatedReason : nullptr;
    if (target && Exists(doc, reason) && !Into(target, ReadNotifyInt(doc, reason, "can't get completion detail"))) return false;
  }
  const std::string held = path + "/JobStateUnion/jobHeldReason/value";
  if (Exists(doc, held)) {
    LogText(LOG_TYPE_TRACE, "Job Held", Str(text));
    if (!Into(&m_nHeldReason, ReadNotifyInt(doc, held, "can't get jobHeldReason"))) return false;
  }
  return true;
}

bool CNotifyJobNotify::Parse(const Bstr& text, int formatType) {
  xml::Document doc;
  const Prefix prefix = ParsePrefix(text, &doc);
  if (prefix == Prefix::NotMine) return false;
  if (prefix == Prefix::Loaded) Read(doc, formatType);
  return true;
}

void CNotifyJobNotify::Read(const xml::Document& doc, int formatType) {
  // These paths are one level shorter than those of the copy job attributes and spell Job with a
  // capital, so the two sets cannot be swapped.
  if (!Into(&m_nEvent, ReadNotifyInt(doc, "//*/*/eventData/event", "Can't get event"))) return;
  if (!Into(&m_nServiceId, ReadNotifyInt(doc, "//*/*/Job/service", "CNotifyJobNotify:Can't get servicePortion"))) return;
  if (!Into(&m_nJobId, ReadNotifyInt(doc, "//*/*/Job/job", "CNotifyJobNotify:Can't get jobPortion"))) return;
  const std::string events = "//*/*/eventData/JobEventUnionUnion/";
  if (m_nEvent == 1) {
    if (!Into(&m_nSetsCompleted, ReadNotifyInt(doc, events + "copiesCompleted/setsCompleted",
                                               "CNotifyJobNotify: Can't get setsCompleted")))
      return;
    if (!Into(&m_nSetsRequested, ReadNotifyInt(doc, events + "copiesCompleted/setsRequested",
                                               "CNotifyJobNotify:Can't get setsRequested")))
      return;
    SendFormat(formatType);
  } else if (m_nEvent == 28) {
    // This event only stores the error number; no format handler is called for it.
    Into(&m_nValidationError, ReadNotifyInt(doc, events + "error", "CNotifyJobNotify: Can't get error"));
  } else {
    LogText(LOG_TYPE_TRACE, "CNotifyJobNotify: doesn't care about type", "");
  }
}
