#include "TrayRangeQuery.h"

#include <cstdio>

#include "BridgeLog.h"
#include "CopyJobText.h"
#include "SequenceBase.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlDomHelpers.h"

// ---------------------------------------------------------------------------------------------
// Tray list

CTrayEntry* CTrayIdList::FindTray(int train, int stack, int location) {
  for (auto& t : m_trays) {
    if (t->train == train && t->stack == stack && t->location == location) return t.get();
  }
  return nullptr;
}

void CTrayIdList::AddTray(int train, int stack, int location) {
  if (!FindTray(train, stack, location)) m_trays.push_back(std::make_unique<CTrayEntry>(CTrayEntry{train, stack, location, -1, {}}));
  m_nCursor = 0;
}

CTrayEntry* CTrayIdList::SetTrayNumber(int train, int stack, int location, int number) {
  CTrayEntry* t = FindTray(train, stack, location);
  if (t) t->trayNumber = number;
  m_nCursor = 0;
  return t;
}

void CTrayIdList::SetTrayRange(int train, int stack, int location, const std::string& text) {
  if (CTrayEntry* t = FindTray(train, stack, location)) t->range = text;
  m_nCursor = 0;
}

CTrayEntry* CTrayIdList::GetNextTray() {
  if (m_nCursor < 0 || m_nCursor >= static_cast<int>(m_trays.size())) return nullptr;
  return m_trays[static_cast<std::size_t>(m_nCursor++)].get();
}

// ---------------------------------------------------------------------------------------------
// Query

int CTrayRangeQuery::AdvanceState() {
  if (m_nState == 3) {
    bool all = true;
    for (int i = 0; i < m_nModuleCount; ++i) all = all && m_modules[i].answered;
    if (all) m_nState = 4;
  } else if (m_nState == 5) {
    if (AllTraysHaveNumbers()) m_nState = 6;
  } else if (m_nState == 7) {
    if (AllTraysHaveRanges()) m_nState = 8;
  }
  return m_nState;
}

void CTrayRangeQuery::ResetModules(int n) {
  m_nModuleCapacity = n > 0 ? n : 0;
  m_modules = std::make_unique<CModuleEntry[]>(static_cast<std::size_t>(m_nModuleCapacity));
  m_nModuleCount = 0;
}

void CTrayRangeQuery::InsertModule(int train, int stack) {
  if (m_nModuleCount >= m_nModuleCapacity) return;
  for (int i = 0; i < m_nModuleCount; ++i) {
    if (m_modules[i].train == train && m_modules[i].stack == stack) return;
  }
  m_modules[m_nModuleCount++] = CModuleEntry{0, train, stack};
}

void CTrayRangeQuery::MarkModuleAnswered(int train, int stack) {
  for (int i = 0; i < m_nModuleCount; ++i) {
    if (m_modules[i].train == train && m_modules[i].stack == stack) m_modules[i].answered = 1;
  }
}

bool CTrayRangeQuery::AllTraysHaveNumbers() {
  m_trays.ResetCursor();
  while (CTrayEntry* t = m_trays.GetNextTray()) {
    if (t->trayNumber == -1) return false;
  }
  return true;
}

bool CTrayRangeQuery::AllTraysHaveRanges() {
  m_trays.ResetCursor();
  while (CTrayEntry* t = m_trays.GetNextTray()) {
    if (t->range.empty()) return false;
  }
  return true;
}

std::string CTrayRangeQuery::BuildResponse(bool completeOnly) {
  std::string text = "<machine-message type='trays-mediasize-range-response'>\n<trays-mediasize-range-response>\n";
  m_trays.ResetCursor();
  while (CTrayEntry* t = m_trays.GetNextTray()) {
    if (completeOnly && (t->trayNumber == -1 || t->range.empty())) continue;
    char head[200];
    std::snprintf(head, sizeof head,
                  "<value>\n    <train>%d</train>\n    <stack>%d</stack>\n    <location>%d</location>\n"
                  "    <trayNumber>%d</trayNumber>\n",
                  t->train, t->stack, t->location, t->trayNumber);
    text += head + t->range + "\n</value>";
  }
  text += "</trays-mediasize-range-response>\n</machine-message>";
  LogText(LOG_TYPE_ERROR, "TrayMediaSizeRange Response", text);
  return text;
}

void CTrayRangeQuery::Dump() {
  std::string modules;
  for (int i = 0; i < m_nModuleCount; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "train[%d], stack[%d], state[%d]\r\n", m_modules[i].train, m_modules[i].stack,
                  m_modules[i].answered);
    modules += line;
  }
  LogText(LOG_TYPE_ERROR, "dump moduleid", modules);
  std::string trays;
  m_trays.ResetCursor();
  while (CTrayEntry* t = m_trays.GetNextTray()) {
    char line[128];
    std::snprintf(line, sizeof line, "train[%d]\tstack[%d]\tlocation[%d]\ttraynumber[%d]\n", t->train, t->stack,
                  t->location, t->trayNumber);
    trays += line + t->range + "\n";
  }
  LogText(LOG_TYPE_ERROR, "dump TrayIDs", trays);
}

