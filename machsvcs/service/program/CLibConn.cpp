#include "CLibConn.h"

#include <mutex>

#include "common/AppLock.h"
#include "common/Logger.h"
#include "common/LogWanted.h"
#include "common/ThreadEnd.h"
#include "platform/give_back.h"
#include "service/ErrorText.h"
#include "service/TarnelDocTexts.h"
#include "xmlutil/SecretMask.h"

using namespace win;

namespace {

constexpr std::uint32_t kDisconnectTag = 0x23145691;

// The disconnect record: the poster and the factory thread each hold it.
struct DisconnectRecord {
  std::uint32_t tag = kDisconnectTag;
  bool async = false;
  std::atomic<bool> result{false};
  HANDLE event = CreateEvent(true, false);
  ~DisconnectRecord() { CloseHandle(event); }
};

constexpr std::uint32_t kReloadSchemasTag = 0x22323211;

// A schema reload: the poster and the converter thread each hold it.
struct ReloadRecord {
  std::uint32_t tag = kReloadSchemasTag;
  std::atomic<bool> result{false};
  HANDLE event = CreateEvent(true, false);
  ~ReloadRecord() { CloseHandle(event); }
};
using HeldReload = std::shared_ptr<ReloadRecord>;

std::mutex g_lock;
COleObjectSTAFactory* g_factory = nullptr;
UINT g_outputSlot = 0, g_disconnectSlot = 0;
DWORD g_factoryThread = 0;
CCLibConn* g_live = nullptr;  // touched on the factory thread only
std::atomic<CConvertFromXml*> g_converter{nullptr};
// The texts out of the process, the next from each client in turn: one posted record for each.
// Never freed: a thread may still post as the program ends.
auto& g_out = *new common::TurnQueue<std::string, std::string>;

}  // namespace

void SetProcessConverter(CConvertFromXml* converter) { g_converter = converter; }

const CRuntimeClass CCLibConn::kClass{"CCLibConn", []() -> IDispatch* { return new CCLibConn; }};

// A document that could not attach to the router is not served: nothing it did would reach the
// router, which hears the creation fail instead (and the process ends with the document).
const CRuntimeClass CCLibConn::kAttachedClass{"CCLibConn", []() -> IDispatch* {
  auto* conn = new CCLibConn;
  if (conn->cookie_ != 0) return conn;
  conn->Release();
  return nullptr;
}};

void CCLibConn::SetFactory(COleObjectSTAFactory* factory) {
  std::lock_guard<std::mutex> l(g_lock);
  g_factory = factory;
  if (factory == nullptr) return;
  // Registered once, for the life of the process.
  if (g_outputSlot == 0) factory->RegisterCallback(&CCLibConn::OnOutputSlot, &g_outputSlot);
  if (g_disconnectSlot == 0) factory->RegisterCallback(&CCLibConn::OnDisconnectSlot, &g_disconnectSlot);
  g_factoryThread = factory->GetThreadId();
}

namespace {
// Posts a record to one of the slots on the factory's thread; false without the slot or the post.
bool PostToSlot(const UINT& slotOf, void* record) {
  UINT slot;
  DWORD thread;
  {
    std::lock_guard<std::mutex> l(g_lock);
    slot = slotOf;
    thread = g_factoryThread;
  }
  return slot != 0 && thread != 0 && PostThreadMessage(thread, slot, 0, reinterpret_cast<LPARAM>(record));
}
}  // namespace

bool PostOutFromCore(const std::string& text) {
  // An answer goes back in its request's text, with its routing block; a notification, no client's,
  // keeps its place among all.
  const std::string client = machsvcs::RequestClient(text);
  g_out.Push(text, client, client.empty());
  if (PostToSlot(g_outputSlot, &g_out)) return true;
  std::string back;
  g_out.TakeBack(client, &back);
  return false;
}

