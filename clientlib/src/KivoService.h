// The service object "TarnelClientLibP.Application": the one published class, from which every
// other router object is obtained.
#pragma once

#include "CmdTarget.h"
#include "clientlib/TarnelClientLibP.h"
#include "common/StaFactory.h"

class CKivoService final : public CCmdTarget, public tarnel::IKivoXmlServiceP {
 public:
  CKivoService();
  CMDTARGET_FORWARD_IUNKNOWN
  win::HRESULT GetClientInterface(win::IUnknown** iFace) override;
  win::HRESULT GetMachineInterface(win::IUnknown** iFace) override;
  win::HRESULT GetBasicInterface(win::IUnknown** iFace) override;
  win::HRESULT GetConnMgrInterface(win::IUnknown** iFace) override;

  static const CRuntimeClass kClass;

 private:
  ~CKivoService() override;
  void* GetInterface(win::REFIID iid) override;
  void OnFinalRelease() override;
  win::DWORD rotCookie_ = 0;
};

// Whether an entry of the service object is in the running object table (service apartment only).
bool ServiceObjectIsActive();
