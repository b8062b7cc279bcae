// Secrets masked before logging: the account number of TripleAGetAccountV1 and every PIN.
#include "xmlutil/SecretMask.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  // Printed only when a row fails, so it should tell the rows apart by itself.
  const char* name;
  // Read up to the terminating zero, so a row cannot hold an embedded NUL character.
  const char* in;
  const char* out;
};

// Parameter lists are masked only when TripleAGetAccountV1 occurs in the text, and it may come
// after the list, as in the bare parameter row. Each run of text between tags becomes four
// asterisks whatever its length, while tags and surrounding blanks stay: "\n 99 \n" turns into "\n
// **** \n", and the lone line break after </value> is left as it is. In cut-off input the mask
// runs to the end, so 12345</val gives just ****. A comment inside a secret goes with the text
// around it.
const Case kCases[] = {
    {"account request",
     "<TarnelDoc>\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>TripleAGetAccountV1</kivoreq:RequestType>\n"
     "\t\t<kivoreq:ParameterList><value>123456</value>\n</kivoreq:ParameterList>\n\t</TarnelRequest>\n</TarnelDoc>",
     "<TarnelDoc>\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>TripleAGetAccountV1</kivoreq:RequestType>\n"
     "\t\t<kivoreq:ParameterList><value>****</value>\n</kivoreq:ParameterList>\n\t</TarnelRequest>\n</TarnelDoc>"},
    {"answer keeps the request, its values stay",
     "<TarnelDoc><TarnelRequest><kivoreq:RequestType>TripleAGetAccountV1</kivoreq:RequestType>"
     "<kivoreq:ParameterList><value>9&amp;9</value></kivoreq:ParameterList></TarnelRequest>"
     "<TarnelResponse><kivores:ResponseType>TripleAAccountReturn</kivores:ResponseType>"
     "<kivores:ReturnValueList><ok>1</ok></kivores:ReturnValueList></TarnelResponse></TarnelDoc>",
     "<TarnelDoc><TarnelRequest><kivoreq:RequestType>TripleAGetAccountV1</kivoreq:RequestType>"
     "<kivoreq:ParameterList><value>****</value></kivoreq:ParameterList></TarnelRequest>"
     "<TarnelResponse><kivores:ResponseType>TripleAAccountReturn</kivores:ResponseType>"
     "<kivores:ReturnValueList><ok>1</ok></kivores:ReturnValueList></TarnelResponse></TarnelDoc>"},
    {"bare parameter text", "<kivoreq:ParameterList>4711</kivoreq:ParameterList> TripleAGetAccountV1",
     "<kivoreq:ParameterList>****</kivoreq:ParameterList> TripleAGetAccountV1"},
    {"other requests keep their parameters",
     "<kivoreq:RequestType>SMListStatusesV1</kivoreq:RequestType><kivoreq:ParameterList>10</kivoreq:ParameterList>",
     "<kivoreq:RequestType>SMListStatusesV1</kivoreq:RequestType><kivoreq:ParameterList>10</kivoreq:ParameterList>"},
    {"cut off inside the value",
     "<kivoreq:RequestType>TripleAGetAccountV1</kivoreq:RequestType><kivoreq:ParameterList><value>12345",
     "<kivoreq:RequestType>TripleAGetAccountV1</kivoreq:RequestType><kivoreq:ParameterList><value>****"},
    {"cut off inside the end tag",
     "TripleAGetAccountV1<kivoreq:ParameterList><value>12345</val",
     "TripleAGetAccountV1<kivoreq:ParameterList><value>****"},
    {"UI request pin attribute",
     "<client-request request-type='triplea-account'>\n    <triplea-account action='check' pin='8812' />\n</client-request>",
     "<client-request request-type='triplea-account'>\n    <triplea-account action='check' pin='****' />\n</client-request>"},
    {"double quotes, blanks, > inside the value",
     "<triplea-account pin = \"a>b\" action=\"check\"/>x",
     "<triplea-account pin = \"****\" action=\"check\"/>x"},
    {"unterminated attribute", "<triplea-account action='check' pin='88", "<triplea-account action='check' pin='****"},
    {"empty pin stays empty", "<triplea-account pin=''/>", "<triplea-account pin=''/>"},
    {"pin elements of device parameters",
     "<DiagOpenSessionParams><clientId>34</clientId><clientType>4</clientType><pin>7654321</pin></DiagOpenSessionParams>"
     "<x:pinNumber>\n 99 \n</x:pinNumber>",
     "<DiagOpenSessionParams><clientId>34</clientId><clientType>4</clientType><pin>****</pin></DiagOpenSessionParams>"
     "<x:pinNumber>\n **** \n</x:pinNumber>"},
    {"names that only contain pin", "<pinned>5</pinned><spin a='1'>2</spin>", "<pinned>5</pinned><spin a='1'>2</spin>"},
    {"nested elements inside a secret", "<pin><a>1</a><b/>2</pin>3", "<pin><a>****</a><b/>****</pin>3"},
    {"not XML", "TripleAGetAccountV1 pin 1234", "TripleAGetAccountV1 pin 1234"},
    {"comment inside the secret", "<pin><!-- 12 -->34</pin>", "<pin>****</pin>"},
};

TEST(SecretMask, Table) {
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The explicit
  // string_view exercises the plain text form; the Bstr form has its own test below.
  for (const auto& c : kCases) EXPECT_EQ(MaskSecrets(std::string_view(c.in)), c.out) << c.name;
}

TEST(SecretMask, NullStaysNullAndPlainTextIsUntouched) {
  // A default Bstr holds no value, and the result must show that too instead of turning into an
  // empty string.
  EXPECT_FALSE(MaskSecrets(Bstr()).has_value());
  EXPECT_EQ(MaskSecrets(Bstr("")), Bstr(""));
  EXPECT_EQ(MaskSecrets(Bstr("<TarnelDoc/>")), Bstr("<TarnelDoc/>"));
}

// The open tags are never closed, so the secret is still open at the end of the input. An
// implementation that recursed per element could exhaust the stack here, and one that rescanned
// the text for each tag would become very slow.
TEST(SecretMask, LargeAndDeepTextsEndInOnePass) {
  std::string deep = "TripleAGetAccountV1<kivoreq:ParameterList>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  // The only 7 in the whole input, which is what makes the search for it below conclusive.
  deep += "7";
  const std::string masked = MaskSecrets(std::string_view(deep));
  // One character replaced by four adds 3, so the size also shows that none of the 100000 tags was
  // dropped or masked.
  EXPECT_EQ(masked.size(), deep.size() + 3);
  EXPECT_EQ(masked.find('7'), std::string::npos);
}

}  // namespace
