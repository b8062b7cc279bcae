// The session's registrations with the router and the copier, and the loop's connection handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "BridgeProtocol.h"
#include "BridgeTestUtil.h"
#include "HalbrinSequenceBase.h"
#include "SessionTestUtil.h"
#include "xmlutil/XmlScanner.h"

namespace {

using namespace win;

using Sent = RouterRequest;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pSessionApp = &app_;
    session_.m_dwCommPumpThreadId = GetCurrentThreadId();
  }
  void TearDown() override {
    g_pSessionApp = nullptr;
    g_nMachineConnectionState = 1;
  }
  void Configure(const std::string& brand, const std::string& port) {
    const auto path = std::filesystem::path(::testing::TempDir()) / ("508conf_" + brand + port + ".xml");
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<Config Brand=\"" << brand << "\" MachinePort=\"" << port
                        << "\" COMPort=\"COM1\" Phone=\"57018\" TCPIP=\"50800\"/>\n";
    ASSERT_TRUE(app_.config.ReadFile(path.string()));
  }
  // The requests sent to the router since the last call.
  std::vector<Sent> Take() { return RouterRequests(inbox_, true); }
  // The machine statuses told to the UI since the last call (other messages dropped with them).
  std::vector<std::string> TakeMachineStatuses() {
    std::vector<std::string> out;
    for (const std::string& m : app_.sent)
      if (m.find("machine-status") != std::string::npos) out.push_back(m);
    app_.sent.clear();
    return out;
  }
  static std::vector<std::string> Types(const std::vector<Sent>& sent, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& s : sent) {
      if (s.type.rfind(prefix, 0) == 0) out.push_back(s.type);
    }
    return out;
  }

  // The envelopes sent to the router since the last call, whole.
  std::vector<std::string> TakeEnvelopes() {
    PumpUntil([] { return true; });
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    std::vector<std::string> out;
    for (auto& i : inbox_.items) out.push_back(i.text);
    inbox_.items.clear();
    return out;
  }
  // A request's answer as machine services writes it: the request with the copier's return, or
  // with why it failed.
  static std::string Answered(std::string request, bool ok) {
    request.insert(
        request.rfind("</TarnelDoc>"),
        ok ? "<TarnelResponse>\n<kivores:ResponseType>ReturnStatus</kivores:ResponseType>\n"
             "<kivores:ReturnValueList><returnStatus>0</returnStatus></kivores:ReturnValueList>\n"
             "</TarnelResponse>\n"
           : "<Errors ver=\"1.0\"><Error><number>9005</number><description>The operation did not "
             "finish in time.</description></Error></Errors>\n");
    return request;
  }
  std::size_t ErrReturns() const {
    return std::count_if(app_.sent.begin(), app_.sent.end(), [](const std::string& m) {
      return m.find("type='err-return'") != std::string::npos;
    });
  }

  TextInbox inbox_;
  FakeApp app_;
  CHalbrinSequenceBase session_;
};

// A session whose copy-job commands succeed; `atCommand` runs as each starts. The job's clock is
// the test's.
class JobSession : public CHalbrinSequenceBase, public ICopyJobCommands {
 public:
  JobSession() {
    UseCommands(this);
    m_Job.SetClock([this] { return now; });
  }
  std::function<void()> atCommand;
  win::DWORD now = GetTickCount();

  Bstr Run(const std::string&, win::DWORD, const std::shared_ptr<CCommandAnswer>& answer) override {
    if (atCommand) atCommand();
    if (answer) answer->Set(Bstr("<success/>"));
    return Bstr("<success/>");
  }
  bool AnyRunning() const override { return false; }
  bool GiveUpCreation() override { return false; }
  void KeptJobIds(Bstr* job, Bstr* doc) override {
    *job = Bstr("<jobId><service>3</service><job>17</job></jobId>");
    *doc = Bstr("<docId><service>3</service><job>17</job><document>1</document></docId>");
  }
  int PlatenMode() const override { return 0; }
  bool KeepFollowedJob(int, int) override { return true; }
  void Renumbered() override {}
  void Forget(bool) override {}
};

