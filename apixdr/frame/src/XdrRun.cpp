#include <cstdlib>
#include <cstring>

#include "XdrFrameInternal.h"
#include "apixdr/XdrPrimitives.h"
#include "apixdr/XdrTables.h"

namespace apixdr {

namespace {

int RunWhole(XdrStream* s, void* v, const XdrTypeInfo* t);

// Codes one field at p by its generated code, without going through exported routines.
int CodeField(XdrStream* s, uint8_t* p, const XdrField& f) {
  switch (f.op) {
    case XdrOp::Boolean: return XdrPrimitive<int32_t, XdrText::Bool, true>(s, p);
    case XdrOp::Enum: return XdrPrimitive<int32_t, XdrText::None, true>(s, p);
    case XdrOp::Integer: return XdrPrimitive<int16_t, XdrText::Signed, true>(s, p);
    case XdrOp::LongInteger: return XdrPrimitive<int32_t, XdrText::Signed, true>(s, p);
    case XdrOp::LongNatural: return XdrPrimitive<uint32_t, XdrText::Unsigned, true>(s, p);
    case XdrOp::Natural: return XdrPrimitive<uint16_t, XdrText::Unsigned, true>(s, p);
    case XdrOp::ShortInteger: return XdrPrimitive<int8_t, XdrText::Signed, true>(s, p);
    case XdrOp::ShortNatural: return XdrPrimitive<uint8_t, XdrText::Unsigned, true>(s, p);
    case XdrOp::Float: return XdrPrimitive<float, XdrText::None, false>(s, p);
    case XdrOp::Proc: return f.type->proc(s, p);
    case XdrOp::EnumType: return XdrRunEnum(s, p, f.type);
    case XdrOp::StructType: return XdrRunStruct(s, p, f.type);
    case XdrOp::UnionType: return XdrRunUnion(s, p, f.type);
    case XdrOp::WholeType: return RunWhole(s, p, f.type);
    case XdrOp::Sequence: {
      auto* seq = reinterpret_cast<XdrSeq<void>*>(p);
      return XdrSequenceImpl(s, &seq->elements, &seq->count, f.bound, f.elemSize, f.type->proc,
                             f.type->minWire);
    }
    case XdrOp::FixedArray:
      return XdrFixedArray(s, p, f.bound, f.elemSize, f.type->proc);
    case XdrOp::Bytes: {
      auto* b = reinterpret_cast<XdrBytesForm*>(p);
      return XdrBytes(s, &b->data, &b->length, f.bound);
    }
    case XdrOp::FixedOpaque:
      return XdrOpaque(s, p, uint16_t(f.bound));
    case XdrOp::String:
      return XdrString(s, p, uint16_t(f.bound));
    case XdrOp::Optional:
      return XdrOptional(s, p, f.elemSize, f.type->proc);
    case XdrOp::Void:
      return 1;
  }
  return 0;
}

int32_t FindArm(const XdrTypeInfo* t, int32_t value) {
  // Branch-free lower bound: the arms are sorted by value.
  const XdrArm* a = t->arms;
  uint32_t n = t->armCount;
  if (!n) return t->defaultArm;
  while (n > 1) {
    const uint32_t half = n / 2;
    a = a[half].value <= value ? a + half : a;
    n -= half;
  }
  return a->value == value ? a->field : t->defaultArm;
}

// Free mode renders nothing (what it would write is never read): releases the first n fields.
int FreeFields(XdrStream* s, uint8_t* base, const XdrTypeInfo* t, uint32_t n) {
  int r = 1;
  for (uint32_t i = 0; i < n; ++i)
    if (t->fields[i].op >= XdrOp::StructType)
      r &= CodeField(s, base + t->fields[i].offset, t->fields[i]);
  return r;
}

// A value coded as a whole by fields[0]: sequence types, string types, aliases.
int RunWhole(XdrStream* s, void* v, const XdrTypeInfo* t) {
  void* own = nullptr;
  if (!v) {
    v = own = XdrAllocRoot(s, t->size);
    if (!v) return 0;
  }
  if (CodeField(s, static_cast<uint8_t*>(v), t->fields[0])) return 1;
  if (own) XdrDropRoot(s, own);
  return 0;
}

}  // namespace

namespace {
constexpr char kUnknownName[] = "Error_in_Function";

const XdrEnumName* FindName(const XdrTypeInfo* t, int32_t value) {
  // Most enumerations run from their first value without gaps.
  if (t->nameCount) {
    const int64_t k = int64_t(value) - t->names[0].value;
    if (k >= 0 && k < t->nameCount && t->names[k].value == value) return &t->names[k];
  }
  uint32_t lo = 0, hi = t->nameCount;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    const int32_t v = t->names[mid].value;
    if (v == value) return &t->names[mid];
    if (v < value)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}
}  // namespace

const char* XdrEnumValueName(const XdrTypeInfo* t, int32_t value) {
  const XdrEnumName* e = FindName(t, value);
  return e ? e->name : kUnknownName;
}

int XdrRunEnum(XdrStream* s, void* v, const XdrTypeInfo* t) {
  void* own = nullptr;
  if (!v) {
    v = own = XdrAllocRoot(s, 4);
    if (!v) return 0;
  }
  if (s->m_nOperation == XdrStream::kFree) return 1;  // nothing to release, nothing rendered
  if (!XdrPrimitive<int32_t, XdrText::None, true>(s, v)) {
    if (own) XdrDropRoot(s, own);
    return 0;
  }
  int32_t value;
  std::memcpy(&value, v, 4);
  const XdrEnumName* e = FindName(t, value);
  const char* name = e ? e->name : kUnknownName;
  const size_t len = e ? e->nameLen : sizeof kUnknownName - 1;
  s->BeginElement(name, len);
  XdrWriteI32(s, value);
  s->EndElement(name, len);
  return 1;
}

int XdrRunStruct(XdrStream* s, void* v, const XdrTypeInfo* t) {
  void* own = nullptr;
  if (!v) {
    v = own = XdrAllocRoot(s, t->size);
    if (!v) return 0;
  }
  uint8_t* base = static_cast<uint8_t*>(v);
  if (s->m_nOperation == XdrStream::kFree) return FreeFields(s, base, t, t->fieldCount);
  for (uint32_t i = 0; i < t->fieldCount; ++i) {
    const XdrField& f = t->fields[i];
    s->BeginElement(f.name, f.nameLen);
    if (!CodeField(s, base + f.offset, f)) {
      if (s->m_nOperation == XdrStream::kDecode && i) {
        XdrQuietFree quiet(s);
        FreeFields(s, base, t, i);
      }
      if (own) XdrDropRoot(s, own);
      return 0;
    }
    s->EndElement(f.name, f.nameLen);
  }
  return 1;
}

int XdrRunUnion(XdrStream* s, void* v, const XdrTypeInfo* t) {
  void* own = nullptr;
  if (!v) {
    v = own = XdrAllocRoot(s, t->size);
    if (!v) return 0;
  }
  uint8_t* base = static_cast<uint8_t*>(v);
  const XdrField& d = t->fields[0];
  if (s->m_nOperation == XdrStream::kFree) {
    int32_t disc;
    std::memcpy(&disc, base, 4);
    const int32_t arm = FindArm(t, disc);
    if (arm >= 0) return CodeField(s, base + t->fields[arm].offset, t->fields[arm]);
    return arm == -1 ? 1 : 0;
  }
  s->BeginElement(d.name, d.nameLen);
  if (CodeField(s, base, d)) {
    s->EndElement(d.name, d.nameLen);
    int32_t disc;
    std::memcpy(&disc, base, 4);
    s->BeginElement(t->wrapper, t->wrapperLen);
    const int32_t arm = FindArm(t, disc);
    if (arm == -1) {
      s->EndElement(t->wrapper, t->wrapperLen);
      return 1;
    }
    if (arm >= 0) {
      const XdrField& f = t->fields[arm];
      s->BeginElement(f.name, f.nameLen);
      if (CodeField(s, base + f.offset, f)) {
        s->EndElement(f.name, f.nameLen);
        s->EndElement(t->wrapper, t->wrapperLen);
        return 1;
      }
    }
  }
  if (own) XdrDropRoot(s, own);
  return 0;
}

int XdrRunSequence(XdrStream* s, void* v, const XdrTypeInfo* t) { return RunWhole(s, v, t); }
int XdrRunAlias(XdrStream* s, void* v, const XdrTypeInfo* t) { return RunWhole(s, v, t); }
int XdrRunString(XdrStream* s, void* v, const XdrTypeInfo* t) { return RunWhole(s, v, t); }

#define APIXDR_PRIM(var, nm, fn, sz, wire, id) \
  const XdrTypeInfo var = {nm, fn, sz, wire, XdrKind::Primitive, XdrPrim::id, nullptr, 0, \
                           nullptr, 0, kXdrNoDefault, nullptr, 0, nullptr, 0}
APIXDR_PRIM(kXdrPrimBoolean, "Boolean", XdrBoolean, 4, 4, Boolean);
APIXDR_PRIM(kXdrPrimEnum, "Enum", XdrEnum, 4, 4, Enum);
APIXDR_PRIM(kXdrPrimInteger, "Integer", XdrInteger, 2, 4, Integer);
APIXDR_PRIM(kXdrPrimLongInteger, "LongInteger", XdrLongInteger, 4, 4, LongInteger);
APIXDR_PRIM(kXdrPrimUINT, "UINT", XdrUINT, 4, 4, LongInteger);
APIXDR_PRIM(kXdrPrimLongNatural, "LongNatural", XdrLongNatural, 4, 4, LongNatural);
APIXDR_PRIM(kXdrPrimNatural, "Natural", XdrNatural, 2, 4, Natural);
APIXDR_PRIM(kXdrPrimShortInteger, "ShortInteger", XdrShortInteger, 1, 4, ShortInteger);
APIXDR_PRIM(kXdrPrimShortNatural, "ShortNatural", XdrShortNatural, 1, 4, ShortNatural);
APIXDR_PRIM(kXdrPrimFloat, "Float", XdrFloat, 4, 4, Float);
APIXDR_PRIM(kXdrPrimLongNatural2, "LongNatural2", XdrLongNatural2, 4, 4, Float);
APIXDR_PRIM(kXdrPrimLongFloat, "LongFloat", XdrLongFloat, 8, 0, LongFloat);
APIXDR_PRIM(kXdrPrimVoid, "Void", XdrVoid, 0, 0, Void);
#undef APIXDR_PRIM

}  // namespace apixdr
