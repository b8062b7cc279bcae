/*
 * Routes XML documents between clients and machines on one thread with a message queue. The Post
 * functions wrap a document in a heap record and send its address as a thread message;
 * CRouter::Run takes the record back and passes the text to the machine apartment, the client
 * apartment or the notification registry. Routing often posts a second time, so a document from a
 * client may go through the queue twice. The id functions read and write the routing block inside
 * a document, where only the first block counts for reading. Posting works only between the
 * router's constructor and its destructor.
 */
#include "Router.h"

#include <cstdio>
#include <memory>

#include "ClientSrv.h"
#include "MachSvc.h"
#include "NotifyRegistry.h"
#include "common/Logger.h"
#include "common/ThreadEnd.h"
#include "common/LogWanted.h"
#include "platform/objlink.h"
#include "xmlutil/SecretMask.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

using namespace win;

namespace {

// 0 while there is no router to post to, and Post then drops the document. The constructor stores
// the id only after waiting for the thread to have its message queue.
std::atomic<DWORD> g_routerThread{0};

std::string Format(const char* format, std::uint32_t v) {
  // The longest block written through here stays under 90 characters; a longer format would be cut
  // silently at 159.
  char buf[160];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(v));
  return buf;
}

// The id in the first routing block only.
std::uint32_t ReadId(const Bstr& doc, const char* path) {
  Bstr block = GetXmlPath(doc, "/TarnelDoc/TarnelClientLibInfo");
  if (!block) return 0;
  return ParseHexId(GetXmlPath(block, path));
}

// One of the three writers that leave an id already there.
bool AddId(Bstr& doc, const char* idPath, const char* inBlock, const char* blockPath, const char* wholeBlock,
           std::uint32_t id) {
  if (!doc) return false;
  // An id already present is kept and counts as success, so true does not mean that the document
  // carries the id passed in.
  if (XmlPathExists(GetXmlPath(doc, "/TarnelDoc/TarnelClientLibInfo"), idPath)) return true;
  Bstr next = XmlPathExists(doc, "/TarnelDoc/TarnelClientLibInfo")
                  ? InsertXmlAtPath(doc, Format(inBlock, id), blockPath)
                  : InsertXmlAtPath(doc, Format(wholeBlock, id), "/TarnelDoc/^");
  if (!next) return false;
  doc = std::move(next);
  return true;
}

// Takes the document whatever happens: on failure it is logged and freed and text is already
// empty, so a caller cannot try again. ApartmentSlot::PostText differs and gives the text back.
bool Post(UINT message, Bstr& text, ServiceHold sender = nullptr) {
  if (!text) return false;
  const DWORD thread = g_routerThread.load();
  auto* held = new RoutedText{std::move(*text), std::move(sender)};
  text.reset();
  // From a successful post on, the record belongs to the router thread, which may already have
  // freed it; it must not be touched here.
  if (thread != 0 && PostThreadMessage(thread, message, 0, reinterpret_cast<LPARAM>(held))) return true;
  LogDropped("router thread", Bstr(held->text));
  delete held;
  return false;
}

}  // namespace

// Skips leading white space and stops at the first character that is not a hex digit: "1F g" gives
// 31, "0x1F" gives 0 because of the x, and "100000000" saturates. Missing text also gives 0, the
// value used for no id.
std::uint32_t ParseHexId(const Bstr& text) {
  if (!text) return 0;
  std::uint64_t v = 0;
  std::string_view t = *text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    // At most 0xFFFFFFFF is carried into this step, so the 64-bit value cannot overflow before the
    // check below.
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFu) return 0xFFFFFFFFu;  // as an unsigned long of 32 bits saturates
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t GetClientIdFromDoc(const Bstr& doc) { return ReadId(doc, "/TarnelClientLibInfo/ClientId/"); }
std::uint32_t GetMachIdFromDoc(const Bstr& doc) { return ReadId(doc, "/TarnelClientLibInfo/MachId/"); }
std::uint32_t GetMachConnIdFromDoc(const Bstr& doc) { return ReadId(doc, "/TarnelClientLibInfo/MachConnId/"); }

