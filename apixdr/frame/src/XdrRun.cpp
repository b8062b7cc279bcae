/*
 * Encodes, decodes or frees values by interpreting XdrTypeInfo tables, and renders them as XML
 * text while coding. An exported runner makes sure there is a value, opens an XdrOut on the stream
 * and calls the struct, union, enum or whole-value runner. These recurse through CodeMember,
 * CodeField and CodeValue until a primitive moves its bytes. The XdrOut carries the text position
 * from one runner to the next, while the stream's operation selects the mode and its depth and
 * pending-newline flag steer the layout. A result of 0 means failure and is passed up through the
 * runners.
 */
#include <cstdlib>
#include <cstring>

#include "XdrFrameInternal.h"
#include "apixdr/XdrPrimitives.h"
#include "apixdr/XdrTables.h"

namespace apixdr {

namespace {

// Used for an enumeration value that the type's table does not list, both in the text and by
// XdrEnumValueName.
constexpr char kUnknownName[] = "Error_in_Function";
// The name has 17 characters, so its opening tag takes 19 and its closing tag 20; the array below
// holds these 39 plus the padding.
constexpr size_t kUnknownLen = sizeof kUnknownName - 1;
// Its tags, padded for XdrPutTag.
constexpr char kUnknownTags[kUnknownLen * 2 + 5 + kXdrTagPad] =
    "<Error_in_Function></Error_in_Function>";

int CodeField(XdrOut& o, uint8_t* p, const XdrField& f);
int RunEnum(XdrOut& o, void* v, const XdrTypeInfo* t);
int RunStruct(XdrOut& o, uint8_t* base, const XdrTypeInfo* t);
int RunUnion(XdrOut& o, uint8_t* base, const XdrTypeInfo* t);

// Codes the value at p by a value code (Boolean ... WholeType) and its type, without going
// through exported routines.
int CodeValue(XdrOut& o, uint8_t* p, XdrOp op, const XdrTypeInfo* t) {
  XdrStream* s = o.s;
  switch (op) {
    // These write through o themselves; the calls further down get only the stream and therefore
    // go through Outside.
    case XdrOp::EnumType: return RunEnum(o, p, t);
    case XdrOp::StructType: return RunStruct(o, p, t);
    case XdrOp::UnionType: return RunUnion(o, p, t);
    case XdrOp::WholeType: return CodeField(o, p, t->fields[0]);
    default: break;
  }
  return o.Outside([=] {
    switch (op) {
      case XdrOp::Boolean: return XdrPrimitive<int32_t, XdrText::Bool, true>(s, p);
      case XdrOp::Enum: return XdrPrimitive<int32_t, XdrText::None, true>(s, p);
      case XdrOp::Integer: return XdrPrimitive<int16_t, XdrText::Signed, true>(s, p);
      case XdrOp::LongInteger: return XdrPrimitive<int32_t, XdrText::Signed, true>(s, p);
      case XdrOp::LongNatural: return XdrPrimitive<uint32_t, XdrText::Unsigned, true>(s, p);
      case XdrOp::Natural: return XdrPrimitive<uint16_t, XdrText::Unsigned, true>(s, p);
      case XdrOp::ShortInteger: return XdrPrimitive<int8_t, XdrText::Signed, true>(s, p);
      case XdrOp::ShortNatural: return XdrPrimitive<uint8_t, XdrText::Unsigned, true>(s, p);
      case XdrOp::Float: return XdrPrimitive<float, XdrText::None, false>(s, p);
      case XdrOp::Proc: return t->proc(s, p);
      default: return 0;
    }
  });
}

// The value code of type t: what its exported routine does.
XdrOp ValueOp(const XdrTypeInfo* t) {
  switch (t->kind) {
    case XdrKind::Primitive:
      switch (t->prim) {
        case XdrPrim::Boolean: return XdrOp::Boolean;
        case XdrPrim::Enum: return XdrOp::Enum;
        case XdrPrim::Integer: return XdrOp::Integer;
        case XdrPrim::LongInteger: return XdrOp::LongInteger;
        case XdrPrim::LongNatural: return XdrOp::LongNatural;
        case XdrPrim::Natural: return XdrOp::Natural;
        case XdrPrim::ShortInteger: return XdrOp::ShortInteger;
        case XdrPrim::ShortNatural: return XdrOp::ShortNatural;
        case XdrPrim::Float: return XdrOp::Float;
        // LongFloat, for one, has no value code here, so it is coded by calling the type's own
        // routine.
        default: return XdrOp::Proc;
      }
    case XdrKind::Enum: return XdrOp::EnumType;
    case XdrKind::Struct: return XdrOp::StructType;
    case XdrKind::Union: return XdrOp::UnionType;
    default: return XdrOp::WholeType;
  }
}

// Codes one field at p by its generated code.
int CodeField(XdrOut& o, uint8_t* p, const XdrField& f) {
  XdrStream* s = o.s;
  const XdrTypeInfo* t = f.type;
  switch (f.op) {
    case XdrOp::Sequence: {
      auto* seq = reinterpret_cast<XdrSeq<void>*>(p);
      // Worked out once before the loop, so the elements do not each repeat the lookup.
      const XdrOp op = ValueOp(t);
      return XdrSequenceOf(o, &seq->elements, &seq->count, f.bound, f.elemSize, t->minWire,
                           [&o, op, t](uint8_t* e) { return CodeValue(o, e, op, t); });
    }
    case XdrOp::FixedArray: {
      const XdrOp op = ValueOp(t);
      // The bound is the exact number of elements here; a sequence has a stored count and uses the
      // bound as its limit.
      return XdrElements(o, p, f.bound, f.elemSize,
                         [&o, op, t](uint8_t* e) { return CodeValue(o, e, op, t); });
    }
    case XdrOp::Bytes: {
      auto* b = reinterpret_cast<XdrBytesForm*>(p);
      return o.Outside([=] { return XdrBytes(s, &b->data, &b->length, f.bound); });
    }
    case XdrOp::FixedOpaque:
      return o.Outside([=, &f] { return XdrOpaque(s, p, uint16_t(f.bound)); });
    case XdrOp::String:
      return o.Outside([=, &f] { return XdrString(s, p, uint16_t(f.bound)); });
    case XdrOp::Optional:
      return o.Outside([=, &f] { return XdrOptional(s, p, f.elemSize, t->proc); });
    case XdrOp::Void:
      // No bytes and no text, which counts as success.
      return 1;
    default:
      return CodeValue(o, p, f.op, t);
  }
}

// A field of a primitive type (not in free mode) at depth d: its element and text, the same
// bytes as OpenTag, the primitive and CloseTag.
template <class T, XdrText text, bool clearsNewline>
[[gnu::always_inline]] inline int CodeLeaf(XdrOut& o, uint8_t* v, const XdrField& f, size_t d) {
  XdrStream* s = o.s;
  const size_t len = f.nameLen;
  // One check covers both tags, their indentation and the value, because the writes below do not
  // check again. At depth 2 a five-letter name asks for 2 * (2 + 5) + 16 = 30 bytes plus the
  // slack.
  if (!o.Need(2 * (d + len) + 16 + XdrStream::kSlack)) {
    return o.Outside([=, &f] {  // out of memory: piece by piece
      s->OpenTag(f.tag, len + 2);
      if (!XdrPrimitive<T, text, clearsNewline>(s, v)) return 0;
      s->CloseTag(f.tag + len + 2, len + 3);
      return 1;
    });
  }
  // f.tag holds both tags in a row: with a five-letter name the opening tag is the first 7
  // characters and the closing tag the 8 that start at offset 7.
  char* p = XdrPutTag(s->NewlineRule(o.p, d), f.tag, len + 2);
  uint32_t tmp;
  const int r = XdrMovePrimitive<T>(s, v, &tmp);
  p = XdrPutText<text>(p, tmp);
  // With the flag cleared the closing tag stays on the line of the value; a float leaves the flag
  // as it was.
  if constexpr (clearsNewline) s->m_bNewlinePending = false;
  if (!r) {  // the element stays open
    // Matches the fallback above, where OpenTag has run and CloseTag has not; the text position
    // must still be handed back.
    ++s->m_nDepth;
    o.p = p;
    return 0;
  }
  o.p = XdrPutTag(s->NewlineRule(p, d), f.tag + len + 2, len + 3);
  return 1;
}

// A structure field or union arm (not in free mode) at depth d: its element around its value.
[[gnu::always_inline]] inline int CodeMember(XdrOut& o, uint8_t* base, const XdrField& f,
                                             size_t d) {
  uint8_t* p = base + f.offset;
  // Primitives take the short way, with one room check for tags and text together. The other kinds
  // open their element, code the value and close it in separate steps.
  switch (f.op) {
    case XdrOp::Boolean: return CodeLeaf<int32_t, XdrText::Bool, true>(o, p, f, d);
    case XdrOp::Enum: return CodeLeaf<int32_t, XdrText::None, true>(o, p, f, d);
    case XdrOp::Integer: return CodeLeaf<int16_t, XdrText::Signed, true>(o, p, f, d);
    case XdrOp::LongInteger: return CodeLeaf<int32_t, XdrText::Signed, true>(o, p, f, d);
    case XdrOp::LongNatural: return CodeLeaf<uint32_t, XdrText::Unsigned, true>(o, p, f, d);
    case XdrOp::Natural: return CodeLeaf<uint16_t, XdrText::Unsigned, true>(o, p, f, d);
    case XdrOp::ShortInteger: return CodeLeaf<int8_t, XdrText::Signed, true>(o, p, f, d);
    case XdrOp::ShortNatural: return CodeLeaf<uint8_t, XdrText::Unsigned, true>(o, p, f, d);
    case XdrOp::Float: return CodeLeaf<float, XdrText::None, false>(o, p, f, d);
    default: break;
  }
  const size_t len = f.nameLen;
  o.Open(f.tag, len + 2, d);
  int r;
  switch (f.op) {  // the commonest kinds without the detour through CodeField
    case XdrOp::EnumType: r = RunEnum(o, p, f.type); break;
    case XdrOp::StructType: r = RunStruct(o, p, f.type); break;
    case XdrOp::UnionType: r = RunUnion(o, p, f.type); break;
    default: r = CodeField(o, p, f); break;
  }
  // Returning before Close leaves this element open in the text, as CodeLeaf does on failure.
  if (!r) return 0;
  o.Close(f.tag + len + 2, len + 3, d);
  return 1;
}

// Gives the index into t->fields for a discriminant. RunUnion reads -1 as a case without a body
// and anything lower as a value to refuse, so the default arm can be returned as it stands.
int32_t FindArm(const XdrTypeInfo* t, int32_t value) {
  if (const XdrArmIndex* x = t->armIndex) {
    // A slot holds the arm's position plus one, and 0 marks it empty. Other values can land in the
    // same slot, so the arm's own value is compared before it is accepted.
    const uint32_t k = x->slots[(uint32_t(value) * x->mul) >> x->shift];
    return k && t->arms[k - 1].value == value ? t->arms[k - 1].field : t->defaultArm;
  }
  // Branch-free lower bound: the arms are sorted by value.
  const XdrArm* a = t->arms;
  uint32_t n = t->armCount;
  // The comparison after the loop reads the first arm left, so an empty table has to leave here.
  if (!n) return t->defaultArm;
  // Moves a to the last arm not above the value. With arms 1, 3, 5, 7, 9 and value 7, n goes 5, 3,
  // 2, 1 while a moves to 5, then 7, and stays there because 9 is too large.
  while (n > 1) {
    const uint32_t half = n / 2;
    a = a[half].value <= value ? a + half : a;
    n -= half;
  }
  return a->value == value ? a->field : t->defaultArm;
}

// Free mode renders nothing (what it would write is never read): releases the first n fields.
int FreeFields(XdrOut& o, uint8_t* base, const XdrTypeInfo* t, uint32_t n) {
  // Results are combined with & so that a failing field does not keep the later ones from being
  // released.
  int r = 1;
  // Relies on the declared order of XdrOp: codes before StructType are skipped as having nothing
  // to release.
  for (uint32_t i = 0; i < n; ++i)
    if (t->fields[i].op >= XdrOp::StructType)
      r &= CodeField(o, base + t->fields[i].offset, t->fields[i]);
  return r;
}

// Codes the fields in table order, all at the depth read once at the start, since each finished
// element returns to it. The first failing field ends the run.
int RunStruct(XdrOut& o, uint8_t* base, const XdrTypeInfo* t) {
  XdrStream* s = o.s;
  if (s->m_nOperation == XdrStream::kFree) return FreeFields(o, base, t, t->fieldCount);
  const size_t d = s->Depth();
  for (uint32_t i = 0; i < t->fieldCount; ++i) {
    if (!CodeMember(o, base, t->fields[i], d)) {
      // Releases what the earlier fields allocated: if field 2 fails, fields 0 and 1 are freed.
      // The failing field is not among them, so its own codec has to clean up after itself.
      if (s->m_nOperation == XdrStream::kDecode && i) {
        o.Flush();
        XdrQuietFree quiet(s);
        FreeFields(o, base, t, i);
      }
      return 0;
    }
  }
  return 1;
}

// The discriminant is fields[0] and lies in the first four bytes of the value. The chosen arm is
// rendered inside a wrapper element, one level deeper than the discriminant.
int RunUnion(XdrOut& o, uint8_t* base, const XdrTypeInfo* t) {
  XdrStream* s = o.s;
  int32_t disc;
  if (s->m_nOperation == XdrStream::kFree) {
    // The stored discriminant alone tells which arm is live, so it must be unchanged since the
    // value was filled.
    std::memcpy(&disc, base, 4);
    const int32_t arm = FindArm(t, disc);
    if (arm >= 0) return CodeField(o, base + t->fields[arm].offset, t->fields[arm]);
    return arm == -1 ? 1 : 0;
  }
  const size_t d = s->Depth();
  if (!CodeMember(o, base, t->fields[0], d)) return 0;
  // Read only after CodeMember, because decoding has just stored it there.
  std::memcpy(&disc, base, 4);
  const size_t len = t->wrapperLen;
  o.Open(t->wrapperTag, len + 2, d);
  const int32_t arm = FindArm(t, disc);
  // The depth is read again because Open has raised it for the wrapper. An arm of -1 codes nothing
  // and leaves the wrapper empty.
  if (arm < -1 || (arm >= 0 && !CodeMember(o, base, t->fields[arm], s->Depth()))) return 0;
  o.Close(t->wrapperTag + len + 2, len + 3, d);
  return 1;
}

// Finds the table entry of a value or returns null; the bisection needs the names sorted by value.
const XdrEnumName* FindName(const XdrTypeInfo* t, int32_t value) {
  // Most enumerations run from their first value without gaps.
  if (t->nameCount) {
    // Tries the value's distance from the first one as the index: with names for 1 to 5, value 3
    // gives k = 2. The 64-bit difference cannot overflow, even for the extreme int32_t values.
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

// "<Name>value" then "</Name>" on a line of its own.
int RunEnum(XdrOut& o, void* v, const XdrTypeInfo* t) {
  XdrStream* s = o.s;
  if (s->m_nOperation == XdrStream::kFree) return 1;  // nothing to release, nothing rendered
  uint32_t tmp;
  const int r = XdrMovePrimitive<int32_t>(s, v, &tmp);
  s->m_bNewlinePending = false;
  // No tag has been written yet, so a failure here leaves no enumeration element open.
  if (!r) return 0;
  const int32_t value = int32_t(tmp);
  const XdrEnumName* e = FindName(t, value);
  // A value without a name is still coded and shown with its number, not refused.
  const char* tag = e ? e->tag : kUnknownTags;
  const size_t len = e ? e->nameLen : kUnknownLen;
  const size_t d = s->Depth();
  // Only the closing tag is indented, so the depth counts once: depth 3 and the 17-letter unknown
  // name need 3 + 34 + 16 = 53 bytes plus the slack.
  if (!o.Need(d + 2 * len + 16 + XdrStream::kSlack)) {
    return o.Outside([=] {  // out of memory: piece by piece
      s->OpenTag(tag, len + 2);
      XdrWriteI32(s, value);
      s->CloseTag(tag + len + 2, len + 3);
      return 1;
    });
  }
  // No line is pending: the opening tag stays on the current line.
  char* p = XdrPutI32(XdrPutTag(o.p, tag, len + 2), value);
  // Makes NewlineRule put the closing tag on a new line.
  s->m_bNewlinePending = true;
  o.p = XdrPutTag(s->NewlineRule(p, d), tag + len + 2, len + 3);
  return 1;
}

// A value coded as a whole by fields[0]: sequence types, string types, aliases.
int RunWhole(XdrOut& o, uint8_t* v, const XdrTypeInfo* t) { return CodeField(o, v, t->fields[0]); }

// An exported runner: allocates the value when given none, drops it when decoding fails.
template <int (*run)(XdrOut&, uint8_t*, const XdrTypeInfo*)>
int RunExported(XdrStream* s, void* v, const XdrTypeInfo* t) {
  // Set only when the value is allocated here, so a caller's object is never dropped on failure.
  void* own = nullptr;
  if (!v) {
    v = own = XdrAllocRoot(s, t->size);
    if (!v) return 0;
  }
  int r;
  {
    // The inner block ends the XdrOut's lifetime before the root may be dropped and before the
    // caller sees the stream again.
    XdrOut o(s);
    r = run(o, static_cast<uint8_t*>(v), t);
  }
  if (!r && own) XdrDropRoot(s, own);
  return r;
}

// RunExported takes a runner with a uint8_t* parameter, and a function pointer does not convert
// from RunEnum's void*.
int RunEnumAt(XdrOut& o, uint8_t* v, const XdrTypeInfo* t) { return RunEnum(o, v, t); }

}  // namespace

// Falls back to the fixed unknown name, so an unlisted value does not yield null.
const char* XdrEnumValueName(const XdrTypeInfo* t, int32_t value) {
  const XdrEnumName* e = FindName(t, value);
  return e ? e->name : kUnknownName;
}

int XdrRunEnum(XdrStream* s, void* v, const XdrTypeInfo* t) {
  return RunExported<RunEnumAt>(s, v, t);
}
int XdrRunStruct(XdrStream* s, void* v, const XdrTypeInfo* t) {
  return RunExported<RunStruct>(s, v, t);
}
int XdrRunUnion(XdrStream* s, void* v, const XdrTypeInfo* t) {
  return RunExported<RunUnion>(s, v, t);
}
int XdrRunSequence(XdrStream* s, void* v, const XdrTypeInfo* t) { return RunExported<RunWhole>(s, v, t); }
int XdrRunAlias(XdrStream* s, void* v, const XdrTypeInfo* t) { return RunExported<RunWhole>(s, v, t); }
int XdrRunString(XdrStream* s, void* v, const XdrTypeInfo* t) { return RunExported<RunWhole>(s, v, t); }

// The size is that in memory and the wire figure the least number of encoded bytes: an Integer
// takes 2 and 4, as XDR codes in units of four bytes.
#define APIXDR_PRIM(var, nm, fn, sz, wire, id)                                        \
  const XdrTypeInfo var = {nm, fn, sz, wire, nullptr, nullptr, XdrKind::Primitive,          \
                           XdrPrim::id, nullptr, 0, nullptr, 0, kXdrNoDefault, nullptr, 0, nullptr, 0}
APIXDR_PRIM(kXdrPrimBoolean, "Boolean", XdrBoolean, 4, 4, Boolean);
APIXDR_PRIM(kXdrPrimEnum, "Enum", XdrEnum, 4, 4, Enum);
APIXDR_PRIM(kXdrPrimInteger, "Integer", XdrInteger, 2, 4, Integer);
APIXDR_PRIM(kXdrPrimLongInteger, "LongInteger", XdrLongInteger, 4, 4, LongInteger);
// Carries the id LongInteger, so as an array element it gets signed text: 4294967295 appears as
// -1.
APIXDR_PRIM(kXdrPrimUINT, "UINT", XdrUINT, 4, 4, LongInteger);
APIXDR_PRIM(kXdrPrimLongNatural, "LongNatural", XdrLongNatural, 4, 4, LongNatural);
APIXDR_PRIM(kXdrPrimNatural, "Natural", XdrNatural, 2, 4, Natural);
APIXDR_PRIM(kXdrPrimShortInteger, "ShortInteger", XdrShortInteger, 1, 4, ShortInteger);
APIXDR_PRIM(kXdrPrimShortNatural, "ShortNatural", XdrShortNatural, 1, 4, ShortNatural);
APIXDR_PRIM(kXdrPrimFloat, "Float", XdrFloat, 4, 4, Float);
// Carries the id Float, so as an element it moves as four raw bytes with the text kind None.
APIXDR_PRIM(kXdrPrimLongNatural2, "LongNatural2", XdrLongNatural2, 4, 4, Float);
APIXDR_PRIM(kXdrPrimLongFloat, "LongFloat", XdrLongFloat, 8, 0, LongFloat);
APIXDR_PRIM(kXdrPrimVoid, "Void", XdrVoid, 0, 0, Void);
#undef APIXDR_PRIM

}  // namespace apixdr
