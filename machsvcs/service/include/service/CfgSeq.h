// Configuration call sequences: fixed series of device-API calls run on the session controller's
// thread. Answers arrive on RPC worker threads and are posted to that thread; an answer of an
// earlier call (a step retried, a run ended) is dropped there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/RpcNotify.h"
#include "platform/thread.h"
#include "service/CfgInfoDoc.h"
#include "service/ThreadTimer.h"

inline constexpr win::UINT_PTR kCfgSeqTimerId = 100;

class CCfgSeq : public CClientRpcNotify {
 public:
  // Runs a task on the session controller's thread; false when it cannot be queued.
  using Post = std::function<bool(std::function<void()>)>;
  // The completion report: the run's wParam and its outcome (on the session controller's thread).
  using Completion = std::function<void(uintptr_t wParam, bool success)>;

  CCfgSeq(const char* name, uint8_t retryCount, Post post, Completion report, uintptr_t wParam);
  ~CCfgSeq() override;
  CCfgSeq(const CCfgSeq&) = delete;
  CCfgSeq& operator=(const CCfgSeq&) = delete;

  void SetCompletionTarget(uintptr_t wParam) { wParam_ = wParam; }
  // Runs the steps of states first-1 (first when 0) up to end; false when running or not configured.
  bool Execute(int32_t first, int32_t end);
  // Ends a run without a report (the session stops).
  void Abort();
  bool Running() const { return running_; }
  bool Success() const { return success_; }
  int32_t State() const { return state_; }

  // Object-form answers (RPC worker thread).
  void RequestNotify(devlink::RpcNotify* notify) override;

 protected:
  virtual void Prepare() {}
  virtual void Finish() {}
  virtual void RunStep() = 0;
  // A current answer on the session controller's thread; notify null for a refused call.
  virtual void OnResult(uint32_t message, devlink::RpcNotify* notify) = 0;
  virtual void OnTimer() { FailureHandler(); }
  virtual void OnFailure() {}
  virtual uint32_t RetryPauseMs() const { return 0; }

 public:
  // The error number of the last run's failure where the sequence knows one; 0 otherwise.
  int32_t RunError() const { return runError_; }

 protected:

  // Calls with an object-form answer; a refused call is a failed step.
  void MakeCall(const char* call, uint32_t message, const void* request, int32_t mode = devlink::RpcSerializeBoth);
  void NextSequence();
  void FailureHandler();
  void ArmTimer(uint32_t ms);
  void StopTimer();
  static bool Valid(const devlink::RpcNotify* notify) {
    return notify != nullptr && notify->m_eNotifyState == devlink::eDataIsValid && notify->m_replyObject != nullptr;
  }
  bool PostTask(std::function<void()> task) { return post_(std::move(task)); }

  const char* name_;
  bool configured_ = false;
  bool success_ = false;
  std::atomic<bool> running_{false};  // read by Running() on any thread
  uint8_t retryCount_;
  uint8_t retriesLeft_ = 0;
  int32_t first_ = 0, end_ = 0, state_ = 0;
  // Changes with every run, so callbacks of an ended run are known (read on RPC worker threads).
  std::atomic<uint64_t> run_{0};
  uint64_t call_ = 0;  // the call whose answer is awaited
  int32_t runError_ = 0;

 private:
  void OnTimerFired();
  void Report(bool success);

  Post post_;
  Completion report_;
  uintptr_t wParam_;
  std::atomic<uint64_t> delivered_{0};  // the last call whose answer was handed over
  machsvcs::ThreadTimer timer_;
  bool pausing_ = false;
};