bool AddClientIdToDoc(Bstr& doc, std::uint32_t id) {
  return AddId(doc, "/TarnelClientLibInfo/ClientId", "\t\t<ClientId>%08X</ClientId>\n", "/TarnelDoc/TarnelClientLibInfo/$",
               "\t<TarnelClientLibInfo>\n\t\t<ClientId>%08X</ClientId>\n\t</TarnelClientLibInfo>\n", id);
}

// Makes id the one that GetClientIdFromDoc returns, even if the document came with another. A
// first block without client fields gets the id added; otherwise a new block goes in front, and
// being first it is the one read. On failure doc is unchanged.
bool SetSenderClientId(Bstr& doc, std::uint32_t id) {
  // Whatever is written must read back as the id (a block whose content hides it does not).
  const Bstr block = GetXmlPath(doc, "/TarnelDoc/TarnelClientLibInfo");
  if (!XmlPathExists(block, "/TarnelClientLibInfo/ClientId") && !XmlPathExists(block, "/TarnelClientLibInfo/ClientType") &&
      !XmlPathExists(block, "/TarnelClientLibInfo/ClientPid")) {
    // Tried on a copy, so that a failed read-back leaves the document as it was for the second way
    // below.
    Bstr marked = doc;
    if (AddClientIdToDoc(marked, id) && GetClientIdFromDoc(marked) == id) {
      doc = std::move(marked);
      return true;
    }
  }
  Bstr next = InsertXmlAtPath(doc, Format("\t<TarnelClientLibInfo>\n\t\t<ClientId>%08X</ClientId>\n\t</TarnelClientLibInfo>\n", id),
                              "/TarnelDoc/^");
  if (!next || GetClientIdFromDoc(next) != id) return false;
  doc = std::move(next);
  return true;
}

bool AddClientPidToDoc(Bstr& doc, int pid) {
  // Without a process id there is nothing to write, which counts as success. Process ids are
  // written in decimal, unlike the hex client and machine ids.
  if (pid <= 0) return true;
  return AddId(doc, "/TarnelClientLibInfo/ClientPid", "\t\t<ClientPid>%u</ClientPid>\n", "/TarnelDoc/TarnelClientLibInfo/$",
               "\t<TarnelClientLibInfo>\n\t\t<ClientPid>%u</ClientPid>\n\t</TarnelClientLibInfo>\n",
               static_cast<std::uint32_t>(pid));
}

bool AddSessionPidToDoc(Bstr& doc, int pid) {
  if (pid <= 0) return true;
  return AddId(doc, "/TarnelClientLibInfo/SessionPid", "\t\t<SessionPid>%u</SessionPid>\n",
               "/TarnelDoc/TarnelClientLibInfo/$",
               "\t<TarnelClientLibInfo>\n\t\t<SessionPid>%u</SessionPid>\n\t</TarnelClientLibInfo>\n",
               static_cast<std::uint32_t>(pid));
}

bool AddMachIdToDoc(Bstr& doc, std::uint32_t id) {
  return AddId(doc, "/TarnelClientLibInfo/MachId", "\t\t<MachId>%08X</MachId>\n", "/TarnelDoc/TarnelClientLibInfo/$",
               "\t<TarnelClientLibInfo>\n\t\t<MachId>%08X</MachId>\n\t</TarnelClientLibInfo>\n", id);
}

bool AddMachConnIdToDoc(Bstr& doc, std::uint32_t id) {
  return AddId(doc, "/TarnelClientLibInfo/MachConnId", "\t\t<MachConnId>%08x</MachConnId>\n",
               "/TarnelDoc/TarnelClientLibInfo/^",
               "\t<TarnelClientLibInfo>\n\t\t<MachConnId>%08x</MachConnId>\n\t</TarnelClientLibInfo>\n", id);
}

