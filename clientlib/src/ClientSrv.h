// Client endpoints: the client channel (answers and notifications come back on it by its
// ClientId) and the one-way client channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "CmdTarget.h"
#include "Router.h"
#include "clientlib/TarnelClientLibP.h"
#include "common/StaFactory.h"

class CClientSrv;

// An object's calls into its client's sinks go out in order on a thread of the object's own, so
// that a client slow to answer holds up only its own deliveries. Each queued delivery holds a
// reference to its object.
class ClientDelivery {
 public:
  // Deliveries that may wait, and the bytes of their texts (one may always wait, whatever its
  // size); a client that lets more pile up is cut off. The bridge's largest texts (status lists,
  // the machine configuration) are some tens of KiB.
  static constexpr std::size_t kMaxWaiting = 4096;
  static constexpr std::size_t kMaxWaitingBytes = std::size_t{16} << 20;
  // What all objects' deliveries may hold together: past it, a client whose deliveries would hold
  // more than its share (platform/share_bound.h) is cut off as past its own bound, so that the one
  // letting the most pile up goes first; a client with nothing waiting is never cut off for it.
  static constexpr std::size_t kMaxTotalWaitingBytes = std::size_t{32} << 20;
  // A delivery on its way to a sink counts as what it holds until the call returns: its text and
  // the call's frame.
  static constexpr std::size_t kCopiesInFlight = 2;
  // Past the bound over all, a client with nothing waiting may still have a delivery up to this
  // size whatever its share (the bridge's texts are far smaller); a larger one only within its
  // share, as when it has some waiting.
  static constexpr std::size_t kMaxAlwaysBytes = std::size_t{256} << 10;
  // News (a text that only tells that something happened) that may wait; it counts toward
  // neither bound above, and beyond this more of it is dropped.
  static constexpr std::size_t kMaxNewsWaiting = 256;

  ClientDelivery();
  ~ClientDelivery();
  ClientDelivery(const ClientDelivery&) = delete;
  ClientDelivery& operator=(const ClientDelivery&) = delete;
  // Queues `run`, a delivery of `bytes`, after those queued before it; false when it would pass
  // a bound (`why` says which): then every waiting one is dropped, and so is every later one.
  // The caller holds a reference to the object across the call (the dropped ones let theirs go
  // here).
  bool Push(std::function<void()> run, std::size_t bytes = 0, std::string* why = nullptr);
  // Queues news the same way; false when kMaxNewsWaiting of it wait already and it is dropped,
  // `first` telling whether it is the first dropped since news was last queued.
  bool PushNews(std::function<void()> run, bool* first = nullptr);

 private:
  struct Item {
    std::function<void()> run;
    std::size_t bytes = 0;
    bool news = false;
  };
  struct Queue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Item> items;
    std::size_t deliveries = 0;  // waiting, news apart
    std::size_t bytes = 0;
    std::size_t inFlight = 0;  // what the delivery being made holds (kCopiesInFlight of its text)
    std::size_t news = 0;
    bool newsDropped = false;
    bool stop = false;
    bool refused = false;
  };
  static void Run(const std::shared_ptr<Queue>& queue);
  // Shared with the thread: the last delivery's release may end the object on that thread.
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread thread_;
};

// A delivery of `object`'s that holds a reference to it until it is run or dropped.
template <class T, class Fn>
std::function<void()> HoldingDelivery(T* object, Fn fn) {
  object->AddRef();
  std::shared_ptr<T> held(object, [](T* o) { o->Release(); });
  return [held, fn = std::move(fn)]() mutable { fn(held.get()); };
}

// Cuts off the processes of a point's sinks (their references here go, as if they had died) and
// lets the sinks go, with an error record naming the object and what its client let wait.
void CutOffSinks(win::ConnectionPoint& point, const char* object, std::uint32_t id, const std::string& why);

// The client side's process-wide state.
struct ClientSide {
  std::mutex listLock;                // the client-list lock
  CClientSrv* head = nullptr;         // newest first
  std::uint32_t counter = 0;          // ids handed out so far
  ApartmentSlot slot;
};

class CClientSrv final : public CCmdTarget, public tarnel::IKivoXmlNotifyP {
 public:
  CClientSrv();
  CMDTARGET_FORWARD_IUNKNOWN
  win::HRESULT XmlNotify(const Bstr& message, std::int32_t magic) override;

  // The process of the client's sink (0 when none is advised, or it is of this process).
  int SinkPid();
  void OnClientReq(const Bstr& text);
  void SendDefaultConnInfo(const Bstr& doc);
  void NotifySinks(const Bstr& text);
  // Queues a text for this channel's sinks, after those queued before it; the caller holds a
  // reference to the channel.
  void Deliver(std::string text);
  std::uint32_t ClientId() const { return clientId_; }

  static const CRuntimeClass kClass;

 private:
  ~CClientSrv() override;
  void* GetInterface(win::REFIID iid) override;
  win::ConnectionPoint* GetConnectionPoint(win::REFIID iid) override;

  win::ConnectionPoint notifyConnPt_{Identity(), tarnel::IID_IKivoXmlNotifyP};
  std::uint32_t clientId_ = 0;
  CClientSrv* next_ = nullptr;
  ClientDelivery delivery_;
  friend void DeliverToClients(void* text, bool discard);
};

class CBasicInterface final : public CCmdTarget, public tarnel::IKivoXmlNotifyP {
 public:
  CBasicInterface() = default;
  CMDTARGET_FORWARD_IUNKNOWN
  win::HRESULT XmlNotify(const Bstr& message, std::int32_t magic) override;
  // XmlNotifyEvent: does nothing.
  win::HRESULT Invoke(win::DISPID id, win::WORD, win::DISPPARAMS*, win::VARIANT*) override {
    return id == 1 ? win::S_OK : win::DISP_E_MEMBERNOTFOUND;
  }

  static const CRuntimeClass kClass;

 private:
  ~CBasicInterface() override = default;
  void* GetInterface(win::REFIID iid) override;
  win::ConnectionPoint* GetConnectionPoint(win::REFIID iid) override;
  win::ConnectionPoint basicConnPt_{Identity(), tarnel::DIID_IBasicInterfaceP};
};

// The client apartment's delivery callback (a posted RoutedText*).
void DeliverToClients(void* text, bool discard);
// Hands a text to the client apartment; false (holder keeps it) when no channel has ever
// registered there or the post fails.
bool PostToClientApartment(Bstr& text, win::ServiceHold sender = nullptr);
bool BroadcastDefaultConnInfo(const Bstr& doc);
bool BroadcastConnInfoUpdate(const Bstr& doc);
