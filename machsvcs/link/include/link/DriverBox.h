// The driver box: the one thread that owns the link driver. Other threads reach the driver only by
// posting to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/DriverBase.h"
#include "platform/thread.h"

namespace devlink {

// Thread messages of the driver-box thread.
inline constexpr win::UINT TMU_DB_TRANSMIT = 0x701;
inline constexpr win::UINT TMU_DB_BLOCK_IN = 0x702;
inline constexpr win::UINT TMU_DB_DATA_RECEIVED = 0x703;
inline constexpr win::UINT TMU_DB_GET_DRIVER_INFO = 0x704;
inline constexpr win::UINT TMU_DB_START_DRIVER = 0x705;
inline constexpr win::UINT TMU_DB_STOP_DRIVER = 0x706;
inline constexpr win::UINT TMU_DB_RESTART_DRIVER = 0x707;
inline constexpr win::UINT TMU_DB_SHUTDOWN_DRIVER = 0x708;
inline constexpr win::UINT TMU_DB_DRIVER_STATUS = 0x709;
inline constexpr win::UINT TMU_DB_TICK = 0x70A;

// Time-outs and periods of the driver box (ms), used through win::ScaledTimeout.
inline constexpr win::DWORD kDriverBoxIdleBudgetMs = 1000;   // idle waiting before a tick
inline constexpr win::DWORD kDriverBoxRequestWaitMs = 60000; // synchronous callers
inline constexpr win::DWORD kDriverBoxStopWaitMs = 3000;     // destructor waits for the thread
inline constexpr uint32_t kDefaultMaxRetries = 3;
inline constexpr uint32_t kDefaultTimeBetweenRetriesMs = 5000;

inline constexpr uint32_t kDriverBoxRequestTag = 0x43569016;

// The record of a request message. The poster and, for a synchronous request, the driver box
// each hold a reference; the last to let go frees it.
struct DriverBoxRequest {
  uint32_t tag = kDriverBoxRequestTag;
  bool result = false;
  bool async = false;
  std::optional<std::string> connectionInfo;
  win::HANDLE completion = nullptr;  // manual reset
  std::atomic<int> references{1};

  static DriverBoxRequest* Make(bool async, std::optional<std::string> text);
  void Release();
};

enum class DriverKind { serial, usb };

class CDriverBox {
 public:
  // Makes the driver of a kind; null when it cannot be made.
  using DriverFactory = std::function<std::unique_ptr<CDriverBaseClass>(DriverKind, CDriverBoxSupport*)>;
  // The default factory: the serial driver, or the USB link driver for USB and RNDIS.
  static std::unique_ptr<CDriverBaseClass> MakeDriver(DriverKind kind, CDriverBoxSupport* support);

  // Starts the thread and waits until its queue takes requests (they wait there while the thread
  // wakes the port helper).
  explicit CDriverBox(IRpcApmtLink* session, ZindleConnector portHelper = ConnectToZindle,
                      DriverFactory factory = MakeDriver);
  ~CDriverBox();
  CDriverBox(const CDriverBox&) = delete;
  CDriverBox& operator=(const CDriverBox&) = delete;

  // From other threads. Synchronous calls keep dispatching the caller's own messages while they
  // wait for the driver box's answer.
  bool StartDriver(const std::optional<std::string>& connectionInfo, bool async);
  bool StopDriver(bool async);
  bool RestartDriver(std::optional<std::string>& connectionInfo, bool async);
  bool ShutDownDriver(bool async);
  // The driver's DriverInfo text ("<DriverInfo/>\n" without a driver); false when unanswered.
  bool GetDriverInfo(std::string& info);
  bool Transmit(const uint8_t* frame, uint16_t length, int32_t id);
  bool PostDriverEvent(int32_t event);

  win::DWORD ThreadId() const { return threadId_; }

 private:
  win::DWORD ThreadMain();
  bool WaitForMessage(win::MSG& msg);
  void Handle(const win::MSG& msg);
  bool PostRequest(win::UINT message, DriverBoxRequest* request, const char* failText);
  static bool AwaitRequest(DriverBoxRequest* request, const char* failText);
  void Answer(DriverBoxRequest* request);
  void DrainOnExit();

  bool localStartDriver(const std::optional<std::string>& text);
  bool localStopDriver();
  bool localRestartDriver(const std::optional<std::string>& text);
  bool localShutDownDriver();
  std::string localGetDriverInfo();
  void localCheckDriver(int32_t event);
  void localTryReconnect(bool reset);
  bool RestartLink(const std::optional<std::string>& text);
  // Frees the drivers shut down whose threads have ended since; false while one still runs.
  bool FreeShutDownDrivers();
  // A link is not opened again while a thread of one shut down before still runs: the refusal is
  // logged and is a failed open, which the reconnect policy tries again.
  bool RefuseWhileShutDownLinksRun(const char* refusedText);
  void ParseReconnectionOptions(const std::string& options);

  IRpcApmtLink* session_;
  ZindleConnector portHelperConnector_;
  DriverFactory factory_;
  win::HANDLE thread_ = nullptr;
  win::DWORD threadId_ = 0;
  win::HANDLE ready_ = nullptr;  // the thread's queue takes requests
  std::unique_ptr<CDriverBoxSupport> support_;
  std::unique_ptr<CDriverBaseClass> driver_;
  // Shut down while a thread of their link still ran: kept until it ends (or the program does).
  std::vector<std::unique_ptr<CDriverBaseClass>> shutDown_;
  bool autoReconnect_ = false;
  uint32_t maxRetries_ = 0;
  uint32_t retryCount_ = 0;
  uint32_t timeBetweenRetries_ = 0;
  std::optional<std::string> connectionInfo_;
  std::shared_ptr<IZindleP> portHelper_;
  win::DWORD idleBudget_ = 0;
  win::DWORD lastTick_ = 0;  // 0: reconnect clock stopped
  win::DWORD accumulated_ = 0;
};

}  // namespace devlink
