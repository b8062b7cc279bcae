/*
 * Turns a copy job's parameter text into device requests and waits for the matching replies. Each
 * named class binds a constant CopyRequestSpec; Main fills the spec's template through
 * BuildParams, sends it and calls Wait, which ends in WaitForReply, the one loop that reads
 * messages and shapes the answer. Pause and resume go another way: CCopyTwoStepSeq overrides Main
 * and sends two requests in a row without parameters.
 */
#include "CopyRequestSeqs.h"

#include "BridgeLog.h"
#include "xmlutil/XmlScanner.h"

using namespace win;

namespace {

// The source names are the copy job's, the targets are this request's: a jobId goes to
// jobIdentifier here, but to job or jobId in other requests. Each target must name an element of
// the template used with the table.
const CopyParamSlot kJobSOASlots[] = {{"/params/jobId/", "/jobIdentifier/^"},
                                      {"/params/attributes/", "/aValues/^"},
                                      {"/params/validate/", "/validate/^"},
                                      {"/params/pinNumber/", "/pinNumber/^"}};
const CopyParamSlot kDocSOASlots[] = {{"/params/docId/", "/documentId/^"},
                                      {"/params/attributes/", "/aValues/^"},
                                      {"/params/validate/", "/validate/^"},
                                      {"/params/pinNumber/", "/pinNumber/^"}};
const CopyParamSlot kCreateDocSlots[] = {{"/params/jobId/", "/job/^"}};
const CopyParamSlot kJobMgmtSlots[] = {{"/params/serviceId/", "/jobService/^"},
                                       {"/params/jobId/", "/jobId/^"},
                                       {"/params/pinNumber/", "/pinNumber/^"},
                                       {"/params/accountInfo/", "/accountInfo/^"}};
const CopyParamSlot kSubmitInputSlots[] = {{"/params/jobId/", "/jobIdentifier/^"},
                                           {"/params/docId/", "/docIdentifier/^"},
                                           {"/params/pinNumber/", "/pinNumber/^"},
                                           {"/params/accountInfo/", "/accountInfo/^"}};

// Shared by the delete, promote, submit job and submit output requests, together with
// kJobMgmtSlots; a change to either affects all four.
constexpr const char* kJobMgmtTemplate =
    "<jobService>\n</jobService>\n<jobId>\n</jobId>\n<pinNumber></pinNumber>\n<accountInfo>\n</accountInfo>\n";

// Expands to two initialisers, the table and its length, and so fills both slots and slotCount of
// a spec.
#define SLOTS(a) a, static_cast<int>(sizeof a / sizeof *a)

// Without slots, BuildParams returns the template unchanged, whatever the parameter text contains.
const CopyRequestSpec kCreateJob{"CopyCreateJobV1",
                                 "<copyJobAVPSeq array=\"true\">\n</copyJobAVPSeq>\n<pinNumber></pinNumber>\n",
                                 nullptr, 0, CopyReplyKind::JobId, nullptr, nullptr};
// Only the job id is filled in; the attributes and the PIN go out as the template has them.
const CopyRequestSpec kCreateDoc{
    "CopyCreateDocumentV1",
    "<job>\n</job>\n<documentAttributes array=\"true\">\n</documentAttributes>\n<pinNumber></pinNumber>\n",
    SLOTS(kCreateDocSlots), CopyReplyKind::DocId, nullptr, nullptr};
const CopyRequestSpec kJobSOA{"CopyJobSOAValuesV1",
                              "<jobIdentifier>\n</jobIdentifier>\n<aValues array=\"true\">\n</aValues>\n"
                              "<validate></validate>\n<pinNumber></pinNumber>\n",
                              SLOTS(kJobSOASlots), CopyReplyKind::Results, "CopyJobSOASeq - SendReq failed!",
                              "CopyJobSOASeq - timeout!"};
const CopyRequestSpec kDocSOA{"CopyDocumentSOAValuesV1",
                              "<documentId>\n</documentId>\n<aValues array=\"true\">\n</aValues>\n"
                              "<validate></validate>\n<pinNumber></pinNumber>\n",
                              SLOTS(kDocSOASlots), CopyReplyKind::Results,
                              "CopyDocumentSOAValuesV1 - SendReq failed!", "CopyDocumentSOAValuesV1 - timeout!"};
const CopyRequestSpec kDeleteJob{"CopyDeleteJobV1", kJobMgmtTemplate, SLOTS(kJobMgmtSlots),
                                 CopyReplyKind::Results, nullptr, nullptr};
const CopyRequestSpec kPromoteJobNext{"CopyPromoteJobNextV1", kJobMgmtTemplate, SLOTS(kJobMgmtSlots),
                                      CopyReplyKind::Results, nullptr, nullptr};
const CopyRequestSpec kSubmitJob{"CopySubmitJobV1", kJobMgmtTemplate, SLOTS(kJobMgmtSlots),
                                 CopyReplyKind::Submit, nullptr, nullptr};
const CopyRequestSpec kSubmitOutput{"CopySubmitOutputV1", kJobMgmtTemplate, SLOTS(kJobMgmtSlots),
                                    CopyReplyKind::Submit, nullptr, nullptr};
const CopyRequestSpec kSubmitInput{"CopySubmitInputV1",
                                   "<jobIdentifier>\n</jobIdentifier>\n<docIdentifier>\n</docIdentifier>\n"
                                   "<pinNumber></pinNumber>\n<accountInfo>\n</accountInfo>\n",
                                   SLOTS(kSubmitInputSlots), CopyReplyKind::Submit, nullptr, nullptr};
// Gives the base class a spec to bind to. CCopyTwoStepSeq::Main uses its own two request types and
// does not read this one.
const CopyRequestSpec kTwoStep{"", "", nullptr, 0, CopyReplyKind::Results, nullptr, nullptr};

// The element that receives the returned values. WrapperPath must name the same element for the
// same kind; Results and Submit share the default in both.
const char* Wrapper(CopyReplyKind kind) {
  switch (kind) {
    case CopyReplyKind::JobId: return "<jobId>\n</jobId>\n";
    case CopyReplyKind::DocId: return "<docId>\n</docId>\n";
    default: return "<results>\n</results>\n";
  }
}

const char* WrapperPath(CopyReplyKind kind) {
  switch (kind) {
    case CopyReplyKind::JobId: return "/jobId/^";
    case CopyReplyKind::DocId: return "/docId/^";
    default: return "/results/^";
  }
}

}  // namespace

