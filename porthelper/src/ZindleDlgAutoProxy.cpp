/*
 * Serves the helper's automation calls: a request comes in through Invoke by number, is checked
 * against its argument types and goes on to the method that does the work. InitializeServer opens
 * the device source and has to succeed before the first EnumCommunicationPorts, the one call that
 * fills the port lists and starts the USB watcher. Ports are then handed out from and returned to
 * the two free lists. USB changes are posted from the watcher's callback to the notifier's window,
 * whose handler has the owner rebuild its three USB lists. What the dialog shows is sent as list
 * messages through the application object, when there is one.
 */
#include "ZindleDlgAutoProxy.h"

#include <algorithm>
#include <cstdio>

#include "ZindleApp.h"
#include "common/AppLock.h"
#include "common/Logger.h"
#include "platform/serial.h"

using namespace win;

namespace {

constexpr const char* kNoSerialNumber = "No Serial Number";
constexpr const char* kError = "Error";

void PostListReset(int index) {
  if (CZindleApp* app = ZindleApp()) app->PostListReset(index);
}
void PostListString(int index, const std::string& text) {
  if (CZindleApp* app = ZindleApp()) app->PostListString(index, text);
}
std::string ComName(unsigned port) { return "COM" + std::to_string(port); }

// The next entry of list that IsPortAvailable accepts, -1 when none.
LONG FirstAvailable(const std::vector<unsigned>& list) {
  for (unsigned p : list) {
    if (CZindleDlgAutoProxy::IsPortAvailable(static_cast<LONG>(p))) return static_cast<LONG>(p);
  }
  return -1;
}

// Hands out the front entry of free without opening the port again. Once free is empty it falls
// back to probing all, so a port taken outside these lists and closed since can still be found;
// that port is not recorded as taken. Gives -1 when neither yields one.
LONG TakeFree(std::vector<unsigned>& free, const std::vector<unsigned>& all) {
  if (!free.empty()) {
    const unsigned p = free.front();
    free.erase(free.begin());
    return static_cast<LONG>(p);
  }
  return FirstAvailable(all);
}

// Succeeds when the port opens now and is in free. std::erase drops all equal entries, and the
// change in size tells whether there was one: with free {3, 5}, locking 3 leaves {5} and gives
// true, and locking 3 again gives false.
bool LockPort(std::vector<unsigned>& free, LONG port) {
  if (!CZindleDlgAutoProxy::IsPortAvailable(port)) return false;
  const auto before = free.size();
  std::erase(free, static_cast<unsigned>(port));
  return free.size() != before;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifetime
// ---------------------------------------------------------------------------------------------

CZindleDlgAutoProxy::CZindleDlgAutoProxy() : m_settings(LoadZindleSettings(SettingsFolder() + "/Zindle.ini")) {
  // A weak entry holds no reference, so the table does not keep this object alive. A failed
  // registration is tolerated: m_bRegistered stays false and the destructor then has nothing to
  // revoke.
  if (SUCCEEDED(RegisterActiveObject(static_cast<IDispatch*>(this), CLSID_ZindleP, ACTIVEOBJECT_WEAK, &m_dwRegister))) {
    m_bRegistered = true;
  }
  // Paired with UnlockApp in the destructor, so each living object holds one lock on the program.
  CAppLock::LockApp();
}

CZindleDlgAutoProxy::~CZindleDlgAutoProxy() {
  if (m_bRegistered) {
    RevokeActiveObject(m_dwRegister);
    m_bRegistered = false;
  }
  // The notifier holds the monitor that m_source made and a plain pointer to this object, so it
  // goes before the source and while the lists still exist.
  m_pNotifier.reset();
  m_source.reset();
  m_bConnected = false;
  CAppLock::UnlockApp();
}

// ---------------------------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------------------------

HRESULT CZindleDlgAutoProxy::Invoke(DISPID id, WORD, DISPPARAMS* params, VARIANT* result) {
  // Stands in for null params, so that methods without arguments can be called without a parameter
  // block.
  static const Args kNone;
  const Args& a = params ? params->args : kNone;
  // The count is compared before the types, so a[i] stays in range. Types must match exactly;
  // nothing is converted, and a VT_BOOL passed for a VT_I4 port is a type mismatch.
  auto check = [&](std::initializer_list<VARTYPE> kinds) -> HRESULT {
    if (a.size() != kinds.size()) return DISP_E_BADPARAMCOUNT;
    std::size_t i = 0;
    for (VARTYPE k : kinds) {
      if (a[i++].vt != k) return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
  };
  VARIANT r;
  HRESULT hr = S_OK;
  switch (id) {
    case DISPID_EnumCommunicationPorts:
      if ((hr = check({})) == S_OK) EnumCommunicationPorts();
      break;
    case DISPID_GetAvailableSerialPort:
      if ((hr = check({})) == S_OK) r = VARIANT::I4(GetAvailableSerialPort());
      break;
    case DISPID_GetAvailableModemPort:
      if ((hr = check({})) == S_OK) r = VARIANT::I4(GetAvailableModemPort());
      break;
    case DISPID_ReleaseComPort:
      if ((hr = check({VT_I4})) == S_OK) ReleaseComPort(a[0].lVal);
      break;
    case DISPID_LockSerialPort:
      if ((hr = check({VT_I4})) == S_OK) r = VARIANT::Bool(LockSerialPort(a[0].lVal));
      break;
    case DISPID_LockModemPort:
      if ((hr = check({VT_I4})) == S_OK) r = VARIANT::Bool(LockModemPort(a[0].lVal));
      break;
    case DISPID_GetUSBDevicePathFromSerialNum:
      if ((hr = check({VT_BSTR})) == S_OK) r = VARIANT::Text(GetUSBDevicePathFromSerialNum(a[0].bstrVal));
      break;
    case DISPID_DefaultUSBDevicePath:
      if ((hr = check({})) == S_OK) r = VARIANT::Text(DefaultUSBDevicePath());
      break;
    case DISPID_USBDeviceAvailable:
      if ((hr = check({VT_BSTR})) == S_OK) r = VARIANT::Bool(USBDeviceAvailable(a[0].bstrVal));
      break;
    case DISPID_InitializeServer:
      if ((hr = check({})) == S_OK) r = VARIANT::Bool(InitializeServer());
      break;
    case DISPID_ProcessUSBDeviceChange:
      if ((hr = check({VT_BOOL})) == S_OK) ProcessUSBDeviceChange(a[0].boolVal);
      break;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  // The result is written on success only. Methods that return nothing leave r as constructed, and
  // that is what the caller receives.
  if (hr == S_OK && result) *result = std::move(r);
  return hr;
}

// ---------------------------------------------------------------------------------------------
// Serial and modem ports
// ---------------------------------------------------------------------------------------------

bool CZindleDlgAutoProxy::InitializeServer() {
  // Repeated calls are harmless once connected. After a failure m_bConnected is still false, so a
  // later call tries again.
  if (m_bConnected) return true;
  CZindleApp* app = ZindleApp();
  // Without an application object the security condition is skipped and only the device source
  // decides.
  if ((app == nullptr || app->m_bComSecurityInitialized) && OpenDeviceSource()) m_bConnected = true;
  return m_bConnected;
}

bool CZindleDlgAutoProxy::OpenDeviceSource() {
  SetCommPortSettingsFile(SettingsFolder() + "/ports.ini");
  m_source = m_settings.fakeSource ? devices::OpenFakeSource(m_settings.fakeFolder) : devices::OpenUdevSource();
  if (!m_source) PostLogMessage(LOG_TYPE_ERROR, "InitializeServer : the device source cannot be opened");
  return m_source != nullptr;
}

void CZindleDlgAutoProxy::EnumCommunicationPorts() {
  // The flag is set before the connection is checked, so this branch runs once per object,
  // connected or not.
  if (!m_bEnumerated) {
    m_bEnumerated = true;
    if (!m_pNotifier) m_pNotifier = std::make_unique<CUSBDeviceChangeNotifier>(this);
    PostListReset(0);
    PostListReset(1);
    if (!m_bConnected) return;
    EnumSerialPorts();
    EnumModems();
    // The order matters: modem ports leave the serial list before the free lists are built,
    // otherwise a modem could be handed out as a plain serial port.
    RemoveModemPorts();
    FindAvailablePorts();
    EnumUSBDevices();
    m_pNotifier->RegisterForDeviceNotifications(*m_source);
    PostUsbLists();
    return;
  }
  // Later calls show the port numbers already held, without reading or probing the ports again;
  // only the USB lists are built anew.
  for (int i = 0; i < kZindleListCount; ++i) PostListReset(i);
  for (unsigned p : m_serialPorts) PostListString(0, ComName(p));
  for (unsigned p : m_modemPorts) PostListString(1, ComName(p));
  ProcessUSBDeviceChange(false);
}

// Uses m_source unchecked, so the caller must have seen m_bConnected. The names are kept because
// EnumModems matches against them.
void CZindleDlgAutoProxy::EnumSerialPorts() {
  m_serialNames = m_source->SerialPorts();
  PostListReset(0);
  for (const std::string& name : m_serialNames) {
    PostListString(0, name);
    AddComPortNumber(name, m_serialPorts);
  }
}

// Modems are the configured modem ports that exist among the serial ports.
void CZindleDlgAutoProxy::EnumModems() {
  PostListReset(1);
  for (const std::string& name : m_settings.modemPorts) {
    if (std::find(m_serialNames.begin(), m_serialNames.end(), name) == m_serialNames.end()) continue;
    PostListString(1, name);
    AddComPortNumber(name, m_modemPorts);
  }
}

// Reads the digits after the first "COM" and stops at the first other character: "COM12" adds 12.
// With no digit after "COM" it adds 0, which IsPortAvailable refuses.
void CZindleDlgAutoProxy::AddComPortNumber(const std::string& name, std::vector<unsigned>& list) {
  const auto at = name.find("COM");
  if (at == std::string::npos) return;
  unsigned n = 0;
  for (std::size_t i = at + 3; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) n = n * 10 + (name[i] - '0');
  list.push_back(n);
}

void CZindleDlgAutoProxy::RemoveModemPorts() {
  // Walks from the back, so an erase moves only entries already visited. With serial ports {1, 3,
  // 5} and modem port {3}, {1, 5} remain.
  for (std::size_t i = m_serialPorts.size(); i-- > 0;) {
    if (std::find(m_modemPorts.begin(), m_modemPorts.end(), m_serialPorts[i]) != m_modemPorts.end()) {
      m_serialPorts.erase(m_serialPorts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void CZindleDlgAutoProxy::FindAvailablePorts() {
  for (unsigned p : m_serialPorts)
    if (IsPortAvailable(static_cast<LONG>(p))) m_freeSerialPorts.push_back(p);
  for (unsigned p : m_modemPorts)
    if (IsPortAvailable(static_cast<LONG>(p))) m_freeModemPorts.push_back(p);
}

bool CZindleDlgAutoProxy::IsPortAvailable(LONG port) {
  // The range is checked before the cast to unsigned, so the -1 of "no port" is refused here too.
  if (port <= 0 || port > 255) return false;
  // The test opens the port and closes it again, so the answer holds for this moment and reserves
  // nothing.
  HCOMM h = OpenCommPort(ComName(static_cast<unsigned>(port)).c_str());
  if (h == nullptr) return false;
  CloseCommPort(h);
  return true;
}

LONG CZindleDlgAutoProxy::GetAvailableSerialPort() { return TakeFree(m_freeSerialPorts, m_serialPorts); }
LONG CZindleDlgAutoProxy::GetAvailableModemPort() { return TakeFree(m_freeModemPorts, m_modemPorts); }

void CZindleDlgAutoProxy::ReleaseComPort(LONG port) {
  // The caller must have closed the port first: one that does not open is not put back.
  if (!IsPortAvailable(port)) return;
  const auto p = static_cast<unsigned>(port);
  // The port returns to the list it was enumerated in, at the back, so the other free ports are
  // handed out before it. A number in neither list changes nothing.
  for (unsigned s : m_serialPorts)
    if (s == p) m_freeSerialPorts.push_back(p);
  for (unsigned m : m_modemPorts)
    if (m == p) m_freeModemPorts.push_back(p);
}

bool CZindleDlgAutoProxy::LockSerialPort(LONG port) { return LockPort(m_freeSerialPorts, port); }
bool CZindleDlgAutoProxy::LockModemPort(LONG port) { return LockPort(m_freeModemPorts, port); }

// ---------------------------------------------------------------------------------------------
// USB devices
// ---------------------------------------------------------------------------------------------

void CZindleDlgAutoProxy::EnumUSBDevices() {
  // ProcessUSBDeviceChange can be called before a source has been opened.
  if (!m_source) return;
  PostLogMessage(LOG_TYPE_TRACE, "EnumUSBDevices\n");
  for (const UsbDeviceIds& ids : m_settings.usbDevices) {
    char query[32];
    // This text is for the trace only, such as "vid_0abc&pid_0001"; the search below takes the
    // numbers.
    std::snprintf(query, sizeof query, "vid_%04x&pid_%04x", ids.vendor, ids.product);
    OutputDebugString(std::string("EnumUSBdevices : query ") + query);
    const auto found = m_source->UsbDevices(ids.vendor, ids.product);
    PostLogMessage(LOG_TYPE_TRACE, "EnumUSBDevices : query succeeded\n");
    OutputDebugString("EnumUSBdevices : query succeeded");
    for (const devices::UsbDevice& d : found) {
      PostLogMessage(LOG_TYPE_TRACE, "EnumUSBDevices : next >>>\n");
      OutputDebugString("EnumUSBdevices : next >>>");
      OutputDebugString("EnumUSBdevices : " + d.deviceId);
      std::string path;
      const std::string serial = GetUSBDevicePathAndSerial(d, &path);
      // Skipped before any of the three appends, because one index must mean the same device in
      // all three lists.
      if (serial == kError) continue;
      m_usbDeviceIds.push_back(d.deviceId);
      m_usbDevicePaths.push_back(path);
      m_usbSerialNumbers.push_back(serial);
    }
  }
}

// On kError *devicePath is left untouched. Each configured device gets the same fixed serial text.
std::string CZindleDlgAutoProxy::GetUSBDevicePathAndSerial(const devices::UsbDevice& device, std::string* devicePath) {
  if (!device.configured) return kError;
  *devicePath = device.devNode;
  return kNoSerialNumber;
}

void CZindleDlgAutoProxy::PostUsbLists() {
  for (std::size_t i = 0; i < m_usbDevicePaths.size(); ++i) {
    PostListString(2, m_usbDevicePaths[i]);
    PostListString(3, m_usbSerialNumbers[i]);
  }
}

// Arrival and removal are treated alike: the argument is unused and the lists are rebuilt from the
// source. They must be cleared first, since EnumUSBDevices only appends.
void CZindleDlgAutoProxy::ProcessUSBDeviceChange(bool) {
  OutputDebugString("ProcessUSBDeviceChange");
  PostListReset(2);
  PostListReset(3);
  m_usbDeviceIds.clear();
  m_usbDevicePaths.clear();
  m_usbSerialNumbers.clear();
  EnumUSBDevices();
  PostUsbLists();
}

std::string CZindleDlgAutoProxy::GetUSBDevicePathFromSerialNum(const Bstr& strSerialNumber) {
  if (!strSerialNumber) return {};
  // The first match wins. As the stored serials are all kNoSerialNumber, that text finds the first
  // device, and other texts give an empty path.
  for (std::size_t i = 0; i < m_usbSerialNumbers.size(); ++i) {
    if (m_usbSerialNumbers[i] == *strSerialNumber) return m_usbDevicePaths[i];
  }
  return {};
}

std::string CZindleDlgAutoProxy::DefaultUSBDevicePath() {
  return m_usbDevicePaths.empty() ? std::string() : m_usbDevicePaths.front();
}

// Looks in the list of the last enumeration and does not ask the device itself.
bool CZindleDlgAutoProxy::USBDeviceAvailable(const Bstr& strUSBDevicePath) {
  return strUSBDevicePath &&
         std::find(m_usbDevicePaths.begin(), m_usbDevicePaths.end(), *strUSBDevicePath) != m_usbDevicePaths.end();
}

// ---------------------------------------------------------------------------------------------
// The device-change notifier
// ---------------------------------------------------------------------------------------------

namespace {
// Lies above the two 16-bit ids, so an event with ids 0 and 0 still differs from one without ids.
constexpr LPARAM kUsbEventHasIds = LPARAM{1} << 32;
}

// Vendor 0x0abc and product 0x0001 give 0x10ABC0001: the flag, then the vendor in bits 16 to 31
// and the product in bits 0 to 15.
LPARAM PackUsbEvent(const devices::UsbEvent& event) {
  if (!event.hasIds) return 0;
  return kUsbEventHasIds | (LPARAM{event.vendor} << 16) | LPARAM{event.product};
}

// The window must exist before RegisterForDeviceNotifications, which takes its handle for the
// watcher.
CUSBDeviceChangeNotifier::CUSBDeviceChangeNotifier(CZindleDlgAutoProxy* owner) : m_pOwner(owner) {
  Create("CUSBDeviceChangeNotifier", "Kivo/ Application");
}

CUSBDeviceChangeNotifier::~CUSBDeviceChangeNotifier() {
  // The watcher's thread ends before the window it posts to.
  m_monitor.reset();
}

bool CUSBDeviceChangeNotifier::RegisterForDeviceNotifications(devices::DeviceSource& source) {
  OutputDebugString("Registering forDeviceNotifications\n");
  const HWND wnd = GetSafeHwnd();
  // The callback runs on the watcher's thread, so it captures just the handle and posts; counters
  // and lists are touched only where the window's messages are handled.
  m_monitor = source.WatchUsb([wnd](const devices::UsbEvent& e) {
    PostMessage(wnd, WM_DEVICECHANGE, e.removal ? DBT_DEVICEREMOVECOMPLETE : DBT_DEVICEARRIVAL, PackUsbEvent(e));
  });
  if (!m_monitor) PostLogMessage(LOG_TYPE_ERROR, "RegisterForDeviceNotifications : USB device changes are not watched");
  return m_monitor != nullptr;
}

void CUSBDeviceChangeNotifier::OnDeviceChange(WPARAM event, LPARAM data) {
  OutputDebugString("OnDeviceChange(usb)\n");
  if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
  if (!(data & kUsbEventHasIds)) return;
  // Undoes PackUsbEvent. The mask also removes the flag, which the shift moves to bit 16:
  // 0x10ABC0001 gives 0x0ABC and 0x0001.
  const UsbDeviceIds ids{static_cast<std::uint16_t>((data >> 16) & 0xFFFF), static_cast<std::uint16_t>(data & 0xFFFF)};
  const auto& ours = m_pOwner->Settings().usbDevices;
  if (std::find(ours.begin(), ours.end(), ids) == ours.end()) return;
  OutputDebugString("Detected add or removal of our device, enuming usb.\n");
  if (event == DBT_DEVICEARRIVAL) {
    ++m_nArrivals;
    OutputDebugString("Detected add of our device, enuming usb.\n");
  } else {
    ++m_nRemovals;
    OutputDebugString("Detected removal of our device, enuming usb.\n");
  }
  // The refresh is posted rather than run here, so device events already queued are counted first.
  PostMessage(GetSafeHwnd(), WM_ENUM_USB_DEVICES, 0, 0);
}

// Serves at most one removal and one arrival per message. When both were counted before the first
// message is handled, that message serves both and the second finds the counters at zero.
void CUSBDeviceChangeNotifier::OnEnumUSBDevices() {
  OutputDebugString("OnEnumUSBDevices\n");
  if (m_nRemovals > 0) {
    --m_nRemovals;
    m_pOwner->ProcessUSBDeviceChange(true);
  }
  if (m_nArrivals > 0) {
    --m_nArrivals;
    m_pOwner->ProcessUSBDeviceChange(false);
  }
}

LRESULT CUSBDeviceChangeNotifier::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DEVICECHANGE:
      OnDeviceChange(wParam, lParam);
      return 0;
    case WM_ENUM_USB_DEVICES:
      OnEnumUSBDevices();
      return 0;
    default:
      return Window::WndProc(msg, wParam, lParam);
  }
}
