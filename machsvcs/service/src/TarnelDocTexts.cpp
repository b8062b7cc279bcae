/*
 * Builds and reads the TarnelDoc XML texts exchanged with clients. One group pulls the client id,
 * process ids and request type out of incoming texts by path. Another produces output in two
 * shapes: complete notify documents that stand alone, and response fragments meant to be inserted
 * into an existing document by the Insert functions. Error functions add an Error element to a
 * request so it can go back to its sender, and FitForLink swaps an oversized request for a short
 * error answer. No state is kept between calls; functions that edit a text do so through a
 * reference and return false when they cannot place the insertion.
 */
#include "service/TarnelDocTexts.h"

#include "common/Logger.h"
#include "service/ErrorText.h"
#include "xmlutil/XmlChars.h"
#include "xmlutil/XmlScanner.h"

namespace machsvcs {

// The one-way client type takes precedence over ClientId, so such a client is known by that
// constant even if it also sent an id. Without either element the result is an empty string.
std::string RequestClient(const std::string& request) {
  // A path without a trailing slash yields the element with its own tags, which is why the next
  // lookups start again at TarnelClientLibInfo; a trailing slash yields the content only.
  const Bstr block = GetXmlPath(Bstr(request), "/TarnelDoc/TarnelClientLibInfo");
  if (GetXmlPath(block, "/TarnelClientLibInfo/ClientType/") == Bstr(kOneWayClient)) return kOneWayClient;
  return GetXmlPath(block, "/TarnelClientLibInfo/ClientId/").value_or("");
}

namespace {
// Returns 0 for anything that is not a plain decimal number, so callers must read 0 as "no pid".
// The limit of 9 digits keeps the largest value at 999999999, which fits a 32-bit int without
// overflow. "0042" gives 42, while "12a", "-5" and a missing element give 0.
int Pid(const Bstr& text) {
  if (!text || text->empty() || text->size() > 9) return 0;
  int pid = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}
}  // namespace

int RequestClientPid(const std::string& request) {
  const Bstr block = GetXmlPath(Bstr(request), "/TarnelDoc/TarnelClientLibInfo");
  return Pid(GetXmlPath(block, "/TarnelClientLibInfo/ClientPid/"));
}

int SessionPid(const std::string& connectionInfo) {
  const Bstr block = GetXmlPath(Bstr(connectionInfo), "/TarnelDoc/TarnelClientLibInfo");
  return Pid(GetXmlPath(block, "/TarnelClientLibInfo/SessionPid/"));
}

bool IsRequest(const std::string& text) {
  const Bstr doc(text);
  return XmlPathExists(doc, "/TarnelDoc/TarnelRequest") || XmlPathExists(doc, "/TarnelDoc/TarnelNotifyRequest");
}

bool IsRequestOf(const std::string& text, const char* type) {
  // A document without a RequestType yields a null Bstr, which does not compare equal to a real
  // type, so the answer is false.
  return GetXmlPath(Bstr(text), "/TarnelDoc/TarnelRequest/kivoreq:RequestType/") == Bstr(type);
}

namespace {

std::string Number(uint64_t v) { return std::to_string(v); }

// Neither type nor values is escaped, so callers pass constants or finished markup. The tail lands
// after the notify response but still inside TarnelDoc, where CommLossNotify puts its Errors
// element.
std::string NotifyDocument(const std::string& type, const std::string& values, const std::string& tail = {}) {
  return "<TarnelDoc>\r\n\t<TarnelNotifyResponse xmlns:kivores = \"" + type +
         ".xsd\" ver = \"1.0\">\r\n\t\t<kivores:ResponseType>" + type +
         "</kivores:ResponseType>\r\n\t\t<kivores:ReturnValueList>" + values +
         "</kivores:ReturnValueList>\r\n\t</TarnelNotifyResponse>\r\n" + tail + "</TarnelDoc>\r\n";
}

std::string ResponseBlock(const char* type, const std::string& values) {
  return std::string("\r\n\t<TarnelResponse xmlns:kivores = \"") + type + ".xsd\" ver = \"1.0\">\r\n\t\t<kivores:ResponseType>" +
         type + "</kivores:ResponseType>\r\n\t\t<kivores:ReturnValueList>" + values +
         "</kivores:ReturnValueList>\r\n\t</TarnelResponse>\r\n";
}

// The number is printed as unsigned, so a negative code such as -1 appears as 4294967295. The
// description is escaped here; callers hand over raw text.
std::string ErrorBlock(int32_t number, const std::string& description) {
  return "\t\t<Error>\r\n\t\t\t<sourceOwner>TarnelMachSvcs</sourceOwner>\r\n\t\t\t<number>" + Number(uint32_t(number)) +
         "</number>\r\n\t\t\t<description>" + XmlEscape(description) + "</description>\r\n\t\t</Error>\r\n";
}

// The text is replaced only when the insertion worked, so a false return leaves it as it was.
bool InsertAt(std::string& text, const std::string& newText, const char* path) {
  Bstr result = InsertXmlAtPath(Bstr(text), Bstr(newText), path);
  if (!result) return false;
  text = std::move(*result);
  return true;
}

}  // namespace

// The code is the index into the name table, so the order of entries must match the enum: 2 gives
// <commLoss>2</commLoss>. Index 6 has no name here and, like codes out of range, gives an empty
// string. ConnectionStateAnswer then still builds a response, with an empty value list.
std::string CommStateElement(int32_t code) {
  static const char* const kNames[] = {"dataReceived",      "dataTransmitted", "commLoss",  "commOK",
                                       "commError",         "readingConfig",   nullptr,     "readBasicMachInfo",
                                       "autoVerHandling",   "diagEntry",       "diagExit"};
  if (code < 0 || code > diagExit || kNames[code] == nullptr) return {};
  std::string name = kNames[code];
  return "<" + name + ">" + Number(uint32_t(code)) + "</" + name + ">";
}

std::string ConnectionStateAnswer(int32_t code) { return ResponseBlock("CommunicationStatus", CommStateElement(code)); }

std::string SessionKeyAnswer(uint32_t key) { return ResponseBlock("SessionKey", Number(key)); }

// Differs from what ResponseBlock builds: bare LF line ends and no ResponseType element.
const char kPrepareForSoftwareUpgradeAnswer[] =
    "\n\t<TarnelResponse>\n\t\t<kivores:ReturnValueList>ok</kivores:ReturnValueList>\n\t</TarnelResponse>\n";

std::string FtpStatusAnswer(bool success) { return ResponseBlock("FtpReturnStatus", success ? "ftp_success" : "ftp_failure"); }

std::string ConnectionStatusNotify(bool complete) {
  return NotifyDocument("ConnectionStatus", complete ? "connection_complete" : "shutdown_complete");
}

std::string CommLossNotify(int32_t errorNumber, const std::string& errorText) {
  return NotifyDocument("CommunicationStatus", "<commLoss>2</commLoss>",
                        "\t<Errors ver=\"1.0\">\r\n" + ErrorBlock(errorNumber, errorText) + "\t</Errors>\r\n");
}

std::string CommStatusNotify(int32_t code) {
  const char* name = code == softwareUpg ? "softwareUpg" : code == postSoftwareUpg ? "postSoftwareUpg" : "commOK";
  // Codes other than the two upgrade states are reported as commOK; the number is changed as well
  // so that it agrees with the element name chosen above.
  if (code != softwareUpg && code != postSoftwareUpg) code = commOK;
  return NotifyDocument("CommunicationStatus",
                        std::string("<") + name + ">" + Number(uint32_t(code)) + "</" + name + ">");
}

// The response type is escaped once and used twice, while decodedXml goes in unchanged and must
// already be well-formed markup.
std::string DeviceNotify(const std::string& responseType, uint32_t procedure, const std::string& decodedXml) {
  std::string type = XmlEscape(responseType);
  return "<TarnelDoc>\r\n\t<TarnelNotifyResponse xmlns:kivores = \"" + type + ".xsd\" ver = \"1.0\">\r\n\t\t<NotifyNumber>" +
         Number(procedure) + "</NotifyNumber>\r\n\t\t<kivores:ResponseType>" + type +
         "</kivores:ResponseType>\r\n\t\t<kivores:ReturnValueList>\r\n" + decodedXml +
         "\t\t</kivores:ReturnValueList>\r\n\t</TarnelNotifyResponse>\r\n</TarnelDoc>\r\n";
}

std::string TrayChangedReport(const std::string& decodedXml) {
  return "<TrayChangedReport>" + decodedXml + "</TrayChangedReport>";
}

bool InsertMachineInformation(std::string& conxInfo, const MachineInformation& info) {
  std::string block = "\t\t<ReportedMachineInformation ver=\"1.0\">\r\n\t\t\t<serialNumber>" +
                      XmlEscape(info.serialNumber) + "</serialNumber>\r\n\t\t\t<swVersion>" +
                      Number(info.swVersion[0]) + "." + Number(info.swVersion[1]) + "." + Number(info.swVersion[2]) +
                      "</swVersion>\r\n\t\t\t<clientId>" + Number(info.clientId) + "</clientId>\r\n\t\t\t<sessionKey>" +
                      Number(info.sessionKey) + "</sessionKey>\r\n\t\t</ReportedMachineInformation>\r\n";
  return InsertAt(conxInfo, block, "/TarnelDoc/kivoConxInfo:ConnectionInfo/$");
}

// Works by plain text search, not by path: the answer goes right behind the first closing tag.
// With the tag found at 40 and 16 characters long, the insertion is at 56. A self-closed request
// has no such tag and gives false.
bool InsertAfterRequest(std::string& text, const std::string& answer) {
  static const std::string kEnd = "</TarnelRequest>";
  size_t at = text.find(kEnd);
  if (at == std::string::npos || at == 0) return false;
  text.insert(at + kEnd.size(), answer);
  return true;
}

bool InsertBeforeDocEnd(std::string& text, const std::string& answer) { return InsertAt(text, answer, "/TarnelDoc/$"); }

bool AddError(std::string& text, int32_t number, const std::string& description) {
  // The request goes back with the error: bytes XML does not allow in it are replaced.
  std::string result = XmlWellFormedBytes(text);
  // Errors is created only if absent, so repeated calls collect their Error elements in the same
  // one.
  if (!XmlPathExists(Bstr(result), "/TarnelDoc/Errors") && !InsertAt(result, "<Errors ver=\"1.0\" />", "/TarnelDoc/$"))
    return false;
  if (!InsertAt(result, ErrorBlock(number, description), "/TarnelDoc/Errors/$")) return false;
  text = std::move(result);
  return true;
}

bool AddErrorLines(std::string& text, int32_t number, const std::vector<std::string>& lines) {
  std::string error = "\t\t<Error>\r\n\t\t\t<sourceOwner>TarnelMachSvcs</sourceOwner>\r\n\t\t\t<number>" +
                      Number(uint32_t(number)) + "</number>\r\n\t\t\t<description>";
  for (const std::string& line : lines) error += "\t\t\t\t" + XmlEscape(line) + "\r\n";
  error += "\t\t\t</description>\r\n\t\t</Error>\r\n";
  // Tested before the text is changed, so a text with neither closing tag is refused untouched.
  if (text.find("</TarnelDoc>") == std::string::npos && text.find("</Errors>") == std::string::npos) return false;
  text = XmlWellFormedBytes(text);  // the request goes back with the error
  // Searched after the byte replacement, since positions found earlier may no longer hold.
  size_t docEnd = text.find("</TarnelDoc>");
  if (docEnd != std::string::npos) {
    // A whole document gets a new Errors element of its own before the closing tag; the code below
    // serves a bare Errors fragment.
    text.insert(docEnd, "\t<Errors ver=\"1.0\">\r\n" + error + "\t</Errors>\r\n");
    return true;
  }
  size_t errorsEnd = text.find("</Errors>");
  if (errorsEnd == std::string::npos) return false;
  // Backwards from the character before "</Errors>": after the first '>' or inside the first
  // CR LF pair, whichever comes first.
  for (size_t i = errorsEnd; i-- > 0;) {
    if (text[i] == '>') {
      text.insert(i + 1, error);
      return true;
    }
    if (text[i] == '\n' && i > 0 && text[i - 1] == '\r') {
      text.insert(i, error);
      return true;
    }
  }
  // Reached only when neither a '>' nor a CR LF pair precedes the closing tag.
  text.insert(errorsEnd, error);
  return true;
}

// Builds a new document instead of shortening the request: the client and level info blocks, the
// request type and the error. A part that is missing or over kRoutingBlockLimit is left out, and
// the answer is still produced.
std::string TrimmedAnswer(const std::string& request, int32_t number, const std::string& description) {
  const Bstr text(request);
  std::string doc = "<TarnelDoc>\r\n";
  for (const char* block : {"/TarnelDoc/TarnelClientLibInfo", "/TarnelDoc/TarnelLvl1Info", "/TarnelDoc/TarnelLvl2Info"}) {
    Bstr found = GetXmlPath(text, block);
    if (found && found->size() <= kRoutingBlockLimit) doc += "\t" + *found + "\r\n";
  }
  Bstr type = GetXmlPath(text, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
  if (type && type->size() <= kRoutingBlockLimit)
    doc += "\t<TarnelRequest>\r\n\t\t<kivoreq:RequestType>" + XmlEscape(*type) +
           "</kivoreq:RequestType>\r\n\t</TarnelRequest>\r\n";
  doc += "\t<Errors ver=\"1.0\">\r\n" + ErrorBlock(number, description) + "\t</Errors>\r\n</TarnelDoc>\r\n";
  return doc;
}

// A text of exactly limit bytes passes unchanged. Above that, a request is replaced by error 9004
// so its sender gets a reply; other texts yield an empty string, which the caller must take as
// nothing to send.
std::string FitForLink(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const bool answer = IsRequest(text);
  PostLogMessage(LOG_TYPE_ERROR, "Out to ClientLib : a text of " + std::to_string(text.size()) + " bytes is over the limit of " +
                                     std::to_string(limit) + (answer ? ": answered with error 9004" : ": dropped"));
  if (!answer) return {};
  return TrimmedAnswer(text, 9004, ErrorText(9004));
}

}  // namespace machsvcs
