// The session's service requests and answers: power saver, system mode, machine defaults and
// accounting.
#include <cstdio>

#include "BridgeLog.h"
#include "BridgeProtocol.h"
#include "BridgeState.h"
#include "CopyJobAnswers.h"
#include "HalbrinSequenceBase.h"
#include "SessionXml.h"
#include "common/XmlTagHelpers.h"
#include "platform/xml.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

namespace {

// Attribute numbers: the queries name the values they want by them, and the answer handlers use
// them to find or tell apart what came back.
constexpr int kAttrPowerSaverMode = 183;
constexpr int kAttrPlatformModes = 484;
constexpr int kAttrRotationAps = 177;
constexpr int kAttrRotationAutoRe = 178;
constexpr int kAttrServicePolicy = 254;
constexpr int kReturnStatusNoMessage = 111;

void Trace(const std::string& text) { PostLogMessage(LOG_TYPE_TRACE, text); }

std::string AttrPath(const char* format, int attribute) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, attribute);
  return buf;
}

// Accepts exactly four spellings. Anything else, "TRUE" included, returns false and leaves *value
// as it was, so callers can tell an unreadable flag from a false one.
bool BoolOf(const xml::Node& node, bool* value) {
  if (!node) return false;
  const std::string t = node.text();
  if (t == "true" || t == "1") {
    *value = true;
  } else if (t == "false" || t == "0") {
    *value = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// First step of waking the copier for a queued job. The answer comes back through
// DispatchServiceAnswer, which then calls QueryPowerSaver; the mode in that second answer decides
// whether the job is flushed or waits.
bool CHalbrinSequenceBase::ExitPowerSaver() {
  SendRequest("SMExitPowerSaverModeV1", Bstr(""), false);
  return true;
}

bool CHalbrinSequenceBase::QueryPowerSaver() {
  // One query at a time: while an answer is outstanding, a further call does nothing. The flag
  // falls when the mode is read or when DispatchServiceAnswer sees an answer to this query, even
  // an error.
  if (m_bPowerSaverQueryOut) return true;
  SendRequest("SMServiceLOAValuesV1", Bstr(AttrPath("<value>%d</value>\n", kAttrPowerSaverMode)), true);
  m_bPowerSaverQueryOut = true;
  return true;
}

// Returns false only for another response type. An answer of this type counts as handled even when
// a value in it can't be read; the reason is logged and the dispatcher tries no further handler.
bool CHalbrinSequenceBase::ProcessSMServiceAVPSeq(const Bstr& text) {
  if (!IsResponseType(text, "SMServiceAVPSeq")) return false;
  try {
    xml::Document doc = Load(text);
    const xml::Node attribute = Select(doc, "//value/value/attribute");
    int attr = 0;
    if (!NumberOf(attribute, &attr)) {
      PostLogMessage(LOG_TYPE_ERROR, "SMServiceUnion: 2nd Can't find attribute in SMServiceUnion");
      return true;
    }
    PostLogMessage(LOG_TYPE_ERROR, "SMServiceUnion: NOT NULL for SMServiceUnion");
    // DispatchServiceAnswer picks its follow-up by this value after the method returns.
    m_iSmAttribute = attr;
    if (attr == kAttrPowerSaverMode) {
      int mode = 0;
      if (!NumberOf(Select(doc, AttrPath("//value[attribute=\"%d\"]//*/psMode", attr)), &mode)) {
        throw CLogException("SMServiceAVPSeq: Can't get value node for CURRENTPOWERSAVERMODE", Bstr());
      }
      m_iPowerSaverMode = mode;
      // The power saver mode goes to level 2 right here, while the system mode further down is
      // only stored and posted later by PostSystemMode.
      SendToLvl2(FormatPowerSaverInfo(mode));
      Trace("Posting Power Saver Mode " + std::to_string(mode));
      m_bPowerSaverQueryOut = false;
    } else if (attr == kAttrPlatformModes) {
      // Picks the platformModes entry that has a digitalCopier element two levels down, so the
      // mode read next belongs to that entry and not to a neighbour.
      const xml::Node copier = Select(doc, "//SMServiceUnionUnion/platformModes/value[*/digitalCopier]");
      if (!copier) throw CLogException("SMServiceAVPSeq: Can't find value with child digitalCopier", Bstr());
      int mode = 0;
      xml::Node modeNode;
      try {
        // A DomError is swallowed and leaves modeNode empty; the NumberOf check after it decides
        // the outcome.
        modeNode = copier.selectSingleNode("mode");
      } catch (const xml::DomError&) {
      }
      // The mode is an enumeration: an element named after the enumerator, holding its number.
      if (!NumberOf(modeNode, &mode)) throw CLogException("SMServiceAVPSeq: Can't find mode in digitalCopier value ndoe", Bstr());
      m_iSystemMode = mode;
    } else {
      Trace("SMServiceAVPSeq: Unhandled attribute");
    }
  } catch (const CLogException& e) {
    e.Log("ProcessSMServiceAVPSeq");
  }
  return true;
}

void CHalbrinSequenceBase::PostSystemMode() { SendToLvl2(FormatSystemMode(m_iSystemMode)); }

// Both rotation flags must be readable before anything is sent: with only one of them in the
// answer, level 2 gets no message and the missing one is logged.
bool CHalbrinSequenceBase::ProcessIPServiceAVPSeq(const Bstr& text) {
  if (!IsResponseType(text, "IPServiceAVPSeq")) return false;
  try {
    xml::Document doc = Load(text);
    bool aps = false, autoRe = false;
    if (!BoolOf(Select(doc, AttrPath("//value[attribute=\"%d\"]//*/rotationEnabledForAPS", kAttrRotationAps)), &aps)) {
      throw CLogException("Can't get rotationEnabledForAPS", Bstr());
    }
    if (!BoolOf(Select(doc, AttrPath("//value[attribute=\"%d\"]//*/rotationEnabledForAutoRE", kAttrRotationAutoRe)), &autoRe)) {
      throw CLogException("Can't get rotationEnabledForAutoRE", Bstr());
    }
    const std::string message = FormatMachineDefaults(aps, autoRe);
    SendToLvl2(message);
    PostLogMessage(LOG_TYPE_TRACE, "\nPosting Image Rotation", message);
  } catch (const CLogException& e) {
    e.Log("ProcessIPServiceAVPSeq");
  }
  return true;
}

// Only logs: a returnStatus other than 0 is written as an error with the whole answer, and no
// state changes.
bool CHalbrinSequenceBase::ProcessSOAStatus(const Bstr& text) {
  if (!IsResponseType(text, "SOAStatus")) return false;
  LogText(LOG_TYPE_TRACE, "CHalbrinSB: Received SOAStatus", *text);
  try {
    xml::Document doc = Load(text);
    int status = 0;
    if (!NumberOf(Select(doc, "//returnStatus"), &status)) throw CLogException("can't find returnStatus", Bstr());
    if (status != 0) LogText(LOG_TYPE_ERROR, "CHalbrinSB: SOAStatus return not OK", *text);
  } catch (const CLogException& e) {
    e.Log("ProcessSOAStatus");
  }
  return true;
}

bool CHalbrinSequenceBase::SendTripleAQuery() {
  Trace("CHalbrinSB: asking for the accounting policy");
  SendRequest("TripleAServiceLOAValuesV1", Bstr(AttrPath("<value>%d</value>\n", kAttrServicePolicy)), true);
  return true;
}

// Unlike the answer handlers, this lets its exceptions out: a malformed request leaves as a
// CLogException with number 1 before anything is sent, so the caller has to catch it.
bool CHalbrinSequenceBase::SendTripleAAccount(const Bstr& request) {
  LogText(LOG_TYPE_TRACE, "CHalbrinSB: triplea-account request", request.value_or(""));
  xml::Document doc = xml::Document::Create();
  if (!doc.setProperty("SelectionLanguage", "XPath")) throw CLogException(1, "Can't create instance of XML doc", Bstr());
  if (!request || !doc.loadXML(*request)) throw CLogException(1, "can't LoadXML", Bstr());
  xml::Node account = doc.documentElement();
  // The element may be the document's root or sit anywhere inside a wrapper.
  if (!account || account.nodeName() != "triplea-account") {
    account = Select(doc, "//triplea-account");
    if (!account) throw CLogException(1, "tevo dec can't find node tripleaaccount", Bstr());
  }
  const std::optional<std::string> action = account.getAttribute("action");
  if (!action) throw CLogException(1, "Malformed triplea-account (no action attribute)", Bstr());
  // A missing pin and an empty one differ: without the attribute the request is malformed, while
  // pin="" goes on and is sent as an empty parameter list.
  const std::optional<std::string> pin = account.getAttribute("pin");
  if (!pin) throw CLogException(1, "Malformed triplea-account (no pin attribute)", Bstr());
  if (*action != "check") throw CLogException(1, "Malformed triplea-account (unrecognized action)", Bstr());
  // The request type is the PIN string itself: the escaped text is the whole parameter list.
  const std::string params = XmlEscape(*pin);
  if (params.empty()) {
    // An empty PIN is still the parameter: an empty list, which an empty text would leave out.
    Bstr envelope = NewTarnelDoc();
    if (envelope && AddRequest(envelope, "TripleAGetAccountV1") &&
        InsertXmlAtPathInPlace(envelope, "\t\t<kivoreq:ParameterList></kivoreq:ParameterList>\n", "/TarnelDoc/TarnelRequest/$")) {
      SendToClientLib(&envelope);
    }
  } else {
    SendRequest("TripleAGetAccountV1", Bstr(params), false);
  }
  LogText(LOG_TYPE_TRACE, "CHalbrinSB: TripleAGetAccountV1 sent",
          "<TarnelRequest><kivoreq:RequestType>TripleAGetAccountV1</kivoreq:RequestType><kivoreq:ParameterList>" + params +
              "</kivoreq:ParameterList></TarnelRequest>");
  return true;
}

bool CHalbrinSequenceBase::ProcessTripleAServiceAVPSeq(const Bstr& text) {
  if (!IsResponseType(text, "TripleAServiceAVPSeq")) return false;
  try {
    xml::Document doc = Load(text);
    int attr = 0;
    if (!NumberOf(Select(doc, "//value/attribute"), &attr)) {
      PostLogMessage(LOG_TYPE_ERROR, "tripleServiceUnion: 2nd Can't find attribute in SMServiceUnion");
      return true;
    }
    // DispatchServiceAnswer posts the copy policy when this equals kAttrServicePolicy. It is set
    // before the policy is read, which is why a failed read has to take it back.
    m_iTripleAAttribute = attr;
    if (attr == kAttrServicePolicy) {
      int policy = 0;
      if (!NumberOf(Select(doc, AttrPath("//value[attribute=\"%d\"]//*/authPolicy", attr)), &policy)) {
        m_iTripleAAttribute = 0;  // nothing readable: no copyPolicy for it
        throw CLogException("SMServiceAVPSeq: Can't get value node for SERVICEPOLICY", Bstr());
      }
      m_iAuthPolicy = policy;
      Trace(policy == 0 ? "CHalbrinSB: accounting disabled"
                        : policy == 1 ? "CHalbrinSB: accounting enabled" : "CHalbrinSB: accounting policy " + std::to_string(policy));
    }
  } catch (const CLogException& e) {
    e.Log("ProcessTripleAServiceAVPSeq");
  }
  return true;
}

bool CHalbrinSequenceBase::ProcessTripleAAccountReturn(const Bstr& text) {
  if (!IsResponseType(text, "TripleAAccountReturn")) return false;
  LogText(LOG_TYPE_TRACE, "CHalbrinSB: TripleAAccountReturn", *text);
  // Cleared first, so that an answer that can't be read never makes the dispatcher post the status
  // of an earlier one.
  m_bAccountReturnRead = false;
  try {
    xml::Document doc = Load(text);
    int status = 0, account = 0;
    if (!NumberOf(Select(doc, "//status"), &status)) {
      PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: TripleAAccountReturn without status, nothing sent");
      return true;
    }
    if (!NumberOf(Select(doc, "//accountNumber"), &account)) {
      PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: TripleAAccountReturn without accountNumber, nothing sent");
      return true;
    }
    // Status and account number are stored together, only after both were read. An answer with a
    // status but no accountNumber changes neither, and nothing is posted for it.
    m_iTripleAReturnStatus = status;
    m_iAccountNumber = account;
    m_bAccountReturnRead = true;
    PostLogMessage(LOG_TYPE_ERROR, account == 0 ? "CHalbrinSB: account number 0"
                                                : account == 1 ? "CHalbrinSB: account number 1" : "CHalbrinSB: account number read");
  } catch (const CLogException& e) {
    e.Log("ProcessTripleAAccountReturn");
  }
  return true;
}

// Joins values from two different answers: the policy from the latest accounting policy answer and
// the account number from the latest readable account return.
void CHalbrinSequenceBase::PostTripleAMode() {
  const std::string m = FormatCopyPolicy(m_iAuthPolicy, m_iAccountNumber);
  PostLogMessage(LOG_TYPE_TRACE, "CHalbrinSB: PostTripleAMode", m);
  SendToLvl2(m);
}

void CHalbrinSequenceBase::PostTripleAStatus() {
  const std::string m = FormatTriplePolicy(m_iTripleAReturnStatus, m_iAccountNumber);
  PostLogMessage(LOG_TYPE_TRACE, "CHalbrinSB: PostTripleAStatus", m);
  SendToLvl2(m);
}

// Settles failed power saver steps of a waiting job first, then offers the answer to one handler
// after another until one takes it. True means the answer is used up; false leaves it to the
// caller.
bool CHalbrinSequenceBase::DispatchServiceAnswer(const Bstr& text) {
  // Any answer to the power-saver query, readable or refused, ends that query.
  const Bstr request = GetXmlPath(text, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
  bool powerSaverStep = request == Bstr("SMExitPowerSaverModeV1");
  if (request == Bstr("SMServiceLOAValuesV1")) {
    const Bstr params = GetXmlPath(text, "/TarnelDoc/TarnelRequest/kivoreq:ParameterList/");
    // This text must match what QueryPowerSaver sends, "<value>183</value>" for
    // kAttrPowerSaverMode; if that number changes, this has to change with it. The same request
    // type can ask for other attributes, so the type alone is not enough.
    powerSaverStep = params && params->find("<value>183</value>") != std::string::npos;
    if (powerSaverStep) m_bPowerSaverQueryOut = false;
  }
  // A queued job goes on the wake request's answer and the power saver's alone: refused, it never would.
  if (powerSaverStep && IsJobPending() && GetElementByTag("Errors", text, false)) {
    // Machine services' own error: it never sent the request (the link down), no answer came in
    // time (a program of the chain stalled), or it has no answer of the copier's to give (one it
    // could not read). Whatever the copier did of it, the job was never made: nothing of it
    // reached the copier.
    const bool neverSent = CCopyJob::NeverReachedCopier(text);
    const bool late = jobanswers::NoAnswer(text);
    if (neverSent || late || jobanswers::MayHaveReached(text)) {
      // The order matters when more than one test holds: never sent wins over late, and the
      // unreadable answer is what remains.
      const char* why = neverSent ? " could not be sent to the copier"
                        : late    ? " got no answer in time"
                                  : " got no answer of the copier's that machine services could read";
      // request surely holds a text here, since powerSaverStep is true only after it matched one
      // of the two names. A late wake request reads "SMExitPowerSaverModeV1 got no answer in
      // time".
      FailQueuedJob("DispatchServiceAnswer",
                    jobanswers::EndedByBridge(1002, kJobNotReachedError, (*request + why).c_str()));
      return true;
    }
    // Any other error counts as a refusal, reported with the answer's own description; if there is
    // none, the text ends after "was refused: ".
    const Bstr why = GetXmlPath(text, "/TarnelDoc/Errors/Error/description/");
    FailQueuedJob("DispatchServiceAnswer", *request + " was refused: " + why.value_or(""));
    return true;
  }
  if (ProcessIPServiceAVPSeq(text)) return true;
  if (ProcessJobStateAnswer(text)) return true;
  if (ProcessCopyJobAVPSeq(text)) return true;
  if (ProcessTripleAServiceAVPSeq(text)) {
    if (m_iTripleAAttribute == kAttrServicePolicy) {
      Trace("CHalbrinSB: posting the accounting policy");
      PostTripleAMode();
    }
    return true;
  }
  if (ProcessTripleAAccountReturn(text)) {
    // Status 111 is kept in the fields but sends no message to level 2.
    if (m_bAccountReturnRead && m_iTripleAReturnStatus != kReturnStatusNoMessage) PostTripleAStatus();
    return true;
  }
  if (ProcessSMServiceAVPSeq(text)) {
    // A power saver answer matters further only while a job waits: mode 0 lets the job go, and any
    // other mode sets a time to look again.
    if (m_iSmAttribute == kAttrPowerSaverMode && IsJobPending()) {
      if (m_iPowerSaverMode != 0) {
        Trace("CHalbrinSB: waiting for power saver");
        m_dwPowerSaverRecheck = win::GetTickCount() + 1000;
        // 0 means that no recheck is planned, so a time that wraps to exactly 0 is moved on by
        // one: a tick count of 4294966296 plus 1000 gives 0 and is stored as 1.
        if (m_dwPowerSaverRecheck == 0) m_dwPowerSaverRecheck = 1;
      } else {
        Trace("CHalbrinSB: flushing job");
        FlushCopyJob();
        m_dwPowerSaverRecheck = 0;
      }
    } else if (m_iSmAttribute == kAttrPlatformModes) {
      PostSystemMode();
    }
    return true;
  }
  if (ProcessSOAStatus(text)) return true;
  // Matches by request type, not response type, so it sees only answers that no handler above has
  // taken. The wake request's answer doesn't tell the mode, so the mode is asked for next.
  if (IsRequestType(text, "SMExitPowerSaverModeV1")) {
    LogText(LOG_TYPE_TRACE, "Power Saver", *text);
    QueryPowerSaver();
    return true;
  }
  return false;
}
