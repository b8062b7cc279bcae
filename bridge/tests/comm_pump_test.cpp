// The comm pump with a stand-in router link: envelopes out, router documents to the sequence
// threads or to level 2, connection information, and level-2 connection objects.
#include "CommPump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "BridgeMessages.h"
#include "BridgeTestUtil.h"
#include "SessionTestUtil.h"
#include "ThreadPuddle.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

namespace {

using namespace win;

struct LinkLog {
  std::mutex lock;
  std::vector<std::string> sent;
  bool connect = true;
  int disconnects = 0;
  std::atomic<bool> cut{false};
  std::atomic<bool> holdConnect{false};  // a new link's Connect waits while set
  // While set, a check of the link waits inside IsCut, and a send waits before it is counted.
  std::atomic<bool> holdCheck{false}, holdSend{false};
  std::atomic<int> checking{0}, sending{0};
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> hold(lock);
    return sent;
  }
};

class FakeLink : public IRouterLink {
 public:
  explicit FakeLink(LinkLog* log) : log_(log) {}
  bool Connect() override {
    while (log_->holdConnect) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return log_->connect;
  }
  bool SendInit() override { return SendToClientLib(Bstr("<ClientReq>\n\t<type>Init</type>\n\t<data/>\n</ClientReq>\n")); }
  bool SendToClientLib(const Bstr& text) override {
    ++log_->sending;
    while (log_->holdSend) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->sent.push_back(*text);
    return true;
  }
  void Disconnect() override { ++log_->disconnects; }
  bool IsCut() override {
    ++log_->checking;
    while (log_->holdCheck) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return log_->cut;
  }

 private:
  LinkLog* log_;
};

// A level-2 sink living on the test thread.
class Sink : public ComObject<IDispatch, IID_IDispatch, DIID_IL2NotifyInterfaceP> {
 public:
  std::vector<std::string> texts;
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS* p, VARIANT*) override {
    if (id == 1 && p && !p->args.empty()) texts.push_back(p->args[0].bstrVal.value_or(""));
    return S_OK;
  }
};

class WaitingSeq : public CSequenceBase {
 public:
  Bstr Main(const Bstr&) override {
    Bstr m;
    int kind = 0;
    if (WaitForAnyMsg(&m, 60000, &kind) == kWaitMessage && kind == kMsgKindMachine) return m;
    return Bstr("none");
  }
};

// A router document for a sequence thread, delivered; true once the thread's run ended with it.
bool DeliveredTo(CThreadDrop* d) {
  char doc[160];
  std::snprintf(doc, sizeof doc, "<TarnelDoc><TarnelLvl1Info><ThreadID>0x%08x</ThreadID><transId>0</transId></TarnelLvl1Info></TarnelDoc>",
                d->WorkerThreadId());
  CCommPump::OnRouterText(Bstr(doc));
  return CoWaitForEvent(d->m_hCompletion, 30000) == WAIT_OBJECT_0 && d->m_text == Bstr(doc);
}

std::string ConnDoc(const char* machId, const char* rmi, const char* errors = "") {
  std::string d = "<TarnelDoc>";
  if (machId) d += std::string("<TarnelClientLibInfo><MachId>") + machId + "</MachId></TarnelClientLibInfo>";
  d += "<kivoConxInfo:ConnectionInfo><machine><Quarn>2</Quarn></machine>";
  d += rmi;
  d += "</kivoConxInfo:ConnectionInfo>";
  d += errors;
  d += "</TarnelDoc>";
  return d;
}

std::string ClientResp(const char* type, const std::string& data) {
  return std::string("<ClientResp><type>") + type + "</type><data>" + data + "</data></ClientResp>";
}

struct InfoValues {
  LONG machId = -1, clientId = -1, sessionKey = -1;
  Bstr error, sw, serial;
};