TEST_F(SessionTest, HandlersRegisterInOrder) {
  ASSERT_TRUE(session_.RegisterHandlers());
  std::vector<std::string> names;
  for (auto& s : Take()) {
    EXPECT_EQ(s.type, "RegisterForNotify");
    const auto from = s.params.find("<value>");
    names.push_back(from == std::string::npos ? s.params : s.params.substr(from, s.params.find("</value>") + 8 - from));
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "<value>JobNotifyParams</value>", "<value>CopyJobAttNotifyParams</value>",
                       "<value>StatusChngNotifyParams</value>", "<value>SMServiceUnion</value>",
                       "<value>MarkServiceObjectUnion</value>", "<value>MarkServiceObjectStateReportUnion</value>",
                       "<value>TripleAServiceUnion</value>"}));
  session_.UnregisterHandlers();
}

TEST_F(SessionTest, NoRouterMeansNoSession) {
  session_.m_dwCommPumpThreadId = 0;
  LogCapture log;
  EXPECT_EQ(*session_.Main(Bstr("")), "failure");
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "CHalbrinSB: Unable to register for client notifications"));
  EXPECT_FALSE(g_bSessionRunning);
  // The UI is not left waiting without a word.
  EXPECT_EQ(app_.sent, std::vector<std::string>{kMachineStatusNotResponding});
}

// The registrations per setting: the client id follows the link, row 11 only Brand "M".
TEST_F(SessionTest, EventRegistrationsFollowTheSettings) {
  struct Case {
    const char* brand;
    const char* port;
    const char* client;
    std::size_t count;
  };
  for (const Case& c : {Case{"M", "RCOM", "<client>34</client>", 13}, Case{"M", "USB", "<client>18</client>", 13},
                        Case{"m", "Serial", "<client>18</client>", 12}, Case{"B", "Serial", "<client>18</client>", 12}}) {
    SCOPED_TRACE(std::string(c.brand) + " " + c.port);
    Configure(c.brand, c.port);
    CHalbrinSequenceBase session;
    session.m_dwCommPumpThreadId = GetCurrentThreadId();
    session.RegisterEvents();
    const std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), c.count);
    for (auto& s : sent) EXPECT_EQ(s.params.rfind(c.client, 0), 0u) << s.params;
    EXPECT_EQ(sent[0].type, "ENSRegForEventV1");
    EXPECT_EQ(sent[6].type, "ENSRegForAllJobsEventV1");
    bool has1007 = false;
    for (auto& s : sent) has1007 |= s.params.find("<attribute>1007</attribute>") != std::string::npos;
    EXPECT_EQ(has1007, c.count == 13);
    session.UnregisterEvents();
    EXPECT_EQ(Types(Take(), "ENSUnreg").size(), c.count - 2);
  }
}

// A connection, a drop and a reconnection: each registration is made once per connection and
// cancelled once at the end.
TEST_F(SessionTest, ReconnectionRegistersAgainOnlyAfterADrop) {
  Configure("M", "USB");
  ASSERT_TRUE(session_.RegisterHandlers());
  Take();
  g_nMachineConnectionState = 2;
  session_.OnConnectionEvent();
  EXPECT_EQ(Types(Take(), "ENSReg").size(), 13u);
  ASSERT_FALSE(app_.sent.empty());
  EXPECT_EQ(app_.sent.back(), kMachineStatusReady);
  // A second "connected" without a drop between.
  session_.ProcessConnectionStatus(Bstr("<ConnectionStatus>connected</ConnectionStatus>"));
  const std::vector<Sent> again = Take();
  EXPECT_TRUE(Types(again, "ENSReg").empty());
  EXPECT_EQ(Types(again, "SMListStatusesV1").size(), 1u);
  g_nMachineConnectionState = 1;
  app_.sent.clear();
  session_.ProcessConnectionStatus(Bstr("<ConnectionStatus>disconnected</ConnectionStatus>"));
  ASSERT_EQ(app_.sent.size(), 2u);
  EXPECT_EQ(app_.sent[0], kMachineStatusNotResponding);
  EXPECT_NE(app_.sent[1].find("state='clearall'"), std::string::npos);
  g_nMachineConnectionState = 2;
  session_.ProcessConnectionStatus(Bstr("<ConnectionStatus>connected</ConnectionStatus>"));
  EXPECT_EQ(Types(Take(), "ENSReg").size(), 13u);
  session_.UnregisterEvents();
  EXPECT_EQ(Types(Take(), "ENSUnreg").size(), 11u);
  session_.UnregisterHandlers();
}

