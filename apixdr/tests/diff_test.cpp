// Differential test against rpcgen's routines on libtirpc: for every type, our encoding decodes
// with libtirpc to a value that encodes to the same bytes, and libtirpc's bytes decode with ours.
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "RpcgenTable.h"
#include "XdrTestSupport.h"

using namespace apixdr;
using namespace apixdr::test;

namespace {

// Decodes with rpcgen's routine and encodes the result again; false when either step fails.
bool ThroughTirpc(const RpcgenEntry& e, const Bytes& in, Bytes* out) {
  std::vector<char> src(in.begin(), in.end());
  // Zeroed because libtirpc allocates where it finds a null pointer while decoding, and because
  // xdr_free must cope with a value that was only partly decoded.
  void* obj = std::calloc(1, e.size);
  XDR x;
  xdrmem_create(&x, src.data(), u_int(src.size()), XDR_DECODE);
  // The position must reach the end, so a decode that leaves bytes over counts as a failure.
  bool ok = e.proc(&x, obj) && xdr_getpos(&x) == in.size();
  xdr_destroy(&x);
  if (ok) {
    // The spare 64 bytes let a somewhat longer encoding succeed, so that it shows up as a
    // difference in the comparison.
    std::vector<char> dst(in.size() + 64);
    xdrmem_create(&x, dst.data(), u_int(dst.size()), XDR_ENCODE);
    ok = e.proc(&x, obj);
    if (ok) out->assign(dst.begin(), dst.begin() + xdr_getpos(&x));
    xdr_destroy(&x);
  }
  // Frees only what the object points to, hence the separate free of the object itself.
  xdr_free(reinterpret_cast<xdrproc_t>(e.proc), static_cast<char*>(obj));
  std::free(obj);
  return ok;
}

// What kinds of definition a type uses, for the coverage check.
void Kinds(const XdrTypeInfo* t, std::set<std::string>* kinds) {
  switch (t->kind) {
    case XdrKind::Enum: kinds->insert("enum"); break;
    case XdrKind::Struct: kinds->insert("struct"); break;
    case XdrKind::Union:
      kinds->insert(t->defaultArm != kXdrNoDefault ? "union with default" : "union");
      break;
    case XdrKind::Sequence: kinds->insert("sequence"); break;
    case XdrKind::String: kinds->insert("string"); break;
    default: break;
  }
  // Looks at the type's own fields without descending; nested types add their kinds when the main
  // loop reaches them.
  for (uint32_t i = 0; i < t->fieldCount; ++i) {
    switch (t->fields[i].form) {
      case XdrForm::Optional: kinds->insert("optional"); break;
      case XdrForm::FixedArray: kinds->insert("fixed array"); break;
      case XdrForm::Bytes: kinds->insert("opaque"); break;
      case XdrForm::String: kinds->insert("string"); break;
      case XdrForm::Sequence:
        kinds->insert(t->kind == XdrKind::Struct ? "nested sequence" : "sequence");
        break;
      default: break;
    }
  }
}

}  // namespace

// Takes each value through our encoder, libtirpc's decoder and encoder, our decoder and our
// encoder again, comparing the bytes after each side's turn.
TEST(Differential, EveryTypeAgreesWithTirpc) {
  std::map<std::string, const RpcgenEntry*> rpcgen;
  for (size_t i = 0; i < kRpcgenTypeCount; ++i) rpcgen[kRpcgenTypes[i].name] = &kRpcgenTypes[i];
  uint32_t n = 0;
  const XdrTypeInfo* const* all = XdrAllTypes(&n);
  std::set<std::string> kinds;
  size_t compared = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const XdrTypeInfo* t = all[i];
    // An unencodable type could not supply the bytes that the comparison starts from.
    if (t->kind == XdrKind::Primitive || Unencodable(t)) continue;
    auto it = rpcgen.find(t->name);
    ASSERT_NE(it, rpcgen.end()) << t->name;
    for (uint32_t seed = 1; seed <= 2; ++seed) {
      // Depends only on the seed and the type's index, so a failure repeats: seed 2 at index 5
      // gives 67.
      std::mt19937 rng(seed * 31u + i);
      void* v = MakeValue(t, rng);
      Bytes ours, theirs, again;
      ASSERT_TRUE(Encode(t->proc, v, &ours)) << t->name;
      FreeValue(t, v);
      ASSERT_TRUE(ThroughTirpc(*it->second, ours, &theirs)) << t->name << ": " << Hex(ours);
      EXPECT_EQ(Hex(theirs), Hex(ours)) << t->name;
      void* back = Decode(t->proc, theirs);
      ASSERT_NE(back, nullptr) << t->name << ": " << Hex(theirs);
      EXPECT_TRUE(Encode(t->proc, back, &again)) << t->name;
      EXPECT_EQ(Hex(again), Hex(theirs)) << t->name;
      FreeValue(t, back);
    }
    Kinds(t, &kinds);
    ++compared;
  }
  // Keeps the test from passing when most types are missing or skipped.
  EXPECT_GT(compared, 2000u);
  // Each form of definition must have occurred at least once, or agreement would say nothing about
  // it.
  for (const char* k : {"enum", "struct", "union", "union with default", "sequence",
                        "nested sequence", "optional", "fixed array", "string", "opaque"})
    EXPECT_TRUE(kinds.count(k)) << "no type of kind " << k;
}

// Malformed input is refused by both: a union value without arm, a count above the bound.
TEST(Differential, BothRefuseTheSameMalformedInput) {
  // The last case announces 13 characters and supplies all of them with 3 bytes of padding, so the
  // count is at fault and not a short input.
  struct Case {
    const char* type;
    const char* hex;
  } cases[] = {
      {"AuthorizationTypeUnion", "00000009 00000001"},
      {"EncodedString", "00000000 00000029" "00000000000000000000000000000000000000000000"},
      {"PINNumber", "0000000d 31323334 35363738 39303132 33000000"},
  };
  std::map<std::string, const RpcgenEntry*> rpcgen;
  for (size_t i = 0; i < kRpcgenTypeCount; ++i) rpcgen[kRpcgenTypes[i].name] = &kRpcgenTypes[i];
  for (const Case& c : cases) {
    const XdrTypeInfo* t = XdrFindType(c.type);
    ASSERT_NE(t, nullptr);
    Bytes in = FromHex(c.hex), out;
    EXPECT_FALSE(ThroughTirpc(*rpcgen.at(c.type), in, &out)) << c.type;
    // Starts at a value the codec does not return on refusal, so the check for 0 shows that Decode
    // really reported its result.
    int r = -1;
    EXPECT_EQ(Decode(t->proc, in, nullptr, nullptr, &r), nullptr);
    EXPECT_EQ(r, 0) << c.type;
  }
}
