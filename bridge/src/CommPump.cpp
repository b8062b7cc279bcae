/*
 * Runs the comm-pump thread, whose message queue puts all work on the router link in order:
 * envelopes out, documents in, link checks, relinks and requests for connection information. A
 * sent request is remembered until an answer with the same thread, transaction and type arrives;
 * when the router is gone, error documents answer the waiting requests instead. Incoming documents
 * go to the sequence thread they name, or without one to the level-2 objects, which live on their
 * factory's thread. Other threads reach the pump through posted messages and atomics, so its own
 * lists need no lock.
 */
#include "CommPump.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "BridgeLog.h"
#include "BridgeMessages.h"
#include "BridgeState.h"
#include "PostedText.h"
#include "ThreadPuddle.h"
#include "common/AppLock.h"
#include "common/LogWanted.h"
#include "common/Logger.h"
#include "common/ThreadEnd.h"
#include "xmlutil/KivoErrorMgr.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

using namespace win;

namespace {

// A request for the current connection information; shared by the waiting caller and the
// comm-pump thread, so that a caller that gave up leaves nothing dangling.
struct GetConnInfoRequest {
  std::uint32_t tag;
  HANDLE event;
  IStream* stream;
  std::atomic<int> owners;
};

// Caller and comm-pump thread hold one share each. The one that brings the count to 0 frees event,
// stream and record, so a caller that times out cannot close a stream the thread is about to
// write.
void DropRequest(GetConnInfoRequest* r) {
  if (--r->owners != 0) return;
  r->tag = 0;
  CloseHandle(r->event);
  ReleaseStream(r->stream);
  delete r;
}

// Null text, or text without hex digits, gives 0; "1a2c" gives 6700.
std::uint32_t HexOf(const Bstr& text) {
  return text ? static_cast<std::uint32_t>(std::strtoul(text->c_str(), nullptr, 16)) : 0;
}

// Thread, transaction and request type of a request or of its answer; false when the text
// names no thread or no request type.
bool RequestKey(const Bstr& text, DWORD* thread, std::string* transId, std::string* type) {
  const Bstr id = GetXmlPath(text, "/TarnelDoc/TarnelLvl1Info/ThreadID/");
  const Bstr requestType = GetXmlPath(text, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
  if (!id || !requestType) return false;
  // A missing transaction becomes an empty string, which still matches an answer that also lacks
  // one.
  const Bstr trans = GetXmlPath(text, "/TarnelDoc/TarnelLvl1Info/transId/");
  *thread = HexOf(id);
  *transId = trans ? *trans : std::string();
  *type = *requestType;
  return true;
}

// The list of connection-information objects (comm-pump thread only); objects stay for the
// life of the process.
CConnectionInfo* g_infoHead = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// CConnectionInfo
// ---------------------------------------------------------------------------------------------
CConnectionInfo::CConnectionInfo() {
  RegisterLevel1Interfaces();
  AddRef();  // the list's reference
  // New objects go to the front, so FindByMachId returns the newest one with a given id.
  m_pNext = g_infoHead;
  g_infoHead = this;
}

CConnectionInfo::~CConnectionInfo() = default;

// Returns false, with nothing changed, when the document holds no connection information.
bool CConnectionInfo::Update(const Bstr& document) {
  if (!document || !XmlPathExists(document, "/TarnelDoc/kivoConxInfo:ConnectionInfo")) return false;
  m_nMachId = static_cast<int>(HexOf(GetXmlPath(document, "/TarnelDoc/TarnelClientLibInfo/MachId/")));
  // The machine's fields are replaced only when the router reports them; an update without this
  // element keeps the last known client id, session key, version and serial number. The error text
  // and the document are replaced either way.
  if (XmlPathExists(document, "/TarnelDoc/kivoConxInfo:ConnectionInfo/ReportedMachineInformation")) {
    const char* base = "/TarnelDoc/kivoConxInfo:ConnectionInfo/ReportedMachineInformation/";
    auto field = [&](const char* name) { return GetXmlPath(document, (std::string(base) + name + "/").c_str()); };
    const Bstr clientId = field("clientId");
    const Bstr sessionKey = field("sessionKey");
    m_nClientId = clientId ? std::atoi(clientId->c_str()) : 0;
    m_nSessionKey = sessionKey ? std::atoi(sessionKey->c_str()) : 0;
    m_swVersion = field("swVersion");
    m_serialNumber = field("serialNumber");
  }
  m_errorInfo = GetXmlPath(document, "/TarnelDoc/Errors/");
  m_document = document;
  return true;
}

// Updates all listed objects with the document's machine id. False tells OnClientResp that no
// object took the document, and it then makes a new one.
bool CConnectionInfo::UpdateByMachId(const Bstr& document) {
  if (!document || !XmlPathExists(document, "/TarnelDoc/kivoConxInfo:ConnectionInfo")) return false;
  const Bstr machIdText = GetXmlPath(document, "/TarnelDoc/TarnelClientLibInfo/MachId/");
  if (!machIdText) return false;
  const int machId = static_cast<int>(HexOf(machIdText));
  bool any = false;
  for (CConnectionInfo* c = g_infoHead; c != nullptr; c = c->m_pNext) {
    // Update stands before the "or" so that an earlier success does not short-circuit the
    // remaining objects.
    if (c->m_nMachId == machId) any = c->Update(document) || any;
  }
  return any;
}

CConnectionInfo* CConnectionInfo::FindByMachId(int machId) {
  for (CConnectionInfo* c = g_infoHead; c != nullptr; c = c->m_pNext) {
    if (c->m_nMachId == machId) return c;
  }
  return nullptr;
}

namespace {
HRESULT PutLong(LONG* out, int v) {
  if (!out) return E_INVALIDARG;
  *out = v;
  return S_OK;
}
HRESULT PutText(Bstr* out, const Bstr& v) {
  if (!out) return E_INVALIDARG;
  *out = v;
  return S_OK;
}
}  // namespace

HRESULT CConnectionInfo::GetMachineId(LONG* v) { return PutLong(v, m_nMachId); }
HRESULT CConnectionInfo::GetClientId(LONG* v) { return PutLong(v, m_nClientId); }
HRESULT CConnectionInfo::GetSessionKey(LONG* v) { return PutLong(v, m_nSessionKey); }
HRESULT CConnectionInfo::GetErrorInfo(Bstr* v) { return PutText(v, m_errorInfo); }
HRESULT CConnectionInfo::GetSWVersion(Bstr* v) { return PutText(v, m_swVersion); }
HRESULT CConnectionInfo::GetSerialNumber(Bstr* v) { return PutText(v, m_serialNumber); }

void PumpWhile(const std::function<bool()>& done, DWORD limitMs) {
  const DWORD start = GetTickCount();
  while (!done()) {
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    const DWORD passed = GetTickCount() - start;
    if (passed >= limitMs) return;
    MSG msg;
    // Only the object link's calls run here; texts for the thread stay queued.
    while (PeekMessage(&msg, nullptr, WM_OBJLINK_CALL, WM_OBJLINK_CALL, PM_REMOVE)) DispatchMessage(&msg);
    if (done()) return;
    // Waits at most 50 ms, so done() is asked again even when no message arrives, and no longer
    // than the time left: at 1980 of 2000 ms it waits 20.
    MsgWaitForMultipleObjects(0, nullptr, false, std::min<DWORD>(50, limitMs - passed), QS_ALLINPUT);
  }
}

// ---------------------------------------------------------------------------------------------
// CCommPump
// ---------------------------------------------------------------------------------------------
namespace {
// Where the router's deliveries are posted: the comm-pump thread that made the link.
std::atomic<DWORD> g_pumpThread{0};
// When the router last delivered a text (never 0), 0: never.
std::atomic<DWORD> g_lastRouterText{0};

// Tick 0 becomes 1, since 0 stands for "never" in g_lastRouterText.
DWORD NonZeroTick() {
  const DWORD now = GetTickCount();
  return now ? now : 1;
}
}  // namespace

CCommPump::CCommPump(std::function<std::unique_ptr<IRouterLink>()> makeLink) : m_makeLink(std::move(makeLink)) {
  RegisterLevel1Interfaces();
  HANDLE ready = CreateEvent(true, false);
  if (!ready) return;
  // Created suspended so that m_hThread and m_threadId are stored before the thread runs.
  m_hThread = CreateThread([this, ready]() -> DWORD {
    Thread(ready);
    return 0;
  }, CREATE_SUSPENDED, &m_threadId);
  if (!m_hThread) {
    CloseHandle(ready);
    return;
  }
  ResumeThread(m_hThread);
  // The constructor returns after a time-out too; IsConnected then reads false until the thread
  // has made its link.
  WaitForSingleObject(ready, ScaledTimeout(kCommPumpReadyTimeoutMs));
  // The thread still sets the event later; it keeps a copy of the handle alive until then.
}

CCommPump::~CCommPump() {
  if (!m_hThread) return;
  // WM_QUIT makes GetMessage return 0, which ends the thread's loop and starts its teardown of the
  // link.
  PostThreadMessage(m_threadId, WM_QUIT, 0, 0);
  // The thread works on this object's members: one that misses its limit ends the program here.
  common::AwaitThreadOrEndProcess(m_hThread, ScaledTimeout(kCommPumpEndTimeoutMs), "CCommPump : the comm-pump thread",
                                  m_exitCode);
  CloseHandle(m_hThread);
  m_hThread = nullptr;
}

void CCommPump::Thread(HANDLE ready) {
  CoInitialize();
  MSG msg;
  // Peeking makes the system create this thread's message queue. It must exist before the thread
  // id is published, or texts posted early would be lost.
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
  // Set before the link is made, because the router may deliver to the sink as soon as SendInit
  // has advised it.
  g_pumpThread = GetCurrentThreadId();
  // An empty object stands in until the router names a default machine, so GetConnectionInfo has
  // something to hand out from the start.
  m_pCurrent = ComPtr<CConnectionInfo>::Adopt(new CConnectionInfo);
  m_pLink = m_makeLink ? m_makeLink() : nullptr;
  m_bConnected = LinkUp();
  // Set in every case: the constructor has waited, or still waits, only for the start.
  SetEvent(ready);
  while (GetMessage(&msg, nullptr, 0, 0) > 0) Handle(msg);
  if (m_pLink) {
    const CallTimeLimit endLimit(ScaledTimeout(kRouterEndCallLimitMs));
    m_pLink->Disconnect();
    IRouterLink* link = m_pLink.get();
    // The router's release of the sink arrives as a call to this thread, so its calls must be run
    // here, before the link is destroyed and COM is closed. The wait is bounded in case the
    // release does not come.
    PumpWhile([link] { return link->SinkReleased(); }, ScaledTimeout(kSinkReleaseWaitMs));
  }
  m_pLink.reset();
  m_pCurrent.Reset();
  g_pumpThread = 0;
  // Texts still queued belong to this thread.
  while (PeekMessage(&msg, nullptr, TMU_PUMP_TO_CLIENTLIB, TMU_PUMP_CLIENT_MSG, PM_REMOVE)) {
    if (msg.message != TMU_PUMP_GET_CONNINFO && msg.message != WM_QUIT) TakePostedText(msg.lParam);
  }
  CloseHandle(ready);
  CoUninitialize();
}

bool CCommPump::LinkUp() {
  {
    const CallTimeLimit linkLimit(ScaledTimeout(kRouterLinkCallLimitMs));
    if (m_pLink && m_pLink->Connect() && m_pLink->SendInit()) return true;
  }
  // Nothing sent on it would reach the router: it counts as cut off, so that the router's check
  // takes it for the router gone (the session hears the loss, what it asked fails) and the next
  // request links again.
  PostLogMessage(LOG_TYPE_ERROR, "CommPump: no link to the router could be made");
  // Stored as the link number plus one, so that 0 can mean none. The first link, number 0, is
  // noted as 1; after a Relink, LinkCut compares with 2 and no longer reports it.
  if (m_pLink) m_cutLink = m_pumpLinkNumber + 1;
  return false;
}

void CCommPump::Handle(const MSG& msg) {
  // Messages for the pump itself are posted to the thread and carry no window; those with a window
  // go to its procedure.
  if (msg.hwnd != nullptr) {
    DispatchMessage(&msg);
    return;
  }
  switch (msg.message) {
    case TMU_PUMP_TO_CLIENTLIB: {
      auto text = TakePostedText(msg.lParam);
      if (!text) return;
      const Bstr envelope(*text);
      // Noted even when the send fails: the request is failed with the others when the
      // router is found gone.
      NoteSent(envelope);
      PublishOldest();
      // The request just noted is failed along with any others, so its sequence gets an answer at
      // once instead of waiting on a router that is gone.
      if (m_bRouterGone) {
        FailOutstanding();
      } else if (m_pLink) {
        m_pLink->SendToClientLib(envelope);
      }
      return;
    }
    case TMU_PUMP_TO_LVL2: {
      auto text = TakePostedText(msg.lParam);
      if (text) PostToLvl2(std::move(*text));
      return;
    }
    case TMU_PUMP_FROM_CLIENTLIB: {
      auto text = TakePostedText(msg.lParam);
      if (!text) return;
      // Must run before the routing: a sequence whose request was already failed has had its
      // answer, and a late one must not reach it as a second.
      const bool taken = NoteAnswer(*text);
      PublishOldest();
      if (!taken) return;
      // False means that the document names no thread. It has not been moved from in that case, so
      // the same text can go on to level 2.
      if (!PostToSequenceThread(*text)) PostToLvl2(std::move(*text));
      return;
    }
    case TMU_PUMP_CLIENT_MSG: {
      auto text = TakePostedText(msg.lParam);
      if (text) OnClientResp(Bstr(*text));
      return;
    }
    case TMU_PUMP_ROUTER_GONE:
      m_bRouterGone = true;
      FailOutstanding();
      return;
    case TMU_PUMP_CHECK_LINK:
      // Asked about a link relinked since. The cut found is noted with its link's number, so that
      // a relink made while the check runs never shows it as the new link's.
      if (msg.wParam != m_pumpLinkNumber) return;
      // A cut already noted for this link is neither looked up nor logged again.
      if (m_cutLink.load() != m_pumpLinkNumber + 1 && m_pLink && m_pLink->IsCut()) {
        PostLogMessage(LOG_TYPE_ERROR, "CommPump: the router cut the link off");
        m_cutLink = m_pumpLinkNumber + 1;
      }
      return;
    case TMU_PUMP_RELINK:
      // The order matters. Old requests are failed first, since the new link will not answer them;
      // the link number is set before LinkUp, which uses it to note a failure; and the old link is
      // destroyed before a new one is made.
      FailOutstanding();
      m_bRouterGone = false;
      m_pumpLinkNumber = static_cast<unsigned>(msg.wParam);
      m_pLink.reset();
      m_pLink = m_makeLink ? m_makeLink() : nullptr;
      m_bConnected = LinkUp();
      return;
    case TMU_PUMP_GET_CONNINFO: {
      auto* req = reinterpret_cast<GetConnInfoRequest*>(msg.lParam);
      if (req == nullptr || req->tag != kGetConnInfoTag) return;
      req->stream->position = 0;
      // The object belongs to this thread, so the caller gets a marshalled reference through the
      // stream rather than the bare pointer.
      if (m_pCurrent) CoMarshalInterface(req->stream, IID_IUnknown, static_cast<IConnectionInfoP*>(m_pCurrent.get()));
      // Signalled before the share is dropped, since dropping the last share closes the event.
      SetEvent(req->event);
      DropRequest(req);
      return;
    }
    default:
      DispatchMessage(&msg);
  }
}

// A text without a thread or request type is not recorded: no answer could be matched to it, and
// no error answer addressed.
void CCommPump::NoteSent(const Bstr& envelope) {
  Outstanding o{};
  if (!RequestKey(envelope, &o.thread, &o.transId, &o.type)) return;
  o.sentAt = GetTickCount();
  // Requests 600000 ms or older are forgotten here, whenever another is sent. The new one is
  // appended afterwards, which keeps the list in sending order with the oldest in front.
  std::erase_if(m_outstanding, [&](const Outstanding& old) { return o.sentAt - old.sentAt >= kOutstandingKeepMs; });
  m_outstanding.push_back(std::move(o));
}

// True means that the document should be routed on, which includes documents that carry no key or
// match no known request.
bool CCommPump::NoteAnswer(const std::string& document) {
  Outstanding key{};
  if (!RequestKey(Bstr(document), &key.thread, &key.transId, &key.type)) return true;
  auto same = [&](const Outstanding& o) { return o.thread == key.thread && o.transId == key.transId && o.type == key.type; };
  // Waiting requests are looked at before failed ones, so an answer goes to a live request when
  // both share a key. One entry is removed per answer; two equal requests take two answers.
  if (auto it = std::find_if(m_outstanding.begin(), m_outstanding.end(), same); it != m_outstanding.end()) {
    m_outstanding.erase(it);
    return true;
  }
  auto it = std::find_if(m_failed.begin(), m_failed.end(), same);
  if (it == m_failed.end()) return true;
  // Forgotten once its late answer has come, so a later document with the same key is routed
  // normally.
  m_failed.erase(it);
  char info[160];
  std::snprintf(info, sizeof info, "Answer for thread[%08x] to a request failed when the router went: dropped", key.thread);
  LogText(LOG_TYPE_ERROR, info, document);
  return false;
}

// Answers the waiting requests with error documents that carry their own type, thread and
// transaction, then moves them to m_failed so that NoteAnswer recognises a late answer.
void CCommPump::FailOutstanding() {
  if (m_outstanding.empty()) return;
  for (const Outstanding& o : m_outstanding) {
    Bstr reply = NewTarnelDoc();
    const Bstr error = CKivoErrorMgr::BuildError(
        CKivoErrorMgr::ErrorInfo(kRouterGoneError, Bstr("The router went away before it answered"),
                                 Bstr(kBridgeErrorOwner)));
    const bool built = reply && AddRequest(reply, o.type.c_str()) &&
                       AddLvl1Info(reply, o.thread, static_cast<std::int32_t>(std::atoi(o.transId.c_str()))) &&
                       InsertXmlAtPathInPlace(reply, Bstr("<Errors>" + (error ? *error : std::string()) + "</Errors>\n"), "/TarnelDoc/$");
    char info[160];
    std::snprintf(info, sizeof info, "Router gone: request of thread[%08x] failed", o.thread);
    LogText(LOG_TYPE_ERROR, info, o.type);
    // A request whose error document could not be built gets no answer, but still moves to the
    // failed list below.
    if (!built) continue;
    std::string document = std::move(*reply);
    PostToSequenceThread(document);
  }
  m_failed.insert(m_failed.end(), m_outstanding.begin(), m_outstanding.end());
  m_outstanding.clear();
  PublishOldest();
  // New failures are appended, so the oldest are cut from the front: of 70 entries the first 6 go
  // and 64 stay.
  if (m_failed.size() > kFailedKept) m_failed.erase(m_failed.begin(), m_failed.end() - kFailedKept);
}

// To be called after a change to m_outstanding, because other threads see only this atomic and not
// the list. A send tick of 0 is published as 1, since 0 means that nothing waits.
void CCommPump::PublishOldest() {
  const DWORD sent = m_outstanding.empty() ? 0 : m_outstanding.front().sentAt;
  m_oldestSentAt = m_outstanding.empty() ? 0 : sent ? sent : 1;
}

DWORD CCommPump::SilentWaitMs() const {
  const DWORD sent = m_oldestSentAt.load();
  if (sent == 0) return 0;
  // Waited since it was sent, or since the router last delivered anything, whichever is later.
  const DWORD heard = g_lastRouterText.load();
  // The signed difference orders two ticks across a wrap: heard at 0x10 and sent at 0xFFFFFFF0
  // differ by +32, so heard is the later one although its number is smaller.
  const DWORD since = heard != 0 && static_cast<std::int32_t>(heard - sent) > 0 ? heard : sent;
  const DWORD now = GetTickCount();
  // The start can lie just ahead of now, as when tick 0 was stored as 1. The plain difference
  // would then be 4294967295 ms; the signed test gives 0.
  return static_cast<std::int32_t>(now - since) > 0 ? now - since : 0;
}

// True means that the document has been dealt with, by posting or by dropping it; after a post its
// text has been moved out.
bool CCommPump::PostToSequenceThread(std::string& document) {
  const Bstr id = GetXmlPath(Bstr(document), "/TarnelDoc/TarnelLvl1Info/ThreadID/");
  if (!id) return false;
  const DWORD thread = HexOf(id);
  char info[128];
  if (IsLogWanted()) {
    std::snprintf(info, sizeof info, "Posting to thread[%08x]", thread);
    LogText(LOG_TYPE_MESSAGE, info, document);
  }
  // Only the sequences' own threads take machine messages.
  if (!IsDropThread(thread)) {
    std::snprintf(info, sizeof info, "Router document for thread[%08x], not a sequence thread: dropped", thread);
    LogText(LOG_TYPE_ERROR, info, document);
    return true;
  }
  PostText(thread, TMU_DROP_MACHINE_MSG, std::move(document));
  return true;
}

void CCommPump::NoteLinkStatus(const Bstr& connectionInfo) {
  if (GetXmlPath(connectionInfo, "/TarnelDoc/TarnelNotifyResponse/kivores:ResponseType/") != Bstr("CommunicationStatus")) return;
  const Bstr values = GetXmlPath(connectionInfo, "/TarnelDoc/TarnelNotifyResponse/kivores:ReturnValueList/");
  if (!values) return;
  // Matching the opening of the tag accepts it with or without content. When both marks are
  // present, the link counts as up.
  if (values->find("<commOK") != std::string::npos) {
    m_bCommOkSeen = true;
  } else if (values->find("<commLoss") != std::string::npos && m_bCommOkSeen) {
    // Cleared even when the loss is not reported below, so a loss counts once and the link must be
    // seen up again before another does.
    m_bCommOkSeen = false;
    if (g_nMachineConnectionState != 0) return;  // the router's own status reports it
    PostLogMessage(LOG_TYPE_ERROR, "CommPump: the copier's link was lost before the connection was made");
    // Loaded once, so that the test and the call use the same pointer.
    if (ISessionApp* app = g_pSessionApp.load()) app->LinkLostBeforeConnection();
  }
}

// ConnInfoUpdate refreshes what is known about a machine without changing the current one;
// DefaultConnInfo also makes its machine the current one, which GetConnectionInfo hands out. Other
// types are ignored.
void CCommPump::OnClientResp(const Bstr& text) {
  const Bstr type = GetXmlPath(text, "/ClientResp/type/");
  if (!type) return;
  if (*type == "ConnInfoUpdate" || *type == "DefaultConnInfo") NoteLinkStatus(GetXmlPath(text, "/ClientResp/data/"));
  if (*type == "ConnInfoUpdate") {
    const Bstr data = GetXmlPath(text, "/ClientResp/data/");
    if (!CConnectionInfo::UpdateByMachId(data)) {
      // The list's own reference, taken in the constructor, keeps the new object after this
      // pointer goes.
      ComPtr<CConnectionInfo> fresh = ComPtr<CConnectionInfo>::Adopt(new CConnectionInfo);
      fresh->Update(data);
    }
  } else if (*type == "DefaultConnInfo") {
    const Bstr data = GetXmlPath(text, "/ClientResp/data/");
    const Bstr machIdText = GetXmlPath(data, "/TarnelDoc/TarnelClientLibInfo/MachId/");
    const int machId = static_cast<int>(HexOf(machIdText));
    // Id 0 is what an object holds before its first update, so looking it up could find an object
    // that stands for no machine.
    if (!machIdText || machId == 0) return;
    CConnectionInfo* found = CConnectionInfo::FindByMachId(machId);
    // A listed object needs a reference of its own here, while a new one hands over the reference
    // it was created with.
    ComPtr<CConnectionInfo> info = found ? ComPtr<CConnectionInfo>(found) : ComPtr<CConnectionInfo>::Adopt(new CConnectionInfo);
    info->Update(data);
    SetConnectionInfo(info.get());
  }
}

bool CCommPump::SetConnectionInfo(CConnectionInfo* info) {
  if (!info) return false;
  m_pCurrent = ComPtr<CConnectionInfo>(info);
  return true;
}

void CCommPump::OnRouterText(const Bstr& text) {
  if (!text) return;
  // Noted on arrival, before the text is queued, so SilentWaitMs counts the router as alive even
  // while the queue is long.
  g_lastRouterText = NonZeroTick();
  LogText(LOG_TYPE_MESSAGE_IO, "In From ClientLib", *text);
  const Bstr root = GetRootName(text);
  // The root element decides the path: client requests and responses go to OnClientResp, and
  // everything else, including a text without a readable root, is treated as a possible answer.
  const UINT msg = root && (*root == "ClientReq" || *root == "ClientResp") ? TMU_PUMP_CLIENT_MSG : TMU_PUMP_FROM_CLIENTLIB;
  PostText(g_pumpThread.load(), msg, *text);
}

void CCommPump::Relink() {
  // Raised on the caller's thread before posting, so LinkCut turns false at once, and a check
  // queued earlier carries an old number that the pump will ignore.
  const unsigned number = ++m_linkNumber;
  if (m_threadId != 0) PostThreadMessage(m_threadId, TMU_PUMP_RELINK, number, 0);
}

void CCommPump::RouterGone() {
  if (m_threadId != 0) PostThreadMessage(m_threadId, TMU_PUMP_ROUTER_GONE, 0, 0);
}

void CCommPump::CheckLink() {
  if (m_threadId != 0) PostThreadMessage(m_threadId, TMU_PUMP_CHECK_LINK, m_linkNumber.load(), 0);
}

ComPtr<IUnknown> CCommPump::GetConnectionInfo() {
  ComPtr<IUnknown> result;
  if (m_threadId == 0) return result;
  auto* req = new GetConnInfoRequest{kGetConnInfoTag, CreateEvent(false, false), nullptr, {2}};
  CreateStreamOnHGlobal(nullptr, true, &req->stream);
  // When the post fails the thread will not drop its share, so it is given up here first;
  // DropRequest then frees the record.
  if (!PostThreadMessage(m_threadId, TMU_PUMP_GET_CONNINFO, 0, reinterpret_cast<LPARAM>(req))) {
    --req->owners;
    DropRequest(req);
    return result;
  }
  if (CoWaitForEvent(req->event, ScaledTimeout(kGetConnInfoTimeoutMs)) == WAIT_OBJECT_0) {
    // Marshalling left the position at the end of the data, so it is rewound for reading. If the
    // thread wrote nothing, the result stays null.
    req->stream->position = 0;
    CoUnmarshalInterface(req->stream, IID_IUnknown, result.OutVoid());
  } else {
    PostLogMessage(LOG_TYPE_ERROR, "CCommPump: no connection information within its time-out");
  }
  DropRequest(req);
  return result;
}

// ---------------------------------------------------------------------------------------------
// CL2Conn
// ---------------------------------------------------------------------------------------------
namespace {

class CL2Conn;
CL2Conn* g_l2Head = nullptr;  // factory thread only
int g_l2Count = 0;
UINT g_l2Message = 0;
// Set after g_l2Message, so that PostToLvl2, which reads both from other threads, finds a valid
// message number once this is true.
std::atomic<bool> g_l2Registered{false};

void OnLvl2Text(void* record, bool discard);

// Lives on the factory thread, where the constructor links it into g_l2Head and the destructor
// takes it out. It starts with one reference, the creator's, and holds one application lock for
// its lifetime.
class CL2Conn final : public IDispatch, public IConnectionPointContainer, public IL2InterfaceP {
 public:
  CL2Conn() {
    PostLogMessage(LOG_TYPE_TRACE, "L2Conn : ctor\n");
    // The high bit makes the ids negative as LONG: the first is 0x80000001, or -2147483647. The
    // count does not go down when objects die, so ids are not reused.
    m_nL2Id = static_cast<int>((static_cast<unsigned>(++g_l2Count)) | 0x80000000u);
    m_pNext = g_l2Head;
    g_l2Head = this;
    CAppLock::LockApp();
    // The first object registers the callback for all of them; if that fails, the next object
    // created tries again.
    if (!g_l2Registered) {
      UINT message = 0;
      if (L2ConnFactory().RegisterCallback(OnLvl2Text, &message)) {
        g_l2Message = message;
        g_l2Registered = true;
      }
    }
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID_IL2NotifyInterfaceP) {
      *out = static_cast<IDispatch*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_IL2InterfaceP) {
      *out = static_cast<IL2InterfaceP*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // Kept in a local because the member is gone after the delete.
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }

  // XmlNotifyEvent (dispid 1): the bridge reads no level-2 input.
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS*, VARIANT*) override { return id == 1 ? S_OK : DISP_E_MEMBERNOTFOUND; }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != DIID_IL2NotifyInterfaceP) return CONNECT_E_NOCONNECTION;
    m_notify.AddRef();
    *out = &m_notify;
    return S_OK;
  }
  HRESULT XmlNotify(const Bstr&) override { return S_OK; }
  HRESULT GetL2Id(LONG* id) override {
    if (!id) return E_POINTER;
    *id = m_nL2Id;
    return S_OK;
  }