CCLibConn::CCLibConn() {
  CAppLock::LockApp();
  ComPtr<IUnknown> app;
  if (FAILED(GetActiveObject(tarnel::kServiceProgId, app.Out()))) {
    CLSID clsid{};
    if (SUCCEEDED(CLSIDFromProgID(tarnel::kServiceProgId, &clsid)) &&
        SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, app.OutVoid())))
      OleRun(app.get());
  }
  ComPtr<IUnknown> machine;
  if (app && SUCCEEDED(app.As(tarnel::IID_IKivoXmlServiceP, &service_)) &&
      SUCCEEDED(service_->GetMachineInterface(machine.Out())) && machine &&
      SUCCEEDED(machine.As(tarnel::IID_IKivoXmlNotifyP, &machine_)) &&
      AfxConnectionAdvise(machine.get(), tarnel::IID_IKivoXmlNotifyP, static_cast<IDispatch*>(this), true, &cookie_)) {
    machineUnknown_ = machine;
    PostLogMessage(LOG_TYPE_CONNECTION, "CCLibConn : attached to the router");
  } else {
    PostLogMessage(LOG_TYPE_ERROR, "CCLibConn : the router is missing or refused the machine object");
    cookie_ = 0;
  }
  g_live = this;
}

CCLibConn::~CCLibConn() {
  if (g_live == this) g_live = nullptr;
  CAppLock::UnlockApp();
}