// The router goes while the session runs (killed, or it cut the bridge off) and the next request
// starts a new one: the handlers' registrations went with the old router, so the next connection
// makes them with the new one before the copier's events, and withdraws them at the end. A
// registration the router never took (its answer failed) is made again the same way.
TEST_F(SessionTest, ANewRouterGetsTheHandlersRegistrationsAgain) {
  Configure("L", "Serial");
  // The requests sent since the last call, each registration answered by the router with an id.
  unsigned nextId = 1;
  auto takeAnswered = [&] {
    std::vector<std::string> answers;
    PumpUntil([] { return true; });
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    for (auto& i : inbox_.items) {
      if (i.text.find("<kivoreq:RequestType>RegisterForNotify<") == std::string::npos) continue;
      char id[16];
      std::snprintf(id, sizeof id, "%08x", nextId++);
      std::string answer = i.text;
      answer.insert(answer.rfind("</TarnelDoc>"),
                    "\t<TarnelNotifyResponse>\n\t\t<kivores:ResponseType>RegisterForNotifyResp</kivores:ResponseType>\n"
                    "\t\t<kivores:ReturnValueList><Status>Ok</Status><id>" + std::string(id) +
                        "</id></kivores:ReturnValueList>\n\t</TarnelNotifyResponse>\n");
      answers.push_back(answer);
    }
    const std::vector<Sent> sent = Take();
    for (const std::string& a : answers) EXPECT_TRUE(session_.DispatchNotification(Bstr(a)));
    return sent;
  };
  const auto registrations = [](const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (auto& s : sent)
      if (s.type == "RegisterForNotify" || s.type.rfind("ENSReg", 0) == 0) out.push_back(s.type);
    return out;
  };
  std::vector<std::string> again(7, "RegisterForNotify");
  again.insert(again.end(), 12, "ENSReg");
  const auto shape = [](std::vector<std::string> types) {
    for (auto& t : types)
      if (t.rfind("ENSReg", 0) == 0) t = "ENSReg";
    return types;
  };

  ASSERT_TRUE(session_.RegisterHandlers());
  EXPECT_EQ(registrations(takeAnswered()).size(), 7u);
  g_nMachineConnectionState = 2;
  session_.OnConnectionEvent();
  EXPECT_EQ(Types(takeAnswered(), "RegisterForNotify").size(), 0u);

  const std::pair<const char*, std::string> ends[] = {
      {"router gone", "<ConnectionStatus>\n    <disconnected/><routerGone/>\n</ConnectionStatus>"},
      {"registration failed",
       "<TarnelDoc>\n\t<TarnelRequest xmlns:kivoreq = \"RegisterForNotify.xsd\">\n\t\t<kivoreq:RequestType>"
       "RegisterForNotify</kivoreq:RequestType>\n\t</TarnelRequest>\n<Errors><Error><number>9004</number></Error>"
       "</Errors>\n</TarnelDoc>\n"},
  };
  for (const auto& [name, text] : ends) {
    SCOPED_TRACE(name);
    g_nMachineConnectionState = 1;
    app_.sent.clear();
    session_.HandleMessage(Bstr(text));
    if (GetRootName(Bstr(text)) == Bstr("TarnelDoc")) {
      // Not the UI's business: no err-return.
      EXPECT_TRUE(app_.sent.empty());
      session_.HandleMessage(Bstr("<ConnectionStatus>\n    <disconnected/>\n</ConnectionStatus>"));
    }
    // Nothing is withdrawn from a router that is gone.
    EXPECT_TRUE(Types(Take(), "Unregister").empty());
    g_nMachineConnectionState = 2;
    session_.ProcessConnectionStatus(Bstr("<ConnectionStatus>\n    <connected/>\n</ConnectionStatus>"));
    EXPECT_EQ(shape(registrations(takeAnswered())), again);
    ASSERT_FALSE(app_.sent.empty());
    EXPECT_EQ(app_.sent.back(), kMachineStatusReady);
    // Once made, a connection without the router going makes them no more.
    session_.ProcessConnectionStatus(Bstr("<ConnectionStatus>\n    <connected/>\n</ConnectionStatus>"));
    EXPECT_TRUE(registrations(takeAnswered()).empty());
  }
  session_.UnregisterEvents();
  session_.UnregisterHandlers();
  EXPECT_EQ(Types(Take(), "UnregisterForNotify").size(), 7u);
}

