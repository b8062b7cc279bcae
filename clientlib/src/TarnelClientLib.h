// The router's program-wide objects, made in this order and destroyed in the reverse order.
#pragma once

#include <cstdint>
#include <optional>

#include "ClientSrv.h"
#include "KivoService.h"
#include "MachConnMgr.h"
#include "MachSvc.h"
#include "NotifyRegistry.h"
#include "Router.h"
#include "common/StaFactory.h"

// Starting values of the id counters and the registry's seed (the tick count unless set).
struct RouterCounters {
  std::uint32_t client = 0;
  std::uint32_t mach = 0;
  std::uint32_t machConn = 0;
  std::optional<std::uint32_t> registrySeed;
};
// The one injection point for tests: applies to the next CTarnelClientLibObjects made.
void SetRouterCountersForTesting(const RouterCounters& counters);

class CTarnelClientLibObjects {
 public:
  CTarnelClientLibObjects();
  ~CTarnelClientLibObjects();
  CTarnelClientLibObjects(const CTarnelClientLibObjects&) = delete;
  CTarnelClientLibObjects& operator=(const CTarnelClientLibObjects&) = delete;

  // Forgets the objects once every member is gone.
  struct Unpublish {
    ~Unpublish();
  } unpublish;
  // Each side's state outlives its factory's thread, which may still hand records back.
  ClientSide clients;
  COleObjectSTAFactory basicFactory;
  COleObjectSTAFactory clientFactory;
  MachineSide machines;
  ManagerSide managers;
  COleObjectSTAFactory mgrFactory;
  COleObjectSTAFactory machFactory;
  CNotifyRegistry registry;
  COleObjectSTAFactory serviceFactory;
  CRouter router;
};

// The program's objects (null before they are made and after they are gone).
CTarnelClientLibObjects* RouterObjects();

// For an object released when the program may be ending (its apartment gone, the last reference
// dropped on another thread): the program's objects, or null once they are going; they stay
// while the hold lasts.
class RouterObjectsHold {
 public:
  RouterObjectsHold();
  ~RouterObjectsHold();
  RouterObjectsHold(const RouterObjectsHold&) = delete;
  RouterObjectsHold& operator=(const RouterObjectsHold&) = delete;
  explicit operator bool() const { return objects_ != nullptr; }
  CTarnelClientLibObjects* operator->() const { return objects_; }

 private:
  CTarnelClientLibObjects* objects_;
};
