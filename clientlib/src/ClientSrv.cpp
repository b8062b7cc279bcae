/*
 * Carries XML texts between client processes and the router. Inward, a channel marks a client's
 * document with its own id and the client's process, then posts it to the router. Outward, a text
 * reaches the client apartment, where it is matched by id to the listed channels, and each queues
 * it for its own delivery thread, which calls the client's sinks. The channel list, the id counter
 * and the apartment slot are shared, reached only while the router's objects are held, with the
 * list and counter under the list lock. Waiting bytes are counted per channel and over the
 * process, and a client that lets too much pile up is cut off.
 */
#include "ClientSrv.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "MachConnMgr.h"
#include "Router.h"
#include "TarnelClientLib.h"
#include "common/Logger.h"
#include "platform/share_bound.h"
#include "xmlutil/XmlScanner.h"

using namespace win;

namespace {

// The first call with tag 0x10000000 gives 0x10000001. Once 0xFFFF ids are handed out the result
// is 0, meaning no id, instead of one that runs on into the tag's bits. The caller holds the list
// lock, which guards the counter.
std::uint32_t NextId(std::uint32_t& counter, std::uint32_t tag) {
  ++counter;
  return counter <= 0xFFFF ? (counter | tag) : 0;
}

// Builds an empty response and inserts the document into its data element. A null document gives
// null. The type is pasted in unescaped, so it must be plain text such as the literals used here.
Bstr WrapClientResp(const char* type, const Bstr& doc) {
  if (!doc) return std::nullopt;
  const std::string resp = std::string("<ClientResp>\n\t<type>") + type + "</type>\n\t<data>\n\t</data>\n</ClientResp>\n";
  return InsertXmlAtPath(Bstr(resp), doc, "/ClientResp/data/^");
}

bool Broadcast(const char* type, const Bstr& doc) {
  Bstr resp = WrapClientResp(type, doc);
  if (!resp) {
    LogDropped("wrap a connection document for the clients", doc);
    return false;
  }
  // A post that fails leaves the text with resp, so it can still be logged below.
  if (PostToClientApartment(resp)) return true;
  LogDropped("clients", resp);
  return false;
}

IDispatch* CreateClientSrv() { return new CClientSrv; }
IDispatch* CreateBasicInterface() { return new CBasicInterface; }

}  // namespace

const CRuntimeClass CClientSrv::kClass{"CClientSrv", CreateClientSrv};
const CRuntimeClass CBasicInterface::kClass{"CBasicInterface", CreateBasicInterface};

// The id is taken and the channel linked in under one hold of the list lock. Where the objects are
// already withdrawn, clientId_ stays 0, and the destructor then has no list to leave.
CClientSrv::CClientSrv() {
  const RouterObjectsHold objects;
  // Made as the program ends: in no list, and no id.
  if (!objects) return;
  ClientSide& side = objects->clients;
  std::lock_guard<std::mutex> hold(side.listLock);
  clientId_ = NextId(side.counter, 0x10000000);
  next_ = side.head;
  side.head = this;
  side.slot.Register(objects->clientFactory, DeliverToClients);
}

// The channel must be out of the list before its members go, because deliveries walk that list
// from another thread.
CClientSrv::~CClientSrv() {
  const RouterObjectsHold objects;
  if (!objects) {
    notifyConnPt_.Clear();
    return;
  }
  ClientSide& side = objects->clients;
  {
    std::lock_guard<std::mutex> hold(side.listLock);
    // Walks the links themselves, not the objects, so removing the head needs no case of its own.
    for (CClientSrv** p = &side.head; *p != nullptr; p = &(*p)->next_) {
      if (*p == this) {
        *p = next_;
        break;
      }
    }
  }
  // Done after the list lock is let go, since releasing a sink can call out to another process.
  notifyConnPt_.Clear();
  // Its registrations go with it.
  if (clientId_ != 0) PostThreadMessage(objects->router.ThreadId(), TMU_CLIENT_GONE, clientId_, 0);
}