// The base keeps a reference to the spec, not a copy, so a spec must outlive its sequence; the
// constants above do.
CCopyCreateJobSeq::CCopyCreateJobSeq() : CCopyRequestSeq(kCreateJob) {}
CCopyCreateDocSeq::CCopyCreateDocSeq() : CCopyRequestSeq(kCreateDoc) {}
CCopyJobSOASeq::CCopyJobSOASeq() : CCopyRequestSeq(kJobSOA) {}
CCopyDocSOASeq::CCopyDocSOASeq() : CCopyRequestSeq(kDocSOA) {}
CCopyDeleteJobSeq::CCopyDeleteJobSeq() : CCopyRequestSeq(kDeleteJob) {}
CCopyPromoteJobNextSeq::CCopyPromoteJobNextSeq() : CCopyRequestSeq(kPromoteJobNext) {}
CCopySubmitJobSeq::CCopySubmitJobSeq() : CCopyRequestSeq(kSubmitJob) {}
CCopySubmitOutputSeq::CCopySubmitOutputSeq() : CCopyRequestSeq(kSubmitOutput) {}
CCopySubmitInputSeq::CCopySubmitInputSeq() : CCopyRequestSeq(kSubmitInput) {}
// Stores the bare pointers, so the type names must stay valid as long as the object; the callers
// below pass literals.
CCopyTwoStepSeq::CCopyTwoStepSeq(const char* scanType, const char* markType)
    : CCopyRequestSeq(kTwoStep), m_scanType(scanType), m_markType(markType) {}
CCopyPauseJobSeq::CCopyPauseJobSeq() : CCopyTwoStepSeq("ScanServiceStopV1", "MarkStopV1") {}
CCopyResumeJobSeq::CCopyResumeJobSeq() : CCopyTwoStepSeq("ScanServiceResumeV1", "MarkResumeV1") {}

// Carries values over slot by slot, each insertion working on the result of the one before. A
// missing or empty value leaves its template element as it is, and a failed insertion keeps the
// list built so far, so one bad value does not lose the others.
Bstr CCopyRequestSeq::BuildParams(const Bstr& params) const {
  Bstr list(m_spec.paramTemplate);
  for (int i = 0; i < m_spec.slotCount; ++i) {
    Bstr value = GetXmlPath(params, m_spec.slots[i].source);
    if (!value || value->empty()) continue;
    if (Bstr filled = InsertXmlAtPath(list, value, m_spec.slots[i].target)) list = std::move(filled);
  }
  return list;
}

