#include "TarnelClientLib.h"

#include <atomic>
#include <shared_mutex>

#include "common/Logger.h"

using namespace win;

namespace {
std::atomic<CTarnelClientLibObjects*> g_objects{nullptr};
// Held shared by RouterObjectsHold, alone while the objects are withdrawn.
std::shared_mutex g_objectsLock;
RouterCounters g_counters;
// RouterObjectsHold's taken on this thread.
thread_local int t_holds = 0;

}  // namespace

void SetRouterCountersForTesting(const RouterCounters& counters) { g_counters = counters; }

CTarnelClientLibObjects* RouterObjects() { return g_objects.load(); }

CTarnelClientLibObjects::CTarnelClientLibObjects()
    : basicFactory((g_objects.store(this), tarnel::CLSID_BasicSvc), &CBasicInterface::kClass, false,
                   tarnel::kBasicSvcProgId),
      clientFactory(tarnel::CLSID_ClientSrv, &CClientSrv::kClass, false, tarnel::kClientSrvProgId),
      mgrFactory(tarnel::CLSID_MachConnMgr, &CMachConnMgr::kClass, false, tarnel::kMachConnMgrProgId),
      machFactory(tarnel::CLSID_MachSvc, &CMachSvc::kClass, false, tarnel::kMachSvcProgId),
      registry(g_counters.registrySeed.value_or(GetTickCount())),
      serviceFactory(tarnel::CLSID_TarnelClientLibP, &CKivoService::kClass, false, tarnel::kServiceProgId),
      router(registry) {
  tarnel::RegisterTarnelInterfaces();
  clients.counter = g_counters.client;
  machines.counter = g_counters.mach;
  managers.counter = g_counters.machConn;
  RegisterConnectionStatusSlot();
}

CTarnelClientLibObjects::~CTarnelClientLibObjects() {
  // The apartments end while the router and every side are still there for what they release;
  // objects that peers still hold are released later, and then find the objects gone.
  serviceFactory.EndThread();
  mgrFactory.EndThread();
  machFactory.EndThread();
  clientFactory.EndThread();
  basicFactory.EndThread();
  std::unique_lock<std::shared_mutex> hold(g_objectsLock);
  g_objects.store(nullptr);
}

CTarnelClientLibObjects::Unpublish::~Unpublish() { g_objects.store(nullptr); }

RouterObjectsHold::RouterObjectsHold() {
  // Taken once per thread: a hold within a hold only reads the objects.
  if (t_holds++ == 0) g_objectsLock.lock_shared();
  objects_ = g_objects.load();
}

RouterObjectsHold::~RouterObjectsHold() {
  if (--t_holds == 0) g_objectsLock.unlock_shared();
}
