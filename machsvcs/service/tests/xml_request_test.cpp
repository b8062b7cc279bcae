/*
 * Drives CXmlRequest with request documents and checks both what goes back in the request string
 * and what reaches a fake host. Send in the fixture boils each outcome down to a short word or a
 * list of error numbers, so most tests are tables of request, link state and expected outcome. A
 * request passes link state, schema and catalogue checks before the host is asked for anything,
 * and the host's recorded events show how far it got. The call catalogue and the log hook are
 * shared by the whole process, so each must be cleared again once a test has used it. The last two
 * tests call the text helpers RequestExcerpt and FitForLink directly.
 */
#include "service/XmlRequest.h"
#include "RealStringTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/Logger.h"
#include "platform/xml.h"
#include "service/ErrorText.h"
#include "service/TarnelDocTexts.h"

namespace {

namespace fs = std::filesystem;

// Records what the converter asks of the rest of machine services.
struct FakeHost : ConverterHost {
  // Read back through CommState for each request. SetCommState below only records its argument, so
  // this value changes only when a test assigns it.
  int32_t state = machsvcs::commOK;
  bool startResult = true, ftpResult = true;
  // kAccept keeps the call and returns true. kRefuse returns false and leaves the notify object
  // untouched. kRefuseDelivered also returns false, but first runs the notify's own function, so
  // the converter must not answer the same call a second time.
  enum CallMode { kAccept, kRefuse, kRefuseDelivered } callMode = kAccept;
  std::vector<std::string> events, posted;
  std::vector<uint8_t> callBytes;
  bool callBytesNull = false;
  std::string notifyText;
  // The fake owns the call it accepted last, as well as everything handed to ResultsIn. Both are
  // freed in the destructor, so a test may inspect them until it ends but must not delete them.
  devlink::RpcNotify* accepted = nullptr;
  std::vector<devlink::RpcNotify*> results;

