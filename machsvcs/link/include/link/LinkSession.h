// The link side of the session controller: its thread, the receive entry that hands blocks from
// the link driver to the network, the driver-status handler that hands transmit statuses to the
// serial network driver, the comm state and the connection type.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/Rpc.h"
#include "link/RpcApmtLink.h"
#include "link/SerialDriver.h"
#include "platform/thread.h"

namespace devlink {

// Thread messages of the session controller.
inline constexpr win::UINT TMU_BLOCK_IN_FROM_DRIVER = 0x703;
inline constexpr win::UINT TMU_DRIVER_STATUS = 0x704;
inline constexpr win::UINT TMU_CHECK_DB_STATUS = 0x711;
inline constexpr win::UINT TMU_RUN_ON_SESSION = 0x7F0;  // lParam: a task to run on the thread
inline constexpr win::UINT TMU_POST_TO_SESSION = 0x7F1; // lParam: a task run on the thread, not awaited

inline constexpr win::DWORD kSessionStartWaitMs = 5000;
inline constexpr win::DWORD kSessionStopWaitMs = 10000;
inline constexpr win::DWORD kLoadIntervalMs = 2000;  // how often the thread's load figure is stored

inline constexpr int32_t kErrorCommLoss = 9025;
inline constexpr int32_t kCommSoftwareUpg = 11;

class LinkSession : public IRpcApmtLink, public RpcHost {
 public:
  // catalogue: where call names are looked up (may be null); connectionType: of the session.
  LinkSession(RpcHost* catalogue, int32_t connectionType);
  ~LinkSession() override;  // stops the thread, then deletes the stack
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  bool Started() const { return threadId_ != 0; }
  win::DWORD ThreadId() const { return threadId_; }

  // The connection type of the next stack (set on the session thread before CreateLayers).
  void SetConnectionType(int32_t connectionType) { connectionType_ = connectionType; }
  // Builds the stack once (later calls keep the first one).
  ProtocolLayers& CreateLayers(FrameTransmit transmit, const std::string& settingsFile = DefaultKivoSettingsFile(),
                               NetworkDriverList* drivers = &NetworkDriverList::Process());
  ProtocolLayers* Layers() const { return layers_.get(); }
  // Removes the stack (on the session thread), so that the next session builds its own.
  void DestroyLayers() { layers_.reset(); }

  // Runs a task on the session controller's thread and waits for it; false when it could not run.
  bool RunOnSession(const std::function<void()>& task);
  // Queues a task for the session thread; false (task dropped) when it cannot be queued. Tasks
  // still queued when the thread ends are dropped without running.
  bool PostToSession(std::function<void()> task);

  // IRpcApmtLink: from any thread, each only posts.
  bool PostBlockInFromDriver(const uint8_t* bytes, uint32_t length) override;
  bool PostDriverStatus(int32_t kind, int32_t value) override;
  bool CheckDBStatus(int32_t code) override;

  // RpcHost.
  bool FindByName(const std::string& name, CallRow* row) override;
  bool FindByProgProc(uint32_t program, uint32_t procedure, CallRow* row) override;
  int32_t CommunicationState() override { return commState_.load(); }
  int32_t ConnectionType() override { return connectionType_; }
  void LateReply(uint32_t program, uint32_t procedure, const uint8_t* bytes, size_t length) override {
    if (catalogue_ != nullptr) catalogue_->LateReply(program, procedure, bytes, length);
  }

  void SetCommState(int32_t state) { commState_ = state; }
  int32_t LastError() const { return lastError_.load(); }
  // The last driver-box status code (DBUnknown before any).
  int32_t LastDBStatus() const { return lastDBStatus_.load(); }
  // The thread's busy time as a percentage of its elapsed time, stored every kLoadIntervalMs.
  float Load() const { return load_.load(); }
  // Called on the session thread with each change of the comm state while a stack exists, and
  // with each driver-box status (may be empty).
  std::function<void(int32_t commStatus)> onCommStatus;
  std::function<void(int32_t code)> onDBStatus;

 private:
  win::DWORD ThreadMain();
  win::LRESULT Handle(const win::MSG& msg);
  void OnBlockInFromDriver(const uint8_t* bytes, uint32_t length);
  void OnDriverStatus(int32_t kind, int32_t value);
  void localCheckDBStatus(int32_t code);

  RpcHost* catalogue_;
  std::atomic<int32_t> connectionType_;
  std::atomic<int32_t> commState_{commLoss};  // commLoss before the first session
  std::atomic<int32_t> lastError_{0};
  std::atomic<int32_t> lastDBStatus_{DBUnknown};
  std::atomic<float> load_{0};
  std::unique_ptr<ProtocolLayers> layers_;
  win::HANDLE thread_ = nullptr;
  std::atomic<win::DWORD> threadId_{0};
  win::HANDLE ready_ = nullptr;
};

}  // namespace devlink
