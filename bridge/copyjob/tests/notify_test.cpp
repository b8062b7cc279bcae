// Notification handlers fed the copier's notifications as the device-API codecs render them,
// and the copier-side registrations they ask for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "../../tests/BridgeTestUtil.h"
#include "CopyJobHarness.h"
#include "CopyJobText.h"
#include "JobNotifyHandlers.h"
#include "ServiceNotifyHandlers.h"
#include "StatusNotify.h"
#include "XdrRender.h"
#include "platform/registry.h"

namespace {

using namespace win;
namespace fs = std::filesystem;
namespace ax = apixdr;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A sequence that keeps the level-2 texts.
class Level2Sequence : public CSequenceBase {
 public:
  using CSequenceBase::SendToLvl2;
  bool SendToLvl2(const std::string& text) override {
    sent.push_back(text);
    return true;
  }
  std::vector<std::string> sent;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize();
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    seq_.m_dwCommPumpThreadId = pump_.Id();
    pump_.AnswerOnlyScripted();
  }
  // Waits until the pump has seen n requests.
  std::vector<RecordedRequest> Requests(std::size_t n) {
    EXPECT_TRUE(PumpUntil([&] { return pump_.Requests().size() >= n; }));
    return pump_.Requests();
  }
  // The router's answer to a handler's registration, with its id.
  std::string RegistrationAnswer(const RecordedRequest& request, const char* id) {
    std::string out = request.envelope;
    out.insert(out.rfind("</TarnelDoc>"),
               "\t<TarnelNotifyResponse xmlns:kivores = \"r.xsd\" ver = \"1.0\">\n\t\t<kivores:ResponseType>"
               "RegisterForNotifyResp</kivores:ResponseType>\n\t\t<kivores:ReturnValueList><id>" +
                   std::string(id) + "</id></kivores:ReturnValueList>\n\t</TarnelNotifyResponse>\n");
    return out;
  }
  FakeCommPump pump_;
  Level2Sequence seq_;
};

// ---------------------------------------------------------------------------------------------
// Framework

TEST_F(NotifyTest, RegistrationCountsAndAnswers) {
  CNotifyJobNotify a, b;
  const int base = CNotifyJobNotify::ClassCount();
  ASSERT_TRUE(a.Register(&seq_));
  auto requests = Requests(1);
  EXPECT_EQ(requests[0].type, "RegisterForNotify");
  EXPECT_NE(requests[0].params.find("<value>JobNotifyParams</value>"), std::string::npos);
  // Another handler's answer is not this one's; the type test then leaves it.
  CSMServiceUnion other;
  EXPECT_FALSE(other.Parse(Bstr(RegistrationAnswer(requests[0], "0000abcd")), 0));
  EXPECT_TRUE(a.Parse(Bstr(RegistrationAnswer(requests[0], "0000abcd")), 0));
  EXPECT_EQ(a.RegistrationId(), 0xabcdu);
  // Registered: a second registration only counts; cancellation waits for the count.
  ASSERT_TRUE(a.Register(&seq_));
  EXPECT_EQ(CNotifyJobNotify::ClassCount(), base + 2);
  a.Unregister();
  EXPECT_EQ(CNotifyJobNotify::ClassCount(), base + 1);
  EXPECT_EQ(a.RegistrationId(), 0xabcdu);
  a.Unregister();
  requests = Requests(2);
  EXPECT_EQ(requests[1].type, "UnregisterForNotify");
  EXPECT_NE(requests[1].params.find("<id>0000abcd</id>"), std::string::npos);
  EXPECT_EQ(a.RegistrationId(), 0u);
  // Never answered: nothing to cancel, the count stays.
  const int before = CNotifyJobNotify::ClassCount();
  b.Unregister();
  EXPECT_EQ(CNotifyJobNotify::ClassCount(), before);
  // An unregistration answer is taken by whoever is offered it.
  const std::string unreg = "<TarnelDoc><TarnelNotifyResponse><kivores:ResponseType>UnregisterForNotifyResp"
                            "</kivores:ResponseType></TarnelNotifyResponse></TarnelDoc>";
  EXPECT_TRUE(b.Parse(Bstr(unreg), 0));
  // No comm pump: the registration fails and nothing changes.
  Level2Sequence dead;
  LogCapture log;
  EXPECT_FALSE(b.Register(&dead));
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "Failed to register for JobNotifyParams"));
}

