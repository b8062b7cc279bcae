// The session's tray requests: the machine configuration, the confirmation of a tray's medium,
// the tray notifications and the step-by-step media-size range query.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "BridgeLog.h"
#include "BridgeProtocol.h"
#include "EnumNames.h"
#include "HalbrinSequenceBase.h"
#include "MachineConfigSequence.h"
#include "SessionXml.h"
#include "xmlutil/XmlScanner.h"

namespace {
// Answers tray requests by fetching the machine configuration and translating between tray numbers
// and the train, stack and location the copier uses. The media-size range query runs in steps
// whose results gather in m_RangeQuery: service, modules, then two rounds over the trays. A send
// method sets the waiting state (1, 3, 5, 7) and restarts the step clock, and DispatchRangeAnswer
// starts the next step when the answers are in. The query ends with a response at state 8, or with
// a partial one when CheckRangeQueryTimeout finds a step too old.
constexpr win::DWORD kConfigFetchMs = 120000;
// Bounds each step, not the whole query: every send restarts m_dwRangeStepTick.
constexpr win::DWORD kRangeStepMs = 120000;
enum : int { kAttrMediumSelection = 101, kAttrMediumSizeLists = 1007, kAttrTrayActiveState = 122 };
// The device API's TrayActiveState of a tray no longer in use (TASUnused).
constexpr int kTrayUnused = 1;

void Trace(const std::string& text) { PostLogMessage(LOG_TYPE_TRACE, text); }

// snprintf cuts off text beyond 1023 characters without an error, so long messages are put
// together from several calls. The values go through C varargs and must match the format; a
// std::string has to be passed as c_str().
std::string Fmt(const char* format, auto... values) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, values...);
  return buf;
}

