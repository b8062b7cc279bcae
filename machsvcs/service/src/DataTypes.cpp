/*
 * Turns a schema into a table of types and walks that table by element name, so that a value's
 * variant code can be found. BuildDataTypes fills the table through AddSimple and AddComplex, in
 * schema order. Start then gives a cursor at the parameter list's type, and Step moves it one
 * element deeper. Members refer to their types by index into entries_, whereas cursors hold
 * pointers into it.
 */
#include "service/DataTypes.h"

#include <cctype>

#include "common/Logger.h"

// Drops a namespace prefix, so "xs:int" is looked up as "int" and gives VT_I4. A name outside the
// table gives VT_COMPLEX, which AddComplex takes as the sign to search its own entries.
int32_t CXMLDOMHelper::ConvertTypeToVariantType(const std::string& typeName) {
  size_t colon = typeName.find(':');
  std::string name = colon == std::string::npos ? typeName : typeName.substr(colon + 1);
  static const struct {
    const char* name;
    int32_t code;
  } kTypes[] = {{"byte", VT_I1},          {"short", VT_I2},           {"int", VT_I4},
                {"unsignedByte", VT_UI1}, {"unsignedShort", VT_UI2},  {"unsignedInt", VT_UI4},
                {"float", VT_R4},         {"double", VT_R8},          {"string", VT_BSTR},
                {"boolean", VT_BOOL},     {"hexBinary", VT_HEXBINARY}};
  for (const auto& t : kTypes) {
    if (name == t.name) {
      if (t.code == VT_HEXBINARY) PostLogMessage(LOG_TYPE_TRACE, "CXMLDomHelper : ConvertTypeToVariantType : hexBinary");
      return t.code;
    }
  }
  return VT_COMPLEX;
}

// Searches depth first, starting with the node itself, and matches on part of the name, so a
// prefix does not matter.
xml::Node CXMLDOMHelper::FindNode(const xml::Node& start, const std::string& part) {
  if (!start) return {};
  if (start.nodeName().find(part) != std::string::npos) return start;
  for (xml::Node child = start.firstChild(); child; child = child.nextSibling()) {
    xml::Node found = FindNode(child, part);
    if (found) return found;
  }
  return {};
}

void CDataTypes::AddSimple(const std::string& name, int32_t code) {
  entries_.push_back(CDataType{name, {}, code});
  ready_ = true;
}

void CDataTypes::AddComplex(const std::string& name, const std::vector<std::string>& names,
                            const std::vector<std::string>& types) {
  CDataType entry{name, {}, VT_COMPLEX};
  for (size_t i = 0; i < names.size(); ++i) {
    CDataTypeVar var{names[i], -1, VT_COMPLEX};
    std::string type = i < types.size() ? types[i] : std::string();
    size_t colon = type.find(':');
    if (colon != std::string::npos) type = type.substr(colon + 1);
    int32_t code = CXMLDOMHelper::ConvertTypeToVariantType(type);
    if (code == VT_COMPLEX) {
      // Searching from the end makes the latest of several entries with one name win. Only types
      // added earlier can be found; for others link stays -1 and Step ends there with VT_COMPLEX.
      for (size_t e = entries_.size(); e-- > 0;) {
        if (entries_[e].name == type) {
          var.link = int(e);
          break;
        }
      }
    } else {
      var.code = code;
    }
    entry.vars.push_back(var);
  }
  entries_.push_back(std::move(entry));
  // A later entry with such a name replaces the earlier one as the starting point.
  if (name.find("ParameterList") != std::string::npos) parameterList_ = int(entries_.size() - 1);
  // A schema of complex types only still encodes its values.
  ready_ = true;
}

bool CDataTypes::Start(Cursor* cursor) const {
  *cursor = Cursor{};
  // Having no parameter list is not an error: the cursor keeps its default state. False is for a
  // list that has no members or whose first member has no linked type.
  if (parameterList_ < 0 || !ready_) return true;
  const CDataType& list = entries_[size_t(parameterList_)];
  if (list.vars.empty()) return false;
  const CDataTypeVar& first = list.vars.front();
  if (first.link < 0) return false;
  // Points into entries_, so adding types or calling Clear makes existing cursors invalid.
  cursor->type = &entries_[size_t(first.link)];
  cursor->done = false;
  return true;
}

// A member with a linked type leads to that type, and one without ends the walk with its code. An
// unknown name returns the parent cursor, so the walk stays at its level.
CDataTypes::Cursor CDataTypes::Step(const Cursor& parent, const std::string& name) const {
  if (parent.done) return parent;
  for (const CDataTypeVar& var : parent.type->vars) {
    if (var.name != name) continue;
    if (var.link < 0) return Cursor{nullptr, true, var.code};
    return Cursor{&entries_[size_t(var.link)], false, VT_COMPLEX};
  }
  return parent;
}

void CDataTypes::Clear() {
  entries_.clear();
  parameterList_ = -1;
  ready_ = false;
}

bool BuildDataTypes(const xml::Node& schemaRoot, CDataTypes* types) {
  types->Clear();
  for (xml::Node node = schemaRoot.firstChild(); node; node = node.nextSibling()) {
    if (node.nodeType() != xml::NodeType::Element) continue;
    std::string kind = node.nodeName();
    std::string name = node.getAttribute("name").value_or("");
    // The first element child carries what is needed: the base of a simple type, or the member
    // list of a complex one.
    xml::Node first = node.firstChild();
    while (first && first.nodeType() != xml::NodeType::Element) first = first.nextSibling();
    if (kind.find("simpleType") != std::string::npos) {
      std::string base = first ? first.getAttribute("base").value_or("") : std::string();
      types->AddSimple(name, CXMLDOMHelper::ConvertTypeToVariantType(base));
    } else if (kind.find("complexType") != std::string::npos) {
      std::vector<std::string> names, typeNames;
      if (first) {
        for (xml::Node e = first.firstChild(); e; e = e.nextSibling()) {
          if (e.nodeType() != xml::NodeType::Element) continue;
          names.push_back(e.getAttribute("name").value_or(""));
          typeNames.push_back(e.getAttribute("type").value_or(""));
        }
      }
      types->AddComplex(name, names, typeNames);
    } else if (kind.find("element") != std::string::npos && name.find("ParameterList") != std::string::npos) {
      // The element is stored as a type with itself as sole member, which gives Start a first
      // member whose link leads to the real type. That type must come earlier in the schema.
      types->AddComplex(name, {name}, {node.getAttribute("type").value_or("")});
    }
  }
  return true;
}

// Blanks may stand between digits: "0A ff" gives the bytes 0x0A and 0xFF. A character that is no
// hex digit where a pair would begin ends the reading with success, so "0Azz" gives 0x0A alone.
bool ConvertHexToBin(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  for (size_t pairs = text.size() / 2; pairs > 0; --pairs) {
    skipBlanks();
    if (i >= text.size() || digit(text[i]) < 0) return true;
    int high = digit(text[i++]);
    skipBlanks();
    // A pair that is begun but not completed, as in "0A f", fails and also discards the bytes
    // already read.
    if (i >= text.size() || digit(text[i]) < 0) {
      bytes->clear();
      return false;
    }
    bytes->push_back(uint8_t(high << 4 | digit(text[i++])));
  }
  return true;
}
