// The router's objects in one process, with fake client, machine and status sinks: routing,
// client and machine endpoints, connection statuses and the notification registry.
#include <gtest/gtest.h>

#include <cstring>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ClientSrv.h"
#include "TarnelClientLib.h"
#include "common/Logger.h"
#include "platform/objlink.h"
#include "platform/test_time.h"
#include "pump.h"
#include "raw_client.h"

namespace {

using namespace win;
using namespace tarnel;

using routertest::PumpUntil;
using routertest::Settle;

class DocSink final : public ComObject<IKivoXmlNotifyP, IID_IKivoXmlNotifyP> {
 public:
  HRESULT XmlNotify(const Bstr& message, std::int32_t magic) override {
    std::lock_guard<std::mutex> hold(lock);
    docs.push_back(message.value_or("<null>"));
    magics.push_back(magic);
    return S_OK;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return docs.size();
  }
  std::string At(std::size_t i) {
    std::lock_guard<std::mutex> hold(lock);
    return docs.at(i);
  }
  std::mutex lock;
  std::vector<std::string> docs;
  std::vector<std::int32_t> magics;
};

class StatusSink final : public ComObject<IDispatch, IID_IDispatch, DIID_IMachConnMgrNotifyP> {
 public:
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS* p, VARIANT*) override {
    if (id != DISPID_ConnStatusChange || p == nullptr || p->args.size() != 2) return DISP_E_BADPARAMCOUNT;
    std::lock_guard<std::mutex> hold(lock);
    ids.push_back(p->args[0].bstrVal.value_or(""));
    statuses.push_back(p->args[1].bstrVal.value_or(""));
    return S_OK;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return statuses.size();
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& s : statuses) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex lock;
  std::vector<std::string> ids;
  std::vector<std::string> statuses;
};

struct Channel {
  ComPtr<IUnknown> object;
  ComPtr<IKivoXmlNotifyP> send;
  ComPtr<DocSink> sink = ComPtr<DocSink>::Adopt(new DocSink);
  std::uint32_t cookie = 0;
};

class RouterInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/clientlib-endpoints-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    runtime_ = dir;
    ::setenv("XDG_RUNTIME_DIR", dir, 1);
    ::setenv("OBJLINK_CLASS_TABLE", (runtime_ + "/no-classes.tab").c_str(), 1);
    CoInitialize();
    RegisterTarnelInterfaces();
    common::SetLogHook([this](const common::LogRecordView& r) {
      std::lock_guard<std::mutex> hold(logLock_);
      log_.push_back(r.info + " | " + r.msg);
    });
    RouterCounters counters;
    counters.registrySeed = 0x100;
    SetRouterCountersForTesting(counters);
    objects_ = std::make_unique<CTarnelClientLibObjects>();
    ASSERT_EQ(objects_->serviceFactory.GetClassFactory()->CreateInstance(nullptr, IID_IKivoXmlServiceP, service_.OutVoid()),
              S_OK);
  }
  void TearDown() override {
    service_.Reset();
    for (auto* c : {&a_, &b_, &m_, &m2_}) {
      c->send.Reset();
      c->object.Reset();
    }
    mgr_.Reset();
    Settle();
    objects_.reset();
    common::SetLogHook(nullptr);
    std::system(("rm -rf " + runtime_).c_str());
  }
  void OpenClient(Channel& c) {
    ASSERT_EQ(service_->GetClientInterface(c.object.Out()), S_OK);
    ASSERT_EQ(c.object.As(IID_IKivoXmlNotifyP, &c.send), S_OK);
    ASSERT_TRUE(AfxConnectionAdvise(c.object.get(), IID_IKivoXmlNotifyP, c.sink.get(), true, &c.cookie));
  }
  void OpenMachine(Channel& c) {
    ASSERT_EQ(service_->GetMachineInterface(c.object.Out()), S_OK);
    ASSERT_EQ(c.object.As(IID_IKivoXmlNotifyP, &c.send), S_OK);
    ASSERT_TRUE(AfxConnectionAdvise(c.object.get(), IID_IKivoXmlNotifyP, c.sink.get(), true, &c.cookie));
  }
  void OpenManager(ComPtr<StatusSink>& sink) {
    ComPtr<IUnknown> unk;
    ASSERT_EQ(service_->GetConnMgrInterface(unk.Out()), S_OK);
    ASSERT_EQ(unk.As(IID_IMachConnMgrP, &mgr_), S_OK);
    std::uint32_t cookie = 0;
    ASSERT_TRUE(AfxConnectionAdvise(mgr_.get(), DIID_IMachConnMgrNotifyP, static_cast<IDispatch*>(sink.get()), true, &cookie));
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> hold(logLock_);
    return log_;
  }

  std::string runtime_;
  std::unique_ptr<CTarnelClientLibObjects> objects_;
  ComPtr<IKivoXmlServiceP> service_;
  Channel a_, b_, m_, m2_;
  ComPtr<IMachConnMgrP> mgr_;
  std::mutex logLock_;
  std::vector<std::string> log_;
};

const std::string kRequest =
    "<TarnelDoc>\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>SMListStatusesV1</kivoreq:RequestType>\n"
    "\t\t<kivoreq:ParameterList>10</kivoreq:ParameterList>\n\t</TarnelRequest>\n</TarnelDoc>\n";