TEST_F(NotifyTest, FormatsAndNodeText) {
  CNotifyJobNotify h;
  LogCapture log;
  h.SendFormat(0);
  h.SendFormat(5);
  h.SendFormat(2);
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "Don't know how to send info to level 2 client 5\n"));
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "Notification handler JobNotifyParams has no idea how to handle format type 2. Add a handler!"));
  xml::Document doc = xml::Document::Create();
  ASSERT_TRUE(doc.loadXML("<r><state>\n <SCSset>1</SCSset></state><empty/></r>"));
  std::string name;
  EXPECT_TRUE(CNotifyHandler::GetNodeText(doc.selectSingleNode("//state"), &name));
  EXPECT_EQ(name, "SCSset");
  EXPECT_FALSE(CNotifyHandler::GetNodeText(doc.selectSingleNode("//empty"), &name));
  EXPECT_EQ(name, "<undefined>");
}

TEST_F(NotifyTest, CopierRegistrations) {
  const std::string binding =
      "<clientNotify><hostName>KIVO</hostName><programNumber>536870965</programNumber><versionNumber>1</versionNumber>"
      "<notifyProcedureNumber>0</notifyProcedureNumber></clientNotify>";
  CEnsEventReg event;
  CEnsAllJobsEventReg allJobs;
  CEnsAllJobsAttChngReg allJobsAtt;
  CEnsSrvAttChngReg srv;
  CEnsSrvObjAttChngReg obj;
  event.Unregister();  // never registered: nothing
  ASSERT_TRUE(event.Register(18, 27, &seq_));
  ASSERT_TRUE(allJobs.Register(18, 28, &seq_));
  ASSERT_TRUE(allJobsAtt.Register(18, 0, 13, &seq_));
  ASSERT_TRUE(srv.Register(18, 2, 3, 4, 254, &seq_));
  ASSERT_TRUE(obj.Register(18, 2, 5, 6, 122, 4, &seq_));
  event.Unregister();
  allJobs.Unregister();
  allJobsAtt.Unregister();
  obj.Unregister();
  EXPECT_FALSE(obj.m_bRegistered);
  EXPECT_EQ(obj.m_nClientId, 0u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ENSRegForEventV1", "<client>18</client>" + binding + "<event><StatusChangedEvent>27</StatusChangedEvent></event>"},
      {"ENSRegForAllJobsEventV1",
       "<client>18</client>" + binding + "<event><JobValidationErrorEvent>28</JobValidationErrorEvent></event>"},
      {"ENSRegForAllJobsAttChngEventV1", "<client>18</client>" + binding +
                                             "<event><JobAttributeChangedEvent>0</JobAttributeChangedEvent></event>"
                                             "<attribute>13</attribute>"},
      {"ENSRegForSrvAttChngEventV1", "<client>18</client><service><seType><BJService>2</BJService></seType><id>3</id>"
                                     "</service>" + binding +
                                         "<event><BJSAttributeChangedEvent>4</BJSAttributeChangedEvent></event>"
                                         "<attribute>254</attribute>"},
      {"ENSRegForSrvObjAttChngEventV1",
       "<client>18</client><service><seType><BJService>2</BJService></seType><id>5</id></service>" + binding +
           "<event><BJSObjectAttributeChangedEvent>6</BJSObjectAttributeChangedEvent></event><attribute>122</attribute>"
           "<obj><tray>4</tray></obj>"},
      {"ENSUnregForEventV1", "<client>18</client>\n<event>\n<StatusChangedEvent>27</StatusChangedEvent></event>"},
      {"ENSUnregForAllJobEventV1", "<client>18</client>\n<event>\n<JobValidationErrorEvent>28</JobValidationErrorEvent></event>"},
      {"ENSUnregForAllJobAttChngEventV1",
       "<client>18</client><event><JobAttributeChangedEvent>0</JobAttributeChangedEvent></event><attribute>13</attribute>"},
      // The object goes as the registration gave it: wrapped in its tray element.
      {"ENSUnregForSrvObjAttChngEventV1",
       "<client>18</client><service><seType><BJService>2</BJService></seType><id>5</id></service>"
       "<event><BJSObjectAttributeChangedEvent>6</BJSObjectAttributeChangedEvent></event><attribute>122</attribute>"
       "<obj><tray>4</tray></obj>"},
  };
  const auto requests = Requests(want.size());
  ASSERT_EQ(requests.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(requests[i].type, want[i].first);
    EXPECT_EQ(Trim(requests[i].params), want[i].second) << want[i].first;
  }
}