// The router refuses the handlers' registrations while the copier stays connected (no connection
// comes to make them again): once the router answers again they are made again, a few seconds
// apart at most, and a job sent meanwhile has them made before it goes, so that its news reaches
// the session.
TEST_F(SessionTest, HandlersTheRouterDidNotTakeRegisterAgainOnceItAnswers) {
  Configure("L", "Serial");
  ASSERT_TRUE(session_.RegisterHandlers());
  g_nMachineConnectionState = 2;
  session_.OnConnectionEvent();
  Take();
  const std::string refused =
      "<TarnelDoc>\n\t<TarnelRequest xmlns:kivoreq = \"RegisterForNotify.xsd\">\n\t\t<kivoreq:RequestType>"
      "RegisterForNotify</kivoreq:RequestType>\n\t</TarnelRequest>\n<Errors><Error><number>9004</number></Error>"
      "</Errors>\n</TarnelDoc>\n";
  session_.HandleMessage(Bstr(refused));
  EXPECT_TRUE(Types(Take(), "RegisterForNotify").empty());
  // The router's next text: made again.
  session_.HandleMessage(Bstr(PowerSaverAnswer(0)));
  EXPECT_EQ(Types(Take(), "RegisterForNotify").size(), 7u);

  // Refused again, then a job before the router answered anything else.
  session_.HandleMessage(Bstr(refused));
  Take();
  ASSERT_TRUE(session_.QueueCopyJob(Bstr("<copy-job/>")));
  std::vector<std::string> order;
  for (const Sent& sent : Take())
    if (sent.type == "RegisterForNotify" || sent.type == "SMExitPowerSaverModeV1") order.push_back(sent.type);
  std::vector<std::string> expected(7, "RegisterForNotify");
  expected.push_back("SMExitPowerSaverModeV1");
  EXPECT_EQ(order, expected);
  session_.UnregisterEvents();
  session_.UnregisterHandlers();
  g_nMachineConnectionState = 0;
}

