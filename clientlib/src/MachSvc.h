// Machine endpoints: the machine channel of each machine-services process.
#pragma once

#include <atomic>
#include <cstdint>

#include "CmdTarget.h"
#include "Router.h"
#include "clientlib/TarnelClientLibP.h"
#include "common/StaFactory.h"

class CMachSvc;

// The machine side's process-wide state; the list is only touched on the machine apartment.
struct MachineSide {
  CMachSvc* head = nullptr;
  std::uint32_t counter = 0;
  ApartmentSlot slot;
};

class CMachSvc final : public CCmdTarget, public tarnel::IKivoXmlNotifyP {
 public:
  CMachSvc();
  CMDTARGET_FORWARD_IUNKNOWN
  // Always S_OK.
  win::HRESULT XmlNotify(const Bstr& message, std::int32_t magic) override;

  bool OnNotifyResponse(const Bstr& text);
  bool OnConnectionInfo(const Bstr& text);
  std::uint32_t MachId() const { return machId_; }

  static const CRuntimeClass kClass;

 private:
  ~CMachSvc() override;
  void* GetInterface(win::REFIID iid) override;
  win::ConnectionPoint* GetConnectionPoint(win::REFIID iid) override;

  win::ConnectionPoint notifyConnPt_{Identity(), tarnel::IID_IKivoXmlNotifyP};
  std::uint32_t machId_ = 0;
  Bstr connectionDoc_;  // the last connection document, none until the first
  CMachSvc* next_ = nullptr;
  friend void DeliverToMachines(void* text, bool discard);
};

void DeliverToMachines(void* text, bool discard);
bool PostToMachineApartment(Bstr& text);