// ---------------------------------------------------------------------------------------------
// Job notifications

std::string JobAttNotification(const std::function<void(ax::CopyJobAttNotifyParams&)>& fill) {
  ax::CopyJobAttNotifyParams p{};
  p.job.service = 3;
  p.job.job = 17;
  fill(p);
  return Notification("CopyJobAttNotifyParams", Render(XdrCopyJobAttNotifyParams, p));
}

TEST_F(NotifyTest, JobAttributeNotifications) {
  CCopyJobAttNotifyParams h;
  // Processing, scanning.
  ASSERT_TRUE(h.Parse(Bstr(JobAttNotification([](auto& p) {
                        p.eventData.attribute = 13;
                        p.eventData.u.jobState.dpaJobState = 3;
                        p.eventData.u.jobState.u.jobProcessingState = 2;
                      })),
                      0));
  EXPECT_EQ(h.m_nMessageKind, 1);
  EXPECT_EQ(h.m_nJobId, 17);
  EXPECT_EQ(h.m_nServiceId, 3);
  EXPECT_EQ(h.m_nJobState, 3);
  EXPECT_EQ(h.m_nProcessingState, 2);
  // Completed with errors, then terminated: each reason in its own field.
  h.Parse(Bstr(JobAttNotification([](auto& p) {
            p.eventData.attribute = 13;
            p.eventData.u.jobState.dpaJobState = 7;
            p.eventData.u.jobState.u.jobCompletionReason.jobCompletionReason = 1;
            p.eventData.u.jobState.u.jobCompletionReason.u.jobErrorReasons = 4;
          })),
          0);
  EXPECT_EQ(h.m_nMessageKind, 2);
  EXPECT_EQ(h.m_nCompletionReason, 1);
  EXPECT_EQ(h.m_nErrorReason, 4);
  h.Parse(Bstr(JobAttNotification([](auto& p) {
            p.eventData.attribute = 13;
            p.eventData.u.jobState.dpaJobState = 7;
            p.eventData.u.jobState.u.jobCompletionReason.jobCompletionReason = 2;
            p.eventData.u.jobState.u.jobCompletionReason.u.jobTerminatedReason = 1;
          })),
          0);
  EXPECT_EQ(h.m_nMessageKind, 2);
  EXPECT_EQ(h.m_nCompletionReason, 2);
  EXPECT_EQ(h.m_nTerminatedReason, 1);
  EXPECT_EQ(h.m_nErrorReason, 4);  // kept
  // Held for resources.
  ax::JobHeldReason reasons[] = {3, 5};
  h.Parse(Bstr(JobAttNotification([&](auto& p) {
            p.eventData.attribute = 13;
            p.eventData.u.jobState.dpaJobState = 12;
            p.eventData.u.jobState.u.jobHeldReason = {2, reasons};
          })),
          0);
  EXPECT_EQ(h.m_nJobState, 12);
  EXPECT_EQ(h.m_nHeldReason, 3);
  // Scanned sheets.
  h.Parse(Bstr(JobAttNotification([](auto& p) {
            p.eventData.attribute = 236;
            p.eventData.u.numberOfScannedSheets = 6;
          })),
          0);
  EXPECT_EQ(h.m_nMessageKind, 5);
  EXPECT_EQ(h.m_nScannedSheets, 6);
  // Another attribute: not cared for, kind 0.
  LogCapture log;
  h.Parse(Bstr(JobAttNotification([](auto& p) {
            p.eventData.attribute = 50;
            p.eventData.u.quantity = 2;
          })),
          0);
  EXPECT_EQ(h.m_nMessageKind, 0);
  EXPECT_TRUE(log.Has(LOG_TYPE_TRACE, "Don't care"));
  // Not its type.
  EXPECT_FALSE(h.Parse(Bstr(Notification("JobNotifyParams", "<x/>")), 0));
}