std::string ConnDoc(const char* machConnId) {
  return std::string("<TarnelDoc xmlns:kivoConxInfo=\"ConnectionInfo.xsd\">\n\t<TarnelClientLibInfo>\n\t\t<MachConnId>") +
         machConnId +
         "</MachConnId>\n\t</TarnelClientLibInfo>\n\t<kivoConxInfo:ConnectionInfo><machine><Yarro/></machine>"
         "<ReportedMachineInformation ver=\"1.0\"><serialNumber>S1</serialNumber></ReportedMachineInformation>"
         "</kivoConxInfo:ConnectionInfo>\n</TarnelDoc>\n";
}

std::string Answer(const std::string& request) {
  std::string a = request;
  a.insert(a.find("</TarnelDoc>"), "\t<TarnelResponse><kivores:ResponseType>SMListStatusesReturn</kivores:ResponseType>"
                                   "</TarnelResponse>\n");
  return a;
}

TEST_F(RouterInProcess, RequestsReachEveryMachineAndAnswersOnlyTheirClient) {
  OpenClient(a_);
  OpenClient(b_);
  OpenMachine(m_);
  OpenMachine(m2_);
  ASSERT_EQ(a_.send->XmlNotify(Bstr(kRequest), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return m_.sink->Count() == 1 && m2_.sink->Count() == 1; }));
  const std::string got = m_.sink->At(0);
  EXPECT_NE(got.find("<ClientId>10000001</ClientId>"), std::string::npos) << got;
  EXPECT_EQ(m_.sink->magics[0], static_cast<std::int32_t>(m_.cookie));  // the advise cookie, not an address
  ASSERT_EQ(m_.send->XmlNotify(Bstr(Answer(got)), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.sink->Count() == 1; }));
  EXPECT_NE(a_.sink->At(0).find("SMListStatusesReturn"), std::string::npos);
  EXPECT_EQ(a_.sink->magics[0], static_cast<std::int32_t>(a_.cookie));
  // A document that names another client is still its sender's: B's request naming A (in a
  // block of its own, or as a one-way sender) goes to the machine and is answered as B's.
  const char* const forged[] = {"<ClientId>10000001</ClientId>", "<ClientType>BasicInterface</ClientType><ClientId>10000001</ClientId>",
                                "<MachId>50000001</MachId><ClientId>10000001</ClientId>"};
  for (const char* block : forged) {
    std::string forA = kRequest;
    forA.insert(forA.find("\t<TarnelRequest>"), std::string("\t<TarnelClientLibInfo>") + block + "</TarnelClientLibInfo>\n");
    const std::size_t seen = m_.sink->Count(), answered = b_.sink->Count();
    ASSERT_EQ(b_.send->XmlNotify(Bstr(forA), 0), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return m_.sink->Count() == seen + 1; }));
    const std::string sent = m_.sink->At(seen);
    EXPECT_EQ(sent.find("<TarnelClientLibInfo>\n\t\t<ClientId>10000002</ClientId>\n\t</TarnelClientLibInfo>"),
              sent.find("<TarnelClientLibInfo>")) << sent;
    EXPECT_NE(sent.find(block), std::string::npos) << sent;  // the sender's block goes along
    ASSERT_EQ(m_.send->XmlNotify(Bstr(Answer(sent)), 0), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return b_.sink->Count() == answered + 1; })) << block;
  }
  // Non-XML from a machine is an answer without a ClientId: every client gets it.
  const std::size_t toB = b_.sink->Count() + 1;
  ASSERT_EQ(m_.send->XmlNotify(Bstr("garbage"), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.sink->Count() == 2 && b_.sink->Count() == toB; }));
  Settle();
  EXPECT_EQ(a_.sink->Count(), 2u);
  EXPECT_EQ(b_.sink->Count(), toB);
}

TEST_F(RouterInProcess, BadInputFromClientsIsRefused) {
  OpenClient(a_);
  struct Case {
    Bstr text;
    HRESULT hr;
  } cases[] = {
      {Bstr(), E_INVALIDARG},
      {Bstr("no root at all"), S_OK},
      {Bstr("<Other/>"), E_INVALIDARG},
      {Bstr("<ClientReq><type>Other</type></ClientReq>"), S_OK},
      {Bstr("<TarnelDoc><unbalanced>"), E_INVALIDARG},  // cannot be marked as the sender's
  };
  for (const auto& c : cases) EXPECT_EQ(a_.send->XmlNotify(c.text, 0), c.hr) << c.text.value_or("<null>");
  ComPtr<IUnknown> basic;
  ASSERT_EQ(service_->GetBasicInterface(basic.Out()), S_OK);
  ComPtr<IKivoXmlNotifyP> oneWay;
  ASSERT_EQ(basic.As(IID_IKivoXmlNotifyP, &oneWay), S_OK);
  EXPECT_EQ(oneWay->XmlNotify(Bstr(), 1), E_INVALIDARG);
  EXPECT_EQ(oneWay->XmlNotify(Bstr("<Other>\n</Other>\n"), 1), E_OUTOFMEMORY);
  ComPtr<IUnknown> none;
  EXPECT_EQ(service_->GetClientInterface(nullptr), E_INVALIDARG);
}