// A whole 32-bit decimal number; anything else counts as missing.
bool IntAttribute(const xml::Node& node, const char* name, int* value) {
  const std::optional<std::string> text = node.getAttribute(name);
  if (!text || text->empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number. "2147483648" fits a long long yet exceeds INT_MAX and is
  // refused; "12x" is refused because the end is not reached. On false, *value is left as it was.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

std::string TrayIdParams(int train, int stack, int location) {
  return Fmt("<trayId>\n    <mId>\n        <trainPosition>%d</trainPosition>\n        <stackPosition>%d</stackPosition>\n"
             "    </mId>\n    <tLocation>%d</tLocation>\n</trayId>\n",
             train, stack, location);
}
}  // namespace

// Nothing is cached here: each call runs a nested sequence bounded by kConfigFetchMs. The result
// can be null, so callers test it before reading the text.
Bstr CHalbrinSequenceBase::FetchMachineConfig() {
  return RunNestedSequence(nullptr, false, new CMachineConfigSequence, nullptr, kConfigFetchMs);
}

bool CHalbrinSequenceBase::ProcessConfig() {
  try {
    Trace("CHalbrinSB: processing machine config request");
    const Bstr config = FetchMachineConfig();
    LogText(LOG_TYPE_TRACE, "CHalbrinSB: Full Machine Config", config ? *config : std::string());
    std::string lines;
    int tray = 0;
    // tray goes back into GetNext by pointer, so the loop body must leave it unchanged.
    for (bool more = CMachineConfigSequence::GetFirst(config, &tray); more;
         more = CMachineConfigSequence::GetNext(config, &tray)) {
      TrayConfigLine line{};
      // Filled only because the lookup wants a place for it; the weight is not part of the line
      // sent. A tray whose medium cannot be read gets no line.
      int weight = 0;
      line.id = tray;
      if (CMachineConfigSequence::GetTrayMediumFromTrayNum(config, tray, &line.width, &line.height, &line.paperColor,
                                                           &weight, &line.paperType, &line.assignment, &line.priority))
        lines += FormatTrayConfigLine(line);
    }
    const std::string message = FormatMachineConfig(lines, IsFinisherAbsent(config));
    LogText(LOG_TYPE_TRACE, "CHalbrinSB: Posting", message);
    SendToLvl2(message);
    SendRequest("IPServiceLOAValuesV1", Bstr("<value>177</value>\n<value>178</value>\n"), true);
  } catch (const CLogException& e) {
    e.Log("ProcessConfig");
    PostErrReturn("ProcessConfig", e);
  }
  return true;
}

// True when the configuration is missing or cannot be read, and also when one of its modules has
// type OCT or SCT. Only a readable configuration with neither gives false.
bool CHalbrinSequenceBase::IsFinisherAbsent(const Bstr& config) {
  if (!config) return true;
  xml::Document doc;
  try {
    doc = xml::Document::Create();
    doc.setProperty("SelectionLanguage", "XPath");
  } catch (const xml::DomError&) {
    PostLogMessage(LOG_TYPE_ERROR, "IsFinisherAbsent - Can't CoCreateInstance");
    return true;
  }
  if (!doc.loadXML(*config)) {
    LogText(LOG_TYPE_ERROR, "IsFinisherAbsent - Can't loadXML config doc", *config);
    return true;
  }
  return Select(doc, "//moduleSeq/value/moduleType/OCT") || Select(doc, "//moduleSeq/value/moduleType/SCT");
}

// Checks the fields, turns the tray number into its ids and sends the copier the tray's size,
// colour and type in one request. A failure at any step is logged and posted as an error return,
// and nothing is sent to the copier; true is returned either way.
bool CHalbrinSequenceBase::ProcessConfirmMedium(const Bstr& request) {
  try {
    LogText(LOG_TYPE_TRACE, "Confirm Medium called with", request ? *request : std::string());
    xml::Document doc;
    try {
      doc = Load(request);
    } catch (const CLogException&) {
      throw CLogException("Can't create instance of XML doc", Bstr());
    }
    const xml::Node root = doc.documentElement();
    if (!root) throw CLogException("Can't selectSingleNode on *", Bstr());
    int id = 0, x = 0, y = 0, color = 0, type = 0;
    if (!IntAttribute(root, "id", &id)) throw CLogException(1, "No id field", request);
    if (!IntAttribute(root, "x", &x)) throw CLogException(1, "No x field", request);
    if (!IntAttribute(root, "y", &y)) throw CLogException(1, "No y field", request);
    if (!IntAttribute(root, "color", &color)) throw CLogException(1, "No color field", request);
    if (!IntAttribute(root, "type", &type)) throw CLogException(1, "No type field", request);
    // A number the device API has no name for cannot be sent.
    const char* typeName = type >= 0 ? GetMediumTypeName(static_cast<unsigned>(type)) : nullptr;
    const char* colorName = color >= 0 ? GetMediumColorName(static_cast<unsigned>(color)) : nullptr;
    // The name becomes the XML element around the number, so there is nothing to send without it.
    // A type of -1 skips the lookup, gives null, and is reported like a missing field.
    if (!typeName) throw CLogException(1, "No type field", request);
    if (!colorName) throw CLogException(1, "No color field", request);
    // Fetched only after all fields have passed, so a bad request costs no nested sequence.
    const Bstr config = FetchMachineConfig();
    int train = 0, stack = 0, location = 0;
    if (!CMachineConfigSequence::GetTrayIdFromTrayNum(config, id, &train, &stack, &location))
      throw CLogException(1, "Invalid tray number", request);
    // One array of three values: attribute 125 holds the size, 61 the colour and 63 the type. The
    // array is opened in the first piece and closed in the last, so their order matters.
    const std::string params =
        TrayIdParams(train, stack, location) +
        Fmt("<aValues array=\"true\">\n    <value>\n        <attribute>%d</attribute>\n        <MarkTrayUnionUnion>\n"
            "            <mediumSize>\n                <feedDirection>%d</feedDirection>\n"
            "                <crossFeedDirection>%d</crossFeedDirection>\n            </mediumSize>\n"
            "        </MarkTrayUnionUnion>\n    </value>\n",
            125, x, y) +
        Fmt("    <value>\n        <attribute>%d</attribute>\n        <MarkTrayUnionUnion>\n            <mediumColor>\n"
            "                <%s>%d</%s>\n            </mediumColor>\n        </MarkTrayUnionUnion>\n    </value>\n",
            61, colorName, color, colorName) +
        Fmt("    <value>\n        <attribute>%d</attribute>\n        <MarkTrayUnionUnion>\n            <mediumType>\n"
            "                <%s>%d</%s>\n            </mediumType>\n        </MarkTrayUnionUnion>\n    </value>\n"
            "</aValues>\n",
            63, typeName, type, typeName);
    LogText(LOG_TYPE_TRACE, "\nSending Medium Confirmation", params);
    SendRequest("MarkTraySOAValuesV1", Bstr(params), false);
  } catch (const CLogException& e) {
    e.Log("ProcessConfirmMedium");
    PostErrReturn("ProcessConfirmMedium", e);
  }
  return true;
}

// Acts on the attribute the notification named. A change of 101 or 1007 sends the complete
// configuration again through ProcessConfig; 122 tells m_Job which tray became active or stopped
// being so. True is returned even for an unknown attribute, which is only logged.
bool CHalbrinSequenceBase::ProcessMarkServiceObjectUnion() {
  const CMarkServiceObjectUnion& n = m_MarkServiceObject;
  Trace("CHalbrinSB: ProcessMarkServiceObjectUnion");
  switch (n.m_nAttribute) {
    case kAttrMediumSelection:
      Trace("CHalbrinSB: MEDIUMSELECTION");
      ProcessConfig();
      break;
    case kAttrMediumSizeLists:
      Trace("CHalbrinSB: MEDIUMSIZELISTS");
      ProcessConfig();
      break;
    case kAttrTrayActiveState: {
      Trace("CHalbrinSB: TRAYACTIVESTATE");
      // The notification names the tray by its ids, while m_Job works with tray numbers.
      const Bstr config = FetchMachineConfig();
      int tray = 0;
      if (CMachineConfigSequence::GetTrayNumFromTrayId(config, n.m_nTrain, n.m_nStack, n.m_nLocation, &tray)) {
        // The tray that became active is the one in use; one that stopped being so is not.
        m_Job.TrayActive(tray, n.m_nActiveState != kTrayUnused);
      } else {
        PostLogMessage(LOG_TYPE_ERROR, Fmt("CHalbrinSB: ProcessMarkServiceObjectUnion - can't find tray in config "
                                           "(train %d, stack %d, location %d)",
                                           n.m_nTrain, n.m_nStack, n.m_nLocation));
        LogText(LOG_TYPE_ERROR, "CHalbrinSB: ProcessMarkServiceObjectUnion - can't find tray in config",
                config ? *config : std::string());
      }
      break;
    }
    // Passed over silently, unlike other unhandled attributes.
    case 0:
      break;
    default:
      PostLogMessage(LOG_TYPE_ERROR,
                     Fmt("CHalbrinSB: ProcessMarkServiceObjectUnion - unhandled attribute %d", n.m_nAttribute));
      break;
  }
  return true;
}

bool CHalbrinSequenceBase::ProcessMarkServiceObjectStateReportUnion() {
  const CMarkServiceObjectStateReportUnion& n = m_MarkServiceObjectState;
  Trace("CHalbrinSB: ProcessMarkServiceObjectStateReportUnion");
  // Reports on other object types count as handled and are not told. False comes back only when
  // the configuration has no tray with these ids.
  if (n.m_nObjectType != 0) return true;
  const Bstr config = FetchMachineConfig();
  int tray = 0;
  if (!CMachineConfigSequence::GetTrayNumFromTrayId(config, n.m_nTrain, n.m_nStack, n.m_nLocation, &tray)) return false;
  PostTrayState(tray, n.m_nState);
  return true;
}

void CHalbrinSequenceBase::PostTrayState(int tray, int state) { SendToLvl2(FormatTrayState(tray, state)); }

void CHalbrinSequenceBase::StartRangeQuery() {
  Trace("Get request for trays mediasize range");
  // Set before the first send, because SendMarkServiceLOAValues records the state only while the
  // query is active. The three answer parsers share one m_RangeQuery, so each step can build on
  // what the one before collected.
  m_bRangeQueryActive = true;
  m_MarkServiceAVP.SetRangeQuery(&m_RangeQuery);
  m_MarkModuleAVP.SetRangeQuery(&m_RangeQuery);
  m_MarkTrayAVP.SetRangeQuery(&m_RangeQuery);
  SendMarkServiceLOAValues();
}

void CHalbrinSequenceBase::SendMarkServiceLOAValues() {
  SendRequest("MarkServiceLOAValuesV1", Bstr("<value>97</value>"), true);
  if (m_bRangeQueryActive) m_RangeQuery.SetState(1);
  m_dwRangeStepTick = win::GetTickCount();
}

void CHalbrinSequenceBase::SendMarkModuleLOAValues() {
  // Stays 0 in the request when there is no connection info.
  win::LONG client = 0;
  if (m_pConnInfo) m_pConnInfo->GetClientId(&client);
  const CModuleEntry* modules = m_RangeQuery.GetModules();
  // One request goes out per module, so several answers belong to this step; a null module list
  // sends none.
  for (int i = 0; modules && i < m_RangeQuery.GetModuleCount(); ++i) {
    SendRequest("MarkModuleLOAValuesV1",
                Bstr(Fmt("<clientId>%d</clientId><moduleId><trainPosition>%d</trainPosition><stackPosition>%d"
                         "</stackPosition></moduleId><attributes array=\"true\"><value>%d</value></attributes>",
                         static_cast<int>(client), modules[i].train, modules[i].stack, 186)),
                false);
  }
  if (m_bRangeQueryActive) m_RangeQuery.SetState(3);
  m_dwRangeStepTick = win::GetTickCount();
}

void CHalbrinSequenceBase::SendTrayLOAValues(int attribute) {
  CTrayIdList& trays = m_RangeQuery.GetTrayList();
  // The cursor belongs to the shared list and stands at its end after a walk. Without the reset
  // the second round, for attribute 124, would find no trays after the first one for 1091.
  trays.ResetCursor();
  while (CTrayEntry* t = trays.GetNextTray()) {
    SendRequest("MarkTrayLOAValuesV1",
                Bstr(TrayIdParams(t->train, t->stack, t->location) +
                     Fmt("<attributes array = \"true\">\n<value>%d</value>\n</attributes>\n", attribute)),
                false);
  }
}

void CHalbrinSequenceBase::SendMarkTrayLOAValues() {
  SendTrayLOAValues(1091);
  if (m_bRangeQueryActive) m_RangeQuery.SetState(5);
  m_dwRangeStepTick = win::GetTickCount();
}

// The second round over the same trays; state 7 lets DispatchRangeAnswer tell its answers from
// those of the first round.
void CHalbrinSequenceBase::SubmitAcceptableSizeRange() {
  PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSequenceBase SubmitAcceptableSizeRange");
  SendTrayLOAValues(124);
  if (m_bRangeQueryActive) m_RangeQuery.SetState(7);
  m_dwRangeStepTick = win::GetTickCount();
}

// Offers the text to each parser in turn; false means none of them took it. With no query active,
// an answer that fits is still taken but starts no further step, so late answers do no more than
// that.
bool CHalbrinSequenceBase::DispatchRangeAnswer(const Bstr& text) {
  if (m_MarkServiceAVP.VerifyAndDispatch(text)) {
    if (m_bRangeQueryActive) SendMarkModuleLOAValues();
    return true;
  }
  if (m_MarkModuleAVP.VerifyAndDispatch(text)) {
    // Any result but 4 leaves the query in this step, waiting for further module answers.
    if (m_bRangeQueryActive && m_RangeQuery.AdvanceState() == 4) {
      m_RangeQuery.Dump();
      SendMarkTrayLOAValues();
    }
    return true;
  }
  if (m_MarkTrayAVP.VerifyAndDispatch(text)) {
    if (m_bRangeQueryActive) {
      m_RangeQuery.Dump();
      // 6 ends the first tray round and starts the second; 8 ends the second, so the response is
      // sent and the query closed. Other states mean answers are still awaited.
      switch (m_RangeQuery.AdvanceState()) {
        case 6:
          SubmitAcceptableSizeRange();
          break;
        case 8:
          SendToLvl2(m_RangeQuery.BuildResponse());
          m_bRangeQueryActive = false;
          break;
        default:
          break;
      }
    }
    return true;
  }
  return false;
}

void CHalbrinSequenceBase::CheckRangeQueryTimeout() {
  // A step sent at tick 1000 runs out at tick 121000. The unsigned difference also holds when the
  // tick count wraps.
  if (!m_bRangeQueryActive || win::GetTickCount() - m_dwRangeStepTick < kRangeStepMs) return;
  PostLogMessage(LOG_TYPE_ERROR, Fmt("CHalbrinSB: trays mediasize range - no answer in state %d; sending the trays "
                                     "complete so far",
                                     m_RangeQuery.GetState()));
  // Closed before the partial response goes out, so that answers arriving later start no step and
  // bring no second response.
  m_bRangeQueryActive = false;
  SendToLvl2(m_RangeQuery.BuildResponse(true));
}
