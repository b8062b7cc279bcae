// The bridge's own interfaces between its threads: the machine connection information kept by the
// comm pump, and the level-2 connection of an automation object.
#pragma once

#include "platform/objlink.h"

inline constexpr win::IID IID_IConnectionInfoP = win::MakeGuid("{97D12469-45FE-4286-92F5-8BE2F2E94321}");
inline constexpr win::IID IID_IL2InterfaceP = win::MakeGuid("{0BFA14A5-AEEF-46E3-8F4D-2089B04F2AB7}");
inline constexpr win::IID DIID_IL2NotifyInterfaceP = win::MakeGuid("{591F252C-8AD1-4408-B171-A44FCE09B944}");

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
