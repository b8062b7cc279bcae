/*
 * Builds random values from the type tables, runs codecs over them and examines the resulting
 * bytes and XML. FillValue and FillField call each other down the table while a depth budget
 * shrinks, which ends recursive types. Values live on the C heap: MakeValue and a successful
 * Decode hand one to the caller, and FreeValue releases it with its contents. Each coding run uses
 * a stream of its own, so no state passes from one run to the next.
 */
#include "XdrTestSupport.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace apixdr::test {

namespace {

uint32_t Pick(std::mt19937& rng, uint32_t lo, uint32_t hi) {  // inclusive
  return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
}

// Copies raw random bits into the value, so a float can be any pattern, NaN included. Types
// without a case, such as LongFloat, stay as they were.
void FillPrim(const XdrTypeInfo* t, void* p, std::mt19937& rng) {
  const uint32_t r = rng();
  switch (t->prim) {
    case XdrPrim::Boolean: {
      int32_t b = int32_t(r & 1);
      std::memcpy(p, &b, 4);
      break;
    }
    case XdrPrim::Enum:
    case XdrPrim::LongInteger:
    case XdrPrim::LongNatural:
    case XdrPrim::Float:
      std::memcpy(p, &r, 4);
      break;
    case XdrPrim::Integer:
    case XdrPrim::Natural:
      std::memcpy(p, &r, 2);
      break;
    case XdrPrim::ShortInteger:
    case XdrPrim::ShortNatural:
      std::memcpy(p, &r, 1);
      break;
    default:
      break;
  }
}

std::string RandomText(std::mt19937& rng, uint32_t len) {
  // Includes a blank and the characters XML must escape, but no zero byte, so a string's length is
  // the length asked for.
  static const char kChars[] = "abcXYZ019 &<>_-.";
  std::string s;
  // The array has 16 characters and a terminator, so sizeof is 17 and the last index drawn is 15.
  for (uint32_t i = 0; i < len; ++i) s += kChars[Pick(rng, 0, sizeof kChars - 2)];
  return s;
}

}  // namespace

// A plain field passes the budget on unchanged, while sequences, arrays and optional values use up
// one level. From a budget of 3, sequences nested in each other get 2, 1 and 0, and at 0 they are
// left empty.
void FillField(const XdrField& f, void* p, std::mt19937& rng, int depth, int maxDepth) {
  switch (f.form) {
    case XdrForm::Plain:
      FillValue(f.type, p, rng, maxDepth - depth);
      break;
    case XdrForm::Sequence: {
      auto* seq = static_cast<XdrSeq<void>*>(p);
      const uint32_t n = depth >= maxDepth ? 0 : Pick(rng, 0, std::min<uint32_t>(f.bound, 2));
      seq->count = uint16_t(n);
      // Zeroed, because FillValue expects that of its target and leaves some parts untouched.
      seq->elements = n ? std::calloc(n, f.elemSize) : nullptr;
      for (uint32_t i = 0; i < n; ++i)
        FillValue(f.type, static_cast<uint8_t*>(seq->elements) + i * f.elemSize, rng,
                  maxDepth - depth - 1);
      break;
    }
    case XdrForm::FixedArray:
      for (uint32_t i = 0; i < f.bound; ++i)
        FillValue(f.type, static_cast<uint8_t*>(p) + i * f.elemSize, rng, maxDepth - depth - 1);
      break;
    case XdrForm::Bytes: {
      auto* b = static_cast<XdrBytesForm*>(p);
      // Lengths from 0 to 9 reach each remainder modulo four, and so each amount of XDR padding,
      // if the bound allows them.
      const uint32_t n = Pick(rng, 0, std::min<uint32_t>(f.bound, 9));
      std::string text = RandomText(rng, n);
      b->length = uint16_t(n);
      b->data = n ? static_cast<uint8_t*>(std::malloc(n)) : nullptr;
      if (n) std::memcpy(b->data, text.data(), n);
      break;
    }
    case XdrForm::FixedOpaque: {
      std::string text = RandomText(rng, f.bound);
      std::memcpy(p, text.data(), f.bound);
      break;
    }
    case XdrForm::String: {
      const uint32_t n = Pick(rng, 0, std::min<uint32_t>(f.bound, 9));
      std::string text = RandomText(rng, n);
      // One byte more for the terminator; an empty string is therefore a real allocation and not
      // null.
      char* s = static_cast<char*>(std::malloc(n + 1));
      std::memcpy(s, text.c_str(), n + 1);
      *static_cast<char**>(p) = s;
      break;
    }
    case XdrForm::Optional: {
      void* v = nullptr;
      // Present about half the time, and absent once the budget is spent.
      if (depth < maxDepth && (rng() & 1)) {
        v = std::calloc(1, f.elemSize);
        FillValue(f.type, v, rng, maxDepth - depth - 1);
      }
      *static_cast<void**>(p) = v;
      break;
    }
    case XdrForm::Void:
      break;
  }
}