TEST_F(NotifyTest, DamagedJobNotificationsAreTakenAndLogged) {
  const std::string good = JobAttNotification([](auto& p) {
    p.eventData.attribute = 13;
    p.eventData.u.jobState.dpaJobState = 3;
  });
  struct Case {
    std::string text;
    const char* log;
  } cases[] = {
      {Replace(good, "<dpaJobState>", "<otherState>"), "can't get dpaJobState"},
      {Replace(good, "<job>17</job>", "<job>x17</job>"), "Can't convert //*/*/*/job/job to an integer"},
      {Replace(good, "<job>17</job>", "<job>4294967296</job>"), "Can't convert //*/*/*/job/job to an integer"},
      {Replace(good, "<service>3</service>", ""), "can't get service id"},
      {Replace(good, "</TarnelDoc>", ""), "LoadXML fails"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.log);
    CCopyJobAttNotifyParams h;
    h.m_nMessageKind = 3;
    LogCapture log;
    std::string text = c.text;
    if (std::string(c.log) == "can't get dpaJobState") text = Replace(text, "</dpaJobState>", "</otherState>");
    EXPECT_TRUE(h.Parse(Bstr(text), 0));
    EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, c.log));
    if (std::string(c.log) != "LoadXML fails") {
      EXPECT_EQ(h.m_nMessageKind, 0);
    }
  }
}

std::string JobNotification(const std::function<void(ax::JobNotifyParams&)>& fill) {
  ax::JobNotifyParams p{};
  p.Job.service = 3;
  p.Job.job = 17;
  fill(p);
  return Notification("JobNotifyParams", Render(XdrJobNotifyParams, p));
}

TEST_F(NotifyTest, JobEvents) {
  CNotifyJobNotify h;
  ASSERT_TRUE(h.Parse(Bstr(JobNotification([](auto& p) {
                        p.eventData.event = 1;
                        p.eventData.u.copiesCompleted = {1, 2};
                      })),
                      0));
  EXPECT_EQ(h.m_nEvent, 1);
  EXPECT_EQ(h.m_nJobId, 17);
  EXPECT_EQ(h.m_nSetsCompleted, 1);
  EXPECT_EQ(h.m_nSetsRequested, 2);
  h.Parse(Bstr(JobNotification([](auto& p) {
            p.eventData.event = 28;
            p.eventData.u.error = 6;
          })),
          0);
  EXPECT_EQ(h.m_nEvent, 28);
  EXPECT_EQ(h.m_nValidationError, 6);
  LogCapture log;
  h.Parse(Bstr(JobNotification([](auto& p) { p.eventData.event = 57; })), 0);
  EXPECT_TRUE(log.Has(LOG_TYPE_TRACE, "CNotifyJobNotify: doesn't care about type"));
  EXPECT_EQ(h.m_nValidationError, 6);
}

// ---------------------------------------------------------------------------------------------
// Statuses

