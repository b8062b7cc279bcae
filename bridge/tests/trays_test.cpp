// The session's tray requests: machine configuration, medium confirmation, tray state reports
// and the start of the range query, over a fixed machine configuration.
#include <gtest/gtest.h>

#include "BridgeProtocol.h"
#include "BridgeTestUtil.h"
#include "HalbrinSequenceBase.h"
#include "SessionTestUtil.h"
#include "xmlutil/XmlScanner.h"

namespace {

using namespace win;

// Builds one entry of the configuration's trayInfo list. Only the number, stack, location, feed
// width and priority vary; the train position is 1, the cross-feed size 297 and the colour, type
// and assignment 0 for each tray. The location appears both in the element name and as its text,
// so location 12 gives <TLTray12>12</TLTray12>.
std::string Tray(int num, int stack, int location, int width, int priority) {
  const std::string l = std::to_string(location);
  return "<value><trayNum>" + std::to_string(num) + "</trayNum><trayId><mId><trainPosition>1</trainPosition>"
         "<stackPosition>" + std::to_string(stack) + "</stackPosition></mId><tLocation><TLTray" + l + ">" + l +
         "</TLTray" + l + "></tLocation></trayId><mediumSize><feedDirection>" + std::to_string(width) +
         "</feedDirection><crossFeedDirection>297</crossFeedDirection></mediumSize><mediumColor><MCWhite>0</MCWhite>"
         "</mediumColor><mediumWeight>80</mediumWeight><mediumType><MTStandard>0</MTStandard></mediumType>"
         "<trayAssignment>0</trayAssignment><trayPriority>" + std::to_string(priority) + "</trayPriority></value>\n";
}

// Answers the session's configuration fetch from a string, so the tray lookups below run against
// known trays with no copier behind them.
class TraySession : public CHalbrinSequenceBase {
 public:
  std::string config;
  int fetches = 0;
  Bstr FetchMachineConfig() override {
    ++fetches;
    return Bstr(config);
  }
};

class TraysTest : public ::testing::Test {
 protected:
  // The session reaches the UI through the global application pointer, so the fake one gathers in
  // app_.sent what the UI would be told. Naming this thread as the pump thread lets the test
  // collect the session's requests to the copier itself.
  void SetUp() override {
    g_pSessionApp = &app_;
    session_.m_dwCommPumpThreadId = GetCurrentThreadId();
    // Tray 1 sits at train 1, stack 1, location 1 and is 210 wide; tray 2 sits at train 1, stack
    // 2, location 12 and is 216 wide. The tests rely on these positions: a report for (1, 2, 12)
    // must come out as tray 2, and any other number or position is unknown.
    session_.config = "<GetMachineConfig><trayInfo array=\"true\">\n" + Tray(1, 1, 1, 210, 1) + Tray(2, 2, 12, 216, 2) +
                      "</trayInfo>\n<moduleSeq><value><moduleType><OCT>65</OCT></moduleType></value></moduleSeq>"
                      "</GetMachineConfig>";
    Requests();  // what earlier tests left on this thread
  }
  // The pointer is cleared here because app_ is destroyed with the fixture right after, and the
  // global would otherwise point at a dead object.
  void TearDown() override {
    Requests();
    g_pSessionApp = nullptr;
  }
  // Goes in by the session's entry for received text, so each test covers the parsing and dispatch
  // of the request as well as its handler.
  void Receive(const std::string& request) {
    session_.ProcessReceivedData(Bstr("<received>\n    " + request + "\n</received>"));
  }
  // Takes the requests off as it reads them, so a second call gives only those made since the
  // first. The loop over malformed confirmations depends on this.
  std::vector<RouterRequest> Requests() { return RouterRequests(inbox_, true); }

  TextInbox inbox_;
  FakeApp app_;
  // Declared last so that it is destroyed first, while the inbox and the application it was used
  // with still exist.
  TraySession session_;
};

// One request has two effects: the UI gets a single message listing both trays, and one further
// request goes out to the copier for the defaults.
TEST_F(TraysTest, MachineConfigListsTheTraysAndAsksForDefaults) {
  Receive(MakeMachineConfigRequest());
  const std::string lines = FormatTrayConfigLine({1, 210, 297, 0, 0, 1, 0}) + FormatTrayConfigLine({2, 216, 297, 0, 0, 2, 0});
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_EQ(app_.sent[0], FormatMachineConfig(lines, true));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, "IPServiceLOAValuesV1");
}

