/*
 * Loads the bridge's settings from an XML file and turns them into the XML text that describes the
 * connection to the copier. Reading normalises line endings, parses the text and copies attributes
 * of the root element into the config object; an absent attribute leaves its member as it was.
 * Building is a separate step that only reads that object: the brand picks a row of a fixed table,
 * and the machine port together with the COM port picks the usb, remote or serial element. Read
 * before building, since an object never read yields the document for the defaults, USB and brand
 * "B".
 */
#include "Config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/Logger.h"
#include "platform/read_file.h"
#include "platform/xml.h"
#include "xmlutil/XmlScanner.h"

namespace {

// The element text is pasted into the connection document unescaped, so it must be well-formed XML
// as it stands.
struct MachineRow {
  const char* brand;  // null: every other brand
  const char* element;
  int type;
  const char* log;  // null: not logged
};

// Searched from the top and the first match wins, so the row with the null brand must stay last:
// placed higher, it would hide the rows below it. It also guarantees that the search finds a row.
// Brands are compared exactly, so "l" does not match "L" and falls to type 1.
constexpr MachineRow kMachineRows[] = {
    {"L", "<Yarro>0</Yarro>", 3, "CHalbrinSB: Connection - machine type is Yarro"},
    {"S", "<TALMO>1</TALMO>", 2, "CHalbrinSB: Connection - machine type is Talmo"},
    {"P", "<TALMO>1</TALMO>", 2, "CHalbrinSB: Connection - machine type is Wexal"},
    {"X", "<TALMO>1</TALMO>", 4, "CHalbrinSB: Connection - machine type is Pradow"},
    {"J", "<Quarn>2</Quarn>", 5, "CHalbrinSB: Connection - machine type is Ostel"},
    {"R", "<Quarn>2</Quarn>", 6, "CHalbrinSB: Connection - machine type is Solvik"},
    {"N", "<TALMO>1</TALMO>", 7, "CHalbrinSB: Connection - machine type is Hembry"},
    {"M", "<Quarn>2</Quarn>", 8, nullptr},
    {nullptr, "<Quarn>2</Quarn>", 1, "CHalbrinSB: Connection - machine type is Quarn"},
};

// The whole decimal number right after the last "COM" of the text; -1 when there is none.
int PortNumberOf(const std::string& comPort) {
  // Searching from the end lets a prefix stand before the name: "\\.\COM12" leaves "12".
  const std::size_t at = comPort.rfind("COM");
  if (at == std::string::npos) return -1;
  const std::string digits = comPort.substr(at + 3);
  // Anything but digits up to the end is refused, so "COM3:" gives -1. The limit of three digits
  // also keeps atoi far from overflow.
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int n = std::atoi(digits.c_str());
  // "COM0" and "COM256" pass the digit check and are refused here, so a caller needs to test only
  // for a negative number.
  return n >= 1 && n <= 255 ? n : -1;
}

}  // namespace

bool CConfig::Read() { return ReadFile("./508conf.xml"); }

bool CConfig::ReadFile(const std::string& path) {
  PostLogMessage(LOG_TYPE_TRACE, "CConfig:Reading configuration file");
  std::string whole, problem;
  // The failing returns all stand above the first assignment to a member, which is what keeps the
  // settings whole on failure. A new check that can fail belongs above the Brand lookup.
  if (!win::ReadRegularFile(path, win::kSettingsFileLimit, whole, &problem)) {
    PostLogMessage(LOG_TYPE_ERROR, "can't open 508conf.xml", path + ": " + problem);
    return false;
  }
  std::istringstream in(whole);
  std::string text, line;
  bool first = true;
  while (std::getline(in, line)) {
    // Lines are rejoined with a bare newline and none after the last: "a\r\nb\r\n" becomes "a\nb".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!first) text += '\n';
    text += line;
    first = false;
  }
  xml::Document doc = xml::Document::Create();
  if (!doc.setProperty("SelectionLanguage", "XPath") || !doc.loadXML(text)) return false;
  xml::Node root = doc.documentElement();
  if (!root) return false;
  const std::string docXml = root.xml();
  // A missing brand is traced but is no failure: the member keeps its value, and the default "B"
  // matches no named row, so it ends at the table's last one.
  if (auto v = root.getAttribute("Brand")) {
    m_brand = *v;
    PostLogMessage(LOG_TYPE_TRACE, "CConfig:Got Brand " + m_brand, docXml);
  } else {
    PostLogMessage(LOG_TYPE_TRACE, "CConfig:Can't get brand!", docXml);
  }
  if (auto v = root.getAttribute("Phone")) m_phone = *v;
  if (auto v = root.getAttribute("MachinePort")) m_machinePort = *v;
  if (auto v = root.getAttribute("COMPort")) m_comPort = *v;
  if (auto v = root.getAttribute("TCPIP")) {
    // Only the leading number counts: "8080x" gives 8080, while "abc" gives 0 and is refused
    // below. A number too large for long is clamped to its limit, which the range check refuses as
    // well.
    const long port = std::strtol(v->c_str(), nullptr, 10);
    if (port < 1 || port > 65535) {
      // Port 0 would listen on a port of the system's choice, which the UI cannot find.
      PostLogMessage(LOG_TYPE_ERROR, "CConfig: TCPIP is not a port number, " + std::to_string(kDefaultTcpIpPort) + " used",
                     *v);
      m_tcpIpPort = kDefaultTcpIpPort;
    } else {
      m_tcpIpPort = static_cast<int>(port);
    }
  }
  return true;
}

