// The session's service requests and the answers it turns into machine messages: power saver,
// system mode, machine defaults and accounting; and the dispatch of UI requests.
#include <gtest/gtest.h>

#include "BridgeMessages.h"
#include "BridgeProtocol.h"
#include "BridgeState.h"
#include "BridgeTestUtil.h"
#include "Config.h"
#include "HalbrinSequenceBase.h"
#include "SessionTestUtil.h"
#include "xmlutil/XmlScanner.h"

namespace {

using namespace win;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pSessionApp = &app_;
    session_.m_dwCommPumpThreadId = GetCurrentThreadId();
  }
  void TearDown() override { g_pSessionApp = nullptr; }
  // The request types sent to the router so far.
  std::vector<std::string> Requests() { return RequestTypes(RouterRequests(inbox_, false)); }
  bool Dispatch(const std::string& text) { return session_.DispatchServiceAnswer(Bstr(text)); }
  void Receive(const std::string& request) {
    session_.ProcessReceivedData(Bstr("<received>\n    " + request + "\n</received>"));
  }

  TextInbox inbox_;
  FakeApp app_;
  CHalbrinSequenceBase session_;
};

TEST_F(ServiceTest, PowerSaverQueryIsSentOnceUntilAnswered) {
  Receive(MakeSimpleRequest("power-saver-query"));
  Receive(MakeSimpleRequest("power-saver-query"));
  EXPECT_EQ(Requests(), std::vector<std::string>{"SMServiceLOAValuesV1"});
  ASSERT_TRUE(Dispatch(PowerSaverAnswer(6)));
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_EQ(app_.sent[0], FormatPowerSaverInfo(6));
  EXPECT_EQ(session_.m_iPowerSaverMode, 6);
  Receive(MakeSimpleRequest("power-saver-query"));
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(ServiceTest, RefusedPowerSaverQueryEndsTheQuery) {
  Receive(MakeSimpleRequest("power-saver-query"));
  const std::string refused =
      "<TarnelDoc><TarnelRequest><kivoreq:RequestType>SMServiceLOAValuesV1</kivoreq:RequestType><kivoreq:ParameterList>"
      "<value>183</value>\n</kivoreq:ParameterList></TarnelRequest><Errors ver=\"1.0\"><Error><number>5</number>"
      "<description>refused</description></Error></Errors></TarnelDoc>";
  EXPECT_FALSE(Dispatch(refused));
  Receive(MakeSimpleRequest("power-saver-query"));
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(ServiceTest, ExitPowerSaverThenItsAnswerAsksForTheMode) {
  Receive(MakeSimpleRequest("power-saver"));
  EXPECT_EQ(Requests(), std::vector<std::string>{"SMExitPowerSaverModeV1"});
  ASSERT_TRUE(Dispatch("<TarnelDoc><TarnelRequest><kivoreq:RequestType>SMExitPowerSaverModeV1</kivoreq:RequestType>"
                       "</TarnelRequest><TarnelResponse><kivores:ResponseType>SMStatus</kivores:ResponseType>"
                       "</TarnelResponse></TarnelDoc>"));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"SMExitPowerSaverModeV1", "SMServiceLOAValuesV1"}));
}

TEST_F(ServiceTest, SystemModeAndMachineDefaults) {
  ASSERT_TRUE(Dispatch(Answer("SMServiceLOAValuesV1", "<value>484</value>\n", "SMServiceAVPSeq",
                              "<value><value><attribute>484</attribute><value><SMServiceUnionUnion><platformModes>"
                              "<value><platform><scanner>1</scanner></platform><mode><SMnormal>0</SMnormal></mode></value>"
                              "<value><platform><digitalCopier>2</digitalCopier></platform><mode><SMidle>1</SMidle></mode>"
                              "</value></platformModes></SMServiceUnionUnion></value></value></value>")));
  ASSERT_TRUE(Dispatch(Answer("IPServiceLOAValuesV1", "<value>177</value>\n<value>178</value>\n", "IPServiceAVPSeq",
                              "<value><attribute>177</attribute><value><x><rotationEnabledForAPS>true</rotationEnabledForAPS>"
                              "</x></value></value><value><attribute>178</attribute><value><x><rotationEnabledForAutoRE>"
                              "false</rotationEnabledForAutoRE></x></value></value>")));
  ASSERT_EQ(app_.sent.size(), 2u);
  EXPECT_EQ(app_.sent[0], FormatSystemMode(1));
  EXPECT_EQ(app_.sent[1], FormatMachineDefaults(true, false));
}