InfoValues Read(CCommPump& pump) {
  InfoValues v;
  ComPtr<IUnknown> unk = pump.GetConnectionInfo();
  ComPtr<IConnectionInfoP> info;
  if (!unk || FAILED(unk.As(IID_IConnectionInfoP, &info))) return v;
  info->GetMachineId(&v.machId);
  info->GetClientId(&v.clientId);
  info->GetSessionKey(&v.sessionKey);
  info->GetErrorInfo(&v.error);
  info->GetSWVersion(&v.sw);
  info->GetSerialNumber(&v.serial);
  EXPECT_EQ(info->GetMachineId(nullptr), E_INVALIDARG);
  return v;
}

class CommPumpTest : public ::testing::Test {
 protected:
  void SetUp() override { CoInitialize(); }
  LinkLog link_;
  CCommPump pump_{[this] { return std::make_unique<FakeLink>(&link_); }};
};

TEST_F(CommPumpTest, LevelTwoObjectsGetDocumentsWithoutThreadId) {
  ComPtr<IDispatch> l2 = ComPtr<IDispatch>::Adopt(CreateL2Conn());
  ASSERT_TRUE(l2);
  ComPtr<IL2InterfaceP> l2i;
  ASSERT_TRUE(SUCCEEDED(l2.As(IID_IL2InterfaceP, &l2i)));
  LONG id = 0;
  ASSERT_EQ(l2i->GetL2Id(&id), S_OK);
  EXPECT_EQ(static_cast<std::uint32_t>(id), 0x80000001u);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_TRUE(SUCCEEDED(l2.As(IID_IConnectionPointContainer, &cpc)));
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(DIID_IL2NotifyInterfaceP, cp.Out()), S_OK);
  auto* sink = new Sink;
  std::uint32_t cookie = 0;
  ASSERT_EQ(cp->Advise(static_cast<IDispatch*>(sink), &cookie), S_OK);
  CCommPump::OnRouterText(Bstr("<TarnelDoc><TarnelNotifyResponse/></TarnelDoc>"));
  ASSERT_TRUE(PumpUntil([&] { return sink->texts.size() == 1; }));
  EXPECT_EQ(sink->texts[0], "<TarnelDoc><TarnelNotifyResponse/></TarnelDoc>");
  cp->Unadvise(cookie);
  sink->Release();
}

TEST_F(CommPumpTest, InitAndEnvelopesGoToTheRouter) {
  EXPECT_TRUE(pump_.IsConnected());
  ASSERT_TRUE(PostText(pump_.GetThreadId(), TMU_PUMP_TO_CLIENTLIB, "<TarnelDoc>x</TarnelDoc>"));
  ASSERT_TRUE(PumpUntil([&] { return link_.Sent().size() == 2; }));
  EXPECT_EQ(link_.Sent()[0], "<ClientReq>\n\t<type>Init</type>\n\t<data/>\n</ClientReq>\n");
  EXPECT_EQ(link_.Sent()[1], "<TarnelDoc>x</TarnelDoc>");
}

TEST_F(CommPumpTest, AnswerReachesTheSequenceThreadItNames) {
  CThreadPuddle puddle([this] { return pump_.GetThreadId(); });
  CThreadDrop* d = puddle.GetDrop();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->StartSequence(new WaitingSeq, Bstr(""), false));
  EXPECT_TRUE(DeliveredTo(d));
  puddle.ReleaseDrop(&d);
}

TEST_F(CommPumpTest, ThreadIdNotOfOurSequencesIsLoggedAndDropped) {
  LogCapture log;
  char doc[160];
  std::snprintf(doc, sizeof doc, "<TarnelDoc><TarnelLvl1Info><ThreadID>0x%08x</ThreadID></TarnelLvl1Info></TarnelDoc>",
                GetCurrentThreadId());
  TextInbox inbox;
  CCommPump::OnRouterText(Bstr(doc));
  ASSERT_TRUE(PumpUntil([&] { return log.HasPrefix("Router document for thread["); }));
  EXPECT_TRUE(inbox.items.empty());
}

