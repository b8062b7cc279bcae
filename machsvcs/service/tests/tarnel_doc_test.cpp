/*
 * Pins down the exact text that the TarnelDoc helpers produce, down to tabs and line breaks.
 * Builder functions return an answer or notification as text, while the Insert and Add functions
 * splice such text into a caller's string in place and report by bool whether they found their
 * insertion point. Most tests copy one sample request, edit the copy, then compare fragments of
 * the result. Some also run it through the XML parser, because matching fragments alone does not
 * prove that the whole document still parses.
 */
#include "service/TarnelDocTexts.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/xml.h"

namespace machsvcs {
namespace {

// Line endings are CRLF and the closing tag starts its own line; the expected strings below depend
// on both. It is const, so a test must copy it before editing and can compare against it
// afterwards to prove that nothing changed.
const std::string kRequest =
    "<TarnelDoc>\r\n\t<TarnelClientLibInfo><ClientId>7</ClientId><MachId>0000000A</MachId></TarnelClientLibInfo>\r\n"
    "\t<TarnelLvl1Info><ThreadID>0x00000c1a</ThreadID><transId>4</transId></TarnelLvl1Info>\r\n"
    "\t<TarnelRequest xmlns:kivoreq = \"GetConnectionState.xsd\">\r\n"
    "\t\t<kivoreq:RequestType>GetConnectionState</kivoreq:RequestType>\r\n\t</TarnelRequest>\r\n</TarnelDoc>\r\n";

// Uses a new document for each call, so no parse result carries over from an earlier one.
bool WellFormed(const std::string& text) {
  xml::Document doc = xml::Document::Create();
  return doc.loadXML(text);
}

// Codes 6, 11, 12 and -1 yield an empty string rather than a fallback element. The notification
// test below still expects elements for softwareUpg (11) and postSoftwareUpg (12), so
// CommStatusNotify cannot rely on this mapping alone for them.
TEST(TarnelDocTexts, StateElementsByCode) {
  struct Case {
    int32_t code;
    const char* element;
  } cases[] = {{0, "<dataReceived>0</dataReceived>"},   {1, "<dataTransmitted>1</dataTransmitted>"},
               {2, "<commLoss>2</commLoss>"},           {3, "<commOK>3</commOK>"},
               {4, "<commError>4</commError>"},         {5, "<readingConfig>5</readingConfig>"},
               {6, ""},                                 {7, "<readBasicMachInfo>7</readBasicMachInfo>"},
               {8, "<autoVerHandling>8</autoVerHandling>"}, {9, "<diagEntry>9</diagEntry>"},
               {10, "<diagExit>10</diagExit>"},         {11, ""},
               {12, ""},                                {-1, ""}};
  for (const Case& c : cases) EXPECT_EQ(CommStateElement(c.code), c.element) << c.code;
}

TEST(TarnelDocTexts, AnswerKeepsRoutingBlocksAndFollowsTheRequest) {
  std::string text = kRequest;
  ASSERT_TRUE(InsertAfterRequest(text, ConnectionStateAnswer(commOK)));
  // The closing tag is 16 characters long, so head ends right after its '>'.
  const std::string head = kRequest.substr(0, kRequest.find("</TarnelRequest>") + 16);
  EXPECT_EQ(text.substr(0, head.size()), head);  // routing blocks byte for byte
  // The answer brings its own leading and trailing line break, and the request's original one
  // follows it, hence the blank line before the document's end tag.
  EXPECT_EQ(text.substr(head.size()),
            "\r\n\t<TarnelResponse xmlns:kivores = \"CommunicationStatus.xsd\" ver = \"1.0\">\r\n"
            "\t\t<kivores:ResponseType>CommunicationStatus</kivores:ResponseType>\r\n"
            "\t\t<kivores:ReturnValueList><commOK>3</commOK></kivores:ReturnValueList>\r\n\t</TarnelResponse>\r\n"
            "\r\n</TarnelDoc>\r\n");
  EXPECT_TRUE(WellFormed(text));

  // A match at offset 0 counts as a failure, just like no match at all.
  std::string none = "</TarnelRequest><TarnelDoc/>";
  EXPECT_FALSE(InsertAfterRequest(none, "x"));  // at the very start
  std::string missing = "<TarnelDoc></TarnelDoc>";
  EXPECT_FALSE(InsertAfterRequest(missing, "x"));
  EXPECT_EQ(missing, "<TarnelDoc></TarnelDoc>");
}

TEST(TarnelDocTexts, AnswersBeforeTheDocumentEnd) {
  std::string text = kRequest;
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so a key formatted as signed
  // would come out negative and fail here.
  ASSERT_TRUE(InsertBeforeDocEnd(text, SessionKeyAnswer(4000000000u)));
  EXPECT_NE(text.find("<kivores:ReturnValueList>4000000000</kivores:ReturnValueList>\r\n\t</TarnelResponse>\r\n"
                      "</TarnelDoc>"),
            std::string::npos);
  std::string upgrade = kRequest;
  // Unlike the other answers, this one uses bare LF line breaks and declares no kivores namespace.
  ASSERT_TRUE(InsertBeforeDocEnd(upgrade, kPrepareForSoftwareUpgradeAnswer));
  EXPECT_NE(upgrade.find("\n\t<TarnelResponse>\n\t\t<kivores:ReturnValueList>ok</kivores:ReturnValueList>\n"
                         "\t</TarnelResponse>\n</TarnelDoc>"),
            std::string::npos);
  EXPECT_EQ(upgrade.find("xmlns:kivores"), std::string::npos);
  std::string noDoc = "<Other/>";
  EXPECT_FALSE(InsertBeforeDocEnd(noDoc, "x"));
}

TEST(TarnelDocTexts, NotificationDocuments) {
  EXPECT_EQ(ConnectionStatusNotify(true),
            "<TarnelDoc>\r\n\t<TarnelNotifyResponse xmlns:kivores = \"ConnectionStatus.xsd\" ver = \"1.0\">\r\n"
            "\t\t<kivores:ResponseType>ConnectionStatus</kivores:ResponseType>\r\n"
            "\t\t<kivores:ReturnValueList>connection_complete</kivores:ReturnValueList>\r\n"
            "\t</TarnelNotifyResponse>\r\n</TarnelDoc>\r\n");
  // The full layout is compared above, so only the word that depends on the flag is checked here.
  EXPECT_NE(ConnectionStatusNotify(false).find(">shutdown_complete<"), std::string::npos);
  EXPECT_NE(CommStatusNotify(commOK).find("<kivores:ReturnValueList><commOK>3</commOK></kivores:ReturnValueList>"),
            std::string::npos);
  EXPECT_NE(CommStatusNotify(softwareUpg).find("<softwareUpg>11</softwareUpg>"), std::string::npos);
  EXPECT_NE(CommStatusNotify(postSoftwareUpg).find("<postSoftwareUpg>12</postSoftwareUpg>"), std::string::npos);

  // The description must be escaped, or its '<' and '&' would break the document. The Errors block
  // is a sibling that follows the closed notify response, not part of the return values.
  std::string loss = CommLossNotify(9025, "Link <down> & out");
  EXPECT_NE(loss.find("<commLoss>2</commLoss></kivores:ReturnValueList>\r\n\t</TarnelNotifyResponse>\r\n"
                      "\t<Errors ver=\"1.0\">\r\n\t\t<Error>\r\n\t\t\t<sourceOwner>TarnelMachSvcs</sourceOwner>\r\n"
                      "\t\t\t<number>9025</number>\r\n\t\t\t<description>Link &lt;down&gt; &amp; out</description>\r\n"
                      "\t\t</Error>\r\n\t</Errors>\r\n</TarnelDoc>\r\n"),
            std::string::npos);
  EXPECT_TRUE(WellFormed(loss));

  // The name appears twice, in the schema name and as the response type. The body goes in
  // verbatim, with its own indentation and line break, so the caller must pass finished markup.
  std::string device = DeviceNotify("TrayChanged", 371, "\t\t\t<x>1</x>\r\n");
  EXPECT_EQ(device,
            "<TarnelDoc>\r\n\t<TarnelNotifyResponse xmlns:kivores = \"TrayChanged.xsd\" ver = \"1.0\">\r\n"
            "\t\t<NotifyNumber>371</NotifyNumber>\r\n\t\t<kivores:ResponseType>TrayChanged</kivores:ResponseType>\r\n"
            "\t\t<kivores:ReturnValueList>\r\n\t\t\t<x>1</x>\r\n\t\t</kivores:ReturnValueList>\r\n"
            "\t</TarnelNotifyResponse>\r\n</TarnelDoc>\r\n");
  EXPECT_EQ(TrayChangedReport("<a/>"), "<TrayChangedReport><a/></TrayChangedReport>");
}

TEST(TarnelDocTexts, MachineInformationEndsTheConnectionInfo) {
  std::string conx = "<TarnelDoc>\r\n\t<kivoConxInfo:ConnectionInfo>\r\n\t\t<mode>normal</mode>\r\n"
                     "\t</kivoConxInfo:ConnectionInfo>\r\n</TarnelDoc>\r\n";
  // The serial number contains markup characters to prove escaping, and the three version numbers
  // are joined with dots, giving 1.2.3.
  MachineInformation info{"SN<1>", {1, 2, 3}, 5, 77};
  // The block lands between the end tag's tab and the tag itself. That tab plus the block's own
  // two make three before ReportedMachineInformation, and the end tag moves to the start of a
  // line.
  ASSERT_TRUE(InsertMachineInformation(conx, info));
  // Just before the end tag, after its line's indentation.
  EXPECT_NE(conx.find("\t\t<mode>normal</mode>\r\n\t\t\t<ReportedMachineInformation ver=\"1.0\">\r\n"
                      "\t\t\t<serialNumber>SN&lt;1&gt;</serialNumber>\r\n\t\t\t<swVersion>1.2.3</swVersion>\r\n"
                      "\t\t\t<clientId>5</clientId>\r\n\t\t\t<sessionKey>77</sessionKey>\r\n"
                      "\t\t</ReportedMachineInformation>\r\n</kivoConxInfo:ConnectionInfo>"),
            std::string::npos)
      << conx;
  EXPECT_TRUE(WellFormed(conx));
  std::string other = kRequest;
  // Without a ConnectionInfo end tag the call fails and leaves the text untouched.
  EXPECT_FALSE(InsertMachineInformation(other, info));
  EXPECT_EQ(other, kRequest);
}

TEST(TarnelDocTexts, SingleErrorsAccumulateInOneElement) {
  std::string text = kRequest;
  ASSERT_TRUE(AddError(text, 9025, "first"));
  ASSERT_TRUE(AddError(text, 9032, "second & last"));
  // Equal first and last positions mean that the second call reused the existing Errors element
  // instead of opening another.
  EXPECT_EQ(text.find("<Errors"), text.rfind("<Errors"));
  size_t first = text.find("<number>9025</number>"), second = text.find("<number>9032</number>");
  // Both must be found before the order is compared: npos is the largest size_t, so a missing
  // second error would otherwise pass the less-than check.
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(text.find("second &amp; last"), std::string::npos);
  EXPECT_TRUE(WellFormed(text));
  std::string noDoc = "<Other/>";
  EXPECT_FALSE(AddError(noDoc, 9025, "x"));
  EXPECT_EQ(noDoc, "<Other/>");
}

TEST(TarnelDocTexts, ErrorWithSeveralLines) {
  std::string text = kRequest;
  // Each line is escaped, indented by four tabs and ended with CRLF. The first follows the opening
  // description tag directly, so its tabs become part of the text.
  ASSERT_TRUE(AddErrorLines(text, 9033, {"The XML document could not be loaded", "Line 1, position 2: <a"}));
  EXPECT_NE(text.find("\t<Errors ver=\"1.0\">\r\n\t\t<Error>\r\n\t\t\t<sourceOwner>TarnelMachSvcs</sourceOwner>\r\n"
                      "\t\t\t<number>9033</number>\r\n\t\t\t<description>\t\t\t\tThe XML document could not be loaded\r\n"
                      "\t\t\t\tLine 1, position 2: &lt;a\r\n\t\t\t</description>\r\n\t\t</Error>\r\n\t</Errors>\r\n"
                      "</TarnelDoc>"),
            std::string::npos);
  EXPECT_TRUE(WellFormed(text));

  // Without a TarnelDoc end: inside the existing Errors, after the last '>' before its end tag.
  std::string cut = "<Errors ver=\"1.0\"><Error/></Errors>";
  ASSERT_TRUE(AddErrorLines(cut, 9033, {"x"}));
  // Finding the string at 0 makes this a prefix check: the existing Error stays first and the new
  // one follows it.
  EXPECT_EQ(cut.find("<Errors ver=\"1.0\"><Error/>\t\t<Error>"), 0u);
  std::string crlf = "<Errors>\r\n  </Errors>";
  ASSERT_TRUE(AddErrorLines(crlf, 9033, {"x"}));
  EXPECT_EQ(crlf.find("<Errors>\r\t\t<Error>"), 0u);

  // With neither a TarnelDoc end tag nor an Errors element there is no place to insert, so the
  // text must stay as it was.
  std::string neither = "<TarnelDoc><a/>";
  EXPECT_FALSE(AddErrorLines(neither, 9033, {"x"}));
  EXPECT_EQ(neither, "<TarnelDoc><a/>");
}

}  // namespace
}  // namespace machsvcs
