// Every device call of the catalogue: values made by the codecs' test support, written as
// requests in the codecs' XML layout, validate against the generated schema and convert to
// exactly the bytes the codec encodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "RealStringTable.h"
#include "RequestRender.h"
#include "XdrTestSupport.h"
#include "apixdr/XdrTables.h"
#include "service/TarnelDocTexts.h"
#include "service/XmlRequest.h"
#include "xmlutil/XmlScanner.h"

namespace {

using namespace apixdr;
using namespace request_render;

// Compares two routes from a value to XDR bytes: a codec encodes it directly, and the converter
// turns the same value, rendered as request XML, into what the capturing host receives. Each test
// loads the process-wide catalogue first and clears it at its end. The second test keeps to one
// call and varies only how its numbers are written.
TEST(RequestSchemas, EveryCatalogueRequestConvertsToTheCodecsEncoding) {
  ASSERT_TRUE(CCallCatalogue::Process().Load(std::string(COPIER_BIN_DIR) + "/Support/CallData.csv", nullptr));
  CapturingHost host;
  CXmlRequest converter(&host, COPIER_BIN_DIR);
  std::mt19937 rng(1234);
  size_t checked = 0;
  for (const devlink::CallRow& row : CCallCatalogue::Process().Rows()) {
    // The session tests expect these two as the process's own program, for a serial and a remote
    // connection.
    if (row.program == 0x20000035 || row.program == 0x20000013) continue;
    SCOPED_TRACE(row.name);
    // A call without a request type goes out without a parameter list, and the host must then get
    // null data.
    if (row.requestType.empty()) {
      Bstr request = Request(row.name, "");
      ASSERT_TRUE(converter.SendRequest(request)) << request.value_or("");
      EXPECT_TRUE(host.dataNull);
      continue;
    }
    const XdrTypeInfo* t = XdrFindType(row.requestType.c_str());
    ASSERT_NE(t, nullptr) << row.requestType;
    if (test::Unencodable(t)) continue;
    for (int round = 0; round < 12; ++round) {
      void* v = test::MakeValue(t, rng);
      test::Bytes expected;
      ASSERT_TRUE(test::Encode(t->proc, v, &expected)) << row.requestType;
      Rendered r = RenderValue(t, static_cast<const uint8_t*>(v));
      test::FreeValue(t, v);
      if (expected.size() > kEncodeBufferSize) continue;  // beyond the encoder's buffer
      std::string text =
          Request(row.name, "\t\t<kivoreq:ParameterList" + r.attrs + ">" + r.content + "</kivoreq:ParameterList>\r\n");
      // A copy, since SendRequest can write into the request; the failure message prints both
      // texts.
      Bstr request = text;
      host.bytes.clear();
      ASSERT_TRUE(converter.SendRequest(request)) << request.value_or("") << "\n" << text;
      ASSERT_EQ(test::Hex(host.bytes), test::Hex(expected)) << text;
      ++checked;
    }
  }
  // Unencodable types and oversized values are skipped above, so this floor keeps the test from
  // passing with little compared.
  EXPECT_GT(checked, 200u);
  CCallCatalogue::Process().Clear();
}

// Numbers with white space around them (as the bridge's templates write them) are the same
// numbers; a number beyond its type's bounds is refused.
TEST(RequestSchemas, WhiteSpaceAroundNumbersIsCollapsedAndBoundsHold) {
  ASSERT_TRUE(CCallCatalogue::Process().Load(std::string(COPIER_BIN_DIR) + "/Support/CallData.csv", nullptr));
  CapturingHost host;
  CXmlRequest converter(&host, COPIER_BIN_DIR);
  // Gives the host's bytes as hex, or the word refused. The service inside jobId stays 3 whatever
  // is passed.
  auto bytesOf = [&](const std::string& service, const std::string& job) -> std::string {
    host.bytes.clear();
    const std::string params = "\t\t<kivoreq:ParameterList><jobService>" + service + "</jobService><jobId><service>3</service><job>" +
                               job + "</job></jobId><pinNumber></pinNumber><accountInfo><JBAAccountId><encoding><SEAscii>0"
                               "</SEAscii></encoding><bytes></bytes></JBAAccountId><JBAUserId><encoding><SEAscii>0"
                               "</SEAscii></encoding><bytes></bytes></JBAUserId></accountInfo></kivoreq:ParameterList>\r\n";
    Bstr request = Request("CopySubmitJobV1", params);
    if (!converter.SendRequest(request)) return "refused";
    return test::Hex(host.bytes);
  };
  const std::string plain = bytesOf("3", "17");
  // Without these two checks the comparisons below would also hold if each request were refused or
  // gave no bytes.
  ASSERT_NE(plain, "refused");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(bytesOf("3\n", "17"), plain);
  EXPECT_EQ(bytesOf("\n\t 3 \n", " 17\n"), plain);
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold.
  EXPECT_EQ(bytesOf("4294967296", "17"), "refused");
  EXPECT_EQ(bytesOf("-1", "17"), "refused");
  CCallCatalogue::Process().Clear();
}

}  // namespace