// Unlike AddMachIdToDoc, this adds a block in front even if one exists. The new machine id is then
// the one read, and ids in the former block, such as its ClientId, are no longer seen by the Get
// functions.
bool InsertMachIdBlock(Bstr& doc, std::uint32_t id) {
  Bstr next = InsertXmlAtPath(doc, Format("\t<TarnelClientLibInfo>\n\t\t<MachId>%08X</MachId>\n\t</TarnelClientLibInfo>\n", id),
                              "/TarnelDoc/^");
  if (!next) return false;
  doc = std::move(next);
  return true;
}

bool AppendNotifyResponse(Bstr& doc, const char* type) {
  if (!doc || type == nullptr) return false;
  const std::string t = type;
  const std::string element = "\t<TarnelNotifyResponse xmlns:kivores = \"" + t + ".xsd\">\n\t\t<kivores:ResponseType>" + t +
                              "</kivores:ResponseType>\n\t\t<kivores:ReturnValueList>\n\t\t</kivores:ReturnValueList>\n"
                              "\t</TarnelNotifyResponse>\n";
  // The value list is left empty for InsertReturnValue, which needs this element in place and so
  // has to be called afterwards.
  return InsertXmlAtPathInPlace(doc, element, "/TarnelDoc/$");
}

bool InsertReturnValue(Bstr& doc, const Bstr& text) {
  if (!doc || !text) return false;
  return InsertXmlAtPathInPlace(doc, text, "/TarnelDoc/TarnelNotifyResponse/kivores:ReturnValueList/^");
}

Bstr NextParameterValue(const Bstr& doc, ParameterCursor& cursor) {
  // The cursor is tied to the string object it was started on, not to its content: a copy of the
  // document ends the walk.
  if (!doc || cursor.doc != &*doc || cursor.name.empty()) return std::nullopt;
  const std::string& t = *doc;
  std::size_t scan = cursor.position;
  XmlToken tok;
  // Only an unbroken run of elements with the same name is walked: with value, value, other,
  // value, the third call returns nothing.
  if (!NextXmlTag(t, scan, tok) || tok.kind != XML_TAG_START || tok.name != cursor.name) return std::nullopt;
  std::size_t at = tok.start;
  XmlElementExtent ext;
  if (!FindElementExtent(t, at, ext) || ext.empty || ext.contentEnd == kXmlNoPos) return std::nullopt;
  cursor.position = ext.end;
  return t.substr(ext.contentStart, ext.contentEnd - ext.contentStart);
}

Bstr FindFirstParameterValue(const Bstr& doc, const char* path, const char* name, ParameterCursor& cursor) {
  // Reset first, so that after a failure here the empty name makes NextParameterValue return
  // nothing too.
  cursor = ParameterCursor{};
  if (!doc || path == nullptr || name == nullptr) return std::nullopt;
  std::size_t position = 0;
  if (!XmlPathExists(doc, path, &position)) return std::nullopt;
  cursor.name = name;
  cursor.doc = &*doc;
  cursor.position = position;
  return NextParameterValue(doc, cursor);
}

bool ApartmentSlot::Register(COleObjectSTAFactory& factory, StaCallback callback) {
  if (message.load() != 0) return true;
  UINT m = 0;
  if (!factory.RegisterCallback(callback, &m)) return false;
  // The thread is stored before the message because Post tests the message first: once that is not
  // 0, the thread id is there as well.
  thread.store(factory.GetThreadId());
  message.store(m);
  return true;
}

bool ApartmentSlot::Post(void* record) {
  const UINT m = message.load();
  return m != 0 && PostThreadMessage(thread.load(), m, 0, reinterpret_cast<LPARAM>(record));
}

bool ApartmentSlot::PostText(Bstr& text, ServiceHold sender) {
  if (!text) return false;
  auto* held = new RoutedText{std::move(*text), std::move(sender)};
  // On failure the document goes back into text, so the caller can still answer or log it; sender
  // is not given back. The text is emptied only after a successful post.
  if (!Post(held)) {
    *text = std::move(held->text);
    delete held;
    return false;
  }
  text.reset();
  return true;
}

