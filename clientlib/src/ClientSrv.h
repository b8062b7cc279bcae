// Client endpoints: the client channel (answers and notifications come back on it by its
// ClientId) and the one-way client channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "CmdTarget.h"
#include "Router.h"
#include "clientlib/TarnelClientLibP.h"
#include "common/StaFactory.h"

class CClientSrv;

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
  std::uint32_t ClientId() const { return clientId_; }

  static const CRuntimeClass kClass;

 private:
  ~CClientSrv() override;
  void* GetInterface(win::REFIID iid) override;
  win::ConnectionPoint* GetConnectionPoint(win::REFIID iid) override;

  win::ConnectionPoint notifyConnPt_{Identity(), tarnel::IID_IKivoXmlNotifyP};
  std::uint32_t clientId_ = 0;
  CClientSrv* next_ = nullptr;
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
