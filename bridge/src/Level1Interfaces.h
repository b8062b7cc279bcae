// The bridge's own interfaces between its threads: the machine connection information kept by the
// comm pump, and the level-2 connection of an automation object.
#pragma once

#include "clientlib/TarnelClientLibP.h"
#include "platform/objlink.h"

using tarnel::DIID_IL2NotifyInterfaceP;
using tarnel::IID_IConnectionInfoP;
using tarnel::IID_IL2InterfaceP;

struct IConnectionInfoP : win::IUnknown {
  virtual win::HRESULT GetMachineId(win::LONG* value) = 0;   // slot 3
  virtual win::HRESULT GetClientId(win::LONG* value) = 0;    // slot 4
  virtual win::HRESULT GetSessionKey(win::LONG* value) = 0;  // slot 5
  virtual win::HRESULT GetErrorInfo(Bstr* value) = 0;        // slot 6
  virtual win::HRESULT GetSWVersion(Bstr* value) = 0;        // slot 7
  virtual win::HRESULT GetSerialNumber(Bstr* value) = 0;     // slot 8

 protected:
  ~IConnectionInfoP() = default;
};

struct IL2InterfaceP : win::IUnknown {
  virtual win::HRESULT XmlNotify(const Bstr& text) = 0;  // slot 3
  virtual win::HRESULT GetL2Id(win::LONG* id) = 0;       // slot 4

 protected:
  ~IL2InterfaceP() = default;
};

// Makes both interfaces known to the marshaller (idempotent).
void RegisterLevel1Interfaces();
