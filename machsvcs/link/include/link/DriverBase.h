// The link-driver interface that the driver box drives, and what the drivers share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "link/EltMessageQueue.h"
#include "link/PortHelper.h"
#include "link/RpcApmtLink.h"
#include "platform/thread.h"

namespace devlink {

class CDriverBox;

// Driver events, posted to the driver box.
enum DriverEvent : int32_t {
  driverOpenFailed = 1,
  driverRunning = 2,  // the link carried a packet
  threadExit = 3,
  threadStuck = 4,
};

enum RxState : int32_t { rxError = 0, waitingForReadReq, waitingForRXComplete, rxTransition, rxExiting };
enum TxState : int32_t {
  txError = 0,
  waitingForOSType,
  waitingForPing,
  waitingForTXBuffer,
  waitingForTXComplete,
  txTransition,
  txExiting
};
enum MachineType : int32_t { machineUnknown = 0, machineYarro = 1, machineTALMO = 2, machineQuarn = 3 };

// Made by the driver-box thread and handed to each driver: the way back to the driver box, to
// the session controller and to the port helper.
class CDriverBoxSupport {
 public:
  CDriverBoxSupport(CDriverBox* box, IRpcApmtLink* session, ZindleConnector portHelper)
      : box_(box), session_(session), portHelper_(std::move(portHelper)) {}
  // The automation method of the support object: no effect.
  bool Send(uint16_t* /*value*/, int32_t /*extra*/) { return true; }

  CDriverBox* Box() const { return box_; }
  IRpcApmtLink* Session() const { return session_; }
  std::shared_ptr<IZindleP> ConnectPortHelper() const { return portHelper_ ? portHelper_() : nullptr; }

 private:
  CDriverBox* box_;
  IRpcApmtLink* session_;
  ZindleConnector portHelper_;
};

// A worker thread of a driver: its handle (signalled when it has ended) and its id.
struct DriverThread {
  win::HANDLE handle = nullptr;
  win::DWORD id = 0;
  bool Running() const;
  // "Unknown" without a thread, "Alive" while it runs, "Terminated" after it ended.
  const char* StateName() const;
  void Release();
};

class CDriverBaseClass {
 public:
  explicit CDriverBaseClass(CDriverBoxSupport* support);
  virtual ~CDriverBaseClass();
  CDriverBaseClass(const CDriverBaseClass&) = delete;
  CDriverBaseClass& operator=(const CDriverBaseClass&) = delete;

  // All called on the driver-box thread only. A null text is "no text".
  virtual bool Open(const std::string* connectionInfo) = 0;
  virtual bool StopDriver() = 0;
  virtual bool RestartDriver(const std::string* connectionInfo) = 0;
  virtual bool ShutDownDriver() = 0;
  virtual std::string GetDriverInfo() = 0;
  virtual bool Reserved(int32_t /*value*/) { return false; }  // nothing calls it
  // A length-prefixed packet (16-bit length in machine byte order, then the bytes).
  virtual bool Send(const uint8_t* lengthPrefixed, int32_t id) = 0;
  virtual bool Send(const uint8_t* packet, uint16_t length, int32_t id) = 0;
  virtual bool IsAlive() = 0;
  // A worker thread of the link has not ended yet (one that missed its end limit at a close).
  bool ThreadsRunning();

  static std::string RxStateName(int32_t state);
  static std::string TxStateName(int32_t state);
  static std::string MachineTypeName(int32_t type);

  int32_t GetCommState();

 protected:
  void SetCommState(int32_t state);
  void SetRxState(int32_t state);
  void SetTxState(int32_t state);
  void ResetCounters();
  void ReportTxDone(int32_t id);
  void ReportTxFailed(int32_t id);
  void PassBlockUp(const uint8_t* packet, uint32_t length);
  void PostDriverEvent(int32_t event);
  // The Performance block of the DriverInfo text, from counters read under the driver lock.
  std::string PerformanceXml();
  // The DriverInfo text, states read under the driver lock; machineModeName fills machineMode.
  std::string DriverInfoXml(const std::string& machineModeName);
  // Posts WM_QUIT to a worker thread (until its queue takes it) and waits up to limitMs (scaled)
  // for it to end; with pumpMessages, messages sent to this thread are answered meanwhile.
  static bool PostQuitAndWait(win::HANDLE thread, win::DWORD threadId, win::DWORD limitMs, bool pumpMessages);
  // For a driver's destructor, after its Close: a thread of the driver not ended yet (one that
  // closed the link itself ends right after) is awaited at most limitMs; one still running then
  // works on the driver, so the program ends at once rather than free it under the thread.
  static void AwaitEndOrEndProcess(DriverThread& thread, win::DWORD limitMs, const char* what);

  win::CRITICAL_SECTION m_driverLock;
  int32_t bytesSent = 0;
  int32_t bytesReceived = 0;
  int32_t packetsSent = 0;
  int32_t packetsReceived = 0;
  int32_t packetSendFailures = 0;
  int32_t packetReceiveFailures = 0;
  int32_t txState = 0;
  int32_t rxState = 0;
  int32_t commState = commError;
  int32_t machineType = machineUnknown;
  std::optional<std::string> connectionInfo;
  DriverThread rxThread;
  DriverThread txThread;
  CEltMessageQueue packetQueue;
  CDriverBoxSupport* support;
  std::atomic<bool> closing{false};
  std::atomic<bool> open{false};
  std::shared_ptr<IZindleP> portHelper;
};

}  // namespace devlink
