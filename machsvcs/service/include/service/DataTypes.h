// The type table of a request schema, as the parameter encoder reads it: simple types with the
// XDR primitive their base type selects, complex types with their element declarations, and the
// parameter-list entry where a lookup by element path starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/xml.h"

// VARIANT type codes of the built-in XSD types.
enum : int32_t {
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_HEXBINARY = 29,
  VT_COMPLEX = 1,  // a named type of the schema, or nothing
};

class CXMLDOMHelper {
 public:
  // The code of a type name; a prefix up to the first ':' is dropped.
  static int32_t ConvertTypeToVariantType(const std::string& typeName);
  // The first node in depth-first document order (the start included) whose name contains part.
  static xml::Node FindNode(const xml::Node& start, const std::string& part);
};

struct CDataType;

struct CDataTypeVar {
  std::string name;
  int link = -1;  // index of the declared type's entry, -1 for none
  int32_t code = VT_COMPLEX;
};

struct CDataType {
  std::string name;
  std::vector<CDataTypeVar> vars;
  int32_t code = VT_COMPLEX;
};

class CDataTypes {
 public:
  void AddSimple(const std::string& name, int32_t code);
  void AddComplex(const std::string& name, const std::vector<std::string>& names, const std::vector<std::string>& types);
  // Where a lookup by element path stands: the declared type reached, or the code of the simple
  // element met on the way (the path's deeper names then change nothing).
  struct Cursor {
    const CDataType* type = nullptr;
    bool done = true;
    int32_t code = VT_COMPLEX;
  };
  // The cursor at the parameter-list element (path index 0); false when its entry leads nowhere.
  bool Start(Cursor* cursor) const;
  // The cursor one element deeper; a name the type does not declare is passed over.
  Cursor Step(const Cursor& parent, const std::string& name) const;
  static int32_t Code(const Cursor& cursor) { return cursor.done ? cursor.code : cursor.type->code; }
  void Clear();
  bool Ready() const { return ready_; }
  bool HasParameterList() const { return parameterList_ >= 0; }
  const std::vector<CDataType>& Entries() const { return entries_; }

 private:
  std::vector<CDataType> entries_;
  int parameterList_ = -1;
  bool ready_ = false;
};

// Reads the table from a schema's root element; false with the reason when the schema holds no
// parameter list, or its entry leads to no declared type.
bool BuildDataTypes(const xml::Node& schemaRoot, CDataTypes* types);

// Hexadecimal digit pairs (blanks between them skipped) to bytes. A non-digit or the end where a
// pair begins ends the conversion; at the second digit of a pair it fails (false, no bytes).
bool ConvertHexToBin(const std::string& text, std::vector<uint8_t>* bytes);