ULONG CCLibConn::Release() {
  const ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT CCLibConn::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IDispatch) {
    *out = static_cast<IDispatch*>(this);
  } else if (iid == tarnel::IID_IKivoXmlNotifyP) {
    *out = static_cast<tarnel::IKivoXmlNotifyP*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT CCLibConn::XmlNotify(const Bstr& message, std::int32_t) {
  if (!message) return S_OK;
  if (IsLogWanted()) PostLogMessage(LOG_TYPE_MESSAGE_IO, "In from ClientLib", MaskSecrets(std::string_view(*message)));
  CConvertFromXml* converter = g_converter.load();
  if (converter == nullptr || !converter->PostInFromCore(*message))
    PostLogMessage(LOG_TYPE_ERROR, "CConvertFromXml : PostInFromCore : post failed");
  return S_OK;
}

bool CCLibConn::SendToRouter(const std::string& text) {
  if (cookie_ == 0 || !machine_) return false;
  if (IsLogWanted()) PostLogMessage(LOG_TYPE_MESSAGE_IO, "Out to ClientLib", MaskSecrets(std::string_view(text)));
  return SUCCEEDED(machine_->XmlNotify(Bstr(text), static_cast<std::int32_t>(cookie_)));
}

bool CCLibConn::Unadvise() {
  if (cookie_ == 0 || !machineUnknown_) return false;
  if (!AfxConnectionUnadvise(machineUnknown_.get(), tarnel::IID_IKivoXmlNotifyP, static_cast<IDispatch*>(this), true,
                             cookie_))
    return false;
  cookie_ = 0;
  machine_.Reset();
  machineUnknown_.Reset();
  service_.Reset();
  return true;
}

namespace {
// Keeps the live object while a call to the router runs: the thread takes other calls meanwhile,
// and the router may let go of the object in one of them.
struct KeepLive {
  CCLibConn* conn;
  explicit KeepLive(CCLibConn* c) : conn(c) {
    if (conn != nullptr) conn->AddRef();
  }
  ~KeepLive() {
    if (conn != nullptr) conn->Release();
  }
};
}  // namespace

void CCLibConn::OnOutputSlot(void* record, bool discard) {
  std::string text;
  if (record != &g_out || !g_out.Pop(&text) || discard || g_live == nullptr) return;
  // A call's frame holds the text and a few bytes more.
  const std::string fit = machsvcs::FitForLink(text, win::kMaxFrameBytes - 4096);
  if (fit.empty()) return;
  KeepLive keep(g_live);
  if (!keep.conn->SendToRouter(fit))
    PostLogMessage(LOG_TYPE_ERROR, "Out to ClientLib : a text of " + std::to_string(fit.size()) + " bytes was not sent");
}

void CCLibConn::OnDisconnectSlot(void* record, bool discard) {
  std::shared_ptr<DisconnectRecord>* held = static_cast<std::shared_ptr<DisconnectRecord>*>(record);
  if (held == nullptr) return;
  std::unique_ptr<std::shared_ptr<DisconnectRecord>> owner(held);
  DisconnectRecord& r = **held;
  if (r.tag != kDisconnectTag) return;
  if (!discard && g_live != nullptr) {
    KeepLive keep(g_live);
    keep.conn->SendToRouter(machsvcs::ConnectionStatusNotify(false));
    r.result = keep.conn->Unadvise();
  }
  SetEvent(r.event);
}

bool CCLibConn::Disconnect(bool async) {
  auto record = std::make_shared<DisconnectRecord>();
  record->async = async;
  auto* held = new std::shared_ptr<DisconnectRecord>(record);
  if (!PostToSlot(g_disconnectSlot, held)) {
    delete held;
    return false;
  }
  if (async) return true;
  // Waits for the record only: the caller's own messages stay queued.
  if (WaitForSingleObject(record->event, ScaledTimeout(kDisconnectWaitMs)) != WAIT_OBJECT_0) return false;
  return record->result.load();
}

CConvertFromXml::CConvertFromXml(ConverterHost* host, std::string apiPath)
    : host_(host), apiPath_(std::move(apiPath)) {
  ready_ = CreateEvent(true, false);
  thread_ = CreateThread([this] { return ThreadMain(); }, 0, nullptr);
  if (thread_ == nullptr || WaitForSingleObject(ready_, ScaledTimeout(5000)) != WAIT_OBJECT_0)
    PostLogMessage(LOG_TYPE_ERROR, "CConvertFromXml : failed to create worker thread");
}

CConvertFromXml::~CConvertFromXml() {
  if (thread_ != nullptr) {
    if (DWORD id = threadId_.exchange(0)) PostThreadMessage(id, WM_QUIT, 0, 0);
    if (WaitForSingleObject(thread_, ScaledTimeout(kConverterStopWaitMs)) != WAIT_OBJECT_0) {
      PostLogMessage(LOG_TYPE_ERROR, "CConvertFromXml : shutdown did not complete");
      // The thread works on this object and its host: nothing is freed under it.
      common::EndProcessNow("CConvertFromXml : the converter thread did not end in time: the program ends at once");
    }
    PostLogMessage(LOG_TYPE_TRACE, "CConvertFromXml : CConvertFromXml shutdown successfully");
    CloseHandle(thread_);
  }
  CloseHandle(ready_);
}

bool CConvertFromXml::PostInFromCore(const std::string& text) {
  DWORD id = threadId_;
  if (id == 0) return false;
  const std::string client = machsvcs::RequestClient(text);
  if (machsvcs::IsRequestOf(text, machsvcs::kClientGoneRequest)) {
    ClientGone(client);
    return true;
  }
  if (!Admit(client, text)) return true;
  // What is no client's (the router's own) keeps its place among all.
  waiting_.Push(Text{client, text}, client, client.empty());
  if (PostThreadMessage(id, TMU_CONVERT_REQUEST, 0, 0)) return true;
  Text back;
  if (waiting_.TakeBack(client, &back) && host_->Clients() != nullptr)
    host_->Clients()->Release(client, back.text.size());
  return false;
}

bool CConvertFromXml::Admit(const std::string& client, const std::string& text) {
  ClientBytes* clients = host_->Clients();
  if (clients == nullptr) return true;
  const ClientBytes::Admitted admitted = clients->Admit(client, text.size());
  switch (admitted) {
    case ClientBytes::Admitted::yes:
      return true;
    case ClientBytes::Admitted::gone:
      PostLogMessage(LOG_TYPE_ERROR, "CConvertFromXml : a text of a client that has gone; dropped", client);
      return false;
    case ClientBytes::Admitted::pastBound:
    case ClientBytes::Admitted::pastTotal:
      break;
  }
  const std::string waiting = std::to_string(clients->Waiting(client));
  std::string bound, record;
  if (admitted == ClientBytes::Admitted::pastBound) {
    bound = "the bound is " + std::to_string(ClientBytes::kMaxWaitingBytes) + " bytes";
    record = "the bound is " + std::to_string(ClientBytes::kMaxWaitingBytes);
  } else {
    const std::string total = std::to_string(clients->Total()), share = std::to_string(clients->Share());
    bound = "all clients' together hold " + total + " bytes, past the bound over all clients of " +
            std::to_string(ClientBytes::kMaxTotalWaitingBytes) + " bytes, of which this client's share is " + share +
            " bytes";
    record = "all clients have " + total + " bytes waiting, the bound over all is " +
             std::to_string(ClientBytes::kMaxTotalWaitingBytes) + ", the client's share " + share;
  }
  PostLogMessage(LOG_TYPE_ERROR, "CConvertFromXml : a text of " + std::to_string(text.size()) +
                                     " bytes refused (9007): the client has " + waiting + " bytes waiting, " + record,
                 client);
  if (machsvcs::IsRequest(text))
    host_->PostOutFromCore(machsvcs::TrimmedAnswer(
        text, 9007,
        machsvcs::ErrorText(9007) + "  This client's requests waiting in machine services hold " + waiting +
            " bytes: more are refused until they are answered (" + bound + ")."));
  return false;
}

void CConvertFromXml::ClientGone(const std::string& client) {
  if (!ClientBytes::IsOneClient(client)) {
    PostLogMessage(LOG_TYPE_ERROR, "CConvertFromXml : a client's going that names no one client; ignored", client);
    return;
  }
  // Marked first: what of it the converter thread has in hand goes no further either.
  host_->ClientGone(client);
  const std::vector<Text> dropped = waiting_.Drop(client);
  ClientBytes* clients = host_->Clients();
  for (const Text& t : dropped) {
    if (clients != nullptr) clients->Release(client, t.text.size());
  }
  PostLogMessage(dropped.empty() ? LOG_TYPE_TRACE : LOG_TYPE_ERROR,
                 "CConvertFromXml : client " + client + " has gone: " + std::to_string(dropped.size()) +
                     " of its texts waiting dropped");
  // What it had waiting here goes back to the system, not kept in the heaps.
  win::GiveBackFreedMemorySoon();
}

bool CConvertFromXml::ReloadSchemas() {
  DWORD id = threadId_;
  if (id == 0) return false;
  auto record = std::make_shared<ReloadRecord>();
  auto* held = new HeldReload(record);
  if (!PostThreadMessage(id, TMU_CONVERT_RELOAD_SCHEMAS, 0, reinterpret_cast<LPARAM>(held))) {
    delete held;
    return false;
  }
  return WaitForSingleObject(record->event, ScaledTimeout(kReloadSchemasWaitMs)) == WAIT_OBJECT_0 && record->result;
}

DWORD CConvertFromXml::ThreadMain() {
  MSG msg;
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
  auto converter = std::make_unique<CXmlRequest>(host_, apiPath_);
  threadId_ = GetCurrentThreadId();
  PostLogMessage(LOG_TYPE_TRACE, "CConvertFromXml : cfxThreadMain ready");
  SetEvent(ready_);
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == TMU_CONVERT_RELOAD_SCHEMAS) {
      std::unique_ptr<HeldReload> held(reinterpret_cast<HeldReload*>(msg.lParam));
      if (held && *held && (*held)->tag == kReloadSchemasTag) {
        (*held)->result = converter->ReloadSchemas();
        SetEvent((*held)->event);
      }
      continue;
    }
    if (msg.message != TMU_CONVERT_REQUEST) continue;
    Text next;
    if (!waiting_.Pop(&next)) continue;
    // Taken: what it holds from here on is the converter's, or a call's in the link queue.
    if (ClientBytes* clients = host_->Clients()) clients->Release(next.client, next.text.size());
    std::string& text = next.text;
    if (IsLogWanted())
      PostLogMessage(LOG_TYPE_MESSAGE, "In to CConvertFromXml",
                     MaskSecrets(std::string_view(text)));
    Bstr request = std::move(text);
    converter->SendRequest(request);  // answers exceptions itself
    if (request) host_->PostOutFromCore(*request);
    PostLogMessage(LOG_TYPE_TRACE, "CConvertFromXml : Convert : completed");
  }
  PostLogMessage(LOG_TYPE_TRACE, "CConvertFromXml : cfxThreadMain exiting");
  while (PeekMessage(&msg, nullptr, TMU_CONVERT_REQUEST, TMU_CONVERT_RELOAD_SCHEMAS, PM_REMOVE)) {
    // The texts of requests go with the object.
    if (msg.message == TMU_CONVERT_RELOAD_SCHEMAS) {
      // Not reloaded: the waiter hears so at once.
      std::unique_ptr<HeldReload> held(reinterpret_cast<HeldReload*>(msg.lParam));
      if (held && *held && (*held)->tag == kReloadSchemasTag) SetEvent((*held)->event);
    }
  }
  converter.reset();
  PostLogMessage(LOG_TYPE_TRACE, "CConvertFromXml : cfxThreadMain exited");
  return 0;
}