TEST_F(RouterInProcess, ABigOrBrokenEnvelopeLeavesTheRouterWorking) {
  OpenClient(a_);
  OpenMachine(m_);
  std::string big = "<TarnelDoc>\n\t<TarnelRequest><kivoreq:ParameterList>";
  big.append(16u << 20, 'x');
  big += "</kivoreq:ParameterList></TarnelRequest>\n</TarnelDoc>\n";
  EXPECT_EQ(a_.send->XmlNotify(Bstr(big), 0), S_OK);
  std::string deep = "<TarnelDoc><TarnelNotifyRequest><kivoreq:RequestType>RegisterForNotify";
  for (int i = 0; i < 10000; ++i) deep += "<a>";
  EXPECT_EQ(a_.send->XmlNotify(Bstr(deep), 0), E_INVALIDARG);
  EXPECT_EQ(a_.send->XmlNotify(Bstr("<TarnelDoc><TarnelClientLibInfo><ClientId>zz</ClientId>"), 0), E_INVALIDARG);
  ASSERT_EQ(a_.send->XmlNotify(Bstr(kRequest), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return m_.sink->Count() >= 2 && m_.sink->At(m_.sink->Count() - 1).find("SMListStatusesV1") != std::string::npos; }));
}

TEST_F(RouterInProcess, OneWayChannelSendsUnderTheCallersId) {
  OpenClient(a_);
  OpenClient(b_);
  OpenMachine(m_);
  ComPtr<IUnknown> basic;
  ASSERT_EQ(service_->GetBasicInterface(basic.Out()), S_OK);
  ComPtr<IKivoXmlNotifyP> oneWay;
  ASSERT_EQ(basic.As(IID_IKivoXmlNotifyP, &oneWay), S_OK);
  ASSERT_EQ(oneWay->XmlNotify(Bstr(kRequest), 0x10000002), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return m_.sink->Count() == 1; }));
  EXPECT_NE(m_.sink->At(0).find("<ClientType>BasicInterface</ClientType>\n\t\t<ClientId>10000002</ClientId>"),
            std::string::npos);
  ASSERT_EQ(m_.send->XmlNotify(Bstr(Answer(m_.sink->At(0))), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return b_.sink->Count() == 1; }));
  Settle();
  EXPECT_EQ(a_.sink->Count(), 0u);
}

TEST_F(RouterInProcess, ConnectionDocumentsBecomeStatusesAndClientNews) {
  ComPtr<StatusSink> status = ComPtr<StatusSink>::Adopt(new StatusSink);
  OpenManager(status);
  OpenClient(a_);
  ASSERT_EQ(a_.send->XmlNotify(Bstr("<ClientReq>\n\t<type>Init</type>\n\t<data/>\n</ClientReq>\n"), 0), S_OK);
  OpenMachine(m_);
  OpenMachine(m2_);
  ASSERT_EQ(m_.send->XmlNotify(Bstr(ConnDoc("70000001")), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return status->Has("<connected/>") && a_.sink->Count() == 1; }));
  EXPECT_EQ(status->ids[0], "12345678");
  EXPECT_NE(status->statuses[0].find("<serialNumber>S1</serialNumber>"), std::string::npos);
  EXPECT_NE(a_.sink->At(0).find("<type>DefaultConnInfo</type>"), std::string::npos);
  EXPECT_NE(a_.sink->At(0).find("<MachId>50000001</MachId>"), std::string::npos);
  // Init now answers the asking channel only.
  OpenClient(b_);
  ASSERT_EQ(b_.send->XmlNotify(Bstr("<ClientReq>\n\t<type>Init</type>\n\t<data/>\n</ClientReq>\n"), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return b_.sink->Count() == 1; }));
  EXPECT_NE(b_.sink->At(0).find("DefaultConnInfo"), std::string::npos);
  // The other machine's documents are not this manager's, but clients hear of them.
  ASSERT_EQ(m2_.send->XmlNotify(Bstr(ConnDoc("70000009")), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.sink->Count() == 2 && b_.sink->Count() == 2; }));
  EXPECT_NE(a_.sink->At(1).find("ConnInfoUpdate"), std::string::npos);
  // A request goes to both machines: this manager sees status 4 of its own only.
  const std::size_t before = status->Count();
  ASSERT_EQ(a_.send->XmlNotify(Bstr(kRequest), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return status->Has("<requestNotification/>"); }));
  Settle();
  EXPECT_EQ(status->Count(), before + 1);
  // CommunicationStatus: status 2 with its values; commLoss with Errors: the error line.
  const std::string commLoss =
      "<TarnelDoc>\n\t<TarnelNotifyResponse ver=\"1.0\">\n\t\t<kivores:ResponseType>CommunicationStatus</kivores:ResponseType>"
      "\n\t\t<kivores:ReturnValueList><commLoss>1</commLoss></kivores:ReturnValueList>\n\t</TarnelNotifyResponse>\n"
      "\t<Errors ver=\"1.0\"><Error><number>3</number><description>lost</description></Error></Errors>\n</TarnelDoc>\n";
  ASSERT_EQ(m_.send->XmlNotify(Bstr(commLoss), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return status->Has("<error/>"); }));
  EXPECT_TRUE(status->Has("<commLoss>1</commLoss></CommunicationStatus><Errors"));
  // The machine channel released: disconnected.
  m_.send.Reset();
  m_.object.Reset();
  ASSERT_TRUE(PumpUntil([&] { return status->Has("<disconnected/>"); }));
}

