// Thin helpers over the XML document object shared by the programs. Absence answers false (or -1
// from GetXmlNodeInt); a null handle or a failing document call throws xml::DomError, which the
// caller catches at its own boundary.
#pragma once

#include "platform/bstr.h"
#include "platform/xml.h"

bool CreateXmlDocument(xml::Document& doc);
bool XmlLoadText(xml::Document& doc, const Bstr& text);
bool XmlLoadFile(xml::Document& doc, const std::string& path);
bool GetNodeXml(const xml::Node& node, Bstr& text);
bool SelectXmlNodes(const xml::Node& node, const char* xpath, xml::NodeList& list);
int GetNodeListLength(const xml::NodeList& list);
bool GetNodeListItem(const xml::NodeList& list, int index, xml::Node& node);
// The first selected node's value as a 32-bit integer; -1 when nothing is selected (which a
// stored -1 cannot be told from). A value that is not a number throws kTypeMismatch.
int GetXmlNodeInt(const xml::Node& node, const char* xpath);
// True for a null text and a text without "&"; false otherwise. The text is not changed.
bool ValidateAmpersandText(const Bstr* text);