  void Deliver(const std::string& text) {
    m_notify.ForEachSink([&](IUnknown* sink) -> HRESULT {
      ComPtr<IDispatch> disp;
      // A sink without IDispatch is passed over as a success.
      if (FAILED(sink->QueryInterface(IID_IDispatch, disp.OutVoid()))) return S_OK;
      LogText(LOG_TYPE_MESSAGE_IO, "Out To Lvl2", text);
      DISPPARAMS params;
      params.args.push_back(VARIANT::Text(text));
      return disp->Invoke(1, DISPATCH_METHOD, &params, nullptr);
    });
  }
  CL2Conn* m_pNext = nullptr;

 private:
  ~CL2Conn() {
    PostLogMessage(LOG_TYPE_TRACE, "L2Conn : dtor\n");
    // Walking the links rather than the objects lets the head be removed like any other entry.
    for (CL2Conn** p = &g_l2Head; *p; p = &(*p)->m_pNext) {
      if (*p == this) {
        *p = m_pNext;
        break;
      }
    }
    m_notify.Clear();
    CAppLock::UnlockApp();
  }

  std::atomic<ULONG> m_refs{1};
  int m_nL2Id;
  ConnectionPoint m_notify{static_cast<IDispatch*>(this), DIID_IL2NotifyInterfaceP};
};