// A manager goes while its machine, not yet ended, still reports: that machine's documents are
// news only, and the next machine's first document is every client's default.
TEST_F(RouterInProcess, AMachineWhoseManagerWentIsNeverTheDefault) {
  const std::string init = "<ClientReq>\n\t<type>Init</type>\n\t<data/>\n</ClientReq>\n";
  ComPtr<StatusSink> status = ComPtr<StatusSink>::Adopt(new StatusSink);
  OpenManager(status);
  OpenClient(a_);
  OpenMachine(m_);
  ASSERT_EQ(m_.send->XmlNotify(Bstr(ConnDoc("70000001")), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.sink->Count() == 1; }));
  EXPECT_NE(a_.sink->At(0).find("<type>DefaultConnInfo</type>"), std::string::npos);
  mgr_.Reset();
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& l : Log()) {
      if (l.find("CMachConnMgr dtor") == 0) return true;
    }
    return false;
  }));
  ASSERT_EQ(m_.send->XmlNotify(Bstr(ConnDoc("70000001")), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.sink->Count() == 2; }));
  EXPECT_NE(a_.sink->At(1).find("<type>ConnInfoUpdate</type>"), std::string::npos) << a_.sink->At(1);
  OpenClient(b_);
  ASSERT_EQ(b_.send->XmlNotify(Bstr(init), 0), S_OK);
  Settle();
  EXPECT_EQ(b_.sink->Count(), 0u);
  // The next manager's machine.
  ComPtr<StatusSink> next = ComPtr<StatusSink>::Adopt(new StatusSink);
  OpenManager(next);
  OpenMachine(m2_);
  ASSERT_EQ(m2_.send->XmlNotify(Bstr(ConnDoc("70000002")), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return next->Has("<connected/>") && a_.sink->Count() == 3 && b_.sink->Count() == 1; }));
  for (DocSink* sink : {a_.sink.get(), b_.sink.get()}) {
    const std::string got = sink->At(sink->Count() - 1);
    EXPECT_NE(got.find("<type>DefaultConnInfo</type>"), std::string::npos) << got;
    EXPECT_NE(got.find("<MachId>50000002</MachId>"), std::string::npos) << got;
  }
}

TEST_F(RouterInProcess, ManagerArgumentsAndStatesWithoutAMachine) {
  ComPtr<StatusSink> status = ComPtr<StatusSink>::Adopt(new StatusSink);
  OpenManager(status);
  Bstr ret = Bstr("old");
  EXPECT_EQ(mgr_->OpenMachConnection(Bstr(), &ret), E_INVALIDARG);
  EXPECT_EQ(mgr_->Reconnect(Bstr("<TarnelDoc/>"), &ret), E_FAIL);
  EXPECT_FALSE(ret.has_value());
  // No class table: machine services cannot be created.
  EXPECT_EQ(mgr_->OpenMachConnection(Bstr("<TarnelDoc/>"), &ret), E_FAIL);
  bool logged = false;
  PumpUntil([&] {
    for (const auto& l : Log()) logged = logged || l.find("CreateInstance TarnelMachSvcsP.Document failed | HREULST = ") == 0;
    return logged;
  });
  EXPECT_TRUE(logged);
  EXPECT_EQ(mgr_->CloseMachConnection(Bstr("anything")), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return status->Has("<disconnected/>"); }));
}

const char* kRegister =
    "<TarnelDoc>\n\t<TarnelLvl1Info><ThreadID>0x00000001</ThreadID></TarnelLvl1Info>\n\t<TarnelNotifyRequest>\n"
    "\t\t<kivoreq:RequestType>RegisterForNotify</kivoreq:RequestType>\n\t\t<kivoreq:ParameterList array = \"true\">"
    "<value>StatusChngNotifyParams</value><value>MachConnChange</value></kivoreq:ParameterList>\n"
    "\t</TarnelNotifyRequest>\n</TarnelDoc>\n";

std::string Notification(const char* type) {
  return std::string("<TarnelDoc>\n\t<TarnelNotifyResponse ver=\"1.0\">\n\t\t<kivores:ResponseType>") + type +
         "</kivores:ResponseType>\n\t\t<kivores:ReturnValueList><x>1</x></kivores:ReturnValueList>\n"
         "\t</TarnelNotifyResponse>\n</TarnelDoc>\n";
}

