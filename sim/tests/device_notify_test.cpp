// The simulated copier's notifications to the PC: what each registration brings, in order, and
// what it sends without one.
#include "DeviceLink.h"

// Before each job state, a notification that does not decode and one of a procedure the PC does
// not have; the job's own notifications still arrive, in order, and the PC answers every call.
TEST_F(DeviceScenario, BadNotificationsComeBeforeEachJobState) {
  Start(sim::Scenario::BadNotifications);
  apixdr::JobMngParameters manage{};
  ASSERT_NO_FATAL_FAILURE(CopyWithJobEvents(&manage));
  std::vector<std::string> seen;
  for (RpcNotify* call : FromCopier(400)) {
    if (call->m_eNotifyState != eDataIsValid) {
      seen.push_back(call->m_eNotifyState == eDecodeFailed ? "undecoded" : "other");
    } else if (Value<apixdr::CopyJobAttNotifyParams>(call).eventData.attribute == 13) {
      seen.push_back("state");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"undecoded", "state", "undecoded", "state", "undecoded", "state",
                                            "undecoded", "state"}));
  EXPECT_TRUE(FromCopier(sim::kUnknownNotificationProcedure).empty());
  // The PC answered every call, the unknown procedure's too.
  ASSERT_TRUE(WaitFor([&] { return device->NotificationReplies() == device->NotificationsSent(); }));
  EXPECT_GE(device->NotificationsSent(), 12u);
}

// With a sent file, each notification leaves a line as it goes: the steady clock's time, the call
// and, for a job state, the state; a file that cannot be written is refused.
TEST_F(DeviceScenario, NotificationsSentAreStampedInTheSentFile) {
  char path[] = "/tmp/sim-sent-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(record.SetSentFile("/nonexistent/folder/sent.txt"));
  ASSERT_TRUE(record.SetSentFile(path));
  Start(sim::Scenario::Normal);
  apixdr::JobMngParameters manage{};
  ASSERT_NO_FATAL_FAILURE(CopyWithJobEvents(&manage));
  ASSERT_TRUE(WaitFor([&] { return device->NotificationReplies() == device->NotificationsSent(); }));
  std::ifstream in(path);
  std::vector<std::string> states;
  long long last = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const long long ns = std::stoll(line.substr(0, tab));
    EXPECT_GE(ns, last);
    last = ns;
    const std::string rest = line.substr(tab + 1);
    if (rest.rfind("CopyJobAttNotifyParams\tjob state ", 0) == 0) states.push_back(rest.substr(rest.rfind(' ') + 1));
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), std::to_string(sim::kJobCompleted));
  std::remove(path);
}


// The tray change notification: only for the attributes registered, with the tray and its value;
// the PC side finds them at the paths its machine configuration document reads.
TEST_F(DeviceScenario, TrayChangesAreNotifiedForTheRegisteredAttributes) {
  Start(sim::Scenario::HeldForPaper);
  ASSERT_TRUE(machine->FillTray(0, 0, 10));  // not registered yet: not sent
  ASSERT_NO_FATAL_FAILURE(RegisterForTray("ENSRegForSrvObjAttChngEventV1", 101));
  ASSERT_NO_FATAL_FAILURE(RegisterForTray("ENSRegForSrvObjAttChngEventV1", 122));
  ASSERT_NO_FATAL_FAILURE(RegisterForTray("ENSUnregForSrvObjAttChngEventV1", 122));
  // Another object, event or service registers nothing here.
  char host[] = "KIVO";
  apixdr::RegForSrvObjAttChngEventParams bin{18, {2, 4}, {host, sim::kPcProgram, 1, 0}, 6, 184, 2};
  ASSERT_NE(Call("ENSRegForSrvObjAttChngEventV1", &bin), nullptr);
  ASSERT_TRUE(machine->SetTrayMedium(0, 1, "A4"));
  ASSERT_TRUE(WaitFor([&] { return FromCopier(371).size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return device->NotificationReplies() == 1; }));
  ASSERT_EQ(FromCopier(371).size(), 1u);
  RpcNotify* n = FromCopier(371)[0];
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& value = Value<apixdr::MarkServiceObjectUnion>(n);
  EXPECT_EQ(value.objectType, 0);
  EXPECT_EQ(value.u.trayInfo.trayId.mId.trainPosition, machine->Modules()[0].trainPosition);
  EXPECT_EQ(value.u.trayInfo.trayId.tLocation, 2);
  EXPECT_EQ(value.u.trayInfo.trayInfo.attribute, 101);
  EXPECT_EQ(value.u.trayInfo.trayInfo.u.medium.mSize.feedDirection, 210);  // now A4
  const std::string report = "<TrayChangedReport>" + n->GetResultXml() + "</TrayChangedReport>";
  auto id = XmlTextAtPath(report, "/TrayChangedReport/MarkServiceObjectUnionUnion/trayInfo/trayId/");
  ASSERT_TRUE(id.has_value()) << report;
  EXPECT_NE(id->find("<tLocation>2</tLocation>"), std::string::npos) << *id;
  auto info = XmlTextAtPath(report, "/TrayChangedReport/MarkServiceObjectUnionUnion/trayInfo/trayInfo/");
  ASSERT_TRUE(info.has_value()) << report;
  EXPECT_NE(info->find("<mSize>"), std::string::npos) << *info;

  // The held job is released by a fill, which is reported too.
  ASSERT_TRUE(machine->FillTray(0, 1));
  ASSERT_TRUE(WaitFor([&] { return FromCopier(371).size() == 2; }));
  const auto& fill = Value<apixdr::MarkServiceObjectUnion>(FromCopier(371)[1]);
  EXPECT_EQ(fill.u.trayInfo.trayId.tLocation, 2);
  EXPECT_EQ(fill.u.trayInfo.trayInfo.attribute, 101);  // 122 was withdrawn, 184 was for output bins
}

