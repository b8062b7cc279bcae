// Every type of the library: a generated value encodes, decodes to the same bytes again, renders
// well-formed XML, and frees cleanly; bounds N and N+1; truncated input fails cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "XdrTestSupport.h"
#include "apixdr/XdrTables.h"

using namespace apixdr;
using namespace apixdr::test;

namespace {

std::vector<const XdrTypeInfo*> AllGenerated() {
  uint32_t n = 0;
  const XdrTypeInfo* const* all = XdrAllTypes(&n);
  std::vector<const XdrTypeInfo*> out;
  for (uint32_t i = 0; i < n; ++i)
    if (all[i]->kind != XdrKind::Primitive) out.push_back(all[i]);
  return out;
}

// Encodes v, decodes it, encodes the decoded value again; fills the first error into *why.
bool RoundTrip(const XdrTypeInfo* t, void* v, std::string* why, Bytes* wire = nullptr) {
  Bytes first, second;
  if (!Encode(t->proc, v, &first)) {
    *why = "encode failed";
    return false;
  }
  std::string xml;
  uint16_t used = 0;
  void* back = Decode(t->proc, first, &xml, &used);
  if (!back) {
    *why = "decode failed: " + Hex(first);
    return false;
  }
  bool ok = true;
  if (used != first.size()) {
    *why = "decode left bytes unread";
    ok = false;
  } else if (!Encode(t->proc, back, &second) || second != first) {
    *why = "second encoding differs: " + Hex(first) + " / " + Hex(second);
    ok = false;
  } else if (std::string err; !WellFormed(xml, &err)) {
    *why = "XML not well-formed (" + err + "): " + xml;
    ok = false;
  }
  FreeValue(t, back);
  if (wire) *wire = first;
  return ok;
}

}  // namespace

TEST(RoundTrip, EveryTypeEncodesDecodesAndEncodesTheSameBytes) {
  const auto types = AllGenerated();
  ASSERT_GT(types.size(), 2000u);
  size_t tested = 0;
  for (const XdrTypeInfo* t : types) {
    if (Unencodable(t)) continue;
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      std::mt19937 rng(seed * 7919u + uint32_t(std::strlen(t->name)));
      void* v = MakeValue(t, rng);
      std::string why;
      EXPECT_TRUE(RoundTrip(t, v, &why)) << t->name << " seed " << seed << ": " << why;
      FreeValue(t, v);
    }
    ++tested;
  }
  EXPECT_EQ(tested, types.size());
}

TEST(RoundTrip, FreeModeWithNoAddressAllocatesAndPublishes) {
  for (const XdrTypeInfo* t : AllGenerated()) {
    XdrStream s;
    s.Reset(XdrStream::kFree, nullptr, 0);
    // A zeroed union whose discriminant 0 has no arm fails (so do values that hold one); the
    // value is published all the same.
    const int r = t->proc(&s, nullptr);
    if (t->kind == XdrKind::Enum || t->kind == XdrKind::Sequence || t->kind == XdrKind::String) {
      EXPECT_EQ(r, 1) << t->name;
    }
    ASSERT_NE(s.m_pRootObject, nullptr) << t->name;
    std::free(s.m_pRootObject);
  }
}