// Absence is judged from the module list. A document that parses but has no such list does not
// count as absence, while text that is not XML and a null string both do.
TEST_F(TraysTest, FinisherAbsence) {
  EXPECT_TRUE(CHalbrinSequenceBase::IsFinisherAbsent(Bstr("<c><moduleSeq><value><moduleType><SCT>66</SCT></moduleType></value></moduleSeq></c>")));
  EXPECT_FALSE(CHalbrinSequenceBase::IsFinisherAbsent(Bstr("<c><trayInfo/></c>")));
  EXPECT_TRUE(CHalbrinSequenceBase::IsFinisherAbsent(Bstr("not xml")));
  EXPECT_TRUE(CHalbrinSequenceBase::IsFinisherAbsent(Bstr()));
}

// The request names the tray only by its number, 2, so the session must find stack 2 and location
// 12 in the configuration. The height 279 differs from the configured 297, which shows that the
// size sent is the confirmed one. The UI is told nothing at this point.
TEST_F(TraysTest, ConfirmedMediumGoesToItsTray) {
  Receive(MakePaperTrayConfigRequest(2, 216, 279, 0, 0));
  EXPECT_TRUE(app_.sent.empty());
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, "MarkTraySOAValuesV1");
  const std::string& p = requests[0].params;
  EXPECT_NE(p.find("<stackPosition>2</stackPosition>"), std::string::npos) << p;
  // The location goes out as a plain number, not in the nested TLTray12 form the configuration
  // uses.
  EXPECT_NE(p.find("<tLocation>12</tLocation>"), std::string::npos) << p;
  EXPECT_NE(p.find("<feedDirection>216</feedDirection>"), std::string::npos) << p;
  EXPECT_NE(p.find("<crossFeedDirection>279</crossFeedDirection>"), std::string::npos) << p;
}

