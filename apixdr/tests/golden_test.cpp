// Worked examples: exact wire bytes and exact XML text of decoded values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "XdrTestSupport.h"
#include "apixdr/XdrCodecs.h"
#include "apixdr/XdrTypes.h"

using namespace apixdr;
using namespace apixdr::test;

namespace {

// Decodes hex bytes as the named type; returns the XML (and the result).
std::string DecodeXml(const char* type, const std::string& hex, int* result = nullptr) {
  // EXPECT_NE does not leave the function, so an unknown type name needs the explicit return
  // before t is used.
  const XdrTypeInfo* t = XdrFindType(type);
  EXPECT_NE(t, nullptr) << type;
  if (!t) return "";
  std::string xml;
  // Starts at a value that is neither success nor failure, so a result Decode did not set fails a
  // check for 0 as well as one for 1.
  int r = -1;
  void* v = Decode(t->proc, FromHex(hex), &xml, nullptr, &r);
  // A caller that passes result takes over the check and may expect a failure; without it,
  // anything but 1 is reported here.
  if (result) *result = r;
  else EXPECT_EQ(r, 1) << type << " " << hex;
  // Runs after a failed decode too, so FreeValue is handed whatever Decode returned.
  FreeValue(t, v);
  return xml;
}

// For values that must encode. A failure is recorded and the hex comparison still follows, so
// tests that expect a refusal call Encode directly.
std::string EncodeHex(XdrProc proc, void* v) {
  Bytes out;
  EXPECT_TRUE(Encode(proc, v, &out));
  return Hex(out);
}

}  // namespace

TEST(Golden, AuthorizationItemWireAndXml) {
  AuthorizationItem item{};
  item.level = 2;
  // The inner level is the union's discriminant and must agree with the member of u that is
  // filled: 2 selects pathwayType. The outer level is a separate field with its own word.
  item.item.level = 2;
  item.item.u.pathwayType = 1;
  item.state = 1;
  EXPECT_EQ(EncodeHex(XdrAuthorizationItem, &item), "00 00 00 02 00 00 00 02 00 00 00 01 00 00 00 01");
  // An enumeration renders as an element named after its value, opened on the same line as the
  // field's tag and closed on a new one. The union's arm sits inside a further element, the type
  // name plus "Union".
  EXPECT_EQ(DecodeXml("AuthorizationItem", "00000002 00000002 00000001 00000001"),
            "\n\t\t<level><ALpathway>2"
            "\n\t\t\t</ALpathway>"
            "\n\t\t</level>"
            "\n\t\t<item>"
            "\n\t\t\t<level><ALpathway>2"
            "\n\t\t\t\t</ALpathway>"
            "\n\t\t\t</level>"
            "\n\t\t\t<AuthorizationTypeUnionUnion>"
            "\n\t\t\t\t<pathwayType><PTjobStatus>1"
            "\n\t\t\t\t\t</PTjobStatus>"
            "\n\t\t\t\t</pathwayType>"
            "\n\t\t\t</AuthorizationTypeUnionUnion>"
            "\n\t\t</item>"
            "\n\t\t<state><ASallowed>1"
            "\n\t\t\t</ASallowed>"
            "\n\t\t</state>");
}

TEST(Golden, SequenceOfTwoLongNaturalsUnderItems) {
  Bytes wire = FromHex("00000002 00000005 00000006");
  XdrStream s;
  s.Reset(XdrStream::kDecode, wire.data(), uint16_t(wire.size()));
  XdrSeq<uint32_t> seq{};
  // The element is opened by hand, as a record codec would do for a field, so the value lines
  // stand one tab deeper.
  s.BeginElement("items");
  ASSERT_EQ(XdrSequence(&s, &seq.elements, &seq.count, 10, 4, XdrLongNatural), 1);
  s.EndElement("items");
  // The empty line before the end tag comes from two newlines: one that the sequence writes after
  // its last element and one that EndElement writes itself.
  EXPECT_EQ(s.GetXml(), "\n\t\t<items>\n\t\t\t<value>5</value>\n\t\t\t<value>6</value>\n\n\t\t</items>");
  // seq lives on the stack, so the free pass has just the decoded elements to release.
  s.Reset(XdrStream::kFree, nullptr, 0);
  EXPECT_EQ(XdrSequence(&s, &seq.elements, &seq.count, 10, 4, XdrLongNatural), 1);
}

