// Reading the router's answers and the UI's requests in the session.
#pragma once

#include <cstdlib>
#include <string>

#include "SequenceBase.h"
#include "platform/xml.h"

// The answer as a document; a text that does not load throws an unnumbered exception (logged
// by the reader, nothing sent).
inline xml::Document Load(const Bstr& text) {
  xml::Document doc = xml::Document::Create();
  if (!doc.setProperty("SelectionLanguage", "XPath")) throw CLogException("Can't create instance of XML doc", Bstr());
  if (!text || !doc.loadXML(*text)) throw CLogException("can't LoadXML", Bstr());
  return doc;
}

inline xml::Node Select(const xml::Document& doc, const std::string& xpath) {
  try {
    return doc.documentElement().selectSingleNode(xpath);
  } catch (const xml::DomError&) {
    return xml::Node();
  }
}

// A node's number; a node whose text is no number counts as missing.
inline bool NumberOf(const xml::Node& node, int* value) {
  if (!node) return false;
  const std::string t = node.text();
  char* end = nullptr;
  const long v = std::strtol(t.c_str(), &end, 10);
  if (t.empty() || end == t.c_str()) return false;
  *value = static_cast<int>(v);
  return true;
}