class StatusTest : public NotifyTest {
 protected:
  void SetUp() override {
    NotifyTest::SetUp();
    char tmpl[] = "/tmp/statusesXXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/Support");
    std::ofstream(dir_ + "/config.xml") << "<config><PathSettings><APIPath>" << dir_ << "/</APIPath></PathSettings></config>";
    std::ofstream(dir_ + "/registry.ini") << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << dir_ << "/config.xml\n";
    win::SetRegistryFile(dir_ + "/registry.ini");
    fs::copy_file(COPYJOB_DATA_DIR "/Statuses.xml", dir_ + "/Support/Statuses.xml");
    ASSERT_TRUE(h_.Register(&seq_));
  }
  void TearDown() override {
    win::SetRegistryFile("");
    fs::remove_all(dir_);
  }
  void WriteTable(const std::string& text) { std::ofstream(dir_ + "/Support/Statuses.xml") << text; }

  static ax::StatusCode ExtStatus(uint32_t chain, uint32_t link, uint32_t extension, int32_t state) {
    ax::StatusCode s{};
    s.statusId.errorType = 6;  // ETstatusCodeExt
    s.statusId.u.statusIdExt.status = {chain, link, extension};
    s.state = state;
    return s;
  }
  static std::string StatusChange(const ax::StatusCode& status) {
    ax::StatusChngNotifyParams p{};
    p.service = {3, 16};
    p.status = status;
    return Notification("StatusChngNotifyParams", Render(XdrStatusChngNotifyParams, p));
  }
  static std::string Message(int chain, int link, int extension, const char* state, const std::string& text) {
    return "<machine-message type='status-message'>\n    <status-message chain='" + std::to_string(chain) + "' link='" +
           std::to_string(link) + "' extension='" + std::to_string(extension) + "' state='" + state + "' text='" +
           text + "' />\n</machine-message>\n";
  }

  std::string dir_;
  CNotifyStatusChange h_;
};

TEST_F(StatusTest, StatusChangesBecomeMessages) {
  ASSERT_TRUE(h_.Parse(Bstr(StatusChange(ExtStatus(7, 100, 0, 1))), 4));
  ASSERT_TRUE(h_.Parse(Bstr(StatusChange(ExtStatus(5, 120, 1, 0))), 4));
  // The plain status code form.
  ax::StatusCode plain{};
  plain.statusId.errorType = 1;
  plain.statusId.u.statusId = {8, 100, 0};
  plain.state = 1;
  ASSERT_TRUE(h_.Parse(Bstr(StatusChange(plain)), 4));
  // Format 0 reads but renders nothing.
  ASSERT_TRUE(h_.Parse(Bstr(StatusChange(ExtStatus(1, 500, 0, 1))), 0));
  EXPECT_EQ(h_.m_nChain, 1);
  EXPECT_EQ(seq_.sent, (std::vector<std::string>{
                           Message(7, 100, 0, "SCSset", "A paper tray is empty. Load paper to continue the job"),
                           Message(5, 120, 1, "SCSclear", "An original is jammed in the document feeder"),
                           Message(8, 100, 0, "SCSset", "Paper is jammed in the copier")}));
}

TEST_F(StatusTest, BadStatusesAreSkipped) {
  struct Case {
    std::string text;
    const char* log;
  } cases[] = {
      {StatusChange(ExtStatus(70000, 1, 0, 1)), "Can't convert //*/status/statusId/ErrorIdUnion/*/status/chain to a 16-bit integer"},
      {StatusChange(ExtStatus(7, 100, 0, 7)), "Can't figure out what state this is - Error_in_Function"},
      {Replace(StatusChange(ExtStatus(7, 100, 0, 1)), "<errorType>", "<errorKind>"), "Can't get errorType"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.log);
    std::string text = c.text;
    if (std::string(c.log) == "Can't get errorType") text = Replace(text, "</errorType>", "</errorKind>");
    LogCapture log;
    EXPECT_TRUE(h_.Parse(Bstr(text), 4));
    EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, c.log));
  }
  EXPECT_TRUE(seq_.sent.empty());
}

TEST_F(StatusTest, StatusListClearsThenReportsEach) {
  ax::StatusCode entries[] = {ExtStatus(7, 100, 0, 1), ExtStatus(3, 3, 0, 9), ExtStatus(1, 500, 0, 1)};
  ax::StatusList list{3, entries};
  const std::string text = Notification("StatusListReturn", Render(XdrStatusList, list));
  EXPECT_FALSE(h_.Parse(Bstr(text), 4));  // not a change notification
  ASSERT_TRUE(h_.ParseStatusList(Bstr(text), 4));
  ASSERT_EQ(seq_.sent.size(), 3u);
  EXPECT_EQ(seq_.sent[0], Message(0, 0, 0, "clearall", ""));
  EXPECT_EQ(seq_.sent[1], Message(7, 100, 0, "SCSset", "A paper tray is empty. Load paper to continue the job"));
  EXPECT_EQ(seq_.sent[2], Message(1, 500, 0, "SCSset", "The copier is in power saver mode"));
  // An empty list only clears.
  seq_.sent.clear();
  ax::StatusList none{0, nullptr};
  ASSERT_TRUE(h_.ParseStatusList(Bstr(Notification("StatusListReturn", Render(XdrStatusList, none))), 4));
  EXPECT_EQ(seq_.sent, std::vector<std::string>{Message(0, 0, 0, "clearall", "")});
  EXPECT_FALSE(h_.ParseStatusList(Bstr(Notification("StatusChngNotifyParams", "<x/>")), 4));
}