// Malformed confirmations: an err-return with the reason, nothing sent to the copier.
TEST_F(TraysTest, MalformedConfirmations) {
  // The elements are written by hand because a request builder taking all the fields could not
  // leave one out or give it text that is not a number.
  const std::string head = "<client-request request-type='paper-tray-config'>";
  // A null error marks the one row that must be accepted. A field that is missing, not a number or
  // out of range gets the same "No ... field" reason: 99999999999 is past a 32-bit integer, and
  // 9999 and -1 are refused as colour and type. Ids 0 and 7 do parse, but neither is in the
  // two-tray configuration, so they get a reason of their own.
  const std::pair<std::string, const char*> cases[] = {
      {"<paper-tray-config x='1' y='2' color='0' type='0' />", "No id field"},
      {"<paper-tray-config id='1' x='abc' y='2' color='0' type='0' />", "No x field"},
      {"<paper-tray-config id='1' x='1' y='2' color='0' type='0' />", nullptr},
      {"<paper-tray-config id='1' x='1' y='99999999999' color='0' type='0' />", "No y field"},
      {"<paper-tray-config id='1' x='1' y='2' type='0' />", "No color field"},
      {"<paper-tray-config id='1' x='1' y='2' color='9999' type='0' />", "No color field"},
      {"<paper-tray-config id='1' x='1' y='2' color='0' type='-1' />", "No type field"},
      {"<paper-tray-config id='0' x='1' y='2' color='0' type='0' />", "Invalid tray number"},
      {"<paper-tray-config id='7' x='1' y='2' color='0' type='0' />", "Invalid tray number"},
  };
  for (const auto& [element, error] : cases) {
    SCOPED_TRACE(element);
    // The rows share one fixture, so the last row's answer must go before the next is counted.
    app_.sent.clear();
    Receive(head + element + "</client-request>");
    const auto requests = Requests();
    if (!error) {
      EXPECT_TRUE(app_.sent.empty());
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    EXPECT_TRUE(requests.empty());
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_NE(app_.sent[0].find(std::string("<errorText>") + error + "</errorText>"), std::string::npos) << app_.sent[0];
    EXPECT_NE(app_.sent[0].find("<errorFunction>ProcessConfirmMedium</errorFunction>"), std::string::npos);
  }
}

// The report gives a position, which the session turns into a tray number: (1, 2, 12) becomes tray
// 2, and state 3 is passed on as it came.
TEST_F(TraysTest, TrayStateReports) {
  session_.m_MarkServiceObjectState.m_nObjectType = 0;
  session_.m_MarkServiceObjectState.m_nTrain = 1;
  session_.m_MarkServiceObjectState.m_nStack = 2;
  session_.m_MarkServiceObjectState.m_nLocation = 12;
  session_.m_MarkServiceObjectState.m_nState = 3;
  EXPECT_TRUE(session_.ProcessMarkServiceObjectStateReportUnion());
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_EQ(app_.sent[0], FormatTrayState(2, 3));
  session_.m_MarkServiceObjectState.m_nLocation = 5;  // not in the configuration
  EXPECT_FALSE(session_.ProcessMarkServiceObjectStateReportUnion());
  // The location is still the unknown 5, so the true result shows that the object type is looked
  // at before the tray is. The count of one below confirms that neither of the last two reports
  // reached the UI.
  session_.m_MarkServiceObjectState.m_nObjectType = 1;  // not a tray
  EXPECT_TRUE(session_.ProcessMarkServiceObjectStateReportUnion());
  EXPECT_EQ(app_.sent.size(), 1u);
}

// Attribute 101 makes the session send the whole configuration again, 122 names the tray in use by
// its position, and one it does not handle is logged without a word to the UI.
TEST_F(TraysTest, TrayNotificationsRefreshTheConfigurationOrTheTrayInUse) {
  session_.m_MarkServiceObject.m_nAttribute = 101;
  session_.ProcessMarkServiceObjectUnion();
  ASSERT_EQ(app_.sent.size(), 1u);
  // A result of 0 from rfind with position 0 means that the text starts with this prefix.
  EXPECT_EQ(app_.sent[0].rfind("<machine-message type='machine-config'>", 0), 0u);
  session_.m_MarkServiceObject.m_nAttribute = 122;
  session_.m_MarkServiceObject.m_nTrain = 1;
  session_.m_MarkServiceObject.m_nStack = 1;
  session_.m_MarkServiceObject.m_nLocation = 1;
  session_.ProcessMarkServiceObjectUnion();
  EXPECT_EQ(session_.m_Job.Details().m_iTrayInUse, 1);
  ASSERT_EQ(app_.sent.size(), 2u);
  session_.m_MarkServiceObject.m_nAttribute = 55;
  LogCapture log;
  session_.ProcessMarkServiceObjectUnion();
  EXPECT_EQ(app_.sent.size(), 2u);
  EXPECT_TRUE(log.HasPrefix("CHalbrinSB: ProcessMarkServiceObjectUnion - unhandled attribute"));
}

// The tray in use is the one whose active state became active: a tray that stops being active (it
// ran out, and the copier feeds from another) is never named in use, and the UI hears no tray in use
// where it was the one named.
TEST_F(TraysTest, TheTrayInUseIsTheOneThatBecameActive) {
  // The rows run in order on one session, and each starts from the tray in use that the row before
  // left. An active state of 0 means active and 1 not active. The fourth row repeats the third: no
  // tray is in use any more, so there is nothing new to tell.
  const struct {
    int stack, location, activeState;
    int inUse;          // the tray in use after it
    const char* told;   // the tray-in-use told, or null for nothing
  } steps[] = {
      {1, 1, 0, 1, "tray-in-use='1'"},  // tray 1 active
      {2, 12, 1, 1, nullptr},           // tray 2 unused: not the one in use
      {1, 1, 1, 0, "tray-in-use='0'"},  // tray 1 runs out
      {1, 1, 1, 0, nullptr},
      {2, 12, 0, 2, "tray-in-use='2'"},  // the copier feeds from tray 2
  };
  CMarkServiceObjectUnion& n = session_.m_MarkServiceObject;
  n.m_nAttribute = 122;
  n.m_nTrain = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.location) + " " + std::to_string(step.activeState));
    app_.sent.clear();
    n.m_nStack = step.stack;
    n.m_nLocation = step.location;
    n.m_nActiveState = step.activeState;
    session_.ProcessMarkServiceObjectUnion();
    EXPECT_EQ(session_.m_Job.Details().m_iTrayInUse, step.inUse);
    if (!step.told) {
      // The text after << is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(app_.sent.empty()) << app_.sent.front();
      continue;
    }
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_NE(app_.sent[0].find(step.told), std::string::npos) << app_.sent[0];
  }
}

