/*
 * Hands out the router's four kinds of object through their class factories, and publishes the
 * service object in the running object table. The getters share Create, which differs only in the
 * factory member it is given. The constructor locks the application and the destructor unlocks it,
 * while g_inRot lets one instance at a time own the table entry.
 */
#include "KivoService.h"

#include "TarnelClientLib.h"
#include "common/AppLock.h"

using namespace win;

namespace {
bool g_inRot = false;  // only touched on the service apartment

IDispatch* CreateKivoService() { return new CKivoService; }

// One of the program's factories; refused once the program's objects are going.
HRESULT Create(COleObjectSTAFactory CTarnelClientLibObjects::*factory, IUnknown** iFace) {
  if (iFace == nullptr) return E_INVALIDARG;
  *iFace = nullptr;
  // Held until CreateInstance returns, because the factory is a member of the objects it guards.
  const RouterObjectsHold objects;
  if (!objects) return RPC_E_DISCONNECTED;
  IClassFactory* cf = (objects.operator->()->*factory).GetClassFactory();
  if (cf == nullptr) return E_FAIL;
  return cf->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(iFace));
}
}  // namespace

const CRuntimeClass CKivoService::kClass{"CKivoService", CreateKivoService};

bool ServiceObjectIsActive() { return g_inRot; }

CKivoService::CKivoService() {
  CAppLock::LockApp();
  if (!g_inRot) {
    DWORD cookie = 0;
    // A weak entry doesn't count as a reference, so the object can still reach its final release
    // while it is listed.
    if (SUCCEEDED(RegisterActiveObject(static_cast<IDispatch*>(this), tarnel::CLSID_TarnelClientLibP, ACTIVEOBJECT_WEAK,
                                       &cookie))) {
      rotCookie_ = cookie;
      g_inRot = true;
    }
  }
}

void CKivoService::OnFinalRelease() {
  // An instance that found the entry taken has cookie 0 and leaves the other's entry alone.
  if (g_inRot && rotCookie_ != 0) {
    g_inRot = false;
    RevokeActiveObject(rotCookie_);
    rotCookie_ = 0;
  }
  delete this;
}

CKivoService::~CKivoService() { CAppLock::UnlockApp(); }

void* CKivoService::GetInterface(REFIID iid) {
  if (iid == tarnel::IID_IKivoXmlServiceP) return static_cast<tarnel::IKivoXmlServiceP*>(this);
  if (iid == tarnel::DIID_ITarnelClientLibP) return static_cast<IDispatch*>(this);
  return nullptr;
}

HRESULT CKivoService::GetClientInterface(IUnknown** f) {
  return Create(&CTarnelClientLibObjects::clientFactory, f);
}
HRESULT CKivoService::GetMachineInterface(IUnknown** f) {
  return Create(&CTarnelClientLibObjects::machFactory, f);
}
HRESULT CKivoService::GetBasicInterface(IUnknown** f) {
  return Create(&CTarnelClientLibObjects::basicFactory, f);
}
HRESULT CKivoService::GetConnMgrInterface(IUnknown** f) {
  return Create(&CTarnelClientLibObjects::mgrFactory, f);
}