TEST_F(ServiceTest, AccountingPolicyAndAccountCheck) {
  Receive(MakeTripleAQueryRequest(0));
  ASSERT_TRUE(Dispatch(Answer("TripleAServiceLOAValuesV1", "<value>254</value>\n", "TripleAServiceAVPSeq",
                              "<value><attribute>254</attribute><value><x><authPolicy><TAAuthTallmark>1</TAAuthTallmark>"
                              "</authPolicy></x></value></value>")));
  // Another attribute: no message.
  ASSERT_TRUE(Dispatch(Answer("TripleAServiceLOAValuesV1", "<value>260</value>\n", "TripleAServiceAVPSeq",
                              "<value><attribute>260</attribute><value><x>1</x></value></value>")));
  LogCapture log;
  Receive(MakeTripleAAccountRequest("12<&'34"));
  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests, (std::vector<std::string>{"TripleAServiceLOAValuesV1", "TripleAGetAccountV1"}));
  const Bstr params = GetXmlPath(Bstr(inbox_.items[1].text), "/TarnelDoc/TarnelRequest/kivoreq:ParameterList/");
  ASSERT_TRUE(params);
  EXPECT_EQ(*params, "12&lt;&amp;&apos;34");
  EXPECT_FALSE(log.AnyContains("34<"));
  EXPECT_FALSE(log.AnyContains("pin='12"));
  const auto accountReturn = [](const char* status, const char* account) {
    std::string v = "<x>";
    if (status) v += std::string("<status><S>") + status + "</S></status>";
    if (account) v += std::string("<accountNumber>") + account + "</accountNumber>";
    return Answer("TripleAGetAccountV1", "****", "TripleAAccountReturn", v + "</x>");
  };
  ASSERT_TRUE(Dispatch(accountReturn("0", "4321")));
  ASSERT_TRUE(Dispatch(accountReturn("111", "5")));  // status 111: no message
  ASSERT_TRUE(Dispatch(accountReturn(nullptr, "7")));  // unreadable: no message, values kept
  ASSERT_TRUE(Dispatch(accountReturn("9", nullptr)));
  const std::vector<std::string> want = {FormatCopyPolicy(1, 0), FormatTriplePolicy(0, 4321)};
  EXPECT_EQ(app_.sent, want);
  EXPECT_EQ(session_.m_iAccountNumber, 5);
}

TEST_F(ServiceTest, MalformedAccountRequests) {
  struct {
    const char* request;
    const char* errorText;
  } cases[] = {
      {"<client-request request-type='triplea-account'>\n    <triplea-account pin='1' />\n</client-request>",
       "Malformed triplea-account (no action attribute)"},
      {"<client-request request-type='triplea-account'>\n    <triplea-account action='check' />\n</client-request>",
       "Malformed triplea-account (no pin attribute)"},
      {"<client-request request-type='triplea-account'>\n    <triplea-account action='CHECK' pin='1' />\n</client-request>",
       "Malformed triplea-account (unrecognized action)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.errorText);
    app_.sent.clear();
    Receive(c.request);
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_EQ(app_.sent[0], FormatErrReturn(1, "ProcessReceivedData", c.errorText, "No additional details are available"));
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ServiceTest, ReceivedDataErrors) {
  struct {
    std::string text;
    std::string errorText;
    std::string detail;
  } cases[] = {
      {"<received>\n    <client-request request-type='Ping'>\n    <PING/>\n</client-request>\n</received>",
       "Unrecognized client request", "PING"},
      {"<received>\n    garbage\n</received>", "Invalid client request tevo- no client request tag", ""},
      {"<received>\n    <client-request/>\n</received>", "Can't get root tag of subdocument", ""},
      {"<received>\n    <client-request request-type='a'>", "Invalid client request - no received tag", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    app_.sent.clear();
    EXPECT_TRUE(session_.ProcessReceivedData(Bstr(c.text)));
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_EQ(app_.sent[0], FormatErrReturn(1, "ProcessReceivedData", c.errorText,
                                            c.detail.empty() ? "No additional details are available" : c.detail));
  }
  // Exit anywhere in the text, and status-registration: no answer.
  app_.sent.clear();
  EXPECT_TRUE(session_.ProcessReceivedData(
      Bstr("<received>\n    <client-request request-type='x'><Ping note=\"request-type='exit'\"/></client-request>\n</received>")));
  Receive(MakeSimpleRequest("status-registration"));
  EXPECT_TRUE(app_.sent.empty());
  EXPECT_FALSE(session_.ProcessReceivedData(Bstr("<TarnelDoc/>")));
}

TEST_F(ServiceTest, ConnectionEventsAndPing) {
  g_nMachineConnectionState = 2;
  EXPECT_TRUE(session_.ProcessConnectionStatus(Bstr("<ConnectionStatus>\n    <connected/>\n</ConnectionStatus>")));
  g_nMachineConnectionState = 1;
  EXPECT_TRUE(session_.ProcessConnectionStatus(Bstr("<ConnectionStatus>\n    <disconnected/>\n</ConnectionStatus>")));
  EXPECT_FALSE(session_.ProcessConnectionStatus(Bstr("<received/>")));
  Receive(MakeSimpleRequest("Ping"));
  const std::vector<std::string> want = {kMachineStatusReady, kMachineStatusNotResponding, kPingAnswer};
  EXPECT_EQ(app_.sent, want);
  std::vector<std::string> requests = Requests();
  std::erase_if(requests, [](const std::string& r) { return r.rfind("ENSReg", 0) == 0; });
  EXPECT_EQ(requests, (std::vector<std::string>{"SMListStatusesV1", "SMServiceLOAValuesV1", "TripleAServiceLOAValuesV1"}));
  g_nMachineConnectionState = 0;
}

}  // namespace