TEST_F(StatusTest, StatusTable) {
  struct Key {
    int chain, link, extension;
    const char* key;
  } keys[] = {{5, 120, 0, "05-120"}, {5, 120, 1, "05-120-01"}, {123, 4567, 0, "123-4567"}};
  for (auto& k : keys) EXPECT_EQ(CStatusXMLDataFile::StatusKey(k.chain, k.link, k.extension), k.key);
  {
    CStatusXMLDataFile table;
    EXPECT_EQ(table.GetStatusDescription(9, 360, 0), Bstr("The toner is empty. Replace the toner cartridge"));
    EXPECT_EQ(table.GetStatusDescription(9, 361, 0), Bstr("Unknown Status"));
  }
  // Duplicate keys, and a description with quotes and markup characters, nested at any depth.
  WriteTable("<S><g><Status><Status_code>07-100</Status_code><Description>a</Description></Status>"
             "<Status><Status_code>07-100</Status_code><Description>b</Description></Status>"
             "<Status><Status_code>01-500</Status_code><Description>It's &lt;off&gt; &amp; \"asleep\"</Description></Status>"
             "</g></S>");
  {
    CStatusXMLDataFile table;
    EXPECT_EQ(table.GetStatusDescription(7, 100, 0), Bstr("Unknown Status"));
  }
  ASSERT_TRUE(h_.Parse(Bstr(StatusChange(ExtStatus(1, 500, 0, 1))), 4));
  ASSERT_EQ(seq_.sent.size(), 1u);
  EXPECT_EQ(seq_.sent[0], Message(1, 500, 0, "SCSset", "It&apos;s &lt;off&gt; &amp; &quot;asleep&quot;"));
  xml::Document doc = xml::Document::Create();
  EXPECT_TRUE(doc.loadXML(seq_.sent[0]));
  // Malformed and missing tables.
  for (const char* table : std::vector<const char*>{"<S><Status>", nullptr}) {
    if (table) {
      WriteTable(table);
    } else {
      fs::remove(dir_ + "/Support/Statuses.xml");
    }
    CStatusXMLDataFile file;
    EXPECT_EQ(file.GetStatusDescription(1, 500, 0), Bstr("Unknown Status"));
  }
}

// ---------------------------------------------------------------------------------------------
// Service and tray notifications

TEST_F(NotifyTest, SystemManagerModes) {
  CSMServiceUnion h;
  ax::PlatformMode modes[] = {{1, 5}, {0, 2}};
  ax::SMServiceUnion u{};
  u.attribute = 484;
  u.u.platformModes = {2, modes};
  ASSERT_TRUE(h.Parse(Bstr(Notification("SMServiceUnion", Render(XdrSMServiceUnion, u))), 0));
  EXPECT_EQ(h.m_nAttribute, 484);
  EXPECT_EQ(h.m_nMode, 2);
  // No digital-copier entry: the mode stays.
  ax::PlatformMode others[] = {{1, 7}};
  u.u.platformModes = {1, others};
  LogCapture log;
  h.Parse(Bstr(Notification("SMServiceUnion", Render(XdrSMServiceUnion, u))), 0);
  EXPECT_EQ(h.m_nMode, 2);
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "SMServiceUnion: Can't find value with child digitalCopier"));
  ax::SMServiceUnion other{};
  other.attribute = 128;
  h.Parse(Bstr(Notification("SMServiceUnion", Render(XdrSMServiceUnion, other))), 0);
  EXPECT_EQ(h.m_nAttribute, 128);
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "SMServiceUnion: Don't care about attribute 128"));
}