TEST_F(RouterInProcess, RegistrationsReceiveTheirNotificationsAndGoWithTheirClient) {
  OpenClient(a_);
  OpenClient(b_);
  OpenMachine(m_);
  ASSERT_EQ(a_.send->XmlNotify(Bstr(kRegister), 0), S_OK);
  ASSERT_EQ(b_.send->XmlNotify(Bstr(kRegister), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.sink->Count() == 1 && b_.sink->Count() == 1; }));
  EXPECT_NE(a_.sink->At(0).find("<Status>Ok</Status>\n\t\t\t<id>00000100</id>"), std::string::npos) << a_.sink->At(0);
  EXPECT_NE(b_.sink->At(0).find("<id>00000101</id>"), std::string::npos);
  ASSERT_EQ(m_.send->XmlNotify(Bstr(Notification("StatusChngNotifyParams")), 0), S_OK);
  ASSERT_EQ(m_.send->XmlNotify(Bstr(Notification("JobNotifyParams")), 0), S_OK);
  ASSERT_EQ(m_.send->XmlNotify(Bstr(ConnDoc("70000001")), 0), S_OK);
  // Each: its registration envelope (with its Lvl1Info) plus the notification, and MachConnChange.
  ASSERT_TRUE(PumpUntil([&] { return a_.sink->Count() >= 4 && b_.sink->Count() >= 4; }));
  Settle();
  EXPECT_EQ(a_.sink->Count(), 4u);  // answer, notification, DefaultConnInfo, MachConnChange
  bool sawChange = false, sawNotify = false;
  for (const auto& d : a_.sink->docs) {
    sawNotify = sawNotify || (d.find("<ThreadID>0x00000001</ThreadID>") != std::string::npos &&
                              d.find("StatusChngNotifyParams</kivores:ResponseType>\n\t\t<kivores:ReturnValueList><x>") !=
                                  std::string::npos &&
                              d.find("RegisterForNotifyResp") == std::string::npos);
    sawChange = sawChange || d.find("<kivores:ResponseType>MachConnChange</kivores:ResponseType>") != std::string::npos;
  }
  EXPECT_TRUE(sawNotify);
  EXPECT_TRUE(sawChange);
  // B goes: its registrations go with it, and A is not disturbed.
  b_.send.Reset();
  b_.object.Reset();
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& l : Log()) {
      if (l.find("of client 10000002 dropped") != std::string::npos) return true;
    }
    return false;
  }));
  const std::size_t before = a_.sink->Count();
  ASSERT_EQ(m_.send->XmlNotify(Bstr(Notification("StatusChngNotifyParams")), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.sink->Count() == before + 1; }));
  // Unregistering: Ok once, then Failed.
  const std::string unreg =
      "<TarnelDoc>\n\t<TarnelNotifyRequest>\n\t\t<kivoreq:RequestType>UnregisterForNotify</kivoreq:RequestType>\n"
      "\t\t<kivoreq:ParameterList><id>00000100</id></kivoreq:ParameterList>\n\t</TarnelNotifyRequest>\n</TarnelDoc>\n";
  ASSERT_EQ(a_.send->XmlNotify(Bstr(unreg), 0), S_OK);
  ASSERT_EQ(a_.send->XmlNotify(Bstr(unreg), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.sink->Count() == before + 3; }));
  EXPECT_NE(a_.sink->At(before + 1).find("<Status>Ok</Status>"), std::string::npos);
  EXPECT_NE(a_.sink->At(before + 2).find("<Status>Failed</Status>"), std::string::npos);
}

// A client that goes is told to every machine after its documents there, also those the router
// thread has still to route as it learns of the going: a ClientGone request with its ClientId,
// which gets no answer; another client's document goes on beside it.
TEST_F(RouterInProcess, AClientThatGoesIsToldToTheMachinesAfterItsDocuments) {
  OpenClient(a_);
  OpenClient(b_);
  OpenMachine(m_);
  OpenMachine(m2_);
  std::atomic<bool> held{false}, open{false};
  ASSERT_TRUE(PostToApartment(objects_->router.ThreadId(), [&] {
    held = true;
    // A generous limit only stops a hung run.
    TestWaitUntil([&]() -> bool { return open; }, 60000, [] { Sleep(1); });
  }));
  ASSERT_TRUE(PumpUntil([&] { return held.load(); }));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(a_.send->XmlNotify(Bstr(kRequest), 0), S_OK);
  a_.send.Reset();
  a_.object.Reset();
  ASSERT_EQ(b_.send->XmlNotify(Bstr(kRequest), 0), S_OK);
  open = true;
  for (Channel* m : {&m_, &m2_}) {
    ASSERT_TRUE(PumpUntil([&] { return m->sink->Count() == 5; })) << m->sink->Count();
    // Each client's in its order, the clients in turn.
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < 5; ++i) {
      const std::string d = m->sink->At(i);
      const bool ofA = d.find("<ClientId>10000001</ClientId>") != std::string::npos;
      seen.push_back(std::string(ofA ? "A " : "B ") +
                     (d.find("<kivoreq:RequestType>ClientGone</kivoreq:RequestType>") != std::string::npos ? "gone" : "request"));
    }
    seen.erase(std::find(seen.begin(), seen.end(), "B request"));
    EXPECT_EQ(seen, (std::vector<std::string>{"A request", "A request", "A request", "A gone"}));
  }
  // Not held for an answer: the machine going fails only B's request.
  m_.send.Reset();
  m_.object.Reset();
  m2_.send.Reset();
  m2_.object.Reset();
  ASSERT_TRUE(PumpUntil([&] { return b_.sink->Count() >= 1; }));
  Settle();
  for (const std::string& line : Log())
    EXPECT_EQ(line.find("<kivoreq:RequestType>ClientGone</kivoreq:RequestType>\n\t</TarnelRequest>\n\t<Errors>"),
              std::string::npos)
        << line;
}