// ---------------------------------------------------------------------------------------------
// Answers

xml::Document CreateDoc(const Bstr& text) {
  xml::Document doc;
  try {
    doc = xml::Document::Create();
  } catch (const xml::DomError&) {
    CLogException("Can't create instance of XML doc", Bstr()).Log("CreateDoc");
    return xml::Document();
  }
  doc.setProperty("SelectionLanguage", "XPath");
  if (!text || !doc.loadXML(*text)) CLogException("can't LoadXML", text).Log("CreateDoc");
  return doc;
}

xml::Node SelectAttributeValue(const xml::Document& doc, int attribute) {
  char xpath[64];
  std::snprintf(xpath, sizeof xpath, "//value[attribute=\"%d\"]", attribute);
  return doc.selectSingleNode(xpath);
}

bool CTrayRangeParser::VerifyAndDispatch(const Bstr& message) {
  LogText(LOG_TYPE_ERROR, std::string(m_pszLogName) + " VerifyAndDispatch", Str(message));
  if (!IsResponseType(message, m_pszType)) return false;
  try {
    Dispatch(message);
  } catch (const std::exception&) {
    LogText(LOG_TYPE_ERROR, m_pszException, Str(message));
  }
  return true;
}

void CMarkServiceAVPSeq::Dispatch(const Bstr& message) {
  xml::Document doc = CreateDoc(message);
  if (!SelectAttributeValue(doc, 97)) return;
  const xml::NodeList ids = doc.selectNodes("//moduleSeq/value[moduleType]/moduleId");
  if (m_pQuery) m_pQuery->ResetModules(static_cast<int>(ids.length()));
  for (std::size_t i = 0; i < ids.length(); ++i) {
    const int train = GetXmlNodeInt(ids.item(i), "trainPosition");
    const int stack = GetXmlNodeInt(ids.item(i), "stackPosition");
    if (m_pQuery) m_pQuery->InsertModule(train, stack);
  }
}

void CMarkModuleAVPSeq::Dispatch(const Bstr& message) {
  LogText(LOG_TYPE_ERROR, "CMarkModuleAVPSeq Dispatch", Str(message));
  xml::Document doc = CreateDoc(message);
  const xml::Node value = SelectAttributeValue(doc, 186);
  if (!value) return;
  LogText(LOG_TYPE_ERROR, "CMarkModuleAVPSeq HandleRequestHeader", doc.xml());
  const xml::Node asked = doc.selectSingleNode("//TarnelRequest/*/moduleId");
  if (asked) {
    if (m_pQuery) {
      m_pQuery->MarkModuleAnswered(GetXmlNodeInt(asked, "trainPosition"), GetXmlNodeInt(asked, "stackPosition"));
    }
  } else {
    LogText(LOG_TYPE_ERROR, "MarkModuleAVPSeq: HandleRequestHeader failed!", doc.xml());
  }
  LogText(LOG_TYPE_ERROR, "CMarkModuleAVPSeq: HandleAllTrayId", value.xml());
  const xml::NodeList trays = doc.selectNodes("//trayIds/value");
  for (std::size_t i = 0; i < trays.length(); ++i) {
    const xml::Node tray = trays.item(i);
    LogText(LOG_TYPE_ERROR, "CMarkModuleAVPSeq: HandleSingleTrayId", tray.xml());
    // The module is the one the request named, first in the answer.
    const int train = GetXmlNodeInt(tray, "//trainPosition");
    const int stack = GetXmlNodeInt(tray, "//stackPosition");
    const int location = GetXmlNodeInt(tray, "tLocation");
    if (m_pQuery) m_pQuery->GetTrayList().AddTray(train, stack, location);
  }
}

void CMarkTrayAVPSeq::Dispatch(const Bstr& message) {
  LogText(LOG_TYPE_ERROR, "CMarkTrayAVPSeq Dispatch", Str(message));
  xml::Document doc = CreateDoc(message);
  const bool number = static_cast<bool>(SelectAttributeValue(doc, 1091));
  if (!number && !SelectAttributeValue(doc, 124)) return;
  if (!number) LogText(LOG_TYPE_ERROR, "CMarkTrayAVPSeq: HandleAcceptableSizeRange", doc.xml());
  const xml::Node root = doc.documentElement();
  const int train = GetXmlNodeInt(root, "//trainPosition");
  const int stack = GetXmlNodeInt(root, "//stackPosition");
  const int location = GetXmlNodeInt(root, "//tLocation");
  if (number) {
    const int trayNumber = GetXmlNodeInt(root, "//trayLocation");
    if (m_pQuery) m_pQuery->GetTrayList().SetTrayNumber(train, stack, location, trayNumber);
    return;
  }
  const xml::Node range = doc.selectSingleNode("//acceptableRange");
  if (!range) return;
  LogText(LOG_TYPE_ERROR, "CMarkTrayAVPSeq: HandleAcceptableSizeRange001", range.xml());
  if (m_pQuery) m_pQuery->GetTrayList().SetTrayRange(train, stack, location, range.xml());
}