void* CClientSrv::GetInterface(REFIID iid) {
  return iid == tarnel::IID_IKivoXmlNotifyP ? static_cast<tarnel::IKivoXmlNotifyP*>(this) : nullptr;
}

ConnectionPoint* CClientSrv::GetConnectionPoint(REFIID iid) {
  return iid == tarnel::IID_IKivoXmlNotifyP ? &notifyConnPt_ : nullptr;
}

// A TarnelDoc goes on to the router and a ClientReq is answered here. Text with no root name is
// ignored with S_OK, while any other root is refused. The marks go into a copy, so a failure can
// be logged with the message as it came.
HRESULT CClientSrv::XmlNotify(const Bstr& message, std::int32_t) {
  if (!message) return E_INVALIDARG;
  Bstr copy = message;
  const Bstr root = GetRootName(copy);
  if (!root || root->empty()) return S_OK;
  if (*root == "TarnelDoc") {
    // Answers, registrations and machine services' bounds go by this id: the sender's own word
    // for it does not count.
    if (!SetSenderClientId(copy, clientId_) || !AddClientPidToDoc(copy, SinkPid())) {
      LogDropped("mark a client's document with its ClientId", message);
      return E_INVALIDARG;
    }
    LogDoc(LOG_TYPE_MESSAGE_IO, "InFromClient", copy);
    // Its client's link counts it as not yet answered until it is handed on.
    return PostInFromClients(copy, HoldCallInService()) ? S_OK : E_FAIL;
  }
  if (*root == "ClientReq") {
    OnClientReq(message);
    return S_OK;
  }
  return E_INVALIDARG;
}

int CClientSrv::SinkPid() {
  int pid = 0;
  // The walk goes on over the remaining sinks, but the test for 0 keeps the first process id
  // found.
  notifyConnPt_.ForEachSink([&](IUnknown* sink) {
    if (pid == 0) pid = ObjectPeerPid(sink);
    return S_OK;
  });
  return pid;
}

// Init is the one type answered. When no connection information is cached, nothing is sent back.
void CClientSrv::OnClientReq(const Bstr& text) {
  const Bstr type = GetXmlPath(text, "/ClientReq/type/");
  if (!type || *type != "Init") return;
  const Bstr held = GetCachedConnectionInfo();
  if (held) SendDefaultConnInfo(held);
}

// Sends to this channel alone, where BroadcastDefaultConnInfo gives the same type of response to
// the client apartment to hand out.
void CClientSrv::SendDefaultConnInfo(const Bstr& doc) {
  Bstr resp = WrapClientResp("DefaultConnInfo", doc);
  if (resp) Deliver(std::move(*resp));
}

void CClientSrv::Deliver(std::string text) {
  // Read before the text is moved into the delivery, after which its size would be lost.
  const std::size_t bytes = text.size();
  std::string why;
  const bool queued = delivery_.Push(
      HoldingDelivery(this, [text = std::move(text)](CClientSrv* c) mutable { c->NotifySinks(Bstr(std::move(text))); }),
      bytes, &why);
  // Push answers false only for the delivery that passes a bound and true for those it discards
  // later, so the sinks are cut off once.
  if (!queued) CutOffSinks(notifyConnPt_, "CClientSrv", clientId_, why);
}

// Runs on the channel's delivery thread, or on the caller's when that thread could not be started.
// Each sink is passed its own cookie, and the time limit holds for the calls made in this scope.
void CClientSrv::NotifySinks(const Bstr& text) {
  const CallTimeLimit limit(ScaledTimeout(kClientCallLimitMs));
  notifyConnPt_.ForEachSinkWithCookie([&](IUnknown* sink, std::uint32_t cookie) {
    const HRESULT hr = static_cast<tarnel::IKivoXmlNotifyP*>(sink)->XmlNotify(text, static_cast<std::int32_t>(cookie));
    LogDoc(LOG_TYPE_MESSAGE_IO, "OutToClient", text);
    return hr;
  });
}

