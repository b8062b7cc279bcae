// The USB link driver: hands ELT packets to the driver extension and takes the copier's packets
// and link states back from it as messages to a hidden window on the driver-box thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/DriverBase.h"
#include "platform/thread.h"

namespace devlink {

// Time-outs of the USB link (ms), used through win::ScaledTimeout.
inline constexpr win::DWORD kUsbSendWaitMs = 10000;        // the send thread's wait for a packet
inline constexpr win::DWORD kUsbThreadStopWaitMs = 5000;   // Close waits for the send thread

// Machine modes of the DriverInfo text.
inline constexpr int32_t kMachineModeRuntime = 0;
inline constexpr int32_t kMachineModeUpgrade = 1;
inline constexpr int32_t kMachineModeUnknown = 16;

// The extension's answer to InitializeUSBDriverExt: 0 open, 4 an invalid connection.
inline constexpr win::DWORD kDriverExtOpen = 0;
inline constexpr win::DWORD kDriverExtInvalidConnection = 4;

inline constexpr const char* kUsbListenerWindowName = "TarnelMsgWnd";

// The three calls of the driver extension that this driver makes.
struct DriverExtension {
  std::function<win::DWORD(win::HWND owner)> InitializeUSBDriverExt;
  std::function<win::DWORD()> ShutdownDriverExt;
  std::function<win::DWORD(const uint8_t* packet, win::DWORD length, win::DWORD messageId)> TXEltPacket;

  // The extension library this program is linked with.
  static DriverExtension Linked();
  // A private copy of the linked library in folder, beside a copy of settingsFile (empty: the
  // linked library's own) as its MorvKivoSetup32.ini, with state of its own; it stays loaded until the program ends. Empty
  // (with the reason) when it cannot be made.
  static std::optional<DriverExtension> LoadCopy(const std::string& folder, const std::string& settingsFile,
                                                 std::string* error);
};

class CVoskUsbDriver;

// The hidden window that the extension posts its status and sends its packets to.
class CUSBMessageListener : public win::Window {
 public:
  explicit CUSBMessageListener(CVoskUsbDriver* driver) : driver_(driver) {}
  ~CUSBMessageListener() override { Destroy(); }

 protected:
  win::LRESULT WndProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  CVoskUsbDriver* driver_;
};

class CVoskUsbDriver : public CDriverBaseClass {
 public:
  explicit CVoskUsbDriver(CDriverBoxSupport* support, DriverExtension extension = DriverExtension::Linked());
  ~CVoskUsbDriver() override;

  bool Open(const std::string* connectionInfo) override;
  bool StopDriver() override;
  bool RestartDriver(const std::string* connectionInfo) override;
  bool ShutDownDriver() override;
  std::string GetDriverInfo() override;
  bool Send(const uint8_t* lengthPrefixed, int32_t id) override;
  bool Send(const uint8_t* packet, uint16_t length, int32_t id) override;
  bool IsAlive() override;

  // Handlers of the listener's two messages (driver-box thread).
  win::LRESULT OnDriverExtStatus(win::WPARAM kind, win::LPARAM value);
  win::LRESULT OnDriverExtNotify(win::WPARAM length, win::LPARAM packet);

  // The hidden window, once made by the first Open.
  win::HWND ListenerWindow() const { return listener->GetSafeHwnd(); }

 private:
  bool InitializeExtension();
  bool StartSendThread();
  win::DWORD SendPacketThread();
  bool Close();
  bool ReleaseEndedSendThread();
  bool QueuePacket(const uint8_t* packet, uint16_t length, int32_t id, const char* failText);
  void AddSentBytes(int32_t length);
  void CountFailure(int32_t& counter);
  void ReportLinkLost();

  int32_t machineMode = kMachineModeUnknown;
  std::unique_ptr<CUSBMessageListener> listener;
  DriverExtension extension;
  // A loss of the link has been told to the driver box since the last open.
  std::atomic<bool> lossReported{false};
};

}  // namespace devlink
