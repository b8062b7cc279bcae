/*
 * Asks for the machine configuration over the message sequence and answers tray lookups on the XML
 * text that comes back. Main sends the request and waits for the matching answer, which it returns
 * as one element. The static methods need no request: each takes a configuration text, parses it
 * afresh and selects trays by XPath. They share no document, only a per-thread cursor that
 * GetFirst sets and GetNext advances, so one enumeration must stay on one thread and pass the same
 * text each time.
 */
#include "MachineConfigSequence.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "BridgeLog.h"
#include "CopyJobText.h"
#include "xmlutil/KivoErrorMgr.h"
#include "platform/xml.h"
#include "xmlutil/XmlScanner.h"

namespace {

// -1: unset. Each thread enumerates on its own.
thread_local int t_trayCursor = -1;

// Output is cut at 159 characters. The longest text built here, the tray id path, reaches 130 with
// three integers of 11 characters, so a longer path or a wider set of values needs a new look at
// the buffer.
std::string Format(const char* format, int a, int b = 0, int c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}


// The value of the first node the path selects as a 32-bit integer; none when absent or not one.
std::optional<int> IntAt(const xml::Node& node, const std::string& xpath) {
  xml::Node n = node.selectSingleNode(xpath);
  if (!n) return std::nullopt;
  const std::string text = Trim(n.text());
  if (text.empty()) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be a number that fits 32 bits: "12" gives 12, while "12a" stops at the a
  // and 2147483648 is one above INT32_MAX, so both give none.
  if (*end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

// A fresh document of the configuration; false (logged) when it does not load.
bool LoadConfig(xml::Document& doc, const Bstr& config, const char* who) {
  try {
    doc = xml::Document::Create();
  } catch (const xml::DomError&) {
    PostLogMessage(LOG_TYPE_ERROR, std::string(who) + " - Can't CoCreateInstance");
    return false;
  }
  // The checks run left to right, so a null configuration is never dereferenced; it is logged as
  // an empty text.
  if (!config || !doc.setProperty("SelectionLanguage", "XPath") || !doc.loadXML(*config)) {
    LogText(LOG_TYPE_ERROR, std::string(who) + " - Can't loadXML config doc", config ? *config : std::string());
    return false;
  }
  return true;
}

void LogWithConfig(const std::string& info, const Bstr& config) {
  LogText(LOG_TYPE_ERROR, info, config ? *config : std::string());
}

// Reads the tray at the cursor. Callers must have set the cursor to zero or more, since -1 would
// pass the length test and turn into a huge index in the cast.
bool NodeHelper(const Bstr& config, int* trayNum) {
  xml::Document doc;
  if (!LoadConfig(doc, config, "GetNodeHelper")) return false;
  xml::NodeList list;
  try {
    list = doc.selectNodes("//trayInfo/value");
  } catch (const xml::DomError&) {
    LogWithConfig("GetNodeHelper - couldn't get node list", config);
    return false;
  }
  // The normal end of the enumeration, hence no log record. With three trays the cursor values 0,
  // 1 and 2 succeed and 3 ends it. The failures below return false too, so only the log tells them
  // from the end.
  if (t_trayCursor >= static_cast<int>(list.length())) return false;
  xml::Node tray = list.item(static_cast<std::size_t>(t_trayCursor));
  if (!tray) {
    LogWithConfig(Format("GetNodeHelper - Getitem(%d) failed on node list", t_trayCursor), config);
    return false;
  }
  const std::optional<int> num = IntAt(tray, "trayNum");
  if (!num) {
    LogText(LOG_TYPE_ERROR, Format("GetNodeHelper - Can't find trayNum for index %d", t_trayCursor), tray.xml());
    return false;
  }
  if (trayNum) *trayNum = *num;
  return true;
}

struct TrayField {
  const char* path;
  const char* name;
  int* out;
};

// The fields of one tray, all or none; the first one missing is logged.
bool ReadTrayFields(const Bstr& config, int trayNum, const TrayField* fields, int count) {
  xml::Document doc;
  if (!LoadConfig(doc, config, "GetTrayIdFromTrayNum")) return false;
  xml::Node tray = doc.selectSingleNode(Format("//trayInfo/value[trayNum=%d]", trayNum));
  if (!tray) {
    LogWithConfig(Format("GetTrayIdFromTrayNum - Can't find requested tray num %d", trayNum), config);
    return false;
  }
  // Holds at most eight fields; the callers pass seven and three. Raise the size before a longer
  // field table is added.
  int values[8];
  for (int i = 0; i < count; ++i) {
    const std::optional<int> v = IntAt(tray, fields[i].path);
    if (!v) {
      LogWithConfig(std::string("GetTrayIdFromTrayNum - Can't find ") + fields[i].name + Format(" for tray %d", trayNum),
                    config);
      return false;
    }
    values[i] = *v;
  }
  // Outputs are written only after every field was read, so a failure leaves the caller's
  // variables untouched. A null output is skipped here, but its field must still be present and
  // readable.
  for (int i = 0; i < count; ++i) {
    if (fields[i].out) *fields[i].out = values[i];
  }
  return true;
}

}  // namespace

// Constructing a sequence ends an enumeration running on the same thread: GetNext then fails until
// GetFirst is called again.
CMachineConfigSequence::CMachineConfigSequence() { t_trayCursor = -1; }

Bstr CMachineConfigSequence::Main(const Bstr& params) {
  const Bstr request = params && !params->empty() ? params : Bstr("<All/>");
  SendRequest("GetMachineConfig", request, false);
  for (;;) {
    Bstr message;
    // The limit applies to each wait, not to the whole call: every unrelated message that arrives
    // starts a new 10000 ms wait.
    if (WaitForAnyMsg(&message, kMachineConfigWaitMs) != kWaitMessage) break;
    const Bstr type = GetXmlPath(message, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
    if (type && *type == "GetMachineConfig") {
      // Errors are tested first, so an answer that carries them is returned as those errors even
      // if it also has values.
      if (Bstr errors = GetXmlPath(message, "/TarnelDoc/Errors")) return errors;
      const Bstr response = GetXmlPath(message, "/TarnelDoc/TarnelResponse/kivores:ResponseType/");
      const Bstr values = GetXmlPath(message, "/TarnelDoc/TarnelResponse/kivores:ReturnValueList/");
      if (response && values) {
        // With the response type Foo and the values <a/>, the result is <Foo>, a new line, a tab,
        // <a/>, a new line and </Foo>. A response type without values does not get here; it is
        // logged below and the wait goes on.
        const std::string name = Trim(*response);
        return "<" + name + ">\n\t" + Trim(*values) + "\n</" + name + ">";
      }
      // The request back without an answer: machine services has no configuration (not yet
      // read, or lost with the link). Nothing more will come for it.
      if (!response) {
        LogText(LOG_TYPE_ERROR, "GetMachineConfig: no configuration yet", *message);
        return CKivoErrorMgr::BuildError(CKivoErrorMgr::ErrorInfo(9005));
      }
    }
    LogText(LOG_TYPE_ERROR, "Wrong Message", message ? *message : std::string());
  }
  return CKivoErrorMgr::BuildError(CKivoErrorMgr::ErrorInfo(9005));
}

bool CMachineConfigSequence::GetFirst(const Bstr& config, int* trayNum) {
  t_trayCursor = 0;
  return NodeHelper(config, trayNum);
}

bool CMachineConfigSequence::GetNext(const Bstr& config, int* trayNum) {
  if (t_trayCursor < 0) {
    PostLogMessage(LOG_TYPE_ERROR, "GetNodeHelper - GetNext called without calling GetFirst");
    return false;
  }
  // Advances before reading, so a tray whose number cannot be read does not block the enumeration:
  // the next call moves past it.
  ++t_trayCursor;
  return NodeHelper(config, trayNum);
}

bool CMachineConfigSequence::GetTrayMediumFromTrayNum(const Bstr& config, int trayNum, int* feed, int* crossFeed,
                                                      int* color, int* weight, int* type, int* assignment,
                                                      int* priority) {
  // The table pairs each path with its log name and output; the count passed below must match its
  // number of rows.
  const TrayField fields[] = {{"mediumSize/feedDirection", "feedDirection", feed},
                              {"mediumSize/crossFeedDirection", "crossFeedDirection", crossFeed},
                              {"mediumColor", "mediumColor", color},
                              {"mediumWeight", "mediumWeight", weight},
                              {"mediumType", "mediumType", type},
                              {"trayAssignment", "trayAssignment", assignment},
                              {"trayPriority", "trayPriority", priority}};
  return ReadTrayFields(config, trayNum, fields, 7);
}

bool CMachineConfigSequence::GetTrayIdFromTrayNum(const Bstr& config, int trayNum, int* train, int* stack,
                                                  int* location) {
  const TrayField fields[] = {{"trayId/mId/trainPosition", "train", train},
                              {"trayId/mId/stackPosition", "stack", stack},
                              {"trayId/tLocation", "tLocation", location}};
  return ReadTrayFields(config, trayNum, fields, 3);
}

bool CMachineConfigSequence::GetTrayNumFromTrayId(const Bstr& config, int train, int stack, int location,
                                                  int* trayNum) {
  xml::Document doc;
  if (!LoadConfig(doc, config, "GetTrayNumFromTrayId")) return false;
  // The reverse of GetTrayIdFromTrayNum: all three parts of the id must match the same tray. The
  // path ends at trayNum itself, so no match and an unreadable number are reported alike.
  const std::optional<int> num = IntAt(
      doc, Format("//trayInfo/value[trayId/mId/trainPosition=%d][trayId/mId/stackPosition=%d][trayId/tLocation=%d]/trayNum",
                  train, stack, location));
  if (!num) {
    LogWithConfig(Format("GetTrayNumFromTrayId - Can't find requested tray id %d/%d/%d", train, stack, location),
                  config);
    return false;
  }
  if (trayNum) *trayNum = *num;
  return true;
}