  ~FakeHost() override {
    delete accepted;
    for (auto* n : results) delete n;
  }
  int32_t CommState() override { return state; }
  bool StartSession(const std::string&) override { return events.push_back("StartSession"), startResult; }
  void GetMachineStatus(const std::string&) override { events.push_back("GetMachineStatus"); }
  void GetSessionKey(const std::string&) override { events.push_back("GetSessionKey"); }
  bool StopSession() override { return events.push_back("StopSession"), true; }
  bool Shutdown() override { return events.push_back("Shutdown"), true; }
  void SetCommState(int32_t s) override { events.push_back("SetCommState " + std::to_string(s)); }
  bool Disconnect() override { return events.push_back("Disconnect"), true; }
  bool PostOutFromCore(const std::string& text) override { return posted.push_back(text), true; }
  bool RunFtp(const devlink::FtpRequest& r, const std::string&) override {
    events.push_back("RunFtp " + std::to_string(r.command) + " " + r.source + " " + r.destination + " " + r.mode + " " +
                     std::to_string(r.peerAddress));
    return ftpResult;
  }
  bool Call(const std::string& name, devlink::RpcNotify* notify, const uint8_t* data, uint32_t length) override {
    // The name, bytes and request text are copied out before the mode is looked at, so a refused
    // call can be inspected like an accepted one. The text has to be taken here because the notify
    // object may be gone once the function below has run.
    events.push_back("Call " + name);
    callBytesNull = data == nullptr;
    callBytes.assign(data, data + length);
    notifyText = notify->m_requestText;
    if (callMode == kAccept) {
      // Only one accepted call is kept, so a pointer taken from an earlier call dangles after the
      // next accepted one.
      delete accepted;
      accepted = notify;
    }
    // The null second argument means there is no reply to hand over. The function leads back into
    // ResultsIn, which then owns the notify; the false returned afterwards must not make the
    // caller free it again.
    if (callMode == kRefuseDelivered) notify->m_function(notify->m_context, nullptr, notify);
    return callMode == kAccept;
  }
  void ResultsIn(devlink::RpcNotify* notify) override { results.push_back(notify); }
};

// Gives each test its own schema folder, a catalogue with one call and a converter bound to the
// fake host. The host is declared before the converter, which holds a pointer to it, so it also
// outlives the converter.
class Converter : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/converter-XXXXXX";
    api = mkdtemp(pattern);
    // The schemas are copied because some tests delete files from the folder; working on the
    // source folder would break the tests that follow.
    fs::copy(fs::path(COPIER_BIN_DIR) / "Schemas", fs::path(api) / "Schemas");
    // Both names get the same schema, with a required unsigned n and an optional string s, but
    // only TestCallV1 is put in the catalogue below. UnknownCallV1 therefore passes validation and
    // fails at the catalogue lookup, which gives 9045 and not 9037.
    for (std::string name : {"TestCallV1", "UnknownCallV1"}) {
      std::ofstream(api + "/Schemas/" + name + ".xsd")
          << "<?xml version=\"1.0\"?>\n<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\""
          << name << ".xsd\" xmlns=\"" << name << ".xsd\"><xs:element name=\"RequestType\" type=\"xs:string\"/>"
          << "<xs:complexType name=\"P\"><xs:sequence><xs:element name=\"n\" type=\"xs:unsignedInt\"/>"
             "<xs:element name=\"s\" type=\"xs:string\" minOccurs=\"0\"/></xs:sequence></xs:complexType>"
             "<xs:element name=\"ParameterList\" type=\"P\"/></xs:schema>\n";
    }
    ASSERT_TRUE(CCallCatalogue::Process().Parse("TestCallV1,536870916,1,9,TestParams,ReturnStatus,\n", nullptr));
    converter = std::make_unique<CXmlRequest>(&host, api);
  }
  void TearDown() override {
    converter.reset();
    // The catalogue belongs to the process, not to the fixture, so the row parsed in SetUp would
    // otherwise still be there for later tests.
    CCallCatalogue::Process().Clear();
    fs::remove_all(api);
  }

  // Builds the request with exact tabs and line ends. Several tests compare the echoed text
  // literally, so a change of spacing here changes what they must expect.
  static std::string Request(const std::string& type, const std::string& params = "") {
    return "<TarnelDoc>\r\n\t<TarnelClientLibInfo><ClientId>3</ClientId></TarnelClientLibInfo>\r\n"
           "\t<TarnelRequest xmlns:kivoreq = \"" + type + ".xsd\">\r\n\t\t<kivoreq:RequestType>" + type +
           "</kivoreq:RequestType>\r\n" + params + "\t</TarnelRequest>\r\n</TarnelDoc>\r\n";
  }
  // The error numbers of the text, in order; "answered" when nothing goes back.
  std::string Send(const std::string& text, bool* result = nullptr) {
    // SendRequest works on this string in place: it is left without a value when nothing is to go
    // back, and otherwise holds the answer. The text is also kept in last, which is empty in the
    // first case.
    Bstr request = text;
    bool ok = converter->SendRequest(request);
    if (result != nullptr) *result = ok;
    last = request.value_or("");
    if (!request) return "answered";
    std::string numbers;
    // The tag is 8 characters long, so the four digits start at at + 8, and the same step moves
    // the search past the tag. A text with 9032 and then 9025 gives "9032 9025"; an answer without
    // a number gives "back".
    for (size_t at = 0; (at = request->find("<number>", at)) != std::string::npos; at += 8)
      numbers += (numbers.empty() ? "" : " ") + request->substr(at + 8, 4);
    return numbers.empty() ? "back" : numbers;
  }

  std::string api;
  FakeHost host;
  std::unique_ptr<CXmlRequest> converter;
  std::string last;
};

const std::string kParams = "\t\t<kivoreq:ParameterList><n>7</n><s>ab</s></kivoreq:ParameterList>\r\n";