void DeliverToClients(void* record, bool discard) {
  // Takes ownership of the record at once, so it is freed on each way out, discarding included.
  std::unique_ptr<RoutedText> text(static_cast<RoutedText*>(record));
  if (!text) return;
  const Bstr doc(std::move(text->text));
  if (discard) {
    LogDropped("clients before exit", doc);
    return;
  }
  const std::uint32_t id = GetClientIdFromDoc(doc);
  // Channels are gathered with a reference each under the lock and served after it. A Release that
  // ends a channel runs its destructor, which takes the same list lock, so doing that inside would
  // deadlock.
  std::vector<CClientSrv*> channels;
  {
    // This thread may outlive the objects when it has not ended in time.
    const RouterObjectsHold objects;
    if (!objects) {
      LogDropped("clients: the program ends", doc);
      return;
    }
    ClientSide& side = objects->clients;
    std::lock_guard<std::mutex> hold(side.listLock);
    for (CClientSrv* c = side.head; c != nullptr; c = c->next_) {
      // A text with id 0x10000002 goes to the channel of that id and to those whose own id is 0; a
      // text with id 0 goes to all. TryAddRef passes over a channel whose last reference has gone
      // but which has not yet left the list.
      if ((id == c->ClientId() || id == 0 || c->ClientId() == 0) && c->TryAddRef()) channels.push_back(c);
    }
  }
  for (CClientSrv* c : channels) {
    c->Deliver(*doc);
    c->Release();
  }
}

// False once the objects are withdrawn (the program ends while the router thread still routes).
bool PostToClientApartment(Bstr& text, ServiceHold sender) {
  const RouterObjectsHold objects;
  return objects && objects->clients.slot.PostText(text, std::move(sender));
}

bool BroadcastDefaultConnInfo(const Bstr& doc) { return Broadcast("DefaultConnInfo", doc); }
bool BroadcastConnInfoUpdate(const Bstr& doc) { return Broadcast("ConnInfoUpdate", doc); }

// ---------------------------------------------------------------------------------------------

namespace {

// The bytes of every object's deliveries waiting, and how many objects have some.
class DeliveryAccount {
 public:
  static DeliveryAccount& Process() {
    static DeliveryAccount* account = new DeliveryAccount;  // outlives every object
    return *account;
  }
  // With 30 MiB held by three busy objects, a 4 MiB delivery for an idle one would pass the 32 MiB
  // total, so it is measured against 32 / (3 + 1) = 8 MiB and let through; one of 10 MiB is not.
  // The added 1 counts the asking object, which is not yet among the busy.
  bool Allows(std::size_t own, std::size_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    // However many clients have nothing waiting, their large deliveries do not pass the bound
    // together.
    if (own == 0 && bytes > ClientDelivery::kMaxAlwaysBytes && total_ + bytes > ClientDelivery::kMaxTotalWaitingBytes)
      return bytes <= ClientDelivery::kMaxTotalWaitingBytes / (busy_ + 1);
    return win::WithinShare(own, bytes, total_, busy_, ClientDelivery::kMaxTotalWaitingBytes);
  }
  // Takes what one object held before and holds now. The busy count moves only when that crosses
  // zero: 0 to 500 adds one, 500 to 200 changes nothing, 200 to 0 takes one off. Callers hold
  // their queue's lock, so the figures cannot shift meanwhile; that lock is taken before this one,
  // and the order must stay so.
  void Change(std::size_t before, std::size_t after) {
    std::lock_guard<std::mutex> hold(lock_);
    total_ = total_ - before + after;
    busy_ += (before == 0 && after > 0) - (before > 0 && after == 0);
  }
  std::size_t Total() {
    std::lock_guard<std::mutex> hold(lock_);
    return total_;
  }

 private:
  std::mutex lock_;
  std::size_t total_ = 0, busy_ = 0;
};

}  // namespace

ClientDelivery::ClientDelivery() {
  try {
    // The thread gets its own shared pointer to the queue and no pointer to this object, which may
    // end before the thread does.
    thread_ = std::thread(Run, queue_);
  } catch (const std::system_error&) {
    PostLogMessage(LOG_TYPE_ERROR, "CClientSrv: no delivery thread; the channel's texts go out on its apartment", nullptr);
  }
}