// With the machines' apartment held, documents pile up: those of a client whose last request the
// machine answered (A) go before those of a client queued earlier whose last was refused with 9007
// (B), each client's in its order.
TEST_F(RouterInProcess, AClientAnsweredInTimeGoesToTheMachinesBeforeOneRefused) {
  OpenClient(a_);
  OpenClient(b_);
  OpenMachine(m_);
  ASSERT_EQ(a_.send->XmlNotify(Bstr(kRequest), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return m_.sink->Count() == 1; }));
  ASSERT_EQ(m_.send->XmlNotify(Bstr(Answer(m_.sink->At(0))), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.sink->Count() == 1; }));
  ASSERT_EQ(b_.send->XmlNotify(Bstr(kRequest), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return m_.sink->Count() == 2; }));
  std::string refused = m_.sink->At(1);
  refused.insert(refused.find("</TarnelDoc>"),
                 "\t<Errors ver=\"1.0\">\n\t\t<Error>\n\t\t\t<number>9007</number>\n\t\t</Error>\n\t</Errors>\n");
  ASSERT_EQ(m_.send->XmlNotify(Bstr(refused), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return b_.sink->Count() == 1; }));

  std::atomic<bool> held{false}, open{false};
  ASSERT_TRUE(PostToApartment(objects_->machFactory.GetThreadId(), [&] {
    held = true;
    // A generous limit only stops a hung run.
    TestWaitUntil([&]() -> bool { return open; }, 60000, [] { Sleep(1); });
  }));
  ASSERT_TRUE(PumpUntil([&] { return held.load(); }));
  const auto request = [](const char* n) {
    std::string r = kRequest;
    r.replace(r.find(">10<") + 1, 2, n);
    return r;
  };
  for (const char* n : {"b1", "b2", "b3"}) ASSERT_EQ(b_.send->XmlNotify(Bstr(request(n)), 0), S_OK);
  ASSERT_EQ(a_.send->XmlNotify(Bstr(request("a1")), 0), S_OK);
  Settle();
  open = true;
  ASSERT_TRUE(PumpUntil([&] { return m_.sink->Count() == 6; })) << m_.sink->Count();
  std::vector<std::string> seen;
  for (std::size_t i = 2; i < 6; ++i) {
    const std::string d = m_.sink->At(i);
    const auto at = d.find("<kivoreq:ParameterList>") + std::strlen("<kivoreq:ParameterList>");
    seen.push_back(d.substr(at, 2));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "b2", "b3"}));
}

// Requests held for a machine's answer are held as their answers name them, without their
// parameters: when the machine goes, each of many large requests still unanswered is failed to
// its client (9004). What is held stays within its bound in bytes too: of requests whose routing
// blocks are large, the oldest are forgotten (with a record), the newest kept.
TEST_F(RouterInProcess, RequestsHeldForAMachineKeepOnlyWhatTheirAnswersName) {
  OpenClient(a_);
  OpenMachine(m_);
  constexpr int kRequests = 40;
  const auto request = [](int n, std::size_t parameters, std::size_t routing) {
    return "<TarnelDoc>\n\t<TarnelLvl1Info><transId>" + std::to_string(n) + "</transId><pad>" + std::string(routing, 'p') +
           "</pad></TarnelLvl1Info>\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>SMListStatusesV1</kivoreq:RequestType>\n"
           "\t\t<kivoreq:ParameterList>" + std::string(parameters, 'r') + "</kivoreq:ParameterList>\n\t</TarnelRequest>\n</TarnelDoc>\n";
  };
  for (int n = 0; n < kRequests; ++n) ASSERT_EQ(a_.send->XmlNotify(Bstr(request(n, std::size_t{1} << 20, 0)), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return m_.sink->Count() == kRequests; }));
  m_.send.Reset();
  m_.object.Reset();
  const auto failed = [&](int n) {
    std::lock_guard<std::mutex> hold(a_.sink->lock);
    for (const std::string& d : a_.sink->docs) {
      if (d.find("<transId>" + std::to_string(n) + "</transId>") != std::string::npos &&
          d.find("<number>9004</number>") != std::string::npos)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(PumpUntil([&] { return failed(kRequests - 1); }));
  for (int n = 0; n < kRequests; ++n) EXPECT_TRUE(failed(n)) << n;
  EXPECT_LT(a_.sink->At(0).size(), 4096u) << "the failure carries the parameters";

  OpenMachine(m2_);
  for (int n = 0; n < kRequests; ++n) ASSERT_EQ(a_.send->XmlNotify(Bstr(request(100 + n, 0, std::size_t{1} << 19)), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return m2_.sink->Count() == kRequests; }));
  const auto forgotten = [&](int n) {
    for (const std::string& line : Log()) {
      if (line.find("forgotten unanswered") != std::string::npos &&
          line.find("<transId>" + std::to_string(n) + "</transId>") != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(forgotten(100));
  EXPECT_FALSE(forgotten(100 + kRequests - 1));
}

TEST_F(RouterInProcess, TheAccountNumberIsNeverLoggedInTheClear) {
  OpenClient(a_);
  OpenMachine(m_);
  const std::string request =
      "<TarnelDoc>\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>TripleAGetAccountV1</kivoreq:RequestType>\n"
      "\t\t<kivoreq:ParameterList><value>948271</value>\n</kivoreq:ParameterList>\n\t</TarnelRequest>\n</TarnelDoc>\n";
  ASSERT_EQ(a_.send->XmlNotify(Bstr(request), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return m_.sink->Count() == 1; }));
  EXPECT_NE(m_.sink->At(0).find("948271"), std::string::npos);  // the machine gets it as sent
  ASSERT_EQ(m_.send->XmlNotify(Bstr(Answer(m_.sink->At(0))), 0), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return a_.sink->Count() == 1; }));
  Settle();
  int records = 0;
  for (const auto& l : Log()) {
    EXPECT_EQ(l.find("948271"), std::string::npos) << l;
    if (l.find("TripleAGetAccountV1") != std::string::npos) ++records;
  }
  EXPECT_GE(records, 4);
}

