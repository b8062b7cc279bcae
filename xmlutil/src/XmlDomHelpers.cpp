/*
 * Forwards each helper to the document object and adds the null, range and size checks around
 * those calls. A node list is meant to be taken from SelectXmlNodes, measured with
 * GetNodeListLength and read by index with GetNodeListItem.
 */
#include "xmlutil/XmlDomHelpers.h"

#include <climits>

bool CreateXmlDocument(xml::Document& doc) {
  doc = xml::Document::Create();
  return true;
}

bool XmlLoadText(xml::Document& doc, const Bstr& text) {
  // A null text is parsed as an empty one.
  return doc.loadXML(text ? std::string_view(*text) : std::string_view());
}

bool XmlLoadFile(xml::Document& doc, const std::string& path) { return doc.load(path); }

bool GetNodeXml(const xml::Node& node, Bstr& text) {
  text = node.xml();
  return true;
}

bool SelectXmlNodes(const xml::Node& node, const char* xpath, xml::NodeList& list) {
  if (xpath == nullptr) throw xml::DomError(xml::kEPointer, "null XPath");
  list = node.selectNodes(xpath);
  return true;
}

int GetNodeListLength(const xml::NodeList& list) {
  // Lengths beyond the int range are held at INT_MAX, so the count cannot turn negative.
  return list.length() > static_cast<std::size_t>(INT_MAX) ? INT_MAX
                                                             : static_cast<int>(list.length());
}

bool GetNodeListItem(const xml::NodeList& list, int index, xml::Node& node) {
  // Valid indexes run from 0 to length - 1; an empty list refuses 0 too.
  if (index < 0 || index >= GetNodeListLength(list)) return false;
  node = list.item(static_cast<std::size_t>(index));
  return static_cast<bool>(node);
}

int GetXmlNodeInt(const xml::Node& node, const char* xpath) {
  if (!node || xpath == nullptr) throw xml::DomError(xml::kEPointer, "null node or XPath");
  xml::Node found = node.selectSingleNode(xpath);
  if (!found) return -1;
  return found.typedIntValue();
}

bool ValidateAmpersandText(const Bstr* text) {
  return text == nullptr || !*text || (*text)->find('&') == std::string::npos;
}