ClientDelivery::~ClientDelivery() {
  {
    // Set under the lock so that the thread cannot miss it between testing its condition and going
    // to sleep.
    std::lock_guard<std::mutex> hold(queue_->lock);
    queue_->stop = true;
  }
  queue_->wake.notify_one();
  if (!thread_.joinable()) return;
  // Ended by the thread's own last release: it stops once that returns.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    // Waits until the queue is empty, since the thread works off what is left before it stops.
    thread_.join();
  }
}

bool ClientDelivery::Push(std::function<void()> run, std::size_t bytes, std::string* why) {
  if (!thread_.joinable()) {
    run();
    return true;
  }
  // Declared outside the locked block so that the dropped deliveries, and the references they
  // hold, go only after the queue's lock is free.
  std::deque<Item> dropped;
  enum { kNone, kTooMany, kTooLarge, kPastShare } passed = kNone;
  DeliveryAccount& account = DeliveryAccount::Process();
  std::size_t held = 0;
  {
    std::lock_guard<std::mutex> hold(queue_->lock);
    // The channel is already cut off: the delivery is discarded, and true keeps the caller from
    // cutting it off again.
    if (queue_->refused) return true;
    held = queue_->bytes + queue_->inFlight;
    // With 15 MiB waiting, a further 2 MiB is too large for the 1 MiB left. The std::min matters
    // when a single oversized text waits: 20 MiB counts as 16, leaving 0, where a plain
    // subtraction would wrap round. With no delivery waiting the byte bound is skipped, and only
    // the share over all is checked.
    if (queue_->deliveries >= kMaxWaiting) {
      passed = kTooMany;
    } else if (queue_->deliveries > 0 && bytes > kMaxWaitingBytes - std::min(queue_->bytes, kMaxWaitingBytes)) {
      passed = kTooLarge;
    } else if (!account.Allows(held, bytes)) {
      passed = kPastShare;
    }
    if (passed == kNone) {
      queue_->items.push_back(Item{std::move(run), bytes, false});
      ++queue_->deliveries;
      queue_->bytes += bytes;
      account.Change(held, queue_->bytes + queue_->inFlight);
    } else {
      queue_->refused = true;
      // Takes the waiting news along with the deliveries, which is why the news count is reset
      // too.
      dropped.swap(queue_->items);
      queue_->deliveries = queue_->bytes = queue_->news = 0;
      // The one on its way stays counted until its call returns.
      account.Change(held, queue_->inFlight);
    }
  }
  if (passed == kNone) {
    queue_->wake.notify_one();
    return true;
  }
  if (why != nullptr) {
    char text[160];
    if (passed == kPastShare) {
      std::snprintf(text, sizeof text,
                    "%zu bytes of deliveries, more than its share of the %zu bytes all clients' deliveries may hold "
                    "(%zu held)",
                    held + bytes, kMaxTotalWaitingBytes, account.Total());
    } else {
      std::snprintf(text, sizeof text, passed == kTooMany ? "more than %zu deliveries" : "more than %zu bytes of deliveries",
                    passed == kTooMany ? kMaxWaiting : kMaxWaitingBytes);
    }
    *why = text;
  }
  return false;
}

bool ClientDelivery::PushNews(std::function<void()> run, bool* first) {
  if (first != nullptr) *first = false;
  if (!thread_.joinable()) {
    run();
    return true;
  }
  {
    std::lock_guard<std::mutex> hold(queue_->lock);
    if (queue_->refused) return true;
    if (queue_->news >= kMaxNewsWaiting) {
      // With 256 waiting, the next one dropped sets first and those after it do not, until some
      // news is queued again. A caller can so report each run of drops once.
      if (first != nullptr) *first = !queue_->newsDropped;
      queue_->newsDropped = true;
    } else {
      queue_->items.push_back(Item{std::move(run), 0, true});
      ++queue_->news;
      queue_->newsDropped = false;
      // A moved-from std::function need not be empty, so it is cleared by hand for the test below
      // to mean that the news was dropped.
      run = nullptr;
    }
  }
  // A dropped one lets its reference go here, outside the lock.
  if (run) return false;
  queue_->wake.notify_one();
  return true;
}