// Status changes: only after the registration for status change events, each as the PC side
// reads it; the status list answers the machine's statuses.
TEST_F(DeviceScenario, StatusChangesAreNotifiedAndListed) {
  Start(sim::Scenario::HeldForPaper);
  ASSERT_NO_FATAL_FAILURE(RegisterForEvent(3));  // another event: no status notifications
  char empty[] = "";
  apixdr::CopyCreateJobParameters create{{0, nullptr}, empty};
  RpcNotify* n = Call("CopyCreateJobV1", &create);
  ASSERT_NE(n, nullptr);
  apixdr::JobId job = Value<apixdr::JobId>(n);
  apixdr::CopyCreateDocumentParameters doc{job, {0, nullptr}, empty};
  n = Call("CopyCreateDocumentV1", &doc);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(machine->SubmitInput(job.job, Value<apixdr::DocumentId>(n).document), sim::Result::kOk);
  ASSERT_EQ(machine->SubmitOutput(job.job), sim::Result::kOk);
  ASSERT_EQ(machine->PromoteJob(job.job), sim::Result::kOk);
  machine->Tick();  // scanned: held for paper
  ASSERT_EQ(machine->Statuses(), std::vector<sim::Status>{sim::kStatusOutOfPaper});

  apixdr::ListStatusesParameters list{18, 10};
  n = Call("SMListStatusesV1", &list);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& statuses = Value<apixdr::ListStatusesXFerData>(n);
  ASSERT_EQ(statuses.statusList.count, 1);
  EXPECT_EQ(statuses.totalNumberOfElements, 1);
  EXPECT_EQ(statuses.statusList.elements[0].state, 1);
  EXPECT_EQ(statuses.statusList.elements[0].statusId.u.statusIdExt.status.chain, sim::kStatusOutOfPaper.chain);
  const std::string listXml = n->GetResultXml();
  EXPECT_NE(listXml.find("<ErrorIdUnion>"), std::string::npos) << listXml;

  ASSERT_NO_FATAL_FAILURE(RegisterForEvent(27));
  ASSERT_TRUE(machine->FillTray(0, 0));  // clears the status
  ASSERT_TRUE(WaitFor([&] { return FromCopier(404).size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return device->NotificationReplies() == 1; }));
  n = FromCopier(404)[0];
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const auto& change = Value<apixdr::StatusChngNotifyParams>(n);
  EXPECT_EQ(change.status.state, 0);
  EXPECT_EQ(change.status.statusId.errorType, 6);
  const apixdr::ChainLinkExt& code = change.status.statusId.u.statusIdExt.status;
  EXPECT_EQ(code.chain, sim::kStatusOutOfPaper.chain);
  EXPECT_EQ(code.link, sim::kStatusOutOfPaper.link);
  const std::string xml = "<n>" + n->GetResultXml() + "</n>";
  EXPECT_TRUE(XmlTextAtPath(xml, "/n/status/statusId/ErrorIdUnion/statusIdExt/status/chain").has_value()) << xml;
  EXPECT_TRUE(XmlTextAtPath(xml, "/n/status/state/SCSclear").has_value()) << xml;

  // A list longer than the request allows is cut, and says so.
  for (uint32_t i = 1; i <= 3; ++i) machine->SetStatus({5, 120, i, 0, 3});
  list.maxItemsReturned = 2;
  n = Call("SMListStatusesV1", &list);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Value<apixdr::ListStatusesXFerData>(n).statusList.count, 2);
  EXPECT_EQ(Value<apixdr::ListStatusesXFerData>(n).totalNumberOfElements, 3);
  EXPECT_EQ(Value<apixdr::ListStatusesXFerData>(n).returnStatus, 3);
  list.maxItemsReturned = 0;  // no limit of its own: one full block
  n = Call("SMListStatusesV1", &list);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(Value<apixdr::ListStatusesXFerData>(n).statusList.count, 3);
  EXPECT_EQ(Value<apixdr::ListStatusesXFerData>(n).returnStatus, 0);
}


// The notifications that follow a registration each: a registration, what makes the machine
// change, the PC procedure called and the path the PC's handler reads in the decoded value.
class DeviceNotification : public DeviceScenario {
 public:
  RpcNotify* Send(const char* call, const void* value) { return Call(call, value); }
  char host[3] = "pc";
};

