// Type tables that the generated codecs are made of, and the routines that run them.
// Internal to the codec library and its tests; callers bind codecs by name instead.
#pragma once

#include <cstdint>

#include "apixdr/XdrStream.h"

namespace apixdr {

// In-memory forms of the frame.
template <class T>
struct XdrSeq {  // variable-length array
  uint16_t count;
  T* elements;
};
struct XdrBytesForm {  // variable-length opaque
  uint16_t length;
  uint8_t* data;
};

enum class XdrKind : uint8_t { Primitive, Enum, Struct, Union, Sequence, Alias, String };
// How a structure field or union arm is coded.
enum class XdrForm : uint8_t {
  Plain,        // the type's own codec
  Sequence,     // XdrSequence: bound = maximum count
  FixedArray,   // XdrFixedArray: bound = count
  Bytes,        // XdrBytes: bound = maximum length
  FixedOpaque,  // XdrOpaque: bound = length
  String,       // XdrString: bound = maximum length
  Optional,     // XdrOptional
  Void,         // no data: an empty element, nothing on the wire
};
// Primitive ids (XdrTypeInfo::prim).
enum class XdrPrim : uint8_t {
  None, Boolean, Enum, Integer, LongInteger, LongNatural, Natural, ShortInteger, ShortNatural,
  Float, LongFloat, Void, String
};

// What the runner does for one field: form and value kind folded into one code (generated).
enum class XdrOp : uint8_t {
  Boolean, Enum, Integer, LongInteger, LongNatural, Natural, ShortInteger, ShortNatural, Float,
  Proc,        // the type's exported routine (LongFloat, Void)
  EnumType, StructType, UnionType, WholeType,  // generated types (WholeType: sequence, alias, string)
  Sequence, FixedArray, Bytes, FixedOpaque, String, Optional, Void
};

struct XdrTypeInfo;

struct XdrField {
  const char* name;          // element name
  uint32_t nameLen;
  const XdrTypeInfo* type;   // value or element type; null for Bytes, FixedOpaque, String, Void
  uint32_t offset;           // offset in the structure (a union's arms share one)
  uint32_t bound;            // see XdrForm
  uint32_t elemSize;         // in-memory size of one element or of the optional value
  XdrForm form;
  XdrOp op;
  const char* tag;           // "<name></name>" in a tag pool (see kXdrTagPad)
};

struct XdrArm {
  int32_t value;  // case label
  int32_t field;  // index into fields; -1 for an arm without data
};

struct XdrEnumName {
  int32_t value;
  uint32_t nameLen;
  const char* name;
  const char* tag;  // "<name></name>" in a tag pool
};

// Case labels by hashing: slot (uint32_t(value) * mul) >> shift holds 1 + the index of the
// arm with that label, or 0 (no arm).
struct XdrArmIndex {
  uint32_t mul;
  uint32_t shift;
  const uint8_t* slots;
};

constexpr int32_t kXdrNoDefault = -2;  // XdrTypeInfo::defaultArm: no default arm

struct XdrTypeInfo {
  const char* name;
  XdrProc proc;              // the exported codec
  uint32_t size;             // in-memory size
  uint32_t minWire;          // fewest bytes any value takes on the wire
  const char* wrapperTag;    // union: "<wrapper></wrapper>" in a tag pool
  const XdrArmIndex* armIndex;  // union with many arms: their labels hashed, else null
  XdrKind kind;
  XdrPrim prim;
  // Structure: its fields. Union: fields[0] is the discriminant, arms index the rest.
  // Sequence, string type, alias: fields[0] says how the whole value is coded.
  const XdrField* fields;
  uint32_t fieldCount;
  const XdrArm* arms;        // sorted by value
  uint32_t armCount;
  int32_t defaultArm;        // field index, -1 (default without data) or kXdrNoDefault
  const XdrEnumName* names;  // sorted by value
  uint32_t nameCount;
  const char* wrapper;       // union: type name + "Union"
  uint32_t wrapperLen;
};

// Runners behind the generated exports.
int XdrRunEnum(XdrStream* s, void* v, const XdrTypeInfo* t);
int XdrRunStruct(XdrStream* s, void* v, const XdrTypeInfo* t);
int XdrRunUnion(XdrStream* s, void* v, const XdrTypeInfo* t);
int XdrRunSequence(XdrStream* s, void* v, const XdrTypeInfo* t);
int XdrRunAlias(XdrStream* s, void* v, const XdrTypeInfo* t);
int XdrRunString(XdrStream* s, void* v, const XdrTypeInfo* t);

// The name an enumeration renders for a value ("Error_in_Function" when it has none).
const char* XdrEnumValueName(const XdrTypeInfo* t, int32_t value);

// Table entries of the primitive types.
extern const XdrTypeInfo kXdrPrimBoolean, kXdrPrimEnum, kXdrPrimInteger, kXdrPrimLongInteger,
    kXdrPrimUINT, kXdrPrimLongNatural, kXdrPrimNatural, kXdrPrimShortInteger,
    kXdrPrimShortNatural, kXdrPrimFloat, kXdrPrimLongNatural2, kXdrPrimLongFloat, kXdrPrimVoid;

// Every type of the library, primitives first then by name (generated).
const XdrTypeInfo* const* XdrAllTypes(uint32_t* count);
const XdrTypeInfo* XdrFindType(const char* name);

}  // namespace apixdr