// Pass null for the machine type when only the text is wanted.
std::string BuildConnectionDocument(const CConfig& config, int* machineType) {
  const MachineRow* row = nullptr;
  for (const MachineRow& r : kMachineRows) {
    if (r.brand == nullptr || config.GetBrand() == r.brand) {
      row = &r;
      break;
    }
  }
  // The row is never null here thanks to the table's last entry, but its log text may be: brand
  // "M" selects type 8 without a trace.
  if (row->log) PostLogMessage(LOG_TYPE_TRACE, row->log);
  if (machineType) *machineType = row->type;

  const std::string& machinePort = config.GetMachinePort();
  std::string type;
  // RCOM is looked for before Serial, so a value holding both counts as remote. A value holding
  // neither ends in the defaulted usb branch.
  const bool remote = machinePort != "USB" && machinePort.find("RCOM") != std::string::npos;
  const bool serial = machinePort != "USB" && !remote && machinePort.find("Serial") != std::string::npos;
  // The COM port is parsed only where it is needed, so a USB setup with an empty COMPort logs no
  // error.
  const int port = (remote || serial) ? PortNumberOf(config.GetCOMPort()) : -1;
  if ((remote || serial) && port < 0) {
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: Connection - COMPort holds no port number", config.GetCOMPort());
  }
  // Machine services starts the driver by the family: only Yarro's copiers speak over a serial line.
  if ((remote || serial) && port >= 0 && std::string(row->element).rfind("<Yarro>", 0) != 0) {
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: Connection - the copier of brand '" + config.GetBrand() +
                                       "' is reached over USB; the serial port is not used",
                   machinePort);
  }
  // A remote or serial setting without a usable port number drops to the last branch: "Serial"
  // with "COM3" writes port 3, "Serial" with "COMx" writes usb.
  if (machinePort == "USB") {
    PostLogMessage(LOG_TYPE_TRACE, "CHalbrinSB: Connection - machine port is usb");
    type = "        <usb/>";
  } else if (remote && port >= 0) {
    PostLogMessage(LOG_TYPE_TRACE, "CHalbrinSB: Connection - machine port is remote, port " + std::to_string(port));
    // The phone number is free text from the settings file, so it is escaped; a raw "&" or "<"
    // would break the document.
    type = "        <remote>\n            <port>" + std::to_string(port) + "</port>\n            <phoneNumber>" +
           XmlEscape(config.GetPhone()) + "</phoneNumber>\n        </remote>\n    ";
  } else if (serial && port >= 0) {
    PostLogMessage(LOG_TYPE_TRACE, "CHalbrinSB: Connection - machine port is serial, port " + std::to_string(port));
    type = "        <serial>\n            <port>" + std::to_string(port) + "</port>\n        </serial>\n    ";
  } else {
    PostLogMessage(LOG_TYPE_TRACE, "CHalbrinSB: Connection - machine port is usb (defaulted)");
    type = "        <usb/>";
  }

  // Only the family element and the connection type vary; the session and reconnection options are
  // fixed text.
  std::string doc =
      "<TarnelDoc xmlns:kivoConxInfo=\"ConnectionInfo.xsd\">\n"
      "    <kivoConxInfo:ConnectionInfo>\n"
      "    <machine>\n"
      "        " + std::string(row->element) + "\n"
      "    </machine>\n"
      "    <type>\n" + type + "</type>\n"
      "    <sessionOptions>\n"
      "        <mode>\n"
      "            <NonDiagnosticsSession>3</NonDiagnosticsSession>\n"
      "        </mode>\n"
      "        <configReadOnConnect>true</configReadOnConnect>\n"
      "        <autoVersionSettings>\n"
      "            <mode>\n"
      "                <NoSwitchLastVersion>1</NoSwitchLastVersion>\n"
      "            </mode>\n"
      "            <mismatchSetting>\n"
      "                <lastVersion>2</lastVersion>\n"
      "            </mismatchSetting>\n"
      "        </autoVersionSettings>\n"
      "    </sessionOptions>\n"
      "    <ReconnectionOptions>\n"
      "        <autoReconnect>\n"
      "            <maxRetries>0</maxRetries>\n"
      "            <timeBetweenRetries>10000</timeBetweenRetries>\n"
      "        </autoReconnect>\n"
      "    </ReconnectionOptions>\n"
      "    </kivoConxInfo:ConnectionInfo>\n"
      "</TarnelDoc>\n";
  PostLogMessage(LOG_TYPE_TRACE, "CHalbrinSB: Connection Document", doc);
  return doc;
}