TEST_F(Converter, LinkStateGates) {
  // The outcome depends on the request type as well as the state. With commLoss a
  // GetConnectionState gets 9025 while a shutdown is carried out, and with softwareUpg the
  // shutdown is refused with 9056 while the reconnect request goes through.
  struct Case {
    std::string text;
    int32_t state;
    const char* outcome;
  } cases[] = {
      {Request("GetConnectionState"), machsvcs::commLoss, "9025"},
      {Request("GetConnectionState"), machsvcs::softwareUpg, "9056"},
      {Request("GetConnectionState"), machsvcs::commOK, "answered"},
      {Request("ShutdownTarnelMachSvcs"), machsvcs::commLoss, "answered"},
      {Request("ShutdownTarnelMachSvcs"), machsvcs::softwareUpg, "9056"},
      {Request("PrepareForSoftwareUpgrade"), machsvcs::commLoss, "back"},
      {Request("PrepareForReconnectPostSoftwareUpgrade"), machsvcs::softwareUpg, "answered"},
      {Request("TestCallV1", kParams), machsvcs::commError, "9025"},
      {Request("TestCallV1", kParams), machsvcs::postSoftwareUpg, "9025"},
      // No request type: 9032, then the link state's error.
      {"<TarnelDoc><TarnelRequest/></TarnelDoc>", machsvcs::commLoss, "9032 9025"},
      {"<TarnelDoc><TarnelRequest/></TarnelDoc>", machsvcs::softwareUpg, "9032 9056"},
      {"<TarnelDoc><TarnelRequest/></TarnelDoc>", machsvcs::commOK, "9032"},
  };
  for (const Case& c : cases) {
    host.state = c.state;
    EXPECT_EQ(Send(c.text), c.outcome) << c.text << " in state " << c.state;
  }
}

TEST_F(Converter, SchemasAndDocuments) {
  struct Case {
    const char* what;
    std::string text;
    const char* outcome;
  } cases[] = {
      {"no schema file", Request("NoSuchCallV1"), "9037"},
      {"not a plain name", Request("../../etc/passwd"), "9037"},
      {"a name with a slash", Request("Schemas/GetSessionKey"), "9037"},
      {"not well-formed", Request("GetSessionKey") + "<", "9033"},
      {"invalid against the schema", Request("TestCallV1", "<kivoreq:ParameterList><n>x</n></kivoreq:ParameterList>"),
       "9033"},
      {"not in the catalogue", Request("UnknownCallV1", kParams), "9045"},
      {"over the encode buffer",
       Request("TestCallV1", "<kivoreq:ParameterList><n>1</n><s>" + std::string(1100, 'x') + "</s></kivoreq:ParameterList>"),
       "9044"},
  };
  for (const Case& c : cases) EXPECT_EQ(Send(c.text), c.outcome) << c.what << "\n" << last;
  // Seven requests make four loads. The two names with path parts are refused without a load,
  // TestCallV1 is sent twice but loaded once, and the missing NoSuchCallV1 counts as a load all
  // the same.
  EXPECT_EQ(converter->SchemaLoads(), 4u);  // NoSuchCallV1, GetSessionKey, TestCallV1, UnknownCallV1

  // The parse report holds two lines.
  Send(Request("GetSessionKey") + "<");
  EXPECT_NE(last.find("<description>\t\t\t\tThe request could not be loaded"), std::string::npos) << last;
  EXPECT_NE(last.find("\r\n\t\t\t\tLine "), std::string::npos) << last;
  // Each schema is read once, until the cache is replaced.
  size_t loads = converter->SchemaLoads();
  Send(Request("GetSessionKey"));
  Send(Request("GetSessionKey"));
  EXPECT_EQ(converter->SchemaLoads(), loads);
  ASSERT_TRUE(converter->ReloadSchemas());
  Send(Request("GetSessionKey"));
  EXPECT_EQ(converter->SchemaLoads(), loads + 1);
}

// Without the schemas (a wrong API path) every request is refused but the shutdown, which carries
// nothing to check: a process left running once the router let it go would never end.
TEST_F(Converter, AShutdownIsCarriedOutWithoutItsSchema) {
  fs::remove_all(fs::path(api) / "Schemas");
  EXPECT_EQ(Send(Request("GetSessionKey")), "9037");
  EXPECT_EQ(Send(Request("ShutdownTarnelMachSvcs")), "answered") << last;
  // Only the shutdown left events, so GetSessionKey was refused before it reached the host. The
  // order matters too: Shutdown comes before Disconnect.
  EXPECT_EQ(host.events, (std::vector<std::string>{"Shutdown", "Disconnect"}));
}