void OnLvl2Text(void* record, bool discard) {
  // Takes over the string that PostToLvl2 allocated, so it is freed on each path, the discarded
  // one included.
  std::unique_ptr<std::string> text(static_cast<std::string*>(record));
  if (discard || !text) return;
  // Each object in turn; an object released during a delivery is no longer in the list.
  std::vector<ComPtr<CL2Conn>> live;
  // The references are collected before the first delivery. A sink may release objects while it is
  // called, and their destructors would change the list during the walk.
  for (CL2Conn* c = g_l2Head; c; c = c->m_pNext) live.emplace_back(c);
  for (auto& c : live) c->Deliver(*text);
}

IDispatch* CreateL2ConnObject() {
  auto* c = new CL2Conn;
  return static_cast<IDispatch*>(c);
}

const CRuntimeClass kL2ConnClass{"CL2Conn", CreateL2ConnObject};

}  // namespace

COleObjectSTAFactory& L2ConnFactory() {
  // Made on first use and not deleted, so no static destructor takes it away from its thread at
  // program exit.
  static auto* f = new COleObjectSTAFactory(CLSID_L2Conn, &kL2ConnClass, false, "lvl1clientP.L2Conn");
  return *f;
}

IDispatch* CreateL2Conn() {
  RegisterLevel1Interfaces();
  return L2ConnFactory().CreateObjectOnThread();
}

// False means that the text was dropped, either because no level-2 object has registered the
// callback yet or because the post failed.
bool PostToLvl2(std::string text) {
  if (!g_l2Registered) return false;
  auto* t = new std::string(std::move(text));
  // Once posted, the string belongs to OnLvl2Text; after a failed post it is still owned here and
  // must be deleted.
  if (PostThreadMessage(L2ConnFactory().GetThreadId(), g_l2Message, 0, reinterpret_cast<LPARAM>(t))) return true;
  delete t;
  return false;
}
