/*
 * Runs the converter's encoding step alone, with small schemas written to a temporary folder and
 * no host to send to. A test builds a request text, parses it into a document and hands both to
 * SerializeRequestData; success leaves the bytes in the converter, failure leaves an error number
 * in the text. Serialize folds both results into one string, so the tables can list bytes and
 * errors side by side. The last test checks the hex conversion without a schema.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apixdr/XdrPrimitives.h"
#include "service/DataTypes.h"
#include "service/XmlRequest.h"
#include "RealStringTable.h"

namespace {

// Owns a temporary folder and removes it at the end of its life. Pass it by reference: the
// destructor of a copy would delete the folder while the original still uses it.
struct ApiFolder {
  ApiFolder() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/schemas-XXXXXX";
    path = mkdtemp(pattern);
    std::filesystem::create_directories(path + "/Schemas");
  }
  ~ApiFolder() { std::filesystem::remove_all(path); }
  void Schema(const std::string& name, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the schema is fully on disk
    // before a converter reads it. Writing the same name again replaces the earlier schema.
    std::ofstream(path + "/Schemas/" + name + ".xsd")
        << "<?xml version=\"1.0\"?>\n<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n" << body
        << "\n</xs:schema>\n";
  }
  std::string path;
};

std::string Request(const std::string& params) {
  // The kivoreq prefix is declared here on the enclosing element, so the parameter list put inside
  // can use it.
  return "<TarnelDoc><TarnelRequest xmlns:kivoreq=\"urn:T\"><kivoreq:RequestType>T</kivoreq:RequestType>" + params +
         "</TarnelRequest></TarnelDoc>";
}

std::string HexOf(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The blank goes before bytes 4, 8 and so on, which leaves none at the end: five bytes give
    // "61626364 65", and no bytes give an empty string.
    if (i > 0 && i % 4 == 0) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Encodes the request against the schema; the bytes as hex in groups of four, or "error NNNN".
std::string Serialize(ApiFolder& api, const std::string& schemaBody, const std::string& params) {
  api.Schema("T", schemaBody);
  std::string text = Request(params);
  xml::Document doc = xml::Document::Create();
  EXPECT_TRUE(doc.loadXML(text)) << text;
  // A new converter for each call, so neither a schema nor a failure carries over from the
  // previous case.
  CXmlRequest converter(nullptr, api.path);
  if (!converter.SerializeRequestData(text, "T", doc)) {
    size_t at = text.find("<number>");
    // Skips the 8 characters of the tag and takes the four digits after it, so 9044 in the text
    // becomes "error 9044".
    return at == std::string::npos ? "failed without error" : "error " + text.substr(at + 8, 4);
  }
  return HexOf(converter.EncodedData(), converter.EncodedLength());
}

// One element of P for each kind of value. The cases send only some of them, and one sends u
// before i: the expected bytes follow the request's order, not the schema's.
const char kTypes[] =
    "<xs:simpleType name=\"Count\"><xs:restriction base=\"xs:unsignedInt\"/></xs:simpleType>\n"
    "<xs:complexType name=\"P\"><xs:sequence>"
    "<xs:element name=\"i\" type=\"xs:int\"/><xs:element name=\"u\" type=\"Count\"/>"
    "<xs:element name=\"flag\" type=\"xs:boolean\"/><xs:element name=\"s\" type=\"xs:string\"/>"
    "<xs:element name=\"h\" type=\"xs:hexBinary\"/><xs:element name=\"d\" type=\"xs:double\"/>"
    "<xs:element name=\"list\" type=\"xs:unsignedInt\"/>"
    "</xs:sequence></xs:complexType>\n"
    "<xs:complexType name=\"PL\"><xs:sequence><xs:element name=\"p\" type=\"P\"/></xs:sequence></xs:complexType>\n"
    "<xs:element name=\"ParameterList\" type=\"PL\"/>";

// listAttr comes straight after the tag name, so it must begin with a blank.
std::string Params(const std::string& inner, const char* listAttr = "") {
  return std::string("<kivoreq:ParameterList") + listAttr + "><p>" + inner + "</p></kivoreq:ParameterList>";
}

// Strings and hex are a length, the bytes and zeros up to a multiple of four: abcde gives 00000005
// 61626364 65000000. An array is its item count, then the items.
TEST(SerializeRequestData, ValuesByType) {
  ApiFolder api;
  struct Case {
    const char* what;
    std::string params;
    const char* bytes;
  } cases[] = {
      {"int", Params("<i>-2</i>"), "fffffffe"},
      {"simple type", Params("<u>4294967295</u>"), "ffffffff"},
      {"true", Params("<flag>true</flag>"), "00000001"},
      {"false with blanks", Params("<flag> false </flag>"), "00000000"},
      {"0 is false", Params("<flag>0</flag>"), "00000000"},
      {"1 is true", Params("<flag>1</flag>"), "00000001"},
      {"string", Params("<s>abcde</s>"), "00000005 61626364 65000000"},
      {"empty string", Params("<s/>"), "00000000"},
      {"hex", Params("<h>0a1B</h>"), "00000002 0a1b0000"},
      {"odd hex digit not read", Params("<h>0a1</h>"), "00000001 0a000000"},
      {"hex with a blank then junk", Params("<h>0a zz</h>"), "00000001 0a000000"},
      {"empty hex", Params("<h/>"), "00000000"},
      {"array with undeclared items", Params("<list array=\"true\"><value>1</value><value>2</value><value>3</value></list>"),
       "00000003 00000001 00000002 00000003"},
      {"array list", Params("<i>1</i>", " array=\"true\""), "00000001 00000001"},
      {"CDATA value", Params("<i><![CDATA[7]]></i>"), "00000007"},
      {"undeclared wrapper passed over", Params("<wrap><i>9</i></wrap>"), "00000009"},
      {"document order", Params("<u>1</u><i>2</i>"), "00000001 00000002"},
      {"no parameter list", "", ""},
      {"double always fails", Params("<d>1.5</d>"), "error 9044"},
      {"bad hex", Params("<h>0z</h>"), "error 9044"},
      {"a failure stays", Params("<d>1</d><i>2</i>"), "error 9044"},
      {"longer than the buffer", Params("<s>" + std::string(1100, 'x') + "</s>"), "error 9044"},
  };
  for (const Case& c : cases) EXPECT_EQ(Serialize(api, kTypes, c.params), c.bytes) << c.what;
}

// A value of a primitive type encodes exactly as the primitive does.
TEST(SerializeRequestData, NarrowTypesUseTheirPrimitive) {
  ApiFolder api;
  // A printf format: its one %s takes the type name of the case.
  const char* schema =
      "<xs:complexType name=\"P\"><xs:sequence><xs:element name=\"v\" type=\"xs:%s\"/></xs:sequence></xs:complexType>"
      "<xs:element name=\"ParameterList\" type=\"P\"/>";
  // text and primitive must describe the same value. Numbers too large for the type wrap instead
  // of being refused: 70000 as a short is 70000 - 65536 = 4464, and 300 as an unsigned byte is 44.
  struct Case {
    const char* type;
    const char* text;
    std::function<int(XdrStream*)> primitive;
  } cases[] = {
      {"byte", "-3", [](XdrStream* s) { int8_t v = -3; return XdrShortInteger(s, &v); }},
      {"short", "70000", [](XdrStream* s) { int16_t v = int16_t(70000); return XdrInteger(s, &v); }},
      {"unsignedByte", "300", [](XdrStream* s) { uint8_t v = uint8_t(300); return XdrShortNatural(s, &v); }},
      {"unsignedShort", "65535", [](XdrStream* s) { uint16_t v = 65535; return XdrNatural(s, &v); }},
      {"float", "1.25", [](XdrStream* s) { float v = 1.25f; return XdrFloat(s, &v); }},
  };
  for (const Case& c : cases) {
    char body[512];
    std::snprintf(body, sizeof body, schema, c.type);
    uint8_t expected[16];
    XdrStream s;
    s.Reset(XdrStream::kEncode, expected, sizeof expected);
    ASSERT_TRUE(c.primitive(&s));
    // The parameter list element's own type is P: the value sits in <v>.
    std::string params = std::string("<kivoreq:ParameterList><v>") + c.text + "</v></kivoreq:ParameterList>";
    EXPECT_EQ(Serialize(api, body, params), HexOf(expected, s.m_nBytesDone)) << c.type;
  }
}

TEST(SerializeRequestData, SchemaFaults) {
  ApiFolder api;
  // Complex types only: values are still encoded.
  EXPECT_EQ(Serialize(api,
                      "<xs:complexType name=\"P\"><xs:sequence><xs:element name=\"i\" type=\"xs:int\"/></xs:sequence>"
                      "</xs:complexType><xs:element name=\"ParameterList\" type=\"P\"/>",
                      "<kivoreq:ParameterList><i>4</i></kivoreq:ParameterList>"),
            "00000004");
  // The parameter list's type is not declared: refused, not a crash.
  EXPECT_EQ(Serialize(api, "<xs:element name=\"ParameterList\" type=\"Missing\"/>",
                      "<kivoreq:ParameterList><i>4</i></kivoreq:ParameterList>"),
            "error 9044");

  // A schema that does not load: the parse report in two lines.
  std::ofstream(api.path + "/Schemas/Broken.xsd") << "<xs:schema";
  // With a schema that loads, a request without parameters succeeds with no bytes, so the failure
  // below can come only from the schema.
  std::string text = Request("");
  xml::Document doc = xml::Document::Create();
  ASSERT_TRUE(doc.loadXML(text));
  CXmlRequest converter(nullptr, api.path);
  EXPECT_FALSE(converter.SerializeRequestData(text, "Broken", doc));
  EXPECT_NE(text.find("<number>9033</number>"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\t\t\tLine 1, position"), std::string::npos) << text;
  // Built afresh, because the failed call wrote 9033 into the old text and the check below would
  // find that one.
  text = Request("");
  EXPECT_FALSE(converter.SerializeRequestData(text, "Absent", doc));
  EXPECT_NE(text.find("<number>9033</number>"), std::string::npos) << text;
}

TEST(SerializeRequestData, HexConversion) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {{"0a1B", true, {0x0a, 0x1b}}, {"0a1", true, {0x0a}},   {"0z", false, {}},
               {"0a zz", true, {0x0a}},       {"", true, {}},         {"0 a", true, {0x0a}},
               {"FFff", true, {0xff, 0xff}},  {"zz", true, {}}};
  for (const Case& c : cases) {
    // Starts with other bytes to show that the result replaces them, even on failure: 0z must
    // leave the vector empty.
    std::vector<uint8_t> bytes{1, 2, 3};
    EXPECT_EQ(ConvertHexToBin(c.text, &bytes), c.ok) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

}  // namespace