// At its start a session tells the UI the machine connection as it stands; the link back alone
// (the configuration being read again) is told by the connected status that follows, once.
TEST_F(SessionTest, AtItsStartASessionTellsTheConnectionAsItStands) {
  Configure("L", "Serial");
  const struct {
    int state;
    std::vector<std::string> told;
  } cases[] = {
      {2, {kMachineStatusReady}},
      {1, {kMachineStatusNotResponding}},
      {kMachineLinkBack, {}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    CHalbrinSequenceBase session;
    session.m_dwCommPumpThreadId = GetCurrentThreadId();
    ASSERT_TRUE(session.RegisterHandlers());
    g_nMachineConnectionState = c.state;
    const int change = ++g_nMachineStatusChanges;
    app_.sent.clear();
    session.ActOnConnectionAtStart();
    EXPECT_EQ(TakeMachineStatuses(), c.told);
    if (c.state == kMachineLinkBack) {
      // The link's own status, queued before the start, is not acted on again; the configuration's
      // is.
      const std::string n = std::to_string(change);
      session.ProcessConnectionStatus(
          Bstr("<ConnectionStatus>\n    <commOK/><change>" + n + "</change>\n</ConnectionStatus>"));
      EXPECT_TRUE(TakeMachineStatuses().empty());
      g_nMachineConnectionState = 2;
      const std::string next = std::to_string(++g_nMachineStatusChanges);
      session.ProcessConnectionStatus(Bstr("<ConnectionStatus>\n    <connected/><change>" + next +
                                           "</change>\n</ConnectionStatus>"));
      EXPECT_EQ(TakeMachineStatuses(), std::vector<std::string>{kMachineStatusReady});
    }
    session.UnregisterEvents();
    session.UnregisterHandlers();
    Take();
  }
}

// A loss and a return queued while the loop was busy are handled after the state has become
// "connected" again: each text is told by the status it carries, and the link back alone (the
// configuration not read yet) is no "ready". One return, one "ready".
TEST_F(SessionTest, StatusesHandledLateAreToldByWhatTheyCarry) {
  Configure("L", "Serial");
  ASSERT_TRUE(session_.RegisterHandlers());
  g_nMachineConnectionState = 2;
  app_.sent.clear();
  for (const char* text : {"<ConnectionStatus>\n    <disconnected/>\n</ConnectionStatus>",
                           "<ConnectionStatus>\n    <commOK/>\n</ConnectionStatus>",
                           "<ConnectionStatus>\n    <connected/>\n</ConnectionStatus>"}) {
    EXPECT_TRUE(session_.ProcessConnectionStatus(Bstr(text)));
  }
  EXPECT_EQ(TakeMachineStatuses(),
            (std::vector<std::string>{kMachineStatusNotResponding, kMachineStatusReady}));
  // A status the session acted on at its start (its number seen then) is not acted on again when
  // its queued text comes; the next one is.
  session_.m_nStatusChangeSeen = 7;
  app_.sent.clear();
  EXPECT_TRUE(session_.ProcessConnectionStatus(Bstr("<ConnectionStatus>\n    <connected/><change>7</change>\n</ConnectionStatus>")));
  EXPECT_TRUE(app_.sent.empty());
  EXPECT_TRUE(session_.ProcessConnectionStatus(Bstr("<ConnectionStatus>\n    <connected/><change>8</change>\n</ConnectionStatus>")));
  ASSERT_FALSE(app_.sent.empty());
  EXPECT_EQ(app_.sent.back(), kMachineStatusReady);
  session_.UnregisterEvents();
  session_.UnregisterHandlers();
  Take();
}

// A registration with the copier that fails, answered with Errors (the copier dropped the call and
// machine services gave up) or never answered, is the session's own business: logged, never an
// err-return to the UI. It is made again at the next connection event, before the next job (one
// that the job's news comes by) and when the running job's state is asked.
TEST_F(SessionTest, AFailedEventRegistrationIsLoggedAndMadeAgain) {
  Configure("L", "Serial");
  struct Case {
    const char* name;
    const char* type;
    const char* attribute;
    bool jobNews;   // made again before a job
    bool answered;  // answered with Errors; else never
  };
  const Case cases[] = {
      {"job attribute, Errors", "ENSRegForAllJobsAttChngEventV1", "<attribute>13</attribute>", true,
       true},
      {"job attribute, no answer", "ENSRegForAllJobsAttChngEventV1", "<attribute>13</attribute>",
       true, false},
      {"system mode, Errors", "ENSRegForSrvAttChngEventV1", "<attribute>484</attribute>", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobSession session;
    session.m_dwCommPumpThreadId = GetCurrentThreadId();
    ASSERT_TRUE(session.RegisterHandlers());
    TakeEnvelopes();
    LogCapture log;
    app_.sent.clear();
    // Answers the registrations among these requests, the case's one failed; their types, the
    // case's one marked.
    const auto answer = [&](const std::vector<std::string>& requests) {
      std::vector<std::string> made;
      for (const std::string& r : requests) {
        if (r.find("<kivoreq:RequestType>ENSReg") == std::string::npos) continue;
        const bool failing =
            r.find(std::string("<kivoreq:RequestType>") + c.type + "<") != std::string::npos &&
            r.find(c.attribute) != std::string::npos;
        made.push_back(failing ? "failing" : "other");
        if (!failing || c.answered) session.HandleMessage(Bstr(Answered(r, !failing)));
      }
      // Never answered: its answer is overdue.
      if (!c.answered)
        for (auto& own : session.m_ownRequests) own.sentAt -= 121000;
      return made;
    };
    const std::vector<std::string> one{"failing"}, none;

    g_nMachineConnectionState = 2;
    session.OnConnectionEvent();
    const std::vector<std::string> first = answer(TakeEnvelopes());
    EXPECT_EQ(first.size(), 12u);
    EXPECT_EQ(std::count(first.begin(), first.end(), "failing"), 1);
    // A connection event without a loss between.
    session.ProcessConnectionStatus(
        Bstr("<ConnectionStatus>\n    <connected/>\n</ConnectionStatus>"));
    EXPECT_EQ(answer(TakeEnvelopes()), one);

    session.QueueCopyJob(
        Bstr("<copy-job>\n<basic-copy quantity='1' stock-tray='1' platen='0'/>\n</copy-job>"));
    TakeEnvelopes();
    std::vector<std::string> beforeJob;
    bool commandRan = false;
    session.atCommand = [&] {
      if (!commandRan) beforeJob = TakeEnvelopes();
      commandRan = true;
    };
    session.HandleMessage(Bstr(PowerSaverAnswer(0)));
    ASSERT_TRUE(commandRan);
    ASSERT_TRUE(session.m_Job.Running());
    EXPECT_EQ(answer(beforeJob), c.jobNews ? one : none);
    TakeEnvelopes();

    // The running job not heard of: its state is asked.
    session.now += 31000;
    session.m_Job.Pass();
    const std::vector<std::string> asked = TakeEnvelopes();
    EXPECT_EQ(answer(asked), one);
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                            [](const std::string& r) {
                              return r.find(">CopyJobLOAValuesV1<") != std::string::npos;
                            }),
              1);

    EXPECT_EQ(ErrReturns(), 0u);
    EXPECT_TRUE(log.HasPrefix(c.answered
                                  ? "CHalbrinSB: the copier did not take an event registration"
                                  : "CHalbrinSB: no answer to an event registration"));
    session.UnregisterEvents();
    session.UnregisterHandlers();
    TakeEnvelopes();
  }
}