// Channels and a manager that a client still holds when the program's objects go are released
// afterwards (their apartments gone) without touching what is gone.
TEST_F(RouterInProcess, ObjectsReleasedAfterTheProgramObjectsAreGone) {
  OpenClient(a_);
  OpenMachine(m_);
  auto status = ComPtr<StatusSink>::Adopt(new StatusSink);
  OpenManager(status);
  service_.Reset();
  Settle();
  objects_.reset();
  a_.send.Reset();
  a_.object.Reset();
  m_.send.Reset();
  m_.object.Reset();
  mgr_.Reset();
  Settle();
  // A new set of objects works as the first did.
  objects_ = std::make_unique<CTarnelClientLibObjects>();
  ASSERT_EQ(objects_->serviceFactory.GetClassFactory()->CreateInstance(nullptr, IID_IKivoXmlServiceP, service_.OutVoid()),
            S_OK);
  OpenClient(b_);
  OpenMachine(m2_);
  ASSERT_EQ(b_.send->XmlNotify(Bstr(kRequest), 0), S_OK);
  EXPECT_TRUE(PumpUntil([&] { return m2_.sink->Count() == 1; }));
}

// The program's objects withdrawn while the router thread still routes: what it then hands on to
// an apartment goes nowhere (the router thread is held until the objects are gone, with a text
// queued behind it), and the objects end.
TEST_F(RouterInProcess, TheRouterThreadHandsNothingOnOnceTheObjectsAreWithdrawn) {
  struct Case {
    const char* to;
    bool (*handOff)(Bstr&, ServiceHold);
  } cases[] = {{"machines", PostOutToServers}, {"clients", PostOutToClients}};
  for (const auto& c : cases) {
    if (!objects_) {
      objects_ = std::make_unique<CTarnelClientLibObjects>();
      ASSERT_EQ(
          objects_->serviceFactory.GetClassFactory()->CreateInstance(nullptr, IID_IKivoXmlServiceP, service_.OutVoid()),
          S_OK);
    }
    OpenClient(a_);
    OpenMachine(m_);
    std::atomic<bool> held{false};
    ASSERT_TRUE(PostToApartment(objects_->router.ThreadId(), [&held] {
      held = true;
      // A generous limit only stops a hung run.
      TestWaitUntil([] { return RouterObjects() == nullptr; }, 30000, [] { Sleep(1); });
    }));
    Bstr doc = kRequest;
    ASSERT_TRUE(AddClientIdToDoc(doc, 0x10000001));
    ASSERT_TRUE(c.handOff(doc, nullptr)) << c.to;
    service_.Reset();
    for (auto* channel : {&a_, &m_}) {
      channel->send.Reset();
      channel->object.Reset();
    }
    objects_.reset();
    EXPECT_TRUE(held.load()) << c.to;
    EXPECT_EQ(a_.sink->Count(), 0u) << c.to;
    EXPECT_EQ(m_.sink->Count(), 0u) << c.to;
  }
}

// An apartment that has not ended in time goes on after the program's objects are gone: what it
// then takes from its queue (a delivery, a machine's document) is dropped, and nothing reaches a
// side that is no more.
TEST_F(RouterInProcess, AnApartmentLateAtTheEndDropsWhatItTakesOnceTheObjectsAreGone) {
  struct Case {
    const char* what;
    COleObjectSTAFactory CTarnelClientLibObjects::*factory;
    std::function<void(DWORD home)> queue;  // queued behind the held apartment
  } cases[] = {
      {"a delivery to the clients", &CTarnelClientLibObjects::clientFactory,
       [](DWORD) {
         Bstr doc = kRequest;
         ASSERT_TRUE(AddClientIdToDoc(doc, 0x10000001));
         ASSERT_TRUE(PostToClientApartment(doc));
       }},
      {"a delivery to the machines", &CTarnelClientLibObjects::machFactory,
       [](DWORD) {
         Bstr doc = kRequest;
         ASSERT_TRUE(PostToMachineApartment(doc));
       }},
      {"a machine's connection document", &CTarnelClientLibObjects::machFactory,
       [this](DWORD home) {
         ASSERT_TRUE(PostToApartment(
             home, [send = m_.send] { send->XmlNotify(Bstr(ConnDoc("70000001")), 0); }));
       }},
  };
  for (const auto& c : cases) {
    if (!objects_) {
      objects_ = std::make_unique<CTarnelClientLibObjects>();
      ASSERT_EQ(objects_->serviceFactory.GetClassFactory()->CreateInstance(
                    nullptr, IID_IKivoXmlServiceP, service_.OutVoid()),
                S_OK);
    }
    OpenClient(a_);
    OpenMachine(m_);
    const DWORD home = ((*objects_).*c.factory).GetThreadId();
    std::atomic<bool> held{false}, done{false};
    ASSERT_TRUE(PostToApartment(home, [&held] {
      held = true;
      // A generous limit only stops a hung run.
      TestWaitUntil([] { return RouterObjects() == nullptr; }, 30000, [] { Sleep(1); });
    }));
    ASSERT_NO_FATAL_FAILURE(c.queue(home)) << c.what;
    ASSERT_TRUE(PostToApartment(home, [&done] { done = true; }));
    service_.Reset();
    objects_.reset();
    EXPECT_TRUE(held.load()) << c.what;
    EXPECT_TRUE(PumpUntil([&] { return done.load(); })) << c.what;
    for (auto* channel : {&a_, &m_}) {
      channel->send.Reset();
      channel->object.Reset();
    }
    EXPECT_EQ(a_.sink->Count(), 0u) << c.what;
    EXPECT_EQ(m_.sink->Count(), 0u) << c.what;
  }
}

