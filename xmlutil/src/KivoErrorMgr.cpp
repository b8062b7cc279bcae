/*
 * Builds the XML text of an error from its number, with entries from a string table file. A data
 * file object finds and parses that file under the configured API path. The string manager reads
 * it once, on first use, and keeps both the whole text and a copy without the owner blocks.
 * BuildError prefers the owner's entry to the shared one, and the caller's reason and action to
 * the table's.
 */
#include "xmlutil/KivoErrorMgr.h"

#include <cstdio>

#include "common/XmlTagHelpers.h"
#include "xmlutil/XmlDomHelpers.h"
#include "xmlutil/XmlScanner.h"

CKivoXMLDataFile::CKivoXMLDataFile(std::string fileName) : fileName_(std::move(fileName)) {
  CreateXmlDocument(doc_);
  Load();
}

CKivoXMLDataFile::~CKivoXMLDataFile() = default;

// An APIPath with or without a final slash gives the same path. Without a file name, document or
// APIPath nothing is read and the earlier load state is returned.
bool CKivoXMLDataFile::Load() {
  if (fileName_.empty() || !doc_) return loaded_;
  std::string apiPath = config_.GetString("PathSettings", "APIPath", "");
  if (apiPath.empty()) return loaded_;
  filePath_ = apiPath;
  if (filePath_.back() != '/') filePath_ += '/';
  filePath_ += "Support/" + fileName_;
  loaded_ = XmlLoadFile(doc_, filePath_);
  return loaded_;
}

Bstr CKivoXMLDataFile::GetXml() {
  if (!loaded_) return std::nullopt;
  // The member GetNodeXml hides the free helper of that name, hence the leading :: in the call.
  Bstr text;
  ::GetNodeXml(doc_, text);
  return text;
}

bool CKivoXMLDataFile::GetNodeXml(const char* xpath, Bstr& xmlText, bool unique,
                                  std::string* message) {
  xml::NodeList list;
  SelectXmlNodes(doc_, xpath, list);
  int n = GetNodeListLength(list);
  // With three matches the call fails if unique is set; otherwise the first match is taken.
  if (n == 0 || (unique && n > 1)) {
    if (message)
      *message = std::string(n == 0 ? "Failing because NO matches were found for "
                                    : "Failing because MULTIPLE matches were found for ") +
                 xpath + (n == 0 ? "}\n" : "}");
    return false;
  }
  xml::Node node;
  return GetNodeListItem(list, 0, node) && ::GetNodeXml(node, xmlText);
}

CKivoStringMgr& CKivoStringMgr::Instance() {
  static CKivoStringMgr instance;
  return instance;
}

void CKivoStringMgr::Load() {
  std::lock_guard<std::mutex> g(lock_);
  if (text_ || tried_) return;
  // Set before reading, so a file that cannot be read is tried once and not again at every lookup.
  tried_ = true;
  CKivoXMLDataFile file("MasterStrings.xml");
  text_ = file.GetXml();
  if (!text_) return;
  std::string shared = *text_;
  // Each round cuts one owner block. 14 is the length of the closing tag: a block at 100 with its
  // closing tag at 180 loses 94 characters. An unclosed block is cut to the end of the text.
  for (std::size_t at; (at = shared.find("<SourceOwner ")) != std::string::npos;) {
    const std::size_t end = shared.find("</SourceOwner>", at);
    shared.erase(at, end == std::string::npos ? std::string::npos : end + 14 - at);
  }
  shared_ = std::move(shared);
}

Bstr CKivoStringMgr::GetEntry(int32_t number) {
  Load();
  char name[32];
  // 7 gives ID0007 and 12345 gives ID12345.
  std::snprintf(name, sizeof name, "ID%04d", static_cast<int>(number));
  return GetElementByTag(name, shared_, false);
}

Bstr CKivoStringMgr::GetEntry(int32_t number, const std::string& owner) {
  Load();
  // The start tag must match character for character. An unknown owner, an unclosed block or a
  // block without the entry leads to the shared entry.
  const std::size_t at = text_ ? text_->find("<SourceOwner name=\"" + owner + "\">") : std::string::npos;
  const std::size_t end = at == std::string::npos ? at : text_->find("</SourceOwner>", at);
  if (end != std::string::npos) {
    char name[32];
    std::snprintf(name, sizeof name, "ID%04d", static_cast<int>(number));
    if (Bstr own = GetElementByTag(name, Bstr(text_->substr(at, end - at)), false)) return own;
  }
  return GetEntry(number);
}

std::string CKivoStringMgr::GetString(int32_t number, const char* defaultText) {
  Bstr text = GetElementText(GetElementByTag("String", GetEntry(number), false));
  if (text) return *text;
  return defaultText ? defaultText : "";
}

namespace {

// The text goes in unescaped because table entries are XML already; callers escape their own text
// first.
void AppendPart(std::string& out, const char* tag, const std::string& text) {
  if (text.empty()) {
    out.append("<").append(tag).append("/>");
  } else {
    out.append("<").append(tag).append(">").append(text).append("</").append(tag).append(">");
  }
}

// Null gives an empty element, an empty text a start and end tag pair.
void AppendGiven(std::string& out, const char* tag, const Bstr& text) {
  if (!text) {
    out.append("<").append(tag).append("/>");
  } else {
    out.append("<").append(tag).append(">").append(XmlEscape(*text)).append("</").append(tag).append(">");
  }
}

}  // namespace

Bstr CKivoErrorMgr::BuildError(const ErrorInfo& info) {
  return BuildError(info, CKivoStringMgr::Instance());
}

Bstr CKivoErrorMgr::BuildError(const ErrorInfo& info, CKivoStringMgr& table) {
  char head[64];
  std::snprintf(head, sizeof head, "<Error><number>%d</number>", static_cast<int>(info.number));
  std::string out = head;
  Bstr entry = info.sourceOwner ? table.GetEntry(info.number, *info.sourceOwner) : table.GetEntry(info.number);
  AppendPart(out, "description", GetElementByTag("String", entry, true).value_or(""));
  // A given reason replaces the table's even when it is empty; the action below works alike.
  AppendPart(out, "reason",
             info.reason ? XmlEscape(*info.reason)
                         : GetElementByTag("Reason", entry, true).value_or(""));
  AppendPart(out, "action",
             info.action ? XmlEscape(*info.action)
                         : GetElementByTag("Action", entry, true).value_or(""));
  AppendGiven(out, "extraInfo", info.extraInfo);
  AppendGiven(out, "sourceOwner", info.sourceOwner);
  out += "</Error>";
  return out;
}