// The queries a connection makes of its own accord, answered with Errors, are logged and not told;
// the same query asked by the UI (refresh-status) is told as err-return 2.
TEST_F(SessionTest, OnlyTheUisOwnQueriesFailAloud) {
  Configure("L", "Serial");
  ASSERT_TRUE(session_.RegisterHandlers());
  g_nMachineConnectionState = 2;
  TakeEnvelopes();
  LogCapture log;
  session_.OnConnectionEvent();
  std::size_t queries = 0;
  for (const std::string& r : TakeEnvelopes()) {
    if (r.find("<kivoreq:RequestType>ENSReg") != std::string::npos) continue;
    ++queries;
    session_.HandleMessage(Bstr(Answered(r, false)));
  }
  EXPECT_EQ(queries, 3u);
  EXPECT_EQ(ErrReturns(), 0u);
  EXPECT_TRUE(log.HasPrefix("CHalbrinSB: a request of the session's own failed"));
  session_.RefreshStatus();
  for (const std::string& r : TakeEnvelopes()) session_.HandleMessage(Bstr(Answered(r, false)));
  EXPECT_EQ(ErrReturns(), 1u);
  session_.UnregisterEvents();
  session_.UnregisterHandlers();
  TakeEnvelopes();
}

}  // namespace

// A new bridge, once the copier is back, is asked to follow the job the UI lost with the link: it
// asks the copier the job's state and copies made in one question (the job-state question), and
// tells the UI what became of the job whatever the state is, once, with the copier's count; the
// job is then followed as its own. A refused question tells nothing and is asked again later; a
// copier that no longer knows the job ends it with err-return 1003.
TEST_F(SessionTest, AJobLostWithTheLinkIsAskedAfterAndToldOnce) {
  const std::string asked =
      "<jobId>\n    <service>3</service>\n    <job>7</job>\n</jobId>\n"
      "<attributes array=\"true\">\n    <value>13</value>\n    <value>192</value>\n</attributes>\n"
      "<pinNumber/>\n";
  const auto answer = [&](const std::string& values, bool refused = false) {
    std::string a = Answer("CopyJobLOAValuesV1", asked.c_str(), "CopyJobAVPSeq", values);
    if (refused)
      a.insert(a.find("</TarnelDoc>"), "<Errors><Error><number>9007</number></Error></Errors>\n");
    return Bstr(a);
  };
  const auto sets = [](int made) {
    return "<value><id>192</id><value><attribute>192</attribute>"
           "<CopyJobUnionUnion><setscompleted><setsCompleted>" +
           std::to_string(made) +
           "</setsCompleted><setsRequested>20</setsRequested></setscompleted>"
           "</CopyJobUnionUnion></value></value>";
  };
  const auto state = [](const std::string& dpa, const std::string& more) {
    return "<value><id>13</id><value><attribute>13</attribute>"
           "<CopyJobUnionUnion><jobState><dpaJobState>" +
           dpa + "</dpaJobState><JobStateUnion>" + more +
           "</JobStateUnion></jobState></CopyJobUnionUnion></value></value>";
  };
  const std::string completed = state("<JScompleted>7</JScompleted>",
                                      "<jobCompletionReason><jobCompletionReason><JCRnormal>0"
                                      "</JCRnormal></jobCompletionReason></jobCompletionReason>");
  const std::string printing =
      state("<JSprocessing>3</JSprocessing>",
            "<jobProcessingState><JPSmarking>1</JPSmarking></jobProcessingState>");
  struct Case {
    const char* name;
    Bstr answer;
    bool ends;
    const char* told;  // what the UI is told of the job, "" for nothing
  };
  const Case cases[] = {
      {"completed meanwhile", answer(completed + sets(20)), true,
       "<job-status status='completed'>\n        <details jobid='7' documentid='0' "
       "quantity-completed='20'"},
      {"still printing", answer(printing + sets(12)), false,
       "<job-status status='printing'>\n        <details jobid='7' documentid='0' "
       "quantity-completed='12'"},
      {"no copies in the answer", answer(printing), false,
       "<job-status status='printing'>\n        <details jobid='7' documentid='0' "
       "quantity-completed='0'"},
      {"refused", answer("", true), false, ""},
      {"no longer known", answer(""), true, "<errorId>1003</errorId>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHalbrinSequenceBase session;
    session.m_dwCommPumpThreadId = GetCurrentThreadId();
    g_nMachineConnectionState = 2;
    session.OnConnectionEvent();
    Take();
    app_.sent.clear();
    session.ProcessReceivedData(
        Bstr("<received>\n<client-request request-type='copy-job-status'>\n"
             "<copy-job-status action='follow' jobid='7' />\n</client-request>\n</received>"));
    const std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, "CopyJobLOAValuesV1");
    EXPECT_EQ(sent[0].params.rfind(asked, 0), 0u) << sent[0].params;
    EXPECT_TRUE(app_.sent.empty());
    ASSERT_TRUE(session.DispatchServiceAnswer(c.answer));
    EXPECT_EQ(session.m_Job.Running(), !c.ends);
    // Never numbered for this session, the job holds no next one.
    EXPECT_TRUE(session.m_Job.ReadyForJob());
    std::vector<std::string> told;
    for (const std::string& m : app_.sent)
      if (m.find("job-status") != std::string::npos || m.find("err-return") != std::string::npos)
        told.push_back(m);
    if (*c.told == '\0') {
      EXPECT_TRUE(told.empty()) << told.front();
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(c.told), std::string::npos) << told[0];
    // Asked again later (no news), a job still running as told is not told again.
    app_.sent.clear();
    if (!c.ends) {
      ASSERT_TRUE(session.DispatchServiceAnswer(c.answer));
      EXPECT_TRUE(app_.sent.empty());
      EXPECT_TRUE(session.m_Job.Running());
    }
  }
}