void FillValue(const XdrTypeInfo* t, void* p, std::mt19937& rng, int maxDepth) {
  uint8_t* base = static_cast<uint8_t*>(p);
  switch (t->kind) {
    case XdrKind::Primitive:
      FillPrim(t, p, rng);
      break;
    case XdrKind::Enum: {
      // An enumeration without names gets 0, since there is nothing to pick from.
      int32_t v = t->nameCount ? t->names[Pick(rng, 0, t->nameCount - 1)].value : 0;
      std::memcpy(p, &v, 4);
      break;
    }
    case XdrKind::Struct:
      for (uint32_t i = 0; i < t->fieldCount; ++i)
        FillField(t->fields[i], base + t->fields[i].offset, rng, 0, maxDepth);
      break;
    case XdrKind::Union: {
      // An arm, or the default when there is one (a value no case lists).
      const uint32_t choices = t->armCount + (t->defaultArm != kXdrNoDefault ? 1 : 0);
      // Needs at least one arm or a default, as choices is unsigned and 0 - 1 would wrap.
      const uint32_t k = Pick(rng, 0, choices - 1);
      int32_t disc, field;
      if (k < t->armCount) {
        disc = t->arms[k].value;
        field = t->arms[k].field;
      } else {
        // One above the last arm is unlisted because arms are sorted by value: with arms 1, 2 and
        // 5, k = 3 gives 6.
        disc = t->armCount ? t->arms[t->armCount - 1].value + 1 : 0;
        field = t->defaultArm;
      }
      std::memcpy(base, &disc, 4);
      // A negative field means that this choice has no body to fill.
      if (field >= 0) FillField(t->fields[field], base + t->fields[field].offset, rng, 0, maxDepth);
      break;
    }
    case XdrKind::Sequence:
    case XdrKind::Alias:
    case XdrKind::String:
      FillField(t->fields[0], base, rng, 0, maxDepth);
      break;
  }
}

void* MakeValue(const XdrTypeInfo* t, std::mt19937& rng, int maxDepth) {
  // A type of size 0 still gets one byte, because calloc may return null for none.
  void* v = std::calloc(1, t->size ? t->size : 1);
  FillValue(t, v, rng, maxDepth);
  return v;
}

// The codec in free mode releases what the value points to; the value itself goes last, since the
// codec reads it.
void FreeValue(const XdrTypeInfo* t, void* v) {
  if (!v) return;
  XdrStream s;
  s.Reset(XdrStream::kFree, nullptr, 0);
  t->proc(&s, v);
  std::free(v);
}

bool Encode(XdrProc proc, void* v, Bytes* out, uint16_t capacity, std::string* xml) {
  // Capacity 0 still gets a real buffer, while the stream is told 0.
  Bytes buf(capacity ? capacity : 1);
  XdrStream s;
  s.Reset(XdrStream::kEncode, buf.data(), capacity);
  const int r = proc(&s, v);
  // Taken before the result is checked, so a failed run also shows how far its text got.
  if (xml) *xml = s.GetXml();
  // The codec allocated this object itself, so nobody else will release it. A second stream is
  // needed because s is set to encode.
  if (s.m_pRootObject && s.m_pRootObject != v) {  // a codec given no address
    XdrStream f;
    f.Reset(XdrStream::kFree, nullptr, 0);
    proc(&f, s.m_pRootObject);
    std::free(s.m_pRootObject);
  }
  // On failure *out keeps its former content.
  if (!r) return false;
  buf.resize(s.m_nBytesDone);
  *out = std::move(buf);
  return true;
}