TEST(Golden, CopyJobAVPQuantityCarriesTheIdTwice) {
  CopyJobAVP avp{};
  avp.id = 50;
  // The id is both a field of its own and the union's discriminant, so 50 (0x32) has to be set in
  // both places. The result is three words: id, discriminant, quantity.
  avp.value.attribute = 50;
  avp.value.u.quantity = 3;
  EXPECT_EQ(EncodeHex(XdrCopyJobAVP, &avp), "00 00 00 32 00 00 00 32 00 00 00 03");
  EXPECT_EQ(DecodeXml("CopyJobAVP", "00000032 00000032 00000003"),
            "\n\t\t<id>50</id>"
            "\n\t\t<value>"
            "\n\t\t\t<attribute>50</attribute>"
            "\n\t\t\t<CopyJobUnionUnion>"
            "\n\t\t\t\t<quantity>3</quantity>"
            "\n\t\t\t</CopyJobUnionUnion>"
            "\n\t\t</value>");
  int r = -1;
  DecodeXml("CopyJobAVP", "00000009 00000009 00000003", &r);  // no arm for 9
  EXPECT_EQ(r, 0);
}

TEST(Golden, EnumerationNamesAndUnknownValues) {
  // A value without a name still decodes successfully; it is rendered under Error_in_Function with
  // its number, and signed, so ffffffff gives -1. EventId shows the edge: 0x78 is 120 and has a
  // name, 0x79 is 121 and has none.
  struct Case {
    const char* type;
    const char* hex;
    const char* xml;
  } cases[] = {
      {"EventId", "00000078", "<PrintServiceAttrChangedEvent>120\n\t\t</PrintServiceAttrChangedEvent>"},
      {"EventId", "00000079", "<Error_in_Function>121\n\t\t</Error_in_Function>"},
      {"EventId", "0000003c", "<Error_in_Function>60\n\t\t</Error_in_Function>"},
      {"EventId", "ffffffff", "<Error_in_Function>-1\n\t\t</Error_in_Function>"},
      {"AuthorizationLevel", "00000000", "<Error_in_Function>0\n\t\t</Error_in_Function>"},
      {"BJSAutoSetupRoutine", "00000001", "<Error_in_Function>1\n\t\t</Error_in_Function>"},
      {"TripleAConcurrentAuthAgentId", "00000004", "<TACAOmbrel>4\n\t\t</TACAOmbrel>"},
      {"Plex", "00000003", "<TwoToTwo>3\n\t\t</TwoToTwo>"},
      {"SupplyReportingFormat", "00000000", "<Error_in_Function>0\n\t\t</Error_in_Function>"},
      {"CRUServicePlan", "00000064", "<CRUSPNeutral>100\n\t\t</CRUSPNeutral>"},
      {"CRUServicePlan", "00000005", "<Error_in_Function>5\n\t\t</Error_in_Function>"},
      // Enumerations whose values have no names at all, and one with only two names.
      {"GeoRegion", "00000000", "<Error_in_Function>0\n\t\t</Error_in_Function>"},
      {"MediaSizeGroup", "00000003", "<Error_in_Function>3\n\t\t</Error_in_Function>"},
      {"ModuleEnum", "00000041", "<OCT>65\n\t\t</OCT>"},
      {"ModuleEnum", "00000001", "<Error_in_Function>1\n\t\t</Error_in_Function>"},
      {"EssConfigObjectType", "000026ad", "<ConfigAttrInteger32>9901\n\t\t</ConfigAttrInteger32>"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeXml(c.type, c.hex), c.xml) << c.type << " " << c.hex;
}

TEST(Golden, ServiceDescription) {
  // The two fields end differently: the enumeration leaves its parent's end tag on a new line,
  // while the text of a plain number keeps </id> on the same line.
  EXPECT_EQ(DecodeXml("ServiceDescription", "00000001 00000007"),
            "\n\t\t<seType><EJService>1\n\t\t\t</EJService>\n\t\t</seType>\n\t\t<id>7</id>");
}

TEST(Golden, ScheduledSettingDataHasAnEmptyDayOfWeekAndNoBytesForIt) {
  const XdrTypeInfo* t = XdrFindType("ScheduledSettingData");
  ASSERT_NE(t, nullptr);
  // The field is in the type's table although it takes no wire bytes, which is why the XML below
  // still opens and closes an element for it.
  ASSERT_EQ(std::string(t->fields[0].name), "dayOfWeek");
  ScheduledSettingData v{};
  // Specifier 1 selects an arm without data and takes one word. Specifier 2 selects timeOfDay and
  // takes four: itself, hour 7, minute 30 (0x1e) and second 0. Together that makes the 20 bytes
  // expected.
  v.wakeupSettings.scheduledSpecifier = 1;
  v.psEntrySettings.scheduledSpecifier = 2;
  v.psEntrySettings.u.timeOfDay = {7, 30, 0};
  EXPECT_EQ(EncodeHex(XdrScheduledSettingData, &v),
            "00 00 00 01 00 00 00 02 00 00 00 07 00 00 00 1e 00 00 00 00");
  EXPECT_EQ(DecodeXml("ScheduledSettingData", "00000001 00000002 00000007 0000001e 00000000"),
            "\n\t\t<dayOfWeek>"
            "\n\t\t</dayOfWeek>"
            "\n\t\t<wakeupSettings>"
            "\n\t\t\t<scheduledSpecifier><SSSonIdleTimeout>1"
            "\n\t\t\t\t</SSSonIdleTimeout>"
            "\n\t\t\t</scheduledSpecifier>"
            "\n\t\t\t<ScheduledSettingsUnion>"
            "\n\t\t\t</ScheduledSettingsUnion>"
            "\n\t\t</wakeupSettings>"
            "\n\t\t<psEntrySettings>"
            "\n\t\t\t<scheduledSpecifier><SSSuserSpecifiedTime>2"
            "\n\t\t\t\t</SSSuserSpecifiedTime>"
            "\n\t\t\t</scheduledSpecifier>"
            "\n\t\t\t<ScheduledSettingsUnion>"
            "\n\t\t\t\t<timeOfDay>"
            "\n\t\t\t\t\t<hour>7</hour>"
            "\n\t\t\t\t\t<minute>30</minute>"
            "\n\t\t\t\t\t<second>0</second>"
            "\n\t\t\t\t</timeOfDay>"
            "\n\t\t\t</ScheduledSettingsUnion>"
            "\n\t\t</psEntrySettings>");
}

TEST(Golden, EncodedStringBoundAndEmptyText) {
  // One string exactly at the bound of 40 bytes and one just past it. Both must outlive the
  // encodes, because v points into their storage.
  std::string forty(40, 'a'), fortyOne(41, 'a');
  EncodedString v{};
  v.encoding = 2;
  v.bytes.length = 40;
  v.bytes.data = reinterpret_cast<uint8_t*>(forty.data());
  Bytes out;
  ASSERT_TRUE(Encode(XdrEncodedString, &v, &out));
  // Four bytes of encoding, four of length and 40 of data; 40 is a multiple of four, so there is
  // no padding.
  EXPECT_EQ(out.size(), 48u);
  void* back = Decode(XdrEncodedString, out);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(static_cast<EncodedString*>(back)->bytes.length, 40);
  FreeValue(XdrFindType("EncodedString"), back);
  v.bytes.length = 41;
  v.bytes.data = reinterpret_cast<uint8_t*>(fortyOne.data());
  // The bound holds when encoding as well: 41 bytes are refused although the data is present.
  EXPECT_FALSE(Encode(XdrEncodedString, &v, &out));
  int r = -1;
  // The count 0x29 is 41, and 47 bytes follow it, more than the 44 that 41 bytes and their padding
  // need. The failure can therefore come just from the bound, not from a short buffer.
  DecodeXml("EncodedString", "00000000 00000029" + std::string(88, '6') + "000000", &r);
  EXPECT_EQ(r, 0);
  // Empty text: the tag and a zero count; an unknown encoding still decodes.
  v = EncodedString{};
  // v was reset above, so its data pointer is null; with a length of zero that still encodes.
  v.encoding = 0;
  EXPECT_EQ(EncodeHex(XdrEncodedString, &v), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(DecodeXml("EncodedString", "00000006 00000003 61626300"),
            "\n\t\t<encoding><Error_in_Function>6\n\t\t\t</Error_in_Function>\n\t\t</encoding>"
            "\n\t\t<bytes>3abc</bytes>");
}

TEST(Golden, UnionsArmsWithoutDataAndMissingArms) {
  // Every state of BJSOverallStateUnion decodes; only 5 carries data.
  for (int state = 0; state < 8; ++state) {
    char hex[32];
    // State 5 is followed by a sequence with a count of 1 and the single value 0. The other states
    // end after the discriminant, so nothing but a blank follows it in the string.
    std::snprintf(hex, sizeof hex, "%08x %s", state, state == 5 ? "00000001 00000000" : "");
    int r = -1;
    std::string xml = DecodeXml("BJSOverallStateUnion", hex, &r);
    EXPECT_EQ(r, 1) << state;
    // An arm without data still writes its wrapper element, which stays empty.
    if (state != 5)
      EXPECT_NE(xml.find("<BJSOverallStateUnionUnion>\n\t\t</BJSOverallStateUnionUnion>"),
                std::string::npos) << xml;
    else
      EXPECT_NE(xml.find("<setupInProgress>\n\t\t\t\t<value><ASRrestRecovery>0"), std::string::npos)
          << xml;
  }
  // A discriminant without arm fails after the wrapper's start tag.
  for (const char* hex : {"00000000 00000001", "00000006 00000001"}) {
    int r = -1;
    std::string xml = DecodeXml("AuthorizationTypeUnion", hex, &r);
    EXPECT_EQ(r, 0) << hex;
    // The second word is there to be read, so the failure is due to the discriminant (0 or 6). The
    // text stops at the wrapper's start tag, and nothing closes the open elements afterwards.
    EXPECT_TRUE(xml.ends_with("\n\t\t<AuthorizationTypeUnionUnion>")) << xml;
  }
  int r = -1;
  // Discriminant 1 has no arm in this union, while 0 does: the next check reads its 9 as junk.
  DecodeXml("CopyCapabilityDefaultsUnion", "00000001 00000000", &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(DecodeXml("CopyCapabilityDefaultsUnion", "00000000 00000009"),
            "\n\t\t<capability>0</capability>\n\t\t<CopyCapabilityDefaultsUnionUnion>"
            "\n\t\t\t<junk>9</junk>\n\t\t</CopyCapabilityDefaultsUnionUnion>");
}

TEST(Golden, EmptySequenceWritesNothingAndFoldedNamesCodeAlike) {
  // The second word is a count of zero. The sequence then writes not even a newline, so one line
  // break stands between the tags, where a filled sequence leaves an empty line.
  EXPECT_EQ(DecodeXml("BJSRunningStateReport", "00000001 00000000"),
            "\n\t\t<runningState><running>1\n\t\t\t</running>\n\t\t</runningState>"
            "\n\t\t<stateReason>\n\t\t</stateReason>");
  // Length 5, "hello" and three bytes of padding. Decoded as a whole value the string has no field
  // around it, so the text carries no tags.
  const std::string hex = "00000005 68656c6c 6f000000";
  EXPECT_EQ(DecodeXml("ApiVersionString", hex), "hello");
  EXPECT_EQ(DecodeXml("milliRadianVal", hex), "hello");
}

TEST(Golden, RecordWhoseSecondFieldFailsLeavesItOpen) {
  int r = -1;
  // BJSStateReasonReport: reason (a union) then operation; a short buffer fails in operation.
  std::string xml = DecodeXml("BJSStateReasonReport", "00000002 00000007", &r);
  EXPECT_EQ(r, 0);
  EXPECT_NE(xml.find("</reason>"), std::string::npos) << xml;
  // The start tag is written before the field's codec runs, so a failure inside it leaves the tag
  // as the last text. Output of a failed decode is therefore not well-formed XML.
  EXPECT_TRUE(xml.ends_with("\n\t\t<operation>")) << xml;
}

TEST(Golden, FreeingOnTheDecodingStreamKeepsItsText) {
  Bytes wire = FromHex("00000002 00000002 00000001 00000001");
  XdrStream s;
  s.Reset(XdrStream::kDecode, wire.data(), uint16_t(wire.size()));
  ASSERT_EQ(XdrAuthorizationItemSeq(&s, nullptr), 0);  // a count of 2 with one item's bytes
  // After a failed decode the root pointer is null, so the caller has nothing to free.
  EXPECT_EQ(s.m_pRootObject, nullptr);
  Bytes one = FromHex("00000001 00000002 00000002 00000001 00000001");
  XdrStream d;
  d.Reset(XdrStream::kDecode, one.data(), uint16_t(one.size()));
  ASSERT_EQ(XdrAuthorizationItemSeq(&d, nullptr), 1);
  // A copy taken before the free pass, to compare with the stream's text afterwards.
  const std::string text = d.GetXml();
  d.Reset(XdrStream::kFree, nullptr, 0);
  // The free pass releases the elements and nulls the pointer to them, but leaves the root block
  // allocated. That is why the block can still be read below and needs its own std::free.
  EXPECT_EQ(XdrAuthorizationItemSeq(&d, d.m_pRootObject), 1);
  EXPECT_EQ(d.GetXml(), text);  // the free pass renders nothing
  EXPECT_EQ(static_cast<AuthorizationItemSeq*>(d.m_pRootObject)->elements, nullptr);
  std::free(d.m_pRootObject);
}

TEST(Golden, OpaqueFileRendersLengthThenTextAndUnionsRefuseUnnamedFormats) {
  // The length 5 counts the raw bytes a, &, <, b, c; escaping makes the text longer but does not
  // change the number in front of it.
  EXPECT_EQ(DecodeXml("PrintCalXferData", "00000000 00000001 00000005 61263c62 63000000"),
            "\n\t\t<printCalReturnStatus><ok>0\n\t\t\t</ok>\n\t\t</printCalReturnStatus>"
            "\n\t\t<printCalFileType><CFT_PS_6x6x1>1\n\t\t\t</CFT_PS_6x6x1>\n\t\t</printCalFileType>"
            "\n\t\t<printCalFileData>5a&amp;&lt;bc</printCalFileData>");
  // Neither 0 nor 6 has an arm here, and the word behind each shows that missing bytes are not the
  // cause.
  for (const char* hex : {"00000000 00000001", "00000006 00000001"}) {
    int r = -1;
    DecodeXml("SuppliesReportingUnion", hex, &r);
    EXPECT_EQ(r, 0) << hex;
  }
  // percentRemaining is a 16-bit natural in memory, four bytes on the wire.
  EXPECT_EQ(DecodeXml("SuppliesReportingUnion", "00000001 00000050"),
            "\n\t\t<format><SRFpercentRemaining>1\n\t\t\t</SRFpercentRemaining>\n\t\t</format>"
            "\n\t\t<SuppliesReportingUnionUnion>\n\t\t\t<percentRemaining>80</percentRemaining>"
            "\n\t\t</SuppliesReportingUnionUnion>");
}
