// libYarroApiXdr.so exports "Xdr" + every type name and the fourteen primitives, nothing else,
// and the lookup by name finds them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "DynamicExports.h"
#include "apixdr/XdrLookup.h"
#include "apixdr/XdrStream.h"

namespace {

// Compares the names a shared library really exports with a list built from the primitives below
// plus the manifest, in both directions, and decodes one value through a codec looked up by type
// name. Each test that needs a lookup loads its own XdrCodecLibrary, and Load has to succeed
// before Find or FindSymbol can return anything.
const char* const kPrimitives[] = {
    "XdrBoolean", "XdrEnum", "XdrInteger", "XdrLongInteger", "XdrUINT", "XdrLongNatural",
    "XdrNatural", "XdrShortInteger", "XdrShortNatural", "XdrFloat", "XdrLongNatural2",
    "XdrString", "XdrLongFloat", "XdrVoid"};

std::set<std::string> ManifestExports() {
  std::set<std::string> names(std::begin(kPrimitives), std::end(kPrimitives));
  std::ifstream in(APIXDR_MANIFEST);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name;
    // Takes the first blank-delimited word of a line, so an empty line adds nothing and further
    // columns are ignored.
    if (ls >> name) names.insert("Xdr" + name);
  }
  return names;
}

}  // namespace

TEST(Exports, EveryManifestNameResolves) {
  XdrCodecLibrary lib;
  ASSERT_TRUE(lib.Load(APIXDR_SO_PATH)) << lib.Error();
  const auto names = ManifestExports();
  // An unopened manifest would leave just the fourteen primitives and the loop below would pass on
  // them; the size check rules that out.
  ASSERT_GT(names.size(), 2000u);
  for (const std::string& n : names) EXPECT_NE(lib.FindSymbol(n), nullptr) << n;
  // Find takes the bare type name, while FindSymbol takes the full symbol with its "Xdr" prefix.
  EXPECT_NE(lib.Find("CopyJobUnion"), nullptr);
  EXPECT_EQ(lib.Find("NoSuchType"), nullptr);
  EXPECT_EQ(lib.Find("NoSuchType"), nullptr);  // cached miss
  EXPECT_EQ(lib.FindSymbol("XdrSequence"), nullptr);  // frame internals stay hidden
}

TEST(Exports, NothingElseIsExported) {
  const std::optional<std::set<std::string>> names = DynamicExports(APIXDR_SO_PATH);
  ASSERT_TRUE(names.has_value());
  const std::set<std::string>& exported = *names;
  const auto expected = ManifestExports();
  for (const std::string& n : exported) EXPECT_TRUE(expected.count(n)) << "unexpected export " << n;
  for (const std::string& n : expected) EXPECT_TRUE(exported.count(n)) << "missing export " << n;
}

TEST(Exports, ResolvedCodecDecodesThroughTheLibrary) {
  XdrCodecLibrary lib;
  ASSERT_TRUE(lib.Load(APIXDR_SO_PATH));
  XdrProc proc = lib.Find("AuthorizationItem");
  ASSERT_NE(proc, nullptr);
  // Four big-endian words: level 2, the inner level 2, pathwayType 1 and state 1.
  uint8_t wire[16] = {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1};
  XdrStream s;
  s.Reset(XdrStream::kDecode, wire, sizeof wire);
  // With a null address the decoder allocates the value itself and leaves it in m_pRootObject.
  ASSERT_EQ(proc(&s, nullptr), 1);
  ASSERT_NE(s.m_pRootObject, nullptr);
  EXPECT_EQ(s.m_nBytesDone, 16);
  EXPECT_NE(s.GetXml().find("<PTjobStatus>1"), std::string::npos);
  // Reset keeps m_pRootObject, so the free pass can still reach the value. That pass releases what
  // the value owns; the root block itself is left to std::free, which must come last.
  s.Reset(XdrStream::kFree, nullptr, 0);
  EXPECT_EQ(proc(&s, s.m_pRootObject), 1);
  std::free(s.m_pRootObject);
}

TEST(Exports, LoadFailureIsReported) {
  XdrCodecLibrary lib;
  EXPECT_FALSE(lib.Load("/nonexistent/libYarroApiXdr.so"));
  EXPECT_FALSE(lib.Error().empty());
  EXPECT_EQ(lib.Find("AuthorizationItem"), nullptr);
  EXPECT_NE(XdrCodecLibrary::DefaultPath().find("/Support/libYarroApiXdr.so"), std::string::npos);
}