// Brings the copier into the state machine services needs after the link comes up, reads its
// software version and serial number and, when asked, opens a diagnostic session.
class CInitialCfgSeq : public CCfgSeq {
 public:
  enum : uint32_t {
    WM_INITCFG_SW_VERSION = 0x800,
    WM_INITCFG_SERIAL_NUMBER = 0x802,
    WM_INITCFG_DIAG_SYNC = 0x803,
    WM_INITCFG_OPEN_SESSION = 0x804,
    WM_INITCFG_CHANGE_MODE_NOTIFY = 0x805,
    WM_INITCFG_CHANGE_MODE_CALLBACK = 0x806,
    WM_INITCFG_CURRENT_MODE = 0x807,
    WM_INITCFG_EXIT_PSAVER = 0x808,
    WM_INITCFG_DESYNC = 0x809,
  };
  // Time-outs (ms), used through win::ScaledTimeout.
  static constexpr uint32_t kModeQueryMs = 5000, kModeRetryMs = 2000, kRetryPauseMs = 500, kCallbackWaitMs = 20000;
  static constexpr uint8_t kModeWaitRetries = 20;
  static constexpr int32_t kErrorOpenRefused = 9021;  // the copier refused the diagnostic session

  CInitialCfgSeq(uint8_t retryCount, Post post, CCfgSeq::Completion report, uintptr_t wParam)
      : CCfgSeq("CInitialCfgSeq", retryCount, std::move(post), std::move(report), wParam) {}
  ~CInitialCfgSeq() override;

  // pins: for client id 34 and for every other client id.
  void SetSessionParams(uint32_t ownProgram, uint32_t clientId, const std::string& remotePin, const std::string& localPin);
  void SetSystemMode(int32_t mode) { wantedMode_ = mode; }
  std::string GetSwVersionXml() const;

  const std::string& SerialNumber() const { return serialNumber_; }
  const uint32_t* SwVersion() const { return version_; }  // aa, bb, xx, yy, zzz
  uint32_t SessionKey() const { return sessionKey_; }
  bool SessionOpen() const { return sessionOpen_; }
  // Forgets the session (closed, or the session controller starts another).
  void ClearSession() {
    sessionKey_ = 0;
    sessionOpen_ = false;
  }

  // Device callback of procedure 27 (RPC worker thread).
  static void ModeCallback(void* context, void* reply, devlink::RpcNotify* notify);

 protected:
  void Prepare() override { modeWait_ = false; }
  void RunStep() override;
  void OnResult(uint32_t message, devlink::RpcNotify* notify) override;
  void OnFailure() override;
  uint32_t RetryPauseMs() const override { return kRetryPauseMs; }

 private:
  void CurrentSystemMode();
  void ChangeSystemMode(int32_t mode);
  void OnCurrentMode(devlink::RpcNotify* notify);
  void OnChangeModeNotify(devlink::RpcNotify* notify);
  void OnChangeModeCallback(devlink::RpcNotify* notify);
  void Unregister();
  void Advance(int32_t state);

  uint32_t ownProgram_ = 0, clientId_ = 0;
  std::string pin_;
  int32_t wantedMode_ = 3;
  uint32_t version_[5] = {0, 0, 0, 0, 0};
  std::string serialNumber_;
  uint32_t sessionKey_ = 0;
  bool sessionOpen_ = false;
  bool callbackRegistered_ = false;
  bool modeWait_ = false;
};

// Undoes the session start before a session stops: cancels the tray event registration, closes
// the diagnostic session and de-synchronises the platform manager.
class CDiagExitSeq : public CCfgSeq {
 public:
  enum : uint32_t {
    WM_DIAGEXIT_CLOSE_SESSION = 0x700,
    WM_DIAGEXIT_CHANGE_MODE_CALLBACK = 0x701,
    WM_DIAGEXIT_UNREG_TRAY_EVENT = 0x702,
    WM_DIAGEXIT_DESYNC = 0x703,
  };
  static constexpr uint32_t kCloseWaitMs = 20000;  // used through win::ScaledTimeout

  CDiagExitSeq(uint8_t retryCount, Post post, CCfgSeq::Completion report, uintptr_t wParam)
      : CCfgSeq("CDiagExitSeq", retryCount, std::move(post), std::move(report), wParam) {}
  ~CDiagExitSeq() override;

  void SetSessionParams(uint32_t ownProgram, uint32_t clientId, uint32_t sessionKey);

  static void ModeCallback(void* context, void* reply, devlink::RpcNotify* notify);

 protected:
  void RunStep() override;
  void OnResult(uint32_t message, devlink::RpcNotify* notify) override;
  void OnFailure() override { Unregister(); }

 private:
  void Unregister();

  uint32_t ownProgram_ = 0, clientId_ = 0, sessionKey_ = 0;
  bool callbackRegistered_ = false;
};