// The copier comes back (perhaps switched off and on, its jobs numbered again): a tray's report
// before the next job carries no end of the job before, whose number a new job may take.
TEST_F(TraysTest, AfterTheConnectionATraysReportCarriesNoJobsEnd) {
  // Job 1, followed, completed.
  Receive(MakeCopyJobStatusRequest("follow", 1));
  // A completion notice with reason 0 ends the followed job as completed.
  CCopyJobAttNotifyParams& n = session_.m_JobAttNotify;
  n.m_nJobId = 1;
  n.m_nMessageKind = CCopyJobAttNotifyParams::kCompletion;
  n.m_nCompletionReason = 0;
  session_.PostJobStatus();
  // An assertion, because the rest would prove nothing if there were no ended job to carry over.
  ASSERT_EQ(session_.m_Job.Details().m_strJobStatus, "completed");
  CCopyJob::ClearStatics(true);
  g_nMachineConnectionState = 2;
  session_.OnConnectionEvent();
  g_nMachineConnectionState = 1;
  session_.UnregisterEvents();
  // Drops what the job's own messages left, so that the one message counted below is the tray's
  // report.
  app_.sent.clear();
  session_.m_MarkServiceObject.m_nAttribute = 122;
  session_.m_MarkServiceObject.m_nTrain = 1;
  session_.m_MarkServiceObject.m_nStack = 1;
  session_.m_MarkServiceObject.m_nLocation = 1;
  session_.ProcessMarkServiceObjectUnion();
  ASSERT_EQ(app_.sent.size(), 1u);
  // The report still has a job-status part, but with status unknown and job id 0 in place of
  // completed and 1.
  EXPECT_NE(app_.sent[0].find("<job-status status='unknown'>"), std::string::npos) << app_.sent[0];
  EXPECT_NE(app_.sent[0].find("jobid='0'"), std::string::npos) << app_.sent[0];
}

// Covers the first step only: the request makes the query active in state 1 and sends one request,
// and no answer is fed in.
TEST_F(TraysTest, RangeQueryStartsWithTheModuleList) {
  Receive(MakeTraysMediaSizeRangeRequest());
  EXPECT_TRUE(session_.m_bRangeQueryActive);
  EXPECT_EQ(session_.m_RangeQuery.GetState(), 1);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, "MarkServiceLOAValuesV1");
  EXPECT_NE(requests[0].params.find("<value>97</value>"), std::string::npos);
}

}  // namespace

namespace {

// A copier that stops answering mid-query: after the step's wait the UI gets the trays complete
// so far and the query ends.
TEST_F(TraysTest, SilentCopierEndsTheRangeQuery) {
  Receive(MakeTraysMediaSizeRangeRequest());
  // Fills the list by hand as the copier's answers would. Tray 1 has its number and its range;
  // tray 2 has a number but no range, so it is not complete.
  CTrayIdList& trays = session_.m_RangeQuery.GetTrayList();
  trays.AddTray(1, 1, 1);
  trays.AddTray(1, 2, 12);
  trays.SetTrayNumber(1, 1, 1, 1);
  trays.SetTrayRange(1, 1, 1, "<acceptableRange>r</acceptableRange>");
  trays.SetTrayNumber(1, 2, 12, 2);
  // The step has only just begun, so this check must neither end the query nor tell the UI
  // anything.
  session_.CheckRangeQueryTimeout();
  EXPECT_TRUE(session_.m_bRangeQueryActive);
  EXPECT_TRUE(app_.sent.empty());
  // Moves the start of the step back by just over two minutes in place of a real wait.
  session_.m_dwRangeStepTick = GetTickCount() - 120001;
  session_.CheckRangeQueryTimeout();
  EXPECT_FALSE(session_.m_bRangeQueryActive);
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_NE(app_.sent[0].find("<trayNumber>1</trayNumber>"), std::string::npos) << app_.sent[0];
  EXPECT_EQ(app_.sent[0].find("<trayNumber>2</trayNumber>"), std::string::npos) << app_.sent[0];
}

}  // namespace
