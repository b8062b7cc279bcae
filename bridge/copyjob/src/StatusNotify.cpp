#include "StatusNotify.h"

#include <cstdio>

#include "BridgeLog.h"
#include "CopyJobText.h"
#include "common/XmlTagHelpers.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

std::string CStatusXMLDataFile::StatusKey(int chain, int link, int extension) {
  char key[48];
  if (extension != 0) {
    std::snprintf(key, sizeof key, "%02d-%03d-%02d", chain, link, extension);
  } else {
    std::snprintf(key, sizeof key, "%02d-%03d", chain, link);
  }
  return key;
}

Bstr CStatusXMLDataFile::GetStatusEntry(int chain, int link, int extension) {
  if (!IsLoaded()) return Bstr();
  const std::string xpath = "//*/Status [Status_code = '" + StatusKey(chain, link, extension) + "']";
  Bstr entry;
  if (!GetNodeXml(xpath.c_str(), entry, true)) return Bstr();
  return entry;
}

Bstr CStatusXMLDataFile::GetStatusDescription(int chain, int link, int extension) {
  Bstr description = GetElementByTag("Description", GetStatusEntry(chain, link, extension), true);
  return description ? description : Bstr("Unknown Status");
}

void CNotifyStatusChange::ClearAllStatus() {
  const std::string text =
      "<machine-message type='status-message'>\n    <status-message chain='0' link='0' extension='0' state='clearall' "
      "text='' />\n</machine-message>\n";
  LogText(LOG_TYPE_TRACE, "Clear Stat to Halbrin Client", text);
  if (m_pSequence) m_pSequence->SendToLvl2(text);
}

void CNotifyStatusChange::HandleFormat4() {
  CStatusXMLDataFile table;
  // The description is character data as the table holds it (markup characters escaped); the
  // quotes still need escaping inside the attribute.
  std::string description;
  for (char c : Str(table.GetStatusDescription(m_nChain, m_nLink, m_nExtension))) {
    if (c == '\'') {
      description += "&apos;";
    } else if (c == '"') {
      description += "&quot;";
    } else {
      description += c;
    }
  }
  char head[200];
  std::snprintf(head, sizeof head,
                "<machine-message type='status-message'>\n    <status-message chain='%d' link='%d' extension='%d' state='%s' ",
                m_nChain, m_nLink, m_nExtension, m_bSet ? "SCSset" : "SCSclear");
  const std::string text = std::string(head) + "text='" + description + "' />\n</machine-message>\n";
  LogText(LOG_TYPE_TRACE, "Stat to Halbrin Client", text);
  if (m_pSequence) m_pSequence->SendToLvl2(text);
}

bool CNotifyStatusChange::ReadStatus(const xml::Node& node, const std::string& root, bool inList) {
  xml::Node errorType;
  try {
    errorType = node.selectSingleNode(root + "statusId/errorType");
  } catch (const xml::DomError&) {
  }
  if (!errorType) {
    PostLogMessage(LOG_TYPE_ERROR, "Can't get errorType");
    return false;
  }
  // The plain status code holds its numbers right in the union member; the others in "status".
  std::string typeName;
  GetNodeText(errorType, &typeName);
  const std::string base =
      root + (typeName == "ETstatusCode" ? "statusId/ErrorIdUnion/statusId/" : "statusId/ErrorIdUnion/*/status/");
  const auto chain = ReadNotifyInt(node, base + "chain", "Can't get chain", std::string(), true);
  if (!chain) return false;
  const auto link = ReadNotifyInt(node, base + "link", "Can't get link", std::string(), true);
  if (!link) return false;
  const auto extension = ReadNotifyInt(node, base + "extension", "Can't get extension", std::string(), true);
  if (!extension) return false;
  xml::Node state;
  try {
    state = node.selectSingleNode(root + "state");
  } catch (const xml::DomError&) {
  }
  if (!state) {
    PostLogMessage(LOG_TYPE_ERROR, "Can't get state");
    return false;
  }
  std::string stateName;
  GetNodeText(state, &stateName);
  if (stateName != "SCSset" && stateName != "SCSclear") {
    const std::string what = "Can't figure out what state this is - " + stateName;
    if (inList) {
      LogText(LOG_TYPE_ERROR, "Can't get state", what);
    } else {
      LogText(LOG_TYPE_ERROR, what, state.xml());
    }
    return false;
  }
  m_nChain = *chain;
  m_nLink = *link;
  m_nExtension = *extension;
  m_bSet = stateName == "SCSset";
  char info[128];
  std::snprintf(info, sizeof info, "Got chain %ld, link %ld, extension %ld - %s", static_cast<long>(m_nChain),
                static_cast<long>(m_nLink), static_cast<long>(m_nExtension), m_bSet ? "On" : "Off");
  PostLogMessage(LOG_TYPE_TRACE, info);
  return true;
}

bool CNotifyStatusChange::Parse(const Bstr& text, int formatType) {
  xml::Document doc;
  const Prefix prefix = ParsePrefix(text, &doc);
  if (prefix == Prefix::NotMine) return false;
  if (prefix == Prefix::Loaded && ReadStatus(doc, "//*/status/", false)) SendFormat(formatType);
  return true;
}

bool CNotifyStatusChange::ParseStatusList(const Bstr& text, int formatType) {
  // The list's answer type is ListStatusesXFerData (the call catalogue's reply type of
  // SMListStatusesV1); other list forms end in "StatusList".
  if (!IsResponseType(text, "StatusList") && !IsResponseType(text, "ListStatusesXFerData")) return false;
  LogText(LOG_TYPE_TRACE, "StatusList", Str(text));
  xml::Document doc;
  try {
    doc = xml::Document::Create();
  } catch (const xml::DomError&) {
    PostLogMessage(LOG_TYPE_ERROR, "CoCreateInstance fails");
    return true;
  }
  if (!doc.loadXML(*text)) {
    PostLogMessage(LOG_TYPE_ERROR, "LoadXML fails");
    return true;
  }
  xml::NodeList values;
  try {
    values = doc.getElementsByTagName("value");
  } catch (const xml::DomError&) {
    PostLogMessage(LOG_TYPE_ERROR, "getElementsbyTagName - value fails");
    return true;
  }
  char count[48];
  std::snprintf(count, sizeof count, "%d elements in list", static_cast<int>(values.length()));
  PostLogMessage(LOG_TYPE_TRACE, count);
  doc.setProperty("SelectionLanguage", "XPath");
  if (formatType == 4) ClearAllStatus();
  for (std::size_t i = 0; i < values.length(); ++i) {
    if (ReadStatus(values.item(i), "", true)) SendFormat(formatType);
  }
  return true;
}