// One module of the marking service's module list, as the module reading fills it.
struct CModuleConfig {
  struct TrayId {
    uint16_t trainPosition = 0, stackPosition = 0, tLocation = 0;
  };
  int32_t objectKind = 0;
  uint16_t trainPosition = 0, stackPosition = 0;
  int32_t moduleType = 0;
  std::string serialNumber;
  uint8_t numberOfTrays = 0, numberOfCRUs = 0, numberOfOutputBins = 0;
  uint16_t numberOfNVMIndexes = 0, numberOfTags = 0;
  std::vector<TrayId> trayIds;
};

// Reads the copier's configuration (system values, platforms, the board type, services, the
// marking service's modules and trays) into the machine configuration document, and registers
// the session for tray attribute changes.
class CMarkCfgSeq : public CCfgSeq {
 public:
  enum : uint32_t {
    WM_MARKCFG_SM_LOA = 0x800,
    WM_MARKCFG_LIST_PLATFORMS = 0x801,
    WM_MARKCFG_REG_SERVICE = 0x802,
    WM_MARKCFG_MARK_SERVICE = 0x803,
    WM_MARKCFG_MARK_MODULE_LOA = 0x804,
    WM_MARKCFG_REG_TRAY_CHANGE = 0x805,
    WM_MARKCFG_TRAY_INFO = 0x806,
    WM_MARKCFG_DCPM_LOA = 0x807,
  };
  // The name under which the PC side asks for tray change events.
  static constexpr const char* kNotifyHostName = "KIVO";

  // newTrayReading: the 16-attribute tray reading over every module's tray ids.
  CMarkCfgSeq(uint8_t retryCount, Post post, CCfgSeq::Completion report, uintptr_t wParam, bool newTrayReading);

  void SetClientId(uint32_t clientId) {
    clientId_ = clientId;
    configured_ = true;
  }
  // The PC-side program that the tray change events are sent to.
  void SetOwnProgram(uint32_t program) { ownProgram_ = program; }
  void SetSwVersionXml(const std::string& text) { swVersion_ = text; }
  CCfgInfoDoc& Document() { return doc_; }
  const std::vector<CModuleConfig>& Modules() const { return moduleTable_; }
  CModuleConfig* FindModule(int32_t kind, uint16_t train, uint16_t stack);

 protected:
  void Prepare() override;
  void Finish() override;
  void RunStep() override;
  void OnResult(uint32_t message, devlink::RpcNotify* notify) override;

 private:
  struct ModuleRef {
    int32_t type = 0;
    uint16_t trainPosition = 0, stackPosition = 0;
  };
  void Advance(int32_t state);
  void Attributes(const char* call, uint32_t message, std::initializer_list<uint16_t> ids);
  void Close(devlink::RpcNotify* notify, const char* endTag);
  void MarkModuleLOA(size_t index);
  void OnMarkModuleLOANotify(devlink::RpcNotify* notify);
  void OnDCPMLoaNotify(devlink::RpcNotify* notify);
  void OnMarkServiceNotify(devlink::RpcNotify* notify);
  void RegisterForTrayPaperChangeInfo();
  void GetTrayInfo(bool first);
  void GetTrayInfo2(bool first);
  void AskTray(const CModuleConfig::TrayId& id, const std::vector<uint16_t>& attributes);
  void FinishTrays(bool first);
  bool FindNextTrayModule();

  CCfgInfoDoc doc_;
  std::string swVersion_;
  uint32_t clientId_ = 0;
  uint32_t ownProgram_ = 0x20000035;
  const bool newReading_;
  std::vector<ModuleRef> moduleList_;
  std::vector<CModuleConfig> moduleTable_;
  size_t moduleCursor_ = 0;
  // Tray reading.
  std::vector<CModuleConfig::TrayId> trayIds_;
  size_t trayIndex_ = 0;
  bool traySectionOpen_ = false;
  ModuleRef trayModule_;
  size_t moduleListCursor_ = 0;
  int32_t traysOfModule_ = 0;
  // A retried step starts its section again: the document is cut back to where the step began.
  int32_t markedState_ = -1;
  size_t mark_ = 0;
};