TEST_F(Converter, LocalRequests) {
  EXPECT_EQ(Send(Request("GetConnectionState")), "answered") << last;
  ASSERT_EQ(host.posted.size(), 1u);
  EXPECT_NE(host.posted[0].find("</TarnelRequest>\r\n\t<TarnelResponse xmlns:kivores = \"CommunicationStatus.xsd\""),
            std::string::npos);
  EXPECT_NE(host.posted[0].find("<commOK>3</commOK>"), std::string::npos);
  EXPECT_EQ(host.posted[0].find("<TarnelDoc>\r\n\t<TarnelClientLibInfo><ClientId>3</ClientId>"), 0u);

  EXPECT_EQ(Send(Request("GetMachineConfig", "<kivoreq:ParameterList><All/></kivoreq:ParameterList>")), "answered");
  EXPECT_EQ(Send(Request("GetSessionKey")), "answered");
  EXPECT_EQ(Send(Request("ShutdownTarnelMachSvcs")), "answered");
  EXPECT_EQ(Send(Request("PrepareForSoftwareUpgrade")), "back");
  EXPECT_NE(last.find("<kivores:ReturnValueList>ok</kivores:ReturnValueList>\n\t</TarnelResponse>\n</TarnelDoc>"),
            std::string::npos);
  EXPECT_EQ(Send(Request("PrepareForReconnectPostSoftwareUpgrade")), "answered");
  const std::string ftp = Request("RunFTPCommand",
                                  "<kivoreq:ParameterList><command>1</command><file_source>a.txt</file_source>"
                                  "<file_destination>b.txt</file_destination><file_type>octet</file_type>"
                                  "<net_destination>2</net_destination></kivoreq:ParameterList>");
  EXPECT_EQ(Send(ftp), "answered");
  // The events of all the requests above in the order sent. GetConnectionState has no entry
  // because its answer goes out through PostOutFromCore. The requests after
  // PrepareForSoftwareUpgrade still pass because the fake's link state stays commOK.
  std::vector<std::string> expected{"GetMachineStatus", "GetSessionKey",   "Shutdown",        "Disconnect",
                                    "SetCommState 11",  "StopSession",     "SetCommState 12", "RunFtp 1 a.txt b.txt octet 2"};
  EXPECT_EQ(host.events, expected);

  // A transfer already running: this one is answered as failed at once.
  host.ftpResult = false;
  EXPECT_EQ(Send(ftp), "back");
  EXPECT_NE(last.find("</TarnelRequest>\r\n\t<TarnelResponse xmlns:kivores = \"FtpReturnStatus.xsd\""), std::string::npos);
  EXPECT_NE(last.find(">ftp_failure<"), std::string::npos);
}

TEST_F(Converter, ConnectionDescription) {
  const std::string conx =
      "<TarnelDoc><kivoConxInfo:ConnectionInfo xmlns:kivoConxInfo=\"ConnectionInfo.xsd\">"
      "<machine><Yarro>0</Yarro></machine><type><serial><port>1</port></serial></type>"
      "<sessionOptions><mode><NonDiagnosticsSession>0</NonDiagnosticsSession></mode></sessionOptions>"
      "<ReconnectionOptions><autoReconnect><maxRetries>0</maxRetries></autoReconnect></ReconnectionOptions>"
      "</kivoConxInfo:ConnectionInfo></TarnelDoc>";
  host.state = machsvcs::commLoss;  // a description does not need the link
  bool ok = false;
  EXPECT_EQ(Send(conx, &ok), "answered");
  EXPECT_TRUE(ok);
  host.startResult = false;
  EXPECT_EQ(Send(conx, &ok), "9009");
  EXPECT_FALSE(ok);
  // The host still refuses to start a session here, which alone would give 9009. Getting 9033
  // shows that the description is checked against its schema before the host is asked.
  EXPECT_EQ(Send("<TarnelDoc><kivoConxInfo:ConnectionInfo xmlns:kivoConxInfo=\"ConnectionInfo.xsd\">"
                 "<bogus/></kivoConxInfo:ConnectionInfo></TarnelDoc>"),
            "9033");
}