bool PostInFromServers(Bstr& text) { return Post(TMU_IN_FROM_SERVERS, text); }
bool PostOutToServers(Bstr& text, ServiceHold sender) {
  return Post(TMU_OUT_TO_SERVERS, text, std::move(sender));
}
bool PostInFromClients(Bstr& text, ServiceHold sender) {
  return Post(TMU_IN_FROM_CLIENTS, text, std::move(sender));
}
bool PostOutToClients(Bstr& text, ServiceHold sender) {
  return Post(TMU_OUT_TO_CLIENTS, text, std::move(sender));
}

void LogDoc(unsigned type, const char* info, const Bstr& doc) {
  if (!IsLogWanted()) return;
  if (!doc) {
    PostLogMessage(type, info, nullptr);
    return;
  }
  PostLogMessage(type, info, MaskSecrets(std::string_view(*doc)));
}

void LogDropped(const char* where, const Bstr& doc) {
  const std::string info = std::string("Dropped: no way to ") + where;
  LogDoc(LOG_TYPE_ERROR, info.c_str(), doc);
}

// ---------------------------------------------------------------------------------------------

CRouter::CRouter(CNotifyRegistry& registry) : registry_(registry) {
  HANDLE ready = CreateEvent(true, false);
  thread_ = CreateThread([this, ready] {
    CoInitialize();
    MSG msg;
    // This call makes the system create the thread's message queue; before that, PostThreadMessage
    // to this thread would fail.
    PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    SetEvent(ready);
    return Run();
  }, 0, &threadId_);
  if (thread_ != nullptr) {
    // Waiting on the thread as well keeps the constructor from hanging if the thread ends before
    // it sets the event.
    HANDLE both[2] = {ready, thread_};
    WaitForMultipleObjects(2, both, false, INFINITE);
    g_routerThread.store(threadId_);
  }
  CloseHandle(ready);
}

CRouter::~CRouter() {
  DWORD expected = threadId_;
  // Cleared only if it still names this thread, so a router started since then keeps receiving
  // posts.
  g_routerThread.compare_exchange_strong(expected, 0);
  if (thread_ == nullptr) return;
  PostThreadMessage(threadId_, WM_QUIT, 0, 0);
  if (WaitForSingleObject(thread_, kRouterStopTimeoutMs) != WAIT_OBJECT_0) {
    PostLogMessage(LOG_TYPE_ERROR, "CRouter: the router thread did not end in time", nullptr);
    // It works on this router and its registry: nothing is freed under it.
    common::EndProcessNow("CRouter: the router thread did not end in time: the program ends at once");
  }
  CloseHandle(thread_);
}

DWORD CRouter::Run() {
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    // This message carries a client id in wParam and no record, so it is handled before lParam is
    // taken for one.
    if (msg.hwnd == nullptr && msg.message == TMU_CLIENT_GONE) {
      registry_.DropClient(static_cast<std::uint32_t>(msg.wParam));
      TellMachinesClientGone(static_cast<std::uint32_t>(msg.wParam));
      continue;
    }
    if (msg.hwnd != nullptr || msg.message < TMU_IN_FROM_SERVERS || msg.message > TMU_OUT_TO_CLIENTS) {
      // The thread is a COM single-threaded apartment, whose incoming calls arrive as window
      // messages, so these have to be dispatched.
      DispatchMessage(&msg);
      continue;
    }
    // Owns the record from here, so it is freed on every way out of this pass; its sender stays in
    // it until moved on below.
    std::unique_ptr<RoutedText> held(reinterpret_cast<RoutedText*>(msg.lParam));
    if (!held) continue;
    Bstr text(std::move(held->text));
    switch (msg.message) {
      case TMU_IN_FROM_SERVERS:
        RouteInFromServers(text);
        break;
      case TMU_OUT_TO_SERVERS:
        LogDoc(LOG_TYPE_MESSAGE, "Routing:OutToServers", text);
        if (!PostToMachineApartment(text, std::move(held->sender)))
          FailRequestForNoMachine(text, "none attached");
        break;
      case TMU_IN_FROM_CLIENTS:
        RouteInFromClients(text, std::move(held->sender));
        break;
      case TMU_OUT_TO_CLIENTS:
        LogDoc(LOG_TYPE_MESSAGE, "Routing:OutToClients", text);
        if (!PostToClientApartment(text, std::move(held->sender))) LogDropped("clients", text);
        break;
    }
  }
  while (PeekMessage(&msg, nullptr, TMU_IN_FROM_SERVERS, TMU_OUT_TO_CLIENTS, PM_REMOVE)) {
    // PeekMessage can return WM_QUIT whatever the filter range, and its lParam is no record to
    // free.
    if (msg.message == WM_QUIT) continue;
    std::unique_ptr<RoutedText> held(reinterpret_cast<RoutedText*>(msg.lParam));
    if (held) LogDropped("route at exit", Bstr(held->text));
  }
  CoUninitialize();
  return 0;
}

