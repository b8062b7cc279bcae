// The TarnelClientLibP type library: the interfaces, dispatch interfaces and classes shared by the
// router, machine services, the bridge and the loggers of every program, with their ids, and the
// descriptions that carry their calls across apartments and processes. The logger's own types
// (ILoggerP, ILoggerNotifyP, LoggerP) are declared with the logger in common/Logger.h.
#pragma once

#include <cstdint>

#include "common/Logger.h"
#include "platform/objlink.h"

namespace tarnel {

using win::HRESULT;
using win::IUnknown;
using win::MakeGuid;

// Library id, version 1.0, locale 0x409.
inline constexpr win::GUID LIBID_TarnelClientLibP = MakeGuid("{EFB44DC1-9789-4895-8EC8-B68F8B68CB72}");
constexpr std::uint16_t kTypeLibMajor = 1;
constexpr std::uint16_t kTypeLibMinor = 0;

// 0-23: the library's type descriptions, in its order.
inline constexpr win::IID IID_IKivoXmlNotifyP = MakeGuid("{452153B8-73EA-4C9D-B1C0-5DB7FB829CE6}");
inline constexpr win::IID IID_IKivoXmlServiceP = MakeGuid("{207EDA32-EAE4-45D6-85C5-E4356D5E7061}");
inline constexpr win::IID DIID_ITarnelClientLibP = MakeGuid("{BF43F9AF-FE71-4C14-9587-7019BA26A65B}");
inline constexpr win::CLSID CLSID_TMClientSvcP = MakeGuid("{D73CCED4-B3BA-406D-AEB8-4AD526D63A2C}");
inline constexpr win::CLSID CLSID_TMMachSvcP = MakeGuid("{63EE0D34-8541-420E-AC76-8ED1851DCA13}");
inline constexpr win::CLSID CLSID_TarnelClientLibP = MakeGuid("{51D3ACCF-659B-4BFB-AB34-3F5FEE0DC902}");
inline constexpr win::IID DIID_IBasicInterfaceP = MakeGuid("{EE4D4D24-F438-4A7E-B686-296F552010F7}");
inline constexpr win::CLSID CLSID_BasicInterfaceP = MakeGuid("{DA6526CC-DCBD-4195-8F65-1F8A686873C7}");
inline constexpr win::IID IID_IL2InterfaceP = MakeGuid("{0BFA14A5-AEEF-46E3-8F4D-2089B04F2AB7}");
inline constexpr win::IID DIID_IL2NotifyInterfaceP = MakeGuid("{591F252C-8AD1-4408-B171-A44FCE09B944}");
inline constexpr win::CLSID CLSID_L2InterfaceP = MakeGuid("{794E0116-56C7-4987-ADBF-5A915A5C5035}");
inline constexpr win::IID IID_IMachConnMgrP = MakeGuid("{08FA678F-C7D5-4E58-BBA6-A76C95B9AEF6}");
inline constexpr win::IID DIID_IMachConnMgrNotifyP = MakeGuid("{A6DB4423-CBA7-42D5-9F12-309DE5FB0EFA}");
inline constexpr win::CLSID CLSID_MachConnMgrP = MakeGuid("{0C73FD86-9289-4AD8-B3AB-1EDD2150BF4F}");
// 14 ILoggerP, 15 ILoggerNotifyP: common/Logger.h.
inline constexpr win::IID IID_ILoggerSinkCtrlP = MakeGuid("{7F29DA8E-EF2C-4163-9502-0BC53A35A597}");
// 17 LoggerP: common/Logger.h (CLSID_LoggerP).
inline constexpr win::IID IID_IConnectionInfoP = MakeGuid("{97D12469-45FE-4286-92F5-8BE2F2E94321}");
inline constexpr win::CLSID CLSID_ConnectionInfoP = MakeGuid("{B249A744-E2F6-40F2-95D1-6F839639E78A}");
inline constexpr win::IID DIID_IIfaceBaseP = MakeGuid("{4800B736-888E-4F35-9863-26360CF7BFF3}");
inline constexpr win::CLSID CLSID_IfaceBaseP = MakeGuid("{61D97B22-C31E-40C7-8E8D-0EFDF7D832BB}");
inline constexpr win::IID DIID_IFennixIfaceP = MakeGuid("{CB53947A-BE72-4C5D-8523-20072E6A4B57}");
inline constexpr win::CLSID CLSID_FennixIfaceP = MakeGuid("{5E805453-40D7-4AF2-A88F-9DE8E8D5DC35}");

// The router's classes (ProgID, class id). Only the service object is published.
constexpr const char* kServiceProgId = "TarnelClientLibP.Application";
constexpr const char* kClientSrvProgId = "ClientLibP.ClientSrv";
constexpr const char* kBasicSvcProgId = "ClientLibP.BasicSvc";
constexpr const char* kMachSvcProgId = "ClientLibP.MachSvc";
constexpr const char* kMachConnMgrProgId = "ClientLibP.MachConnMgr";
inline constexpr win::CLSID CLSID_ClientSrv = CLSID_TMClientSvcP;
inline constexpr win::CLSID CLSID_BasicSvc = CLSID_BasicInterfaceP;
inline constexpr win::CLSID CLSID_MachSvc = MakeGuid("{9F677CAF-DD31-4213-ADFC-BE5A3C4D1556}");
inline constexpr win::CLSID CLSID_MachConnMgr = IID_IMachConnMgrP;

// The machine-services document object, single use: each creation is a new process.
constexpr const char* kMachSvcsDocProgId = "TarnelMachSvcsP.Document";
inline constexpr win::CLSID CLSID_TarnelMachSvcsDoc = MakeGuid("{F5A59C0A-1FD9-4AD9-936B-566A009B9B9C}");

// Carries every XML document of the system, both ways.
struct IKivoXmlNotifyP : IUnknown {
  virtual HRESULT XmlNotify(const Bstr& message, std::int32_t magic) = 0;  // slot 3