// A client that writes documents and reads nothing while the machines take none: the router takes
// no more of them than its link lets wait unanswered (the link then reads no more, with a record),
// and another client's request waits behind one of them at most.
TEST_F(RouterInProcess, AClientWritingFasterThanTheMachinesTakeIsHeldAtItsLinksBound) {
  OpenClient(a_);
  OpenMachine(m_);
  ASSERT_TRUE(objects_->serviceFactory.Register());
  std::atomic<bool> stuck{false}, open{false};
  ASSERT_TRUE(PostToApartment(objects_->machFactory.GetThreadId(), [&] {
    stuck = true;
    // A generous limit only stops a hung run.
    TestWaitUntil([&]() -> bool { return open; }, 120000, [] { Sleep(1); });
  }));
  std::unique_ptr<RawClient> raw;
  std::atomic<bool> attached{false};
  std::thread attach([&] {
    raw = std::make_unique<RawClient>(runtime_ + "/copier/cls-" +
                                      GuidToString(CLSID_TarnelClientLibP));
    attached = true;
  });
  const bool ready = PumpUntil([&] { return attached.load() && stuck.load(); });
  attach.join();
  ASSERT_TRUE(ready);
  ASSERT_NE(raw->channel(), 0u);
  constexpr std::size_t kDocs = 48;
  const std::string doc =
      "<TarnelDoc>\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>SMListStatusesV1</"
      "kivoreq:RequestType>\n"
      "\t\t<kivoreq:ParameterList>" +
      std::string(std::size_t{1} << 20, 'r') +
      "</kivoreq:ParameterList>\n\t</TarnelRequest>\n</TarnelDoc>\n";
  std::string frames;
  for (std::uint32_t call = 3; call < 3 + kDocs; ++call) {
    frames +=
        RawClient::Call(call, raw->channel(), IID_IKivoXmlNotifyP, 3, RawClient::NotifyArgs(doc));
  }
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> ended{false}, failed{false};
  std::thread writer([&] {
    while (sent < frames.size()) {
      const ssize_t n = ::send(raw->fd(), frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    ended = true;
  });
  const auto heldRecord = [&] {
    for (const auto& line : Log()) {
      if (line.find("what it sends waits to be read") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(PumpUntil([&] { return heldRecord() || ended.load(); }));
  EXPECT_TRUE(heldRecord()) << sent << " of " << frames.size() << " bytes written";
  // What the link read has passed the client's channel and the router thread.
  const auto passed = [&] {
    for (const DWORD thread :
         {objects_->clientFactory.GetThreadId(), objects_->router.ThreadId()}) {
      std::atomic<bool> done{false};
      ASSERT_TRUE(PostToApartment(thread, [&done] { done = true; }));
      ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    }
  };
  ASSERT_NO_FATAL_FAILURE(passed());
  // The bound, and what the socket and one read may hold besides.
  EXPECT_LE(sent.load(), kMaxBytesInService + (std::size_t{4} << 20));
  // Each call read is answered at once: the answers waiting unread tell how many were read.
  int unread = 0;
  ASSERT_EQ(::ioctl(raw->fd(), FIONREAD, &unread), 0);
  constexpr std::size_t kAnswerBytes = 4 + 1 + 4 + 4 + 4;  // length, kind, call, result, no values
  EXPECT_LE(static_cast<std::size_t>(unread) / kAnswerBytes, kMaxBytesInService / doc.size() + 1);
  ASSERT_EQ(a_.send->XmlNotify(Bstr(kRequest), 0), S_OK);
  ASSERT_NO_FATAL_FAILURE(passed());
  open = true;
  const auto position = [&] {
    std::lock_guard<std::mutex> hold(m_.sink->lock);
    for (std::size_t i = 0; i < m_.sink->docs.size(); ++i) {
      if (m_.sink->docs[i].find("<kivoreq:ParameterList>10<") != std::string::npos) return i;
    }
    return std::string::npos;
  };
  ASSERT_TRUE(PumpUntil([&] { return position() != std::string::npos; }));
  EXPECT_LE(position(), 1u);
  // Once the machines take them, the rest is read.
  EXPECT_TRUE(PumpUntil([&] { return ended.load(); }));
  if (!ended) ::shutdown(raw->fd(), SHUT_RDWR);  // lets the writer end
  writer.join();
  EXPECT_FALSE(failed.load());
  EXPECT_TRUE(PumpUntil([&] { return m_.sink->Count() == kDocs + 1; })) << m_.sink->Count();
}

// A client cut off for what it let pile up: an error record names it, and its sinks go.
TEST_F(RouterInProcess, ACutOffClientIsLoggedAndItsSinksGo) {
  OpenClient(a_);
  auto sink = ComPtr<DocSink>::Adopt(new DocSink);
  ConnectionPoint point(sink.get(), IID_IKivoXmlNotifyP);
  std::uint32_t cookie = 0;
  ASSERT_EQ(point.Advise(sink.get(), &cookie), S_OK);
  CutOffSinks(point, "CClientSrv", 0x10000007, "more than 4096 deliveries");
  EXPECT_EQ(point.SinkCount(), 0u);
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& line : Log()) {
      if (line.find("CClientSrv 0x10000007") != std::string::npos && line.find("cut off") != std::string::npos) return true;
    }
    return false;
  }));
}

}  // namespace