void ClientDelivery::Run(const std::shared_ptr<Queue>& queue) {
  CoInitialize();
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock<std::mutex> hold(queue->lock);
      queue->wake.wait(hold, [&] { return queue->stop || !queue->items.empty(); });
      // Empty after the wait means that stop was set. While items remain, the loop goes on
      // delivering them even after stop.
      if (queue->items.empty()) break;
      Item& item = queue->items.front();
      if (item.news) {
        --queue->news;
      } else {
        --queue->deliveries;
        // The bytes pass from waiting to in flight in one change to the account. A text of 1 MiB
        // counts 1 while it waits and 2 while its call is under way.
        const std::size_t before = queue->bytes + queue->inFlight;
        queue->bytes -= item.bytes;
        queue->inFlight = kCopiesInFlight * item.bytes;
        DeliveryAccount::Process().Change(before, queue->bytes + queue->inFlight);
      }
      // Moved out before pop_front, which destroys the item the reference names.
      next = std::move(item.run);
      queue->items.pop_front();
    }
    // Called without the lock, so others can go on queueing while a slow client holds this thread.
    next();
    // Its reference goes here, outside the lock: it may be the object's last.
    next = nullptr;
    // The object may be gone by now; the queue lives on through this thread's own pointer. If the
    // queue was refused during the call, its waiting bytes are already 0 and only the part in
    // flight is taken off here.
    std::lock_guard<std::mutex> hold(queue->lock);
    if (queue->inFlight > 0) {
      DeliveryAccount::Process().Change(queue->bytes + queue->inFlight, queue->bytes);
      queue->inFlight = 0;
    }
  }
  CoUninitialize();
}

void CutOffSinks(ConnectionPoint& point, const char* object, std::uint32_t id, const std::string& why) {
  char text[320];
  std::snprintf(text, sizeof text, "%s 0x%08X: its client let %s wait: cut off", object, static_cast<unsigned>(id),
                why.c_str());
  PostLogMessage(LOG_TYPE_ERROR, text, nullptr);
  // The walk needs the sinks still in place, so the point is cleared only after each peer is cut
  // off.
  point.ForEachSink([&](IUnknown* sink) {
    CutOffPeer(sink, "too many deliveries waiting");
    return S_OK;
  });
  point.Clear();
}

// ---------------------------------------------------------------------------------------------

void* CBasicInterface::GetInterface(REFIID iid) {
  return iid == tarnel::IID_IKivoXmlNotifyP ? static_cast<tarnel::IKivoXmlNotifyP*>(this) : nullptr;
}

ConnectionPoint* CBasicInterface::GetConnectionPoint(REFIID iid) {
  return iid == tarnel::DIID_IBasicInterfaceP ? &basicConnPt_ : nullptr;
}

// The caller's magic number becomes the ClientId, in eight hex digits: 31 gives 0000001F. This
// object has no id of its own and is not in the channel list, so DeliverToClients never picks it.
// A document that cannot take the block under a TarnelDoc root gets E_OUTOFMEMORY.
HRESULT CBasicInterface::XmlNotify(const Bstr& message, std::int32_t magic) {
  if (!message) return E_INVALIDARG;
  char block[160];
  std::snprintf(block, sizeof block,
                "\n\t<TarnelClientLibInfo>\n\t\t<ClientType>BasicInterface</ClientType>\n\t\t<ClientId>%08X</ClientId>\n"
                "\t</TarnelClientLibInfo>\n",
                static_cast<unsigned>(magic));
  Bstr doc = InsertXmlAtPath(message, Bstr(block), "/TarnelDoc/^");
  if (!doc || GetRootName(doc) != Bstr("TarnelDoc")) return E_OUTOFMEMORY;
  return PostInFromClients(doc, HoldCallInService()) ? S_OK : E_FAIL;
}