 protected:
  ~IKivoXmlNotifyP() = default;
};

// The service object's face: each call makes a new object of the router.
struct IKivoXmlServiceP : IUnknown {
  virtual HRESULT GetClientInterface(IUnknown** iFace) = 0;   // slot 3
  virtual HRESULT GetMachineInterface(IUnknown** iFace) = 0;  // slot 4
  virtual HRESULT GetBasicInterface(IUnknown** iFace) = 0;    // slot 5
  virtual HRESULT GetConnMgrInterface(IUnknown** iFace) = 0;  // slot 6

 protected:
  ~IKivoXmlServiceP() = default;
};

// The machine connection manager.
struct IMachConnMgrP : IUnknown {
  virtual HRESULT OpenMachConnection(const Bstr& connInfo, Bstr* ret) = 0;  // slot 3
  virtual HRESULT CloseMachConnection(const Bstr& connectID) = 0;          // slot 4
  virtual HRESULT Reconnect(const Bstr& connInfo, Bstr* ret) = 0;          // slot 5

 protected:
  ~IMachConnMgrP() = default;
};

// Dispatch ids of the dispinterfaces.
constexpr win::DISPID DISPID_ConnStatusChange = 1;  // IMachConnMgrNotifyP (BSTR connectID, BSTR status)
constexpr win::DISPID DISPID_XmlNotifyEvent = 1;    // IL2NotifyInterfaceP (BSTR msg)
constexpr win::DISPID DISPID_GetL2Connect = 1;      // IIfaceBaseP () -> IUnknown*
constexpr win::DISPID DISPID_RegisterLogger = 1;    // IFennixIfaceP (IUnknown* logger, BSTR name) -> VARIANT_BOOL

// Makes IKivoXmlNotifyP, IKivoXmlServiceP, IMachConnMgrP and the dispinterfaces known to the
// marshaller (idempotent; every program using them calls it before the first call).
void RegisterTarnelInterfaces();

// Fires ConnStatusChange(connectID, status) on an IMachConnMgrNotifyP sink (its IDispatch).
HRESULT FireConnStatusChange(IUnknown* sink, const Bstr& connectID, const Bstr& status);

}  // namespace tarnel
