// Client endpoints: the client channel (answers and notifications come back on it by its
// ClientId) and the one-way client channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// A channel's texts for its sinks go out in order on a thread of the channel's own, so that a
// client slow to answer holds up only its own deliveries. Each queued text holds its channel.
class ClientDelivery {
 public:
  ClientDelivery();
  ~ClientDelivery();
  ClientDelivery(const ClientDelivery&) = delete;
  ClientDelivery& operator=(const ClientDelivery&) = delete;
  // Takes the caller's reference to the channel, given back once the text has gone out.
  void Push(CClientSrv* channel, std::string text);

 private:
  struct Queue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<CClientSrv*, std::string>> texts;
    bool stop = false;
  };
  static void Run(const std::shared_ptr<Queue>& queue);
  // Shared with the thread: the last text's release may end the channel on that thread.
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread thread_;
};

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

  void OnClientReq(const Bstr& text);
  void SendDefaultConnInfo(const Bstr& doc);
  void NotifySinks(const Bstr& text);
  // Queues a text for this channel's sinks, after those queued before it.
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

// The client apartment's delivery callback (a posted std::string*).
void DeliverToClients(void* text, bool discard);
// Hands a text to the client apartment; false (holder keeps it) when no channel has ever
// registered there or the post fails.
bool PostToClientApartment(Bstr& text);
bool BroadcastDefaultConnInfo(const Bstr& doc);
bool BroadcastConnInfoUpdate(const Bstr& doc);
