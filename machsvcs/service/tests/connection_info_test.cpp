/*
 * Checks how a ConnectionInfo text is turned into a connection type and a SessionOptions value,
 * and which ids follow from the type. Conx wraps each fragment in the same envelope, so a case
 * spells out just the elements it is about. The type is a plain return value, while
 * ParseSessionOptions writes into an object the caller owns, so what that object held before the
 * call matters. The second test therefore parses into fresh objects seeded with stale values, and
 * also several times into one object to see what survives.
 */
#include "service/ConnectionInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace machsvcs {
namespace {

// The fragment goes in unescaped, so it must be well-formed XML itself; an empty one gives a
// ConnectionInfo element with no children.
std::string Conx(const std::string& inner) {
  return "<TarnelDoc>\r\n<kivoConxInfo:ConnectionInfo xmlns:kivoConxInfo=\"ConnectionInfo.xsd\">" + inner +
         "</kivoConxInfo:ConnectionInfo>\r\n</TarnelDoc>";
}

// The bridge's complete description.
const std::string kBridge = Conx(
    "<machine><Yarro>0</Yarro></machine><type><serial><port>3</port></serial></type>"
    "<sessionOptions><mode><NonDiagnosticsSession>0</NonDiagnosticsSession></mode>"
    "<configReadOnConnect>true</configReadOnConnect>"
    "<autoVersionSettings><mode><NoSwitchLastVersion>2</NoSwitchLastVersion></mode>"
    "<mismatchSetting><lastVersion>2</lastVersion></mismatchSetting></autoVersionSettings></sessionOptions>"
    "<ReconnectionOptions><autoReconnect><maxRetries>0</maxRetries><timeBetweenRetries>10000</timeBetweenRetries>"
    "</autoReconnect></ReconnectionOptions>");

// An absent type and an unknown one both fall back to serial. Names match by case: <Usb/> is
// unknown and so reads as serial, not USB.
TEST(ConnectionInfo, ConnectionTypes) {
  struct Case {
    const char* type;
    int32_t expected;
  } cases[] = {{"<type><usb/></type>", kConnUsb},
               {"<type><serial><port>3</port></serial></type>", kConnSerial},
               {"<type><remote><port>1</port><phoneNumber>5</phoneNumber></remote></type>", kConnRemote},
               {"<type><simulation/></type>", kConnSimulation},
               {"<type><Usb/></type>", kConnSerial},
               {"", kConnSerial}};
  for (const Case& c : cases) EXPECT_EQ(ParseConnectionType(Conx(c.type)), c.expected) << c.type;
  EXPECT_EQ(OwnProgram(kConnRemote), 0x20000013u);
  EXPECT_EQ(OwnProgram(kConnUsb), 0x20000035u);
  EXPECT_EQ(SessionClientId(kConnRemote), 34u);
  EXPECT_EQ(SessionClientId(kConnSerial), 18u);
}

TEST(ConnectionInfo, SessionOptionRules) {
  // This object is parsed into again at the end of the test, where the 2s set here show what later
  // texts leave alone.
  SessionOptions o;
  ParseSessionOptions(kBridge, &o);
  EXPECT_EQ(o.mode, 0);
  EXPECT_TRUE(o.configReadOnConnect);
  EXPECT_EQ(o.autoVersionMode, 2);
  EXPECT_EQ(o.mismatchSetting, 2);
  EXPECT_EQ(o.serialNumber, "");
  EXPECT_FALSE(o.failOnMismatch);

  struct Case {
    const char* what;
    // Holds the children of sessionOptions; the loop adds that element around them.
    std::string options;
    // The element's name picks the mode, not its text: initiateNonInstrusive holding 7 still gives
    // 3.
    int32_t mode;
    bool configRead;
    const char* serial;
    bool failOnMismatch;
  } cases[] = {
      {"intrusive", "<mode><initiateInstrusive>1</initiateInstrusive></mode>", 4, true, "", false},
      {"number ignored", "<mode><initiateNonInstrusive>7</initiateNonInstrusive></mode>", 3, true, "", false},
      {"fixed", "<mode><FixedNonInstrusive/></mode>", 3, true, "", false},
      {"unknown mode", "<mode><Other/></mode>", 0, true, "", false},
      {"True is not true", "<configReadOnConnect>True</configReadOnConnect>", 0, false, "", false},
      {"false", "<configReadOnConnect>false</configReadOnConnect>", 0, false, "", false},
      {"serial number",
       "<serialNumberOptions><serialNumber>AB123</serialNumber><failOnMismatch>true</failOnMismatch>"
       "</serialNumberOptions>",
       0, true, "AB123", true},
      {"mismatch not exactly true",
       "<serialNumberOptions><serialNumber>X</serialNumber><failOnMismatch>yes</failOnMismatch></serialNumberOptions>",
       0, true, "X", false},
  };
  for (const Case& c : cases) {
    SessionOptions opts;
    // Stale values on purpose: the rows without serialNumberOptions expect "" and false, so they
    // pass only if the parser clears both fields.
    opts.serialNumber = "old";
    opts.failOnMismatch = true;
    ParseSessionOptions(Conx("<sessionOptions>" + c.options + "</sessionOptions>"), &opts);
    EXPECT_EQ(opts.mode, c.mode) << c.what;
    EXPECT_EQ(opts.configReadOnConnect, c.configRead) << c.what;
    EXPECT_EQ(opts.serialNumber, c.serial) << c.what;
    EXPECT_EQ(opts.failOnMismatch, c.failOnMismatch) << c.what;
  }

  // A second description without autoVersionSettings keeps the first one's settings; one
  // without sessionOptions keeps everything.
  ParseSessionOptions(Conx("<sessionOptions><mode><initiateInstrusive/></mode></sessionOptions>"), &o);
  EXPECT_EQ(o.mode, 4);
  EXPECT_EQ(o.autoVersionMode, 2);
  EXPECT_EQ(o.mismatchSetting, 2);
  ParseSessionOptions(Conx("<type><usb/></type>"), &o);
  EXPECT_EQ(o.mode, 4);
  ParseSessionOptions(Conx("<sessionOptions><autoVersionSettings/></sessionOptions>"), &o);
  // An empty autoVersionSettings is not the same as an absent one: it takes both settings from 2
  // to 0.
  EXPECT_EQ(o.autoVersionMode, 0);
  EXPECT_EQ(o.mismatchSetting, 0);
}

}  // namespace
}  // namespace machsvcs