TEST_F(Converter, DeviceCalls) {
  EXPECT_EQ(Send(Request("TestCallV1", kParams)), "answered");
  // XDR layout, in units of four bytes: n = 7 as a big-endian integer, then the string length 2,
  // the bytes of "ab" and two zero bytes that fill the last unit, 12 bytes in all.
  EXPECT_EQ(host.callBytes, (std::vector<uint8_t>{0, 0, 0, 7, 0, 0, 0, 2, 'a', 'b', 0, 0}));
  EXPECT_EQ(host.notifyText, Request("TestCallV1", kParams));  // the answer goes into the kept copy
  ASSERT_NE(host.accepted, nullptr);

  // Refused by the layer: answered at once with 9007, or by the results path when the layer
  // delivered the refused call.
  host.callMode = FakeHost::kRefuse;
  bool ok = true;
  EXPECT_EQ(Send(Request("TestCallV1", kParams), &ok), "9007");
  EXPECT_FALSE(ok);
  EXPECT_EQ(last.find("<TarnelDoc>\r\n\t<TarnelClientLibInfo><ClientId>3</ClientId>"), 0u);
  host.callMode = FakeHost::kRefuseDelivered;
  EXPECT_EQ(Send(Request("TestCallV1", kParams)), "answered");
  // The one answer for this call comes by way of the results. An error put in the request as well
  // would have answered it twice.
  EXPECT_EQ(host.results.size(), 1u);
}

// A request type's schema and type table are read once: the file may go, until the reload.
TEST_F(Converter, SchemasAreReadOnceUntilReloaded) {
  EXPECT_EQ(Send(Request("TestCallV1", kParams)), "answered");
  fs::remove(api + "/Schemas/TestCallV1.xsd");
  EXPECT_EQ(Send(Request("TestCallV1", kParams)), "answered");
  EXPECT_EQ(host.callBytes, (std::vector<uint8_t>{0, 0, 0, 7, 0, 0, 0, 2, 'a', 'b', 0, 0}));
  ASSERT_TRUE(converter->ReloadSchemas());
  // The file was deleted above, so once the cache has been replaced the type is unknown again and
  // gives 9037.
  EXPECT_EQ(Send(Request("TestCallV1", kParams)), "9037");
}

// A PIN in a request never reaches the log, whatever happens to the request.
TEST_F(Converter, PinsAreMaskedInTheLog) {
  std::vector<std::string> records;
  // The hook holds a reference to the local records, so it has to be removed before this function
  // returns. The three requests below fail in different places: at validation, at the missing
  // schema and at the link state.
  common::SetLogHook([&](const common::LogRecordView& r) { records.push_back(r.info + " " + r.msg); });
  const std::string pin = "<pin>7654321</pin><pinNumber>1234567</pinNumber>";
  Send(Request("TestCallV1", "<kivoreq:ParameterList><n>1</n><s>x</s>" + pin + "</kivoreq:ParameterList>"));  // invalid
  Send(Request("NoSuchCallV1", "<kivoreq:ParameterList>" + pin + "</kivoreq:ParameterList>"));
  host.state = machsvcs::commLoss;
  Send(Request("GetSessionKey", "<kivoreq:ParameterList>" + pin + "</kivoreq:ParameterList>"));
  common::SetLogHook(nullptr);
  // Without this, a hook that was never called would let the loop below pass with nothing checked.
  ASSERT_FALSE(records.empty());
  for (const std::string& r : records) {
    EXPECT_EQ(r.find("1234567"), std::string::npos) << r;
    EXPECT_EQ(r.find("7654321"), std::string::npos) << r;
  }
}