struct NotificationCase {
  const char* name;
  sim::Scenario scenario;
  std::function<RpcNotify*(DeviceNotification&)> registration;
  std::function<void(Machine&)> change;
  uint32_t procedure;
  const char* path;  // below the value's root
  const char* text;  // in the text at the path
};

const std::vector<NotificationCase>& NotificationCases() {
  static const std::vector<NotificationCase> cases = {
      {"validation error", sim::Scenario::ValidationError,
       [](DeviceNotification& t) {
         apixdr::ENSRegPAMChngNotifyParams reg{18, {t.host, sim::kPcProgram, 1, 0}, 28};
         return t.Send("ENSRegForAllJobsEventV1", &reg);
       },
       [](Machine& m) {
         uint32_t job = 0;
         m.CreateJob(&job);
         m.SubmitJob(job);
       },
       401, "/n/eventData/JobEventUnionUnion/error", "<JVEStockCannotBeStapled>1"},
      {"tray state", sim::Scenario::HeldForPaper,
       [](DeviceNotification& t) {
         apixdr::RegForSrvObjAttChngEventParams reg{18, {2, 4}, {t.host, sim::kPcProgram, 1, 0}, 7, 121, 0};
         return t.Send("ENSRegForSrvObjAttChngEventV1", &reg);
       },
       [](Machine& m) { m.FillTray(0, 1, 5); }, 402, "/n/MarkServiceObjectStateReportUnionUnion/trayUpdate/state",
       "<csReady>0"},
      {"platform modes", sim::Scenario::Normal,
       [](DeviceNotification& t) {
         apixdr::RegForSrvAttChngEventParams reg{18, {3, 16}, {t.host, sim::kPcProgram, 1, 0}, 17, 484};
         return t.Send("ENSRegForSrvAttChngEventV1", &reg);
       },
       [](Machine& m) { m.SetSystemMode(3); }, 403, "/n/SMServiceUnionUnion/platformModes/value/mode", "3"},
      {"accounting policy", sim::Scenario::Normal,
       [](DeviceNotification& t) {
         apixdr::RegForSrvAttChngEventParams reg{18, {3, 23}, {t.host, sim::kPcProgram, 1, 0}, 32, 254};
         return t.Send("ENSRegForSrvAttChngEventV1", &reg);
       },
       [](Machine& m) { m.SetAccountingPolicy(sim::kAuthRequired); }, 405,
       "/n/TripleAServiceUnionUnion/servicePolicy/value/TripleAServicePolicyUnionUnion/copyPolicy/authPolicy", "1"},
      {"plain status", sim::Scenario::FallsAsleep,
       [](DeviceNotification& t) {
         apixdr::RegForEventParams reg{18, {t.host, sim::kPcProgram, 1, 0}, 27};
         return t.Send("ENSRegForEventV1", &reg);
       },
       [](Machine& m) {
         for (int i = 0; i < Machine::kIdleTicksBeforeSleep; ++i) m.Tick();
       },
       404, "/n/status/statusId/ErrorIdUnion/statusId/link", "500"},
  };
  return cases;
}

TEST_P(DeviceNotification, FollowsItsRegistration) {
  const NotificationCase& c = NotificationCases().at(static_cast<size_t>(GetParam()));
  SCOPED_TRACE(c.name);
  Start(c.scenario);
  RpcNotify* n = c.registration(*this);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  c.change(*machine);
  ASSERT_TRUE(WaitFor([&] { return FromCopier(c.procedure).size() == 1; }));
  n = FromCopier(c.procedure)[0];
  ASSERT_EQ(n->m_eNotifyState, eDataIsValid);
  const std::string xml = "<n>" + n->GetResultXml() + "</n>";
  auto text = XmlTextAtPath(xml, c.path);
  ASSERT_TRUE(text.has_value()) << xml;
  EXPECT_NE(text->find(c.text), std::string::npos) << *text;
}

INSTANTIATE_TEST_SUITE_P(Sim, DeviceNotification,
                         ::testing::Range(0, static_cast<int>(NotificationCases().size())));

// Without their registrations the same changes send nothing.
TEST_F(DeviceScenario, NoNotificationWithoutItsRegistration) {
  Start(sim::Scenario::FallsAsleep);
  machine->SetSystemMode(3);
  machine->SetAccountingPolicy(sim::kAuthRequired);
  for (int i = 0; i < Machine::kIdleTicksBeforeSleep; ++i) machine->Tick();
  // One registered notification after them: it is the only one that comes.
  ASSERT_NO_FATAL_FAILURE(RegisterForEvent(27));
  machine->SetStatus({5, 120, 1, 0, 3});
  // The copier counts the reply before the PC's side has recorded the call: wait for both.
  ASSERT_TRUE(WaitFor([&] { return device->NotificationReplies() == 1 && fromCopier.Count() >= 1; }));
  EXPECT_EQ(fromCopier.Count(), 1u);
  EXPECT_EQ(device->NotificationsSent(), 1u);
}