TEST_F(CommPumpTest, ConnectionInformation) {
  EXPECT_EQ(Read(pump_).machId, 0);
  // No MachId: unchanged.
  CCommPump::OnRouterText(Bstr(ClientResp("DefaultConnInfo", ConnDoc(nullptr, ""))));
  EXPECT_EQ(Read(pump_).machId, 0);
  // A default with a MachId becomes current.
  const char* rmi =
      "<ReportedMachineInformation ver=\"1.0\"><serialNumber>SN1</serialNumber><swVersion>2.0</swVersion>"
      "<clientId>12</clientId><sessionKey>34</sessionKey></ReportedMachineInformation>";
  CCommPump::OnRouterText(Bstr(ClientResp("DefaultConnInfo", ConnDoc("50000001", rmi))));
  InfoValues v = Read(pump_);
  EXPECT_EQ(v.machId, 0x50000001);
  EXPECT_EQ(v.clientId, 12);
  EXPECT_EQ(v.sessionKey, 34);
  EXPECT_EQ(v.sw, Bstr("2.0"));
  EXPECT_EQ(v.serial, Bstr("SN1"));
  EXPECT_FALSE(v.error);
  // An update of the current machine refreshes it in place; without machine information only
  // the errors change.
  CCommPump::OnRouterText(Bstr(ClientResp("ConnInfoUpdate", ConnDoc("50000001", "", "<Errors><Error>e</Error></Errors>"))));
  v = Read(pump_);
  EXPECT_EQ(v.machId, 0x50000001);
  EXPECT_EQ(v.clientId, 12);
  EXPECT_EQ(v.serial, Bstr("SN1"));
  EXPECT_EQ(v.error, Bstr("<Error>e</Error>"));
  // An update for another machine does not change the current one.
  CCommPump::OnRouterText(Bstr(ClientResp("ConnInfoUpdate", ConnDoc("50000002", rmi))));
  CCommPump::OnRouterText(Bstr("<ClientReq><type>Other</type></ClientReq>"));
  EXPECT_EQ(Read(pump_).machId, 0x50000001);
}

// The link's status in the router's connection information: a loss after the link was up, while
// no machine connection was made yet, is reported once; before the link was ever up, or once a
// connection was made (the router reports those itself), it is not.
TEST_F(CommPumpTest, ALinkLostBeforeTheConnectionIsReported) {
  struct LossApp : FakeApp {
    std::atomic<int> losses{0};
    void LinkLostBeforeConnection() override { ++losses; }
  } app;
  g_pSessionApp = &app;
  g_nMachineConnectionState = 0;
  auto status = [](const char* type, const char* value) {
    CCommPump::OnRouterText(Bstr(ClientResp(
        type, std::string("<TarnelDoc><TarnelClientLibInfo><MachId>50000001</MachId></TarnelClientLibInfo>"
                          "<TarnelNotifyResponse><kivores:ResponseType>CommunicationStatus</kivores:ResponseType>"
                          "<kivores:ReturnValueList>") +
                  value + "</kivores:ReturnValueList></TarnelNotifyResponse></TarnelDoc>")));
  };
  status("DefaultConnInfo", "<commLoss>2</commLoss>");  // never up yet
  status("ConnInfoUpdate", "<commOK>3</commOK>");
  status("ConnInfoUpdate", "<commLoss>2</commLoss>");
  EXPECT_TRUE(PumpUntil([&] { return app.losses >= 1; }));
  g_nMachineConnectionState = 2;
  status("ConnInfoUpdate", "<commOK>3</commOK>");
  status("ConnInfoUpdate", "<commLoss>2</commLoss>");  // connected: the router's own status
  status("ConnInfoUpdate", "<commOK>3</commOK>");
  // Handled in order: once another machine is current, the statuses before it were read.
  CCommPump::OnRouterText(Bstr(ClientResp("DefaultConnInfo", ConnDoc("50000003", ""))));
  EXPECT_TRUE(PumpUntil([&] { return Read(pump_).machId == 0x50000003; }));
  g_nMachineConnectionState = 0;
  status("ConnInfoUpdate", "<commLoss>2</commLoss>");
  EXPECT_TRUE(PumpUntil([&] { return app.losses >= 2; }));
  EXPECT_EQ(app.losses, 2);
  g_pSessionApp = nullptr;
}