TEST_F(NotifyTest, AccountingPolicy) {
  CTripleAServiceUnion h;
  EXPECT_EQ(h.m_nPolicy, 1);
  ax::TripleAServicePolicyUnion policies[2] = {};
  policies[0].serviceType = 0;  // copying: authorisation off
  policies[1].serviceType = 1;
  policies[1].u.printPolicy.authPolicy = 1;
  ax::TripleAServiceUnion u{};
  u.attribute = 254;
  u.u.servicePolicy = {1, policies};
  ASSERT_TRUE(h.Parse(Bstr(Notification("TripleAServiceUnion", Render(XdrTripleAServiceUnion, u))), 0));
  EXPECT_EQ(h.m_nAttribute, 254);
  EXPECT_EQ(h.m_nPolicy, 0);  // authorisation off: no PIN asked
  ax::TripleAServiceUnion other{};
  other.attribute = 2;
  LogCapture log;
  h.Parse(Bstr(Notification("TripleAServiceUnion", Render(XdrTripleAServiceUnion, other))), 0);
  EXPECT_EQ(h.m_nAttribute, 2);
  EXPECT_EQ(h.m_nPolicy, 0);
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, " zuq TRIPLEA ServiceUnion:  default case  attribute 2"));
  const std::string renamed = Replace(Replace(Notification("TripleAServiceUnion", Render(XdrTripleAServiceUnion, other)),
                                              "<attribute>", "<attr>"),
                                      "</attribute>", "</attr>");
  h.Parse(Bstr(renamed), 0);
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "Can't selectSingleNode on //attribute"));
}

TEST_F(NotifyTest, TrayNotifications) {
  CMarkServiceObjectUnion h;
  ax::MarkServiceObjectUnion u{};
  u.objectType = 0;
  u.u.trayInfo.trayId = {{1, 2}, 13};
  u.u.trayInfo.trayInfo.attribute = 122;
  u.u.trayInfo.trayInfo.u.activeState = 1;
  ASSERT_TRUE(h.Parse(Bstr(Notification("MarkServiceObjectUnion", Render(XdrMarkServiceObjectUnion, u))), 4));
  EXPECT_EQ(std::vector<int>({h.m_nObjectType, h.m_nAttribute, h.m_nTrain, h.m_nStack, h.m_nLocation, h.m_nActiveState}),
            std::vector<int>({0, 122, 1, 2, 13, 1}));
  // Attribute 101: identity only.
  u.u.trayInfo.trayId = {{1, 3}, 14};
  u.u.trayInfo.trayInfo.attribute = 101;
  u.u.trayInfo.trayInfo.u.medium = {};
  h.Parse(Bstr(Notification("MarkServiceObjectUnion", Render(XdrMarkServiceObjectUnion, u))), 4);
  EXPECT_EQ(std::vector<int>({h.m_nAttribute, h.m_nStack, h.m_nLocation, h.m_nActiveState}),
            std::vector<int>({101, 3, 14, 1}));
  // An output bin: type and attribute only.
  ax::MarkServiceObjectUnion bin{};
  bin.objectType = 2;
  h.Parse(Bstr(Notification("MarkServiceObjectUnion", Render(XdrMarkServiceObjectUnion, bin))), 4);
  EXPECT_EQ(h.m_nObjectType, 2);
  EXPECT_EQ(h.m_nStack, 3);

  CMarkServiceObjectStateReportUnion r;
  ax::MarkServiceObjectStateReportUnion s{};
  s.objectType = 0;
  s.u.trayUpdate.id = {{1, 4}, 15};
  s.u.trayUpdate.state = 2;
  ASSERT_TRUE(r.Parse(Bstr(Notification("MarkServiceObjectStateReportUnion", Render(XdrMarkServiceObjectStateReportUnion, s))), 4));
  EXPECT_EQ(std::vector<int>({r.m_nObjectType, r.m_nTrain, r.m_nStack, r.m_nLocation, r.m_nState}),
            std::vector<int>({0, 1, 4, 15, 2}));
  EXPECT_FALSE(h.Parse(Bstr(Notification("MarkServiceObjectStateReportUnion", "<x/>")), 4));
}

}  // namespace
