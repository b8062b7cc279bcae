// Every text of the UI protocol, byte for byte.
#include "BridgeProtocol.h"

#include <gtest/gtest.h>

namespace {

// Holds the UI protocol to exact text in both directions: the messages the bridge formats and the
// requests the UI writes. Two tests build a table of name, produced text and expected text and
// compare it row by row; a third looks at characters that XML reserves. The functions under test
// are called with plain values and return strings, so nothing is started and no order between the
// tests matters. Spaces, tabs and line ends are part of the comparison, so even a change of
// indentation fails here.
struct Case {
  const char* name;
  // Filled while the table is built, so all the functions have run before the first comparison.
  // Constants and returned strings both end up as std::string.
  std::string got;
  std::string want;
};

// Covers what the bridge sends. Where a message has a choice, such as yes and no or an optional
// attribute, rows with different arguments show the forms side by side.
TEST(BridgeProtocolTest, BridgeMessages) {
  // The numbers within a row mostly differ, so that exchanged arguments show up. For a tray line,
  // {1, 297, 210, 1, 2, 3, 4} becomes id 1, width 297, height 210, type 1, color 2, priority 3 and
  // assignment 4. In the job details the count 9 comes before job 5 and document 6, and it is
  // written as errors='9' or terminated='4' depending on the form. The layout is not uniform:
  // tray-state closes on the same line, the range response ends without a line break, and the
  // finisher part is indented with tabs.
  const Case cases[] = {
      {"ready", kMachineStatusReady,
       "<machine-message type='machine-status'>\n    <machine-status status='ready' />\n</machine-message>\n"},
      {"not-responding", kMachineStatusNotResponding,
       "<machine-message type='machine-status'>\n    <machine-status status='not-responding' />\n</machine-message>\n"},
      {"status-message", FormatStatusMessage(7, 100, 3, "SCSset", "Out of paper"),
       "<machine-message type='status-message'>\n    <status-message chain='7' link='100' extension='3' state='SCSset' "
       "text='Out of paper' />\n</machine-message>\n"},
      {"clear-all", kStatusClearAll,
       "<machine-message type='status-message'>\n    <status-message chain='0' link='0' extension='0' state='clearall' "
       "text='' />\n</machine-message>\n"},
      {"err-return", FormatErrReturn(1, "ProcessReceivedData", "Unrecognized client request", "Pong"),
       "<machine-message type='err-return'>\n    <err-return>\n        <errorId>1</errorId>\n        "
       "<errorFunction>ProcessReceivedData</errorFunction>\n        <errorText>Unrecognized client request</errorText>\n"
       "        <errorAdditionalInfo>Pong</errorAdditionalInfo>\n    </err-return>\n</machine-message>\n"},
      {"job-status details", FormatJobStatusDetails("printing", JobDetailForm::Plain, 0, 5, 6, 1, 2, 3),
       "<machine-message type='job-status'>\n    <job-status status='printing'>\n        <details jobid='5' "
       "documentid='6' quantity-completed='1' n-originals='2' tray-in-use='3' />\n    </job-status>\n</machine-message>\n"},
      {"job-status of a job observed", FormatJobStatusDetails("pending", JobDetailForm::Plain, 0, 5, 6, 0, 2, 3, true),
       "<machine-message type='job-status'>\n    <job-status status='pending'>\n        <details jobid='5' "
       "documentid='6' quantity-completed='0' n-originals='2' tray-in-use='3' observed='yes' />\n    </job-status>\n"
       "</machine-message>\n"},
      {"job-status errors", FormatJobStatusDetails("completed - errors", JobDetailForm::Errors, 9, 5, 6, 1, 2, 3),
       "<machine-message type='job-status'>\n    <job-status status='completed - errors' errors='9'>\n        <details "
       "jobid='5' documentid='6' quantity-completed='1' n-originals='2' tray-in-use='3' />\n    </job-status>\n"
       "</machine-message>\n"},
      {"job-status terminated", FormatJobStatusDetails("completed - terminated", JobDetailForm::Terminated, 4, 5, 6, 1, 2, 3),
       "<machine-message type='job-status'>\n    <job-status status='completed - terminated' terminated='4'>\n        "
       "<details jobid='5' documentid='6' quantity-completed='1' n-originals='2' tray-in-use='3' />\n    </job-status>\n"
       "</machine-message>\n"},
      {"job-status medium", FormatJobStatusMedium("held", 1, 2, 297, 210, false),
       "<machine-message type='job-status'>\n    <job-status status='held'>\n        <resources mediumType='1' "
       "mediumColor='2' mediumFeedSize='297' mediumCrossFeedSize='210' available='no' />\n    </job-status>\n"
       "</machine-message>\n"},
      {"job-status staples", FormatJobStatusStaples("held", true),
       "<machine-message type='job-status'>\n    <job-status status='held'>\n        <resources staples='yes' "
       "available='yes' />\n    </job-status>\n</machine-message>\n"},
      {"job-status tray", FormatJobStatusTray("held", 2, false),
       "<machine-message type='job-status'>\n    <job-status status='held'>\n        <resources tray='2' available='no' "
       "/>\n    </job-status>\n</machine-message>\n"},
      {"job-status tray medium", FormatJobStatusTrayMedium("Wait For Client", 2, 1, 2, 297, 210, true),
       "<machine-message type='job-status'>\n    <job-status status='Wait For Client'>\n        <resources tray='2' "
       "mediumType='1' mediumColor='2' mediumFeedSize='297' mediumCrossFeedSize='210' available='yes' />\n    "
       "</job-status>\n</machine-message>\n"},
      {"job-validation", FormatJobValidation(5, 12),
       "<machine-message type='job-validation'>\n    <job-validation>\n        <details jobid='5' jve='12' />\n    "
       "</job-validation>\n</machine-message>\n"},
      {"system-mode", FormatSystemMode(1), "<machine-message type='system-mode' mode='1'>\n</machine-message>\n"},
      {"tray-state", FormatTrayState(3, 2),
       "<machine-message type='tray-state'>\n    <tray-state tray='3' state='2' /></machine-message>\n"},
      {"copyPolicy", FormatCopyPolicy(1, 0),
       "<machine-message type='copyPolicy' authPolicy='1' account='0' >\n</machine-message>\n"},
      {"triplePolicy", FormatTriplePolicy(9, 1234),
       "<machine-message type='triplePolicy' TripleAReturnStatus='9' accountNumber='1234' >\n</machine-message>\n"},
      {"machine-config",
       FormatMachineConfig(FormatTrayConfigLine({1, 297, 210, 1, 2, 3, 4}) + FormatTrayConfigLine({2, 279, 216, 0, 0, 1, 0}),
                           true),
       "<machine-message type='machine-config'>\n    <machine-config>\n        <tray-config>\n"
       "            <tray id='1' width='297' height='210' paper-type='1' paper-color='2' priority='3' assignment='4' />\n"
       "            <tray id='2' width='279' height='216' paper-type='0' paper-color='0' priority='1' assignment='0' />\n"
       "        </tray-config>\n\t\t<finisher-config absent='yes'>\n\t\t</finisher-config>\n    </machine-config>\n"
       "</machine-message>\n"},
      {"machine-defaults", FormatMachineDefaults(true, false),
       "<machine-message type='machine-defaults'>\n    <image-rotation auto-paper-selection='yes' auto-re='no' />\n"
       "</machine-message>\n"},
      {"trays-mediasize-range-response",
       FormatTraysMediaSizeRangeResponse({{1, 2, 3, 4, "<acceptableRange><a>1</a></acceptableRange>"}, {5, 6, 7, 8, ""}}),
       "<machine-message type='trays-mediasize-range-response'>\n<trays-mediasize-range-response>\n"
       "<value>\n    <train>1</train>\n    <stack>2</stack>\n    <location>3</location>\n    <trayNumber>4</trayNumber>\n"
       "<acceptableRange><a>1</a></acceptableRange>\n</value>"
       "<value>\n    <train>5</train>\n    <stack>6</stack>\n    <location>7</location>\n    <trayNumber>8</trayNumber>\n"
       "\n</value>"
       "</trays-mediasize-range-response>\n</machine-message>"},
      {"empty range response", FormatTraysMediaSizeRangeResponse({}),
       "<machine-message type='trays-mediasize-range-response'>\n<trays-mediasize-range-response>\n"
       "</trays-mediasize-range-response>\n</machine-message>"},
      {"power-saver info", FormatPowerSaverInfo(2), "<info>\n    <power-saver>2</power-saver>\n</info>\n"},
      {"ping", kPingAnswer, "<Ping!/>"},
      {"start failure", kStartFailure, "failure"},
  };
  for (const Case& c : cases) {
    // The loop's failures all point at the same comparison line, so the trace adds the name of the
    // row.
    SCOPED_TRACE(c.name);
    // EXPECT lets the loop go on, so one run shows each row that differs.
    EXPECT_EQ(c.got, c.want);
  }
  // The declaration is not part of the messages above, so it is checked by itself. It names no
  // encoding, unlike the one the UI's requests begin with.
  EXPECT_EQ(std::string(kOutboundDeclaration), "<?xml version='1.0' ?>\n");
}

// Free text such as a status text must not be able to end its attribute or open an element. The
// range text is markup already and goes in as it stands, so whoever supplies it has to supply
// well-formed XML.
TEST(BridgeProtocolTest, InsertedTextsAreEscapedButTheRangeTextIsNot) {
  // Holds all five characters that XML reserves. Each must be replaced exactly once: were the
  // ampersand replaced after the others, the less-than sign would come out as &amp;lt; instead of
  // &lt;.
  EXPECT_EQ(FormatStatusMessage(1, 2, 3, "SCSset", "Tray 'A' <empty> & \"jammed\""),
            "<machine-message type='status-message'>\n    <status-message chain='1' link='2' extension='3' "
            "state='SCSset' text='Tray &apos;A&apos; &lt;empty&gt; &amp; &quot;jammed&quot;' />\n</machine-message>\n");
  // The same replacement applies inside an element, not just in an attribute. The additional
  // information can repeat what a client sent, as with the name of an unknown request, so it may
  // hold any of these characters.
  EXPECT_EQ(FormatErrReturn(1, "ProcessReceivedData", "Unrecognized client request", "a<b>&'c'"),
            "<machine-message type='err-return'>\n    <err-return>\n        <errorId>1</errorId>\n        "
            "<errorFunction>ProcessReceivedData</errorFunction>\n        <errorText>Unrecognized client request</errorText>\n"
            "        <errorAdditionalInfo>a&lt;b&gt;&amp;&apos;c&apos;</errorAdditionalInfo>\n    </err-return>\n"
            "</machine-message>\n");
  // Looks for the fragment only, as the frame around it is compared in full above. Escaping would
  // turn its quotes into &apos; and the search would fail.
  EXPECT_NE(FormatTraysMediaSizeRangeResponse({{0, 0, 0, 0, "<r a='1'/>"}}).find("<r a='1'/>"), std::string::npos);
}

// Covers the other direction. Unlike the bridge's messages, these texts carry their declaration,
// with the encoding, so each is a complete document.
TEST(BridgeProtocolTest, RequestsTheUiWrites) {
  // The order of the arguments differs from the tray line above: (2, 297, 210, 1, 3) gives color 1
  // and then type 3, while a tray line takes the type before the color. Passing one's values to
  // the other would exchange paper type and color without any error. The pin is text, not a
  // number, and is escaped: an apostrophe would otherwise end the attribute early.
  const Case cases[] = {
      {"paper-tray-config", MakePaperTrayConfigRequest(2, 297, 210, 1, 3),
       "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='paper-tray-config'>\n    "
       "<paper-tray-config id='2' x='297' y='210' color='1' type='3' />\n</client-request>\n"},
      {"copy-job-status", MakeCopyJobStatusRequest("delete", 17),
       "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job-status'>\n    "
       "<copy-job-status action='delete' jobid='17' />\n</client-request>\n"},
      {"triplea-query", MakeTripleAQueryRequest(0),
       "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='triplea-query'>\n    "
       "<triplea-query-mode action='check' jobid='0' />\n</client-request>\n"},
      {"triplea-account", MakeTripleAAccountRequest("1234"),
       "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='triplea-account'>\n    "
       "<triplea-account action='check' pin='1234' />\n</client-request>\n"},
      {"triplea-account escaped", MakeTripleAAccountRequest("1'<&"),
       "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='triplea-account'>\n    "
       "<triplea-account action='check' pin='1&apos;&lt;&amp;' />\n</client-request>\n"},
      {"machine-config-request", MakeMachineConfigRequest(),
       "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='machine-config-request'>\n    "
       "<machine-config-request />\n</client-request>\n"},
      {"trays-mediasize-range", MakeTraysMediaSizeRangeRequest(),
       "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='trays-mediasize-range'>\n    "
       "<trays-mediasize-range />\n</client-request>\n"},
      {"Ping", MakeSimpleRequest("Ping"),
       "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='Ping'>\n    <Ping />\n</client-request>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole document, declaration and final line break included.
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