// A follow request that names no job, or comes while the session has a job, is refused.
TEST_F(SessionTest, AFollowRequestWithoutAJobToFollowIsRefused) {
  const auto follow = [&](const std::string& id) {
    app_.sent.clear();
    session_.ProcessReceivedData(
        Bstr("<received>\n<client-request request-type='copy-job-status'>\n"
             "<copy-job-status action='follow' jobid='" +
             id + "' />\n</client-request>\n</received>"));
  };
  for (const char* id : {"", "0", "-3", "7x", "99999999999"}) {
    SCOPED_TRACE(id);
    follow(id);
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_NE(app_.sent[0].find("Malformed copy-job-status (bad jobid)"), std::string::npos)
        << app_.sent[0];
    EXPECT_FALSE(session_.m_Job.Running());
  }
  for (const char* copies : {"", "0", "-1", "2x", "99999999999"}) {
    SCOPED_TRACE(std::string("copies ") + copies);
    follow(std::string("4' copies='") + copies);
    ASSERT_EQ(app_.sent.size(), 1u);
    EXPECT_NE(app_.sent[0].find("Malformed copy-job-status (bad copies)"), std::string::npos)
        << app_.sent[0];
    EXPECT_FALSE(session_.m_Job.Running());
  }
  follow("4");  // a job followed
  Take();
  follow("7");
  ASSERT_EQ(app_.sent.size(), 1u);
  EXPECT_NE(app_.sent[0].find("<errorId>1001</errorId>"), std::string::npos) << app_.sent[0];
  EXPECT_EQ(session_.m_Job.Details().m_iJobId, 4);
  EXPECT_TRUE(Take().empty());
  CCopyJob::ClearStatics(true);
}