// A request the parser refuses goes back once, with a bounded excerpt in the error, and as a
// well-formed document even when it held bytes that are not UTF-8 or a NUL.
TEST_F(Converter, ErrorAnswersEchoTheRequestOnceAndWellFormed) {
  using namespace std::string_literals;
  // 5 MiB on a single line, large enough that a second copy of the request in the answer would
  // stand out against the size bound checked below.
  const std::string big(5 << 20, 'x');
  const struct {
    const char* name;
    std::string text;
    bool wellFormed;  // the answer parses
  } cases[] = {
      {"a long line that does not parse", Request("TestCallV1", "<a>" + big + "</b>"), false},
      {"bad UTF-8", Request("TestCallV1", "\t\t<kivoreq:ParameterList><n>7</n><s>\xff\xfe\xc3(" + big.substr(0, 100000) +
                                              "</s></kivoreq:ParameterList>\r\n"),
       true},
      {"bytes after a NUL", Request("TestCallV1", "\t\t<kivoreq:ParameterList><n>7</n><s>a\0\xff\x01b</s>"s +
                                                      "</kivoreq:ParameterList>\r\n"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(c.text), "9033");
    EXPECT_LT(last.size(), c.text.size() + 4 * machsvcs::kRequestExcerptLimit + 1000);
    // The first request has a start tag a closed by an end tag b. Its echo carries the same
    // mismatch, so that answer is not required to parse.
    if (!c.wellFormed) continue;
    xml::Document doc = xml::Document::Create();
    EXPECT_TRUE(doc.loadXML(last)) << doc.parseError().reason;
    EXPECT_NE(last.find("<ClientId>3</ClientId>"), std::string::npos);
  }
}

TEST(RequestExcerpt, BoundedAroundThePlaceAtCharacterBoundaries) {
  EXPECT_EQ(machsvcs::RequestExcerpt("short", 2, 10), "short");
  // The limit is centred on the place: position 8 with limit 4 takes positions 6 to 9. At either
  // end the window is shifted rather than shortened, so place 0 gives the first four characters
  // and place 100, past the end, gives the last four. Dots mark only a side where text was cut.
  EXPECT_EQ(machsvcs::RequestExcerpt("0123456789abcdef", 8, 4), "...6789...");
  EXPECT_EQ(machsvcs::RequestExcerpt("0123456789abcdef", 0, 4), "0123...");
  EXPECT_EQ(machsvcs::RequestExcerpt("0123456789abcdef", 100, 4), "...cdef");
  // Never half a character: "é" is two bytes.
  const std::string e = machsvcs::RequestExcerpt("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, 3);
  // Place 3 is the second byte of the second character, and a limit of 3 cannot hold a whole
  // number of two-byte characters. Rounding down to one or up to two is accepted; a split
  // character is not.
  EXPECT_TRUE(e == "...\xc3\xa9..." || e == "...\xc3\xa9\xc3\xa9...") << e;
}

// An answer over the link's limit goes back as an error that fits, with the routing blocks;
// anything else over it is not sent.
TEST(FitForLink, AnOversizedAnswerBecomesAnErrorThatFits) {
  const std::string small = "<TarnelDoc><TarnelRequest/></TarnelDoc>";
  EXPECT_EQ(machsvcs::FitForLink(small, 1000), small);
  const std::string answer =
      "<TarnelDoc>\r\n\t<TarnelClientLibInfo><ClientId>3</ClientId></TarnelClientLibInfo>\r\n\t<TarnelLvl1Info><transId>9"
      "</transId></TarnelLvl1Info>\r\n\t<TarnelRequest xmlns:kivoreq = \"TestCallV1.xsd\">\r\n\t\t<kivoreq:RequestType>"
      "TestCallV1</kivoreq:RequestType>\r\n\t\t<kivoreq:ParameterList><s>" + std::string(100000, 'x') +
      "</s></kivoreq:ParameterList>\r\n\t</TarnelRequest>\r\n</TarnelDoc>\r\n";
  const std::string fit = machsvcs::FitForLink(answer, 50000);
  // The 100000 characters of the parameter list cannot be in a text this short. The routing blocks
  // and the request type must survive, so that the error can still be matched to its request.
  EXPECT_LT(fit.size(), 2000u);
  EXPECT_NE(fit.find("<TarnelClientLibInfo><ClientId>3</ClientId></TarnelClientLibInfo>"), std::string::npos) << fit;
  EXPECT_NE(fit.find("<TarnelLvl1Info><transId>9</transId></TarnelLvl1Info>"), std::string::npos) << fit;
  EXPECT_NE(fit.find("<kivoreq:RequestType>TestCallV1</kivoreq:RequestType>"), std::string::npos) << fit;
  EXPECT_NE(fit.find("<number>9004</number>"), std::string::npos) << fit;
  xml::Document doc = xml::Document::Create();
  EXPECT_TRUE(doc.loadXML(fit)) << doc.parseError().reason;
  const std::string notify = "<TarnelDoc><TarnelNotifyResponse>" + std::string(100000, 'x') + "</TarnelNotifyResponse></TarnelDoc>";
  // An empty string tells the caller to send nothing. This notification holds no request to which
  // an error could be attached.
  EXPECT_EQ(machsvcs::FitForLink(notify, 50000), "");
}

}  // namespace