void* Decode(XdrProc proc, const Bytes& in, std::string* xml, uint16_t* used, int* result) {
  auto* buf = new uint8_t[in.size() ? in.size() : 1];
  if (!in.empty()) std::memcpy(buf, in.data(), in.size());
  XdrStream s;
  s.Reset(XdrStream::kDecode, buf, uint16_t(in.size()));
  const int r = proc(&s, nullptr);
  // Released before the value is returned, so a value still pointing into the input would show up
  // under ASan.
  delete[] buf;
  if (xml) *xml = s.GetXml();
  if (used) *used = s.m_nBytesDone;
  if (result) *result = r;
  if (!r) {
    std::free(s.m_pRootObject);  // must already be null after a failed decode
    return nullptr;
  }
  // The caller now owns the object and passes it to FreeValue.
  return s.m_pRootObject;
}

bool WellFormed(const std::string& xml, std::string* error) {
  // The rendered text may hold several elements side by side, but an XML document needs a single
  // root.
  const std::string doc = "<r>" + xml + "</r>";
  xmlDocPtr d = xmlReadMemory(doc.data(), int(doc.size()), "x.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!d) {
    if (error) {
      const xmlError* e = xmlGetLastError();
      *error = e && e->message ? e->message : "parse error";
    }
    return false;
  }
  xmlFreeDoc(d);
  return true;
}

std::vector<std::string> XPathValues(const std::string& xml, const std::string& xpath) {
  std::vector<std::string> out;
  const std::string doc = "<r>" + xml + "</r>";
  xmlDocPtr d = xmlReadMemory(doc.data(), int(doc.size()), "x.xml", nullptr, XML_PARSE_NONET);
  // Malformed text gives an empty result, just like an expression that selects nothing.
  if (!d) return out;
  xmlXPathContextPtr ctx = xmlXPathNewContext(d);
  xmlXPathObjectPtr res = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx);
  // An expression that yields a number or a string has no node set.
  if (res && res->nodesetval) {
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) {
      xmlChar* c = xmlNodeGetContent(res->nodesetval->nodeTab[i]);
      out.emplace_back(c ? reinterpret_cast<const char*>(c) : "");
      xmlFree(c);
    }
  }
  // The node set points into the document, so the document is freed last.
  xmlXPathFreeObject(res);
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(d);
  return out;
}

// Two lower-case digits per byte with blanks between: bytes 0 and 31 give "00 1f".
std::string Hex(const Bytes& b) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}

// Pairs up hex digits and skips other characters. "1f 2" gives the single byte 31, as the unpaired
// last digit is dropped.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

namespace {
// Follows only parts that are always encoded: plain fields, fixed arrays and a union's
// discriminant. Sequences can be empty and optional values absent, so they do not count.
bool UnencodableImpl(const XdrTypeInfo* t, std::map<const XdrTypeInfo*, bool>& memo) {
  if (!t) return false;
  auto it = memo.find(t);
  if (it != memo.end()) return it->second;
  // Entered before the fields are visited, so a type that contains itself finds an answer and the
  // recursion ends.
  memo[t] = false;
  bool bad = t->prim == XdrPrim::LongFloat;
  if (t->kind == XdrKind::Union) {
    bad = UnencodableImpl(t->fields[0].type, memo);  // arms are optional choices
  } else {
    for (uint32_t i = 0; i < t->fieldCount && !bad; ++i)
      if (t->fields[i].form == XdrForm::Plain || t->fields[i].form == XdrForm::FixedArray)
        bad = UnencodableImpl(t->fields[i].type, memo);
  }
  memo[t] = bad;
  return bad;
}
}  // namespace

bool Unencodable(const XdrTypeInfo* t) {
  std::map<const XdrTypeInfo*, bool> memo;
  return UnencodableImpl(t, memo);
}

}  // namespace apixdr::test