bool CRouter::RouteInFromClients(Bstr& text, ServiceHold sender) {
  Bstr request = GetXmlPath(text, "/TarnelDoc/TarnelNotifyRequest");
  if (request) {
    // The answer is added to the request document itself, which then goes back to its client; a
    // request type that is not handled goes back without one.
    HandleNotifyRequest(text, request);
    LogDoc(LOG_TYPE_MESSAGE_IO, "Routing:NotifyRequest", text);
    return PostOutToClients(text, std::move(sender));
  }
  LogDoc(LOG_TYPE_MESSAGE, "Routing:InFromClients", text);
  // Posted rather than handed over directly, so it waits behind the documents already in the
  // queue.
  return PostOutToServers(text, std::move(sender));
}

bool CRouter::RouteInFromServers(Bstr& text) {
  if (XmlPathExists(text, "/TarnelDoc/TarnelNotifyResponse")) {
    LogDoc(LOG_TYPE_MESSAGE_IO, "Routing:NotifyResponse", text);
    registry_.DispatchNotifyResponse(text);
    // The notification itself ends here; what the clients get are the copies posted by the
    // registry.
    text.reset();
    return true;
  }
  LogDoc(LOG_TYPE_MESSAGE, "Routing:InFromServers", text);
  return PostOutToClients(text);
}

bool CRouter::HandleNotifyRequest(Bstr& text, const Bstr& request) {
  Bstr type = GetXmlPath(request, "/TarnelNotifyRequest/kivoreq:RequestType/");
  if (!type) return false;
  if (*type == "RegisterForNotify") {
    // Registering comes before the answer is appended, because the registry keeps a copy of the
    // document as it is now and builds each later notification from it; otherwise every one would
    // carry the registration's answer too.
    const std::uint32_t id = registry_.RegisterForNotify(text);
    char values[96];
    std::snprintf(values, sizeof values, "\t\t\t<Status>%s</Status>\n\t\t\t<id>%08x</id>\n", id != 0 ? "Ok" : "Failed",
                  static_cast<unsigned>(id));
    return AppendNotifyResponse(text, "RegisterForNotifyResp") && InsertReturnValue(text, Bstr(values));
  }
  if (*type == "UnregisterForNotify") {
    Bstr idText = GetXmlPath(request, "/TarnelNotifyRequest/kivoreq:ParameterList/id/");
    if (!idText) return false;
    // An id that does not parse reads as 0, which no registration has, so the answer is Failed.
    // Case does not matter: 0000001a, as handed out above, and 1A are the same id.
    const bool ok = registry_.UnregisterForNotify(ParseHexId(idText));
    char values[64];
    std::snprintf(values, sizeof values, "\t\t\t<Status>%s</Status>\n", ok ? "Ok" : "Failed");
    return AppendNotifyResponse(text, "UnregisterForNotifyResp") && InsertReturnValue(text, Bstr(values));
  }
  return false;
}
