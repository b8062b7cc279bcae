// Envelope string scanner: steps from tag to tag through a text, finds the extent of an element,
// and reads, tests and extends a text at a path of element names ("/TarnelDoc/TarnelRequest/x").
// A final "/" asks for the content instead of the whole element; a step "*" matches any name
// (reads only); for insertion a last step "^" means just after the start tag of the element
// named before it and "$" just before its end tag. Names match exactly, prefixes included.
// Every scan is one forward pass bounded by the text's length; nothing is allocated but the
// result. Absence is answered by null or false.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/bstr.h"

enum XmlTagKind { XML_TAG_START = 1, XML_TAG_END = 2, XML_TAG_EMPTY = 3 };

constexpr std::size_t kXmlNoPos = std::string_view::npos;

// One tag: its name (a view into the text, prefix kept), the position of its "<", the position
// just after its ">", and its kind.
struct XmlToken {
  std::string_view name;
  std::size_t start = kXmlNoPos;
  std::size_t end = kXmlNoPos;
  int kind = 0;
};

// The next tag at or after the cursor, skipping declarations, processing instructions,
// comments and character data; the cursor moves past it. A cursor beyond the text is set to
// its end and yields nothing.
bool NextXmlTag(std::string_view text, std::size_t& cursor, XmlToken& token);

// The element whose start tag is the next tag from the cursor. Positions that do not apply
// (content of an empty element) are kXmlNoPos. The cursor is left after the last tag taken.
struct XmlElementExtent {
  bool empty = false;
  std::size_t start = kXmlNoPos;         // its "<"
  std::size_t contentStart = kXmlNoPos;  // just after the start tag
  std::size_t contentEnd = kXmlNoPos;    // the "<" of the end tag
  std::size_t end = kXmlNoPos;           // just after the end tag (or the empty element)
};
bool FindElementExtent(std::string_view text, std::size_t& cursor, XmlElementExtent& extent);

// One step of a path, and the name it matched.
struct XmlPathStep {
  std::string_view step;
  std::string_view matched;
};
constexpr int kXmlPathTableSize = 16;
// At most 14 steps (a final "/" counts as an empty step); false for a path not starting with "/".
bool SplitXmlPath(std::string_view path, XmlPathStep* steps, int tableSize, int& count);

// The element at the path, or its content with a final "/". The end position (when asked) is
// set just after the element, or to kXmlNoPos.
Bstr GetXmlPath(const Bstr& text, const char* path, std::size_t* end = nullptr);
// Whether every named step of the path is found ("*" is not special here); the position (when
// asked) is just after the last matched start tag.
bool XmlPathExists(const Bstr& text, const char* path, std::size_t* position = nullptr);
// The text with the new text inserted at the path: at "^" or "$" (an empty element is opened
// first), or without a marker before the element at the start of its line. The single steps
// "/" or "/^" insert before the root's line, "/$" after the root's line.
Bstr InsertXmlAtPath(const Bstr& text, const Bstr& newText, const char* path);
// The name of the first tag of the text.
Bstr GetRootName(const Bstr& text);
void FreeBstr(Bstr& text);

// The text with &, <, >, " and ' written as entity references.
std::string XmlEscape(std::string_view text);
