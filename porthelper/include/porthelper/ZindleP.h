// The port helper's automation interface: class, dispatch interface and dispatch ids.
#pragma once

#include "platform/objlink.h"

inline constexpr const char* kZindleProgId = "ZindleP.Application";
inline constexpr win::CLSID CLSID_ZindleP = win::MakeGuid("{84F0F7E5-84FA-4BD3-B6F7-26E9569FE34E}");
inline constexpr win::IID DIID_IZindleP = win::MakeGuid("{9B8313AE-109B-4DDB-9B93-24B83F6B6D1B}");
inline constexpr win::GUID LIBID_ZindleP = win::MakeGuid("{E21D2D21-14AA-4F0B-B792-A74A2EFF0EA3}");

enum ZindleDispId : win::DISPID {
  DISPID_EnumCommunicationPorts = 1,         // ()
  DISPID_GetAvailableSerialPort = 2,         // () -> long
  DISPID_GetAvailableModemPort = 3,          // () -> long
  DISPID_ReleaseComPort = 4,                 // (long port)
  DISPID_LockSerialPort = 5,                 // (long port) -> bool
  DISPID_LockModemPort = 6,                  // (long port) -> bool
  DISPID_GetUSBDevicePathFromSerialNum = 7,  // (text) -> text
  DISPID_DefaultUSBDevicePath = 8,           // () -> text
  DISPID_USBDeviceAvailable = 9,             // (text) -> bool
  DISPID_InitializeServer = 10,              // () -> bool
  DISPID_ProcessUSBDeviceChange = 11,        // (bool bRemoval)
};

// Makes IZindleP known to the marshaller (a dispatch interface).
inline void RegisterZindleInterfaces() { win::RegisterDispInterface(DIID_IZindleP, "IZindleP"); }