Bstr CCopyRequestSeq::Main(const Bstr& params) {
  const Bstr list = BuildParams(params);
  const bool sent = SendRequest(m_spec.requestType, list, false);
  // The send result decides only about this log entry; the wait below follows in either case.
  if (!sent && m_spec.sendFailedLog) LogText(LOG_TYPE_ERROR, m_spec.sendFailedLog, list ? *list : std::string());
  Bstr answer;
  // Wait has to stay the left operand: with the log text tested first, requests without one would
  // skip the wait and return no answer.
  if (!Wait(m_spec.requestType, &answer, m_spec.reply) && m_spec.timeoutLog) {
    PostLogMessage(LOG_TYPE_ERROR, m_spec.timeoutLog);
  }
  return answer;
}

bool CCopyRequestSeq::Wait(const char* requestType, Bstr* answer, CopyReplyKind kind) {
  return WaitForReply(requestType, answer, kCopyRequestTimeoutMs, kind);
}

// The marker request goes out whether or not the scanner answered, but its reply is awaited only
// after a scanner answer. If both were sent and the scanner answered, the second answer is
// returned, even when it is null after a time-out; otherwise the first is, which is null if the
// scanner gave none. With two waits of 60000 ms each, a call can take about two minutes.
Bstr CCopyTwoStepSeq::Main(const Bstr&) {
  Bstr first;
  bool answered = false;
  if (SendRequest(m_scanType, Bstr(""), false)) answered = Wait(m_scanType, &first, CopyReplyKind::Results);
  const bool sent = SendRequest(m_markType, Bstr(""), false);
  if (sent && answered) {
    Bstr second;
    Wait(m_markType, &second, CopyReplyKind::Results);
    return second;
  }
  return first;
}

// This and the next three take the caller's own time limit, where Wait uses the fixed one, and
// differ only in the reply kind.
bool CCopyRequestSeq::WaitForJobIdReply(const char* type, Bstr* answer, DWORD timeoutMs) {
  return WaitForReply(type, answer, timeoutMs, CopyReplyKind::JobId);
}
bool CCopyRequestSeq::WaitForDocIdReply(const char* type, Bstr* answer, DWORD timeoutMs) {
  return WaitForReply(type, answer, timeoutMs, CopyReplyKind::DocId);
}
bool CCopyRequestSeq::WaitForResultsReply(const char* type, Bstr* answer, DWORD timeoutMs) {
  return WaitForReply(type, answer, timeoutMs, CopyReplyKind::Results);
}
bool CCopyRequestSeq::WaitForSubmitReply(const char* type, Bstr* answer, DWORD timeoutMs) {
  return WaitForReply(type, answer, timeoutMs, CopyReplyKind::Submit);
}

// Reads messages until one answers the request or the time is up. True means that a reply came,
// which may be an error: values are wrapped by kind, while errors are handed over unwrapped, so
// the caller must look at the content. On false a given answer is null.
bool CCopyRequestSeq::WaitForReply(const char* requestType, Bstr* answer, DWORD timeoutMs, CopyReplyKind kind) {
  if (!answer) return false;
  answer->reset();
  const DWORD start = GetTickCount();
  DWORD remaining = timeoutMs;
  for (;;) {
    Bstr message;
    if (WaitForAnyMsg(&message, remaining) != kWaitMessage) return false;
    const Bstr type = GetXmlPath(message, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
    // Messages of other types are dropped and the wait goes on. The null tests must come first, as
    // a string cannot be compared with a null pointer.
    if (type && requestType && *type == requestType) {
      if (Bstr values = GetXmlPath(message, "/TarnelDoc/TarnelResponse/kivores:ReturnValueList/")) {
        *answer = InsertXmlAtPath(Bstr(Wrapper(kind)), values, WrapperPath(kind));
        return true;
      }
      // The only place where Submit and Results differ. A matching message with neither values nor
      // errors does not end the wait.
      const char* errorsPath = kind == CopyReplyKind::Submit ? "/TarnelDoc/Errors/" : "/TarnelDoc/Errors";
      if (Bstr errors = GetXmlPath(message, errorsPath)) {
        *answer = std::move(errors);
        return true;
      }
    }
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100 gives
    // 512 ms.
    const DWORD passed = GetTickCount() - start;
    // Must precede the subtraction, or 60010 ms passed of 60000 would wrap to a huge remaining
    // time. After 20000 ms, 40000 are left, so unrelated messages cannot extend the limit.
    if (passed >= timeoutMs) return false;
    remaining = timeoutMs - passed;
  }
}
