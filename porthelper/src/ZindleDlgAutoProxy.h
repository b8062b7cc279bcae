// The port helper's automation object ("ZindleP.Application"): one per creation, each with its
// own port and USB lists, living on the thread that created it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZindleSettings.h"
#include "platform/devices.h"
#include "platform/objlink.h"
#include "porthelper/ZindleP.h"

class CUSBDeviceChangeNotifier;

class CZindleDlgAutoProxy : public win::ComObject<win::IDispatch, win::IID_IDispatch, DIID_IZindleP> {
 public:
  // Reads the settings, enters the object as the running object (weak) and locks the program.
  CZindleDlgAutoProxy();

  win::HRESULT Invoke(win::DISPID id, win::WORD flags, win::DISPPARAMS* params, win::VARIANT* result) override;

  // IZindleP
  void EnumCommunicationPorts();
  win::LONG GetAvailableSerialPort();
  win::LONG GetAvailableModemPort();
  void ReleaseComPort(win::LONG port);
  bool LockSerialPort(win::LONG port);
  bool LockModemPort(win::LONG port);
  std::string GetUSBDevicePathFromSerialNum(const Bstr& strSerialNumber);
  std::string DefaultUSBDevicePath();
  bool USBDeviceAvailable(const Bstr& strUSBDevicePath);
  bool InitializeServer();
  void ProcessUSBDeviceChange(bool bRemoval);

  // True when the port opens now, exclusively (closed at once).
  static bool IsPortAvailable(win::LONG port);
  // Appends the number after "COM" in name to list; a name without "COM" adds nothing.
  static void AddComPortNumber(const std::string& name, std::vector<unsigned>& list);

  const ZindleSettings& Settings() const { return m_settings; }
  const std::vector<unsigned>& SerialPorts() const { return m_serialPorts; }
  const std::vector<unsigned>& ModemPorts() const { return m_modemPorts; }
  const std::vector<unsigned>& FreeSerialPorts() const { return m_freeSerialPorts; }
  const std::vector<unsigned>& FreeModemPorts() const { return m_freeModemPorts; }
  const std::vector<std::string>& UsbDeviceIdList() const { return m_usbDeviceIds; }
  const std::vector<std::string>& UsbDevicePaths() const { return m_usbDevicePaths; }
  const std::vector<std::string>& UsbSerialNumbers() const { return m_usbSerialNumbers; }
  CUSBDeviceChangeNotifier* Notifier() const { return m_pNotifier.get(); }

 protected:
  ~CZindleDlgAutoProxy() override;

 private:
  bool OpenDeviceSource();
  void EnumSerialPorts();
  void EnumModems();
  void RemoveModemPorts();
  void FindAvailablePorts();
  void EnumUSBDevices();
  // "No Serial Number" and the device node for a configured device, else "Error".
  static std::string GetUSBDevicePathAndSerial(const devices::UsbDevice& device, std::string* devicePath);
  void PostUsbLists();

  ZindleSettings m_settings;
  std::vector<unsigned> m_serialPorts;
  std::vector<unsigned> m_modemPorts;
  std::vector<unsigned> m_freeSerialPorts;
  std::vector<unsigned> m_freeModemPorts;
  std::vector<std::string> m_usbDeviceIds;
  std::vector<std::string> m_usbDevicePaths;
  std::vector<std::string> m_usbSerialNumbers;
  // The serial port names of the last enumeration (modems are among them).
  std::vector<std::string> m_serialNames;
  bool m_bEnumerated = false;
  std::unique_ptr<devices::DeviceSource> m_source;
  bool m_bConnected = false;
  std::unique_ptr<CUSBDeviceChangeNotifier> m_pNotifier;
  win::DWORD m_dwRegister = 0;
  bool m_bRegistered = false;
};

constexpr win::UINT WM_ENUM_USB_DEVICES = 0x600;
constexpr win::WPARAM DBT_DEVNODES_CHANGED = 0x0007;
constexpr win::WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr win::WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;

// The device-change message's data: a USB device event with its ids packed into lParam.
win::LPARAM PackUsbEvent(const devices::UsbEvent& event);

// Watches USB arrival and removal for one automation object and refreshes it, on its thread.
class CUSBDeviceChangeNotifier : public win::Window {
 public:
  explicit CUSBDeviceChangeNotifier(CZindleDlgAutoProxy* owner);
  ~CUSBDeviceChangeNotifier() override;

  // Starts the watcher of the source; false (logged) when it cannot.
  bool RegisterForDeviceNotifications(devices::DeviceSource& source);
  void OnDeviceChange(win::WPARAM event, win::LPARAM data);
  void OnEnumUSBDevices();

  std::uint16_t PendingArrivals() const { return m_nArrivals; }
  std::uint16_t PendingRemovals() const { return m_nRemovals; }

 protected:
  win::LRESULT WndProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  CZindleDlgAutoProxy* m_pOwner;
  std::uint16_t m_nArrivals = 0;
  std::uint16_t m_nRemovals = 0;
  std::unique_ptr<devices::DeviceMonitor> m_monitor;
};