// Sends one request and waits for its answer, as the copy-job commands do.
class RequestingSeq : public CSequenceBase {
 public:
  Bstr Main(const Bstr&) override {
    m_nTransaction = 7;
    if (!SendRequest("CopyJobSOA", Bstr("<p/>"), false)) return Bstr("not sent");
    Bstr m;
    if (WaitForAnyMsg(&m, 60000) == kWaitMessage) return m;
    return Bstr("none");
  }
};

std::string AnswerTo(const std::string& envelope) {
  Bstr answer(envelope);
  InsertXmlAtPathInPlace(answer, Bstr("<TarnelResponse><kivores:ReturnValueList>ok</kivores:ReturnValueList></TarnelResponse>"),
                         "/TarnelDoc/$");
  return *answer;
}

// The router dies while requests wait: each waiter is answered at once with an Errors answer
// naming its request, a request already answered is not answered again, and an answer the dead
// router still sent for a failed request is dropped with a log record.
TEST_F(CommPumpTest, RequestsHeldByAGoneRouterAreFailedOnce) {
  LogCapture log;
  CThreadPuddle puddle([this] { return pump_.GetThreadId(); });
  CThreadDrop* answered = puddle.GetDrop();
  CThreadDrop* held = puddle.GetDrop();
  ASSERT_NE(answered, nullptr);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(answered->StartSequence(new RequestingSeq, Bstr(""), false));
  ASSERT_TRUE(PumpUntil([&] { return link_.Sent().size() == 2; }));
  ASSERT_TRUE(held->StartSequence(new RequestingSeq, Bstr(""), false));
  ASSERT_TRUE(PumpUntil([&] { return link_.Sent().size() == 3; }));
  const std::string first = link_.Sent()[1];
  const std::string second = link_.Sent()[2];
  const std::string firstAnswer = AnswerTo(first);
  CCommPump::OnRouterText(Bstr(firstAnswer));
  ASSERT_EQ(CoWaitForEvent(answered->m_hCompletion, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(answered->m_text, Bstr(firstAnswer));

  pump_.RouterGone();
  ASSERT_EQ(CoWaitForEvent(held->m_hCompletion, 30000), WAIT_OBJECT_0);
  const Bstr failed = held->m_text;
  ASSERT_TRUE(failed);
  EXPECT_EQ(GetXmlPath(failed, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/"), Bstr("CopyJobSOA"));
  EXPECT_EQ(GetXmlPath(failed, "/TarnelDoc/TarnelLvl1Info/ThreadID/"), GetXmlPath(Bstr(second), "/TarnelDoc/TarnelLvl1Info/ThreadID/"));
  EXPECT_EQ(GetXmlPath(failed, "/TarnelDoc/TarnelLvl1Info/transId/"), Bstr("7"));
  EXPECT_EQ(GetXmlPath(failed, "/TarnelDoc/Errors/Error/number/"), Bstr("9004"));

  // The held thread waits again: nothing more may reach it.
  const std::set<DWORD> threads{answered->WorkerThreadId(), held->WorkerThreadId()};
  puddle.ReleaseDrop(&answered);
  puddle.ReleaseDrop(&held);
  answered = puddle.GetDrop();
  held = puddle.GetDrop();
  ASSERT_NE(answered, nullptr);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ((std::set<DWORD>{answered->WorkerThreadId(), held->WorkerThreadId()}), threads);
  ASSERT_TRUE(held->StartSequence(new WaitingSeq, Bstr(""), false));
  pump_.RouterGone();
  CCommPump::OnRouterText(Bstr(AnswerTo(second)));
  ASSERT_TRUE(PumpUntil([&] { return log.HasPrefix("Answer for thread["); }));
  // Until the next relink a request fails at once and never reaches the dead router.
  ASSERT_TRUE(answered->StartSequence(new RequestingSeq, Bstr(""), false));
  ASSERT_EQ(CoWaitForEvent(answered->m_hCompletion, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(GetXmlPath(answered->m_text, "/TarnelDoc/Errors/Error/number/"), Bstr("9004"));
  EXPECT_EQ(link_.Sent().size(), 3u);
  pump_.Relink();
  ASSERT_TRUE(PumpUntil([&] { return link_.Sent().size() == 4; }));
  EXPECT_EQ(link_.Sent()[3], "<ClientReq>\n\t<type>Init</type>\n\t<data/>\n</ClientReq>\n");
  puddle.ReleaseDrop(&answered);
  answered = puddle.GetDrop();
  ASSERT_NE(answered, nullptr);
  ASSERT_TRUE(answered->StartSequence(new RequestingSeq, Bstr(""), false));
  ASSERT_TRUE(PumpUntil([&] { return link_.Sent().size() == 5; }));
  CCommPump::OnRouterText(Bstr(AnswerTo(link_.Sent()[4])));
  ASSERT_EQ(CoWaitForEvent(answered->m_hCompletion, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(answered->m_text, Bstr(AnswerTo(link_.Sent()[4])));
  // A document that answers nothing of ours still reaches its thread, after anything sent before.
  EXPECT_TRUE(DeliveredTo(held));
  puddle.ReleaseDrop(&answered);
  puddle.ReleaseDrop(&held);
}

// The router cut the link off: a check finds it (and only then), until the next relink.
TEST_F(CommPumpTest, ACutLinkIsFoundByACheckUntilTheRelink) {
  ASSERT_TRUE(PumpUntil([&] { return link_.Sent().size() == 1; }));
  pump_.CheckLink();
  ASSERT_TRUE(PumpUntil([&] { return Read(pump_).machId == 0; }));  // the check has run
  EXPECT_FALSE(pump_.LinkCut());
  link_.cut = true;
  EXPECT_FALSE(pump_.LinkCut());
  pump_.CheckLink();
  ASSERT_TRUE(PumpUntil([&] { return pump_.LinkCut(); }));
  link_.cut = false;
  pump_.Relink();
  ASSERT_TRUE(PumpUntil([&] { return link_.Sent().size() == 2; }));
  EXPECT_FALSE(pump_.LinkCut());
}

// A relink takes back the old link's cut at once, before the comm pump has made the new link (the
// router check in between would take the new router for cut off), and a check asked about the old
// link is not taken.
TEST_F(CommPumpTest, ARelinkForgetsTheOldLinksCutAtOnce) {
  ASSERT_TRUE(PumpUntil([&] { return link_.Sent().size() == 1; }));
  link_.cut = true;
  pump_.CheckLink();
  ASSERT_TRUE(PumpUntil([&] { return pump_.LinkCut(); }));
  link_.holdConnect = true;  // the comm pump stays inside the relink
  pump_.CheckLink();
  pump_.Relink();
  EXPECT_FALSE(pump_.LinkCut());
  link_.cut = false;
  link_.holdConnect = false;
  ASSERT_TRUE(PumpUntil([&] { return link_.Sent().size() == 2; }));
  EXPECT_FALSE(pump_.LinkCut());
}

// A relink made while the comm pump is inside a check of the old link: the old link, found cut
// after the relink, never shows as a cut of the new one, also before the comm pump has got to
// the relink (the router check meanwhile would take the new router for cut off).
TEST_F(CommPumpTest, ACheckOfTheOldLinkEndingAfterARelinkMarksNothing) {
  ASSERT_TRUE(PumpUntil([&] { return link_.Sent().size() == 1; }));
  link_.cut = true;
  link_.holdCheck = true;
  pump_.CheckLink();
  ASSERT_TRUE(PumpUntil([&] { return link_.checking == 1; }));
  // Queued behind the check, ahead of the relink: the comm pump waits there once the check is done.
  link_.holdSend = true;
  ASSERT_TRUE(PostText(pump_.GetThreadId(), TMU_PUMP_TO_CLIENTLIB, "<TarnelDoc>x</TarnelDoc>"));
  pump_.Relink();
  EXPECT_FALSE(pump_.LinkCut());
  link_.holdCheck = false;
  ASSERT_TRUE(PumpUntil([&] { return link_.sending == 2; }));  // Init, then the queued envelope
  EXPECT_FALSE(pump_.LinkCut());
  link_.cut = false;
  link_.holdSend = false;
  ASSERT_TRUE(PumpUntil([&] { return link_.Sent().size() == 3; }));  // the new link's Init
  EXPECT_FALSE(pump_.LinkCut());
  // The new link cut is found by a check of its own.
  link_.cut = true;
  pump_.CheckLink();
  ASSERT_TRUE(PumpUntil([&] { return pump_.LinkCut(); }));
}

// A link that cannot be made counts as cut off, so that the router's check takes it for the router
// gone; the next relink that works clears it.
TEST(CommPumpStartTest, WithoutRouterEnvelopesAreDroppedAndNothingHangs) {
  CoInitialize();
  LinkLog link;
  link.connect = false;
  auto pump = std::make_unique<CCommPump>([&] { return std::make_unique<FakeLink>(&link); });
  EXPECT_FALSE(pump->IsConnected());
  EXPECT_TRUE(pump->LinkCut());
  ASSERT_TRUE(PostText(pump->GetThreadId(), TMU_PUMP_TO_CLIENTLIB, "<TarnelDoc/>"));
  EXPECT_TRUE(Read(*pump).machId == 0);
  // Relinked while the router still cannot be reached: cut again, as that link.
  pump->Relink();
  ASSERT_TRUE(PumpUntil([&] { return pump->LinkCut(); }));
  link.connect = true;
  pump->Relink();
  EXPECT_FALSE(pump->LinkCut());
  ASSERT_TRUE(PumpUntil([&] { return pump->IsConnected(); }));
  EXPECT_FALSE(pump->LinkCut());
  ASSERT_FALSE(link.Sent().empty());
  EXPECT_NE(link.Sent().back().find("<type>Init</type>"), std::string::npos);
  pump.reset();
  EXPECT_EQ(link.disconnects, 1);
}

// A link whose disconnect (on the comm-pump thread, as it ends) waits for the test.
class HeldLink : public FakeLink {
 public:
  HeldLink(LinkLog* log, HANDLE release, HANDLE released) : FakeLink(log), release_(release), released_(released) {}
  void Disconnect() override { WaitForSingleObject(release_, INFINITE); }
  bool SinkReleased() override {
    SetEvent(released_);
    return true;
  }

 private:
  HANDLE release_, released_;
};

// A comm-pump thread held past its limit as the program ends: nothing it works on is freed under
// it (AddressSanitizer would stop the program at the first touch); the program ends at once, and
// says so.
TEST(CommPumpEndDeathTest, AThreadHeldPastItsLimitEndsTheProgramFreeingNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CoInitialize();
        const HANDLE release = CreateEvent(true, false);
        const HANDLE released = CreateEvent(true, false);
        LinkLog link;
        auto pump = std::make_unique<CCommPump>([&] { return std::make_unique<HeldLink>(&link, release, released); });
        ASSERT_TRUE(pump->IsConnected());  // its thread runs its queue
        SetTimeoutDivisorForTesting(100);  // its end only
        pump.reset();
        // Still here: the thread goes on over what the pump freed.
        SetEvent(release);
        WaitForSingleObject(released, 60000);
        std::exit(3);
      },
      ::testing::ExitedWithCode(1), "CCommPump : the comm-pump thread did not end within");
}

}  // namespace