// A wire unit count / length word, then zero bytes.
static Bytes CountThenZeros(uint32_t count, size_t zeros) {
  Bytes b = {uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
  b.resize(4 + zeros, 0);
  return b;
}

// Sequence and string types at their maximum N and at N + 1, both directions.
TEST(Bounds, SequenceAndStringTypesAcceptNAndRefuseNPlusOne) {
  std::mt19937 rng(5);
  for (const XdrTypeInfo* t : AllGenerated()) {
    if (t->kind != XdrKind::Sequence && t->kind != XdrKind::String) continue;
    const XdrField& f = t->fields[0];
    const uint32_t n = f.bound;
    const uint32_t unit = t->kind == XdrKind::String ? 1 : f.type->minWire;
    const uint64_t wireN = 4 + uint64_t(n) * unit + 3;
    // N + 1 on the wire always fails, however many bytes follow.
    {
      int r = -1;
      void* v = Decode(t->proc, CountThenZeros(n + 1, 65000), nullptr, nullptr, &r);
      EXPECT_EQ(r, 0) << t->name;
      EXPECT_EQ(v, nullptr) << t->name;
    }
    if (t->kind == XdrKind::String) {
      if (n < 65535) {  // N + 1 characters in memory fail to encode
        std::string text(n + 1, 'x');
        char* p = text.data();
        Bytes out;
        EXPECT_FALSE(Encode(t->proc, &p, &out)) << t->name;
      }
      if (wireN <= 65535) {
        std::string text(n, 'y');
        char* p = text.data();
        Bytes out;
        ASSERT_TRUE(Encode(t->proc, &p, &out)) << t->name;
        void* back = Decode(t->proc, out);
        ASSERT_NE(back, nullptr) << t->name;
        EXPECT_EQ(std::strlen(*static_cast<char**>(back)), n) << t->name;
        FreeValue(t, back);
      }
      continue;
    }
    // Sequence: N + 1 elements in memory fail to encode (when the count fits 16 bits).
    if (n < 65535 && !Unencodable(f.type)) {
      XdrSeq<void> seq{uint16_t(n + 1), std::calloc(n + 1, f.elemSize)};
      for (uint32_t i = 0; i <= n; ++i)
        FillValue(f.type, static_cast<uint8_t*>(seq.elements) + i * f.elemSize, rng, 1);
      Bytes out;
      EXPECT_FALSE(Encode(t->proc, &seq, &out)) << t->name;
      if (wireN + uint64_t(n) * 64 <= 65535) {
        seq.count = uint16_t(n);
        std::string why;
        EXPECT_TRUE(RoundTrip(t, &seq, &why)) << t->name << ": " << why;
        seq.count = uint16_t(n + 1);
      }
      XdrStream s;
      s.Reset(XdrStream::kFree, nullptr, 0);
      t->proc(&s, &seq);
    }
  }
}

// Bounded fields of structures: a string, opaque or sequence field holding N passes, N + 1 fails.
TEST(Bounds, BoundedStructureFieldsAcceptNAndRefuseNPlusOne) {
  size_t checked = 0;
  for (const XdrTypeInfo* t : AllGenerated()) {
    if (t->kind != XdrKind::Struct || Unencodable(t)) continue;
    for (uint32_t i = 0; i < t->fieldCount; ++i) {
      const XdrField& f = t->fields[i];
      const bool text = f.form == XdrForm::String || f.form == XdrForm::Bytes;
      if (!(text || f.form == XdrForm::Sequence) || f.bound >= 65535) continue;
      if (f.form == XdrForm::Sequence && Unencodable(f.type)) continue;
      if (f.bound > 2000) continue;  // keeps the encoding within the 16-bit capacity
      for (uint32_t len : {f.bound, f.bound + 1}) {
        std::mt19937 rng(len);
        void* v = MakeValue(t, rng, 1);
        uint8_t* p = static_cast<uint8_t*>(v) + f.offset;
        // Replace the field with one of length len.
        XdrStream fr;
        fr.Reset(XdrStream::kFree, nullptr, 0);
        if (f.form == XdrForm::String) {
          XdrString(&fr, p, 0);
          char* s = static_cast<char*>(std::malloc(len + 1));
          std::memset(s, 'k', len);
          s[len] = 0;
          *reinterpret_cast<char**>(p) = s;
        } else if (f.form == XdrForm::Bytes) {
          auto* b = reinterpret_cast<XdrBytesForm*>(p);
          std::free(b->data);
          b->length = uint16_t(len);
          b->data = static_cast<uint8_t*>(std::malloc(len ? len : 1));
          std::memset(b->data, 'k', len);
        } else {
          auto* seq = reinterpret_cast<XdrSeq<void>*>(p);
          XdrSequence(&fr, &seq->elements, &seq->count, f.bound, f.elemSize, f.type->proc);
          seq->count = uint16_t(len);
          seq->elements = std::calloc(len ? len : 1, f.elemSize);
          std::mt19937 r2(1);
          for (uint32_t k = 0; k < len; ++k)
            FillValue(f.type, static_cast<uint8_t*>(seq->elements) + k * f.elemSize, r2, 0);
        }
        std::string why;
        if (len == f.bound) {
          EXPECT_TRUE(RoundTrip(t, v, &why)) << t->name << "." << f.name << ": " << why;
        } else {
          Bytes out;
          EXPECT_FALSE(Encode(t->proc, v, &out)) << t->name << "." << f.name;
        }
        FreeValue(t, v);
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 50u);
}

// Truncated at every byte, nested encodings fail cleanly: no root object, nothing leaked
// (LeakSanitizer), no read past the bytes given (AddressSanitizer).
TEST(Truncation, EveryPrefixOfNestedEncodingsFails) {
  const char* names[] = {"CopyJobSOAParameters", "BJSStateChangedReport", "AuthorizationItemSeq",
                         "CopyJobAVPSeq",        "StatusChngNotifyParams", "DocumentAVPSeq",
                         "SMServiceAVPSeq",      "JobNotifyParams"};
  for (const char* name : names) {
    const XdrTypeInfo* t = XdrFindType(name);
    ASSERT_NE(t, nullptr) << name;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      std::mt19937 rng(seed);
      void* v = MakeValue(t, rng, 4);
      Bytes wire;
      std::string why;
      ASSERT_TRUE(RoundTrip(t, v, &why, &wire)) << name << ": " << why;
      FreeValue(t, v);
      for (size_t cut = 0; cut < wire.size(); ++cut) {
        Bytes part(wire.begin(), wire.begin() + long(cut));
        int r = -1;
        void* back = Decode(t->proc, part, nullptr, nullptr, &r);
        EXPECT_EQ(r, 0) << name << " cut at " << cut << " of " << wire.size();
        EXPECT_EQ(back, nullptr);
        if (back) FreeValue(t, back);
      }
    }
  }
}

// Decoding into a caller's value that then fails leaves every pointer field of it released.
TEST(Truncation, FailedDecodeIntoCallersValueReleasesWhatItAllocated) {
  const XdrTypeInfo* t = XdrFindType("CopyJobSOAParameters");
  ASSERT_NE(t, nullptr);
  std::mt19937 rng(3);
  void* v = MakeValue(t, rng, 4);
  Bytes wire;
  ASSERT_TRUE(Encode(t->proc, v, &wire));
  FreeValue(t, v);
  wire.resize(wire.size() - 1);
  std::vector<uint8_t> mem(t->size, 0xAB);
  auto* buf = new uint8_t[wire.size()];
  std::memcpy(buf, wire.data(), wire.size());
  XdrStream s;
  s.Reset(XdrStream::kDecode, buf, uint16_t(wire.size()));
  EXPECT_EQ(t->proc(&s, mem.data()), 0);
  EXPECT_EQ(s.m_pRootObject, nullptr);
  delete[] buf;
}
