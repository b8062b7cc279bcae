// The session controller: the protocol thread (the link session's thread) owns the machine
// session. It starts, stops, restarts and shuts the session down on request, builds the link
// stack and the RPC clients and servers, keeps the link state and the last link error, and turns
// finished calls and the copier's notifications into outgoing documents. Other threads post to
// it; the session operations also have a synchronous form.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "link/DriverBox.h"
#include "link/LinkSession.h"
#include "link/Tftp.h"
#include "link/TimerThread.h"
#include "link/Timing.h"
#include "service/CfgSeq.h"
#include "service/ConfigRetry.h"
#include "service/ConnectionInfo.h"
#include "service/LinkQueue.h"
#include "service/MachineConfig.h"
#include "service/XmlRequest.h"

// How long a synchronous session operation waits for the protocol thread.
inline constexpr win::DWORD kSessionRequestWaitMs = 60000;

class CRPCApmt : public ConverterHost {
 public:
  using Output = std::function<bool(const std::string& text)>;

  // output: the road out of the process (PostOutFromCore). factory: how the driver box makes
  // its link drivers.
  explicit CRPCApmt(Output output, devlink::CDriverBox::DriverFactory factory = devlink::CDriverBox::MakeDriver);
  ~CRPCApmt() override;
  CRPCApmt(const CRPCApmt&) = delete;
  CRPCApmt& operator=(const CRPCApmt&) = delete;

  bool Started() const;
  // Session operations (refused on the protocol thread itself).
  bool StartSession(const std::string& conxInfo, bool async);
  bool RestartSession(const std::optional<std::string>& conxInfo, bool async);
  bool StopSession(bool keepDriver, bool async);
  bool Shutdown(bool async);

  // ConverterHost.
  int32_t CommState() override;
  bool StartSession(const std::string& conxInfo) override { return StartSession(conxInfo, false); }
  void GetMachineStatus(const std::string& request) override;
  void GetSessionKey(const std::string& request) override;
  bool StopSession() override { return StopSession(false, false); }
  bool Shutdown() override { return Shutdown(false); }
  void SetCommState(int32_t state) override { SetCommState(state, true); }
  bool Disconnect() override { return disconnect ? disconnect() : false; }
  bool PostOutFromCore(const std::string& text) override { return output_(text); }
  bool RunFtp(const devlink::FtpRequest& request, const std::string& requestText) override;
  bool Call(const std::string& name, devlink::RpcNotify* notify, const uint8_t* data, uint32_t length) override;
  void ResultsIn(devlink::RpcNotify* notify) override;
  ClientBytes* Clients() override { return &clients_; }
  void ClientGone(const std::string& client) override;

  void SetCommState(int32_t state, bool notify);
  const machsvcs::SessionOptions& Options() const { return options_; }  // protocol thread
  int32_t ConnectionType() const { return connectionType_.load(); }
  uint32_t OwnProgram() const { return ownProgram_.load(); }
  uint32_t SessionClientId() const { return clientId_.load(); }
  int32_t ConfigStep() const { return configStep_.load(); }
  int32_t LastError() const { return lastError_.load(); }
  // The protocol thread's busy time as a percentage of its elapsed time.
  float Load() const;

  // The document object's disconnect from the router (set by the program).
  std::function<bool()> disconnect;

  // Notification function of the PC-side servers (RPC worker threads).
  static void PostNotifyInFromStack(void* context, void* reply, devlink::RpcNotify* notify);

 private:
  struct Request;
  bool Post(const std::shared_ptr<Request>& request, std::function<bool(Request&)> handler, const char* what);

  bool localStartSession(const std::string& text);
  bool localRestartSession(const std::optional<std::string>& text, bool keepDriver);
  bool localStopSession(bool keepDriver, bool shutdown);
  bool localDeferredStop(const std::shared_ptr<Request>& request, bool shutdown);
  void DeferredStopDone();
  void EndDeferredStop(const char* why);
  void Reset();
  bool TypeFromDescription(bool* recognised, bool* missing);
  bool StartProtocolStack();
  void StopProtocolStack();
  bool ClientsAndServersCreate();
  bool StartInternalApps();
  void StopInternalApps();
  void OnCommStatus(int32_t state);
  void OnDBStatus(int32_t code);
  void localDoNextConfigStep(bool success);
  void ConfigurationDone();
  // error: the last error told; retryable: a try may end otherwise (src/ConfigSteps.cpp).
  void StopConfiguration(int32_t error, bool retryable, const std::string& why);
  void RetryConfiguration();
  void ResultsInFromStack(devlink::RpcNotify* notify);
  // A reply the link had given up waiting for (src/LateReplies.cpp): a job the copier made for a
  // creation answered after its time-out is deleted, its caller having been told none was made.
  void LateReply(uint32_t program, uint32_t procedure, const uint8_t* bytes, size_t length);
  void DeleteLateJob(uint32_t service, uint32_t job);
  void NotifyInFromStack(devlink::RpcNotify* notify);
  std::string LastErrorText() const;

  Output output_;
  struct Catalogue;
  std::unique_ptr<Catalogue> catalogue_;
  std::unique_ptr<devlink::LinkSession> session_;
  std::unique_ptr<devlink::CDriverBox> box_;

  // Protocol thread's state.
  machsvcs::SessionOptions options_;
  std::string conxInfo_;
  bool clientsCreated_ = false, stackStarted_ = false, appsStarted_ = false, sessionActive_ = false;
  std::atomic<int32_t> connectionType_{4};
  std::atomic<uint32_t> ownProgram_{0x20000035};
  std::atomic<uint32_t> clientId_{18};
  std::atomic<int> sessionPid_{0};  // the process that opened this machine, 0 when not named
  std::atomic<int32_t> configStep_{0};
  std::atomic<int32_t> lastError_{0};
  // Device-API calls handed to the converter's host and not yet answered; those that left the
  // waiting with their request texts (a waiting call's text stays in its notification until then):
  // those the layer drops when the session stops are answered from here. Taken after
  // waitingLock_ where both are held.
  std::mutex outstandingLock_;
  std::map<const devlink::RpcNotify*, std::string> outstanding_;
  void AnswerDroppedCalls();
  // What each client has waiting in the process.
  ClientBytes clients_;
  // Clients' calls in the RPC layer, and those waiting for room there. A call's place is given
  // back, and the next call fed to the layer, on the thread its answer is delivered on (an RPC
  // worker's): the layer sends it on its next pass.
  std::mutex waitingLock_;
  LinkQueue linkQueue_{&clients_, std::chrono::milliseconds(devlink::timing::Scaled(devlink::timing::kRpcTimeoutMs))};  // under waitingLock_
  // A call refused for its client's call to the program that ran out the time-out: its answer
  // (when it has an answer text) and an error record (src/LinkRefusals.cpp).
  void AnswerRanOut(const std::string& client, const LinkQueue::Call& call, LinkQueue::Clock::duration left);
  void AnswerRefusedWaiting();  // those the link queue refused while they waited
  std::mutex feedLock_;  // one feeder at a time keeps each client's calls in order
  void FeedLink();
  bool HandToLayer(const LinkQueue::Call& call, bool* delivered);
  void KeepText(const devlink::RpcNotify* notify);  // under waitingLock_
  void DropWaitingCalls();
  // The configuration sequences (protocol thread); they live as long as the controller.
  std::unique_ptr<CInitialCfgSeq> initialSeq_;
  std::unique_ptr<CDiagExitSeq> exitSeq_;
  std::unique_ptr<CMarkCfgSeq> markSeq_;
  // The configuration's stops since the link came up, and the pause before its next try
  // (protocol thread; made with the sequences, its timer stopped with the internal applications).
  std::unique_ptr<machsvcs::ConfigRetry> configRetry_;
  // The local configuration queries, built from the mark sequence's document (protocol thread).
  std::unique_ptr<MachineConfig> machineConfig_;
  void BuildMachineConfig();
  bool ChangeToApiPath();
  // File transfers: the clock's timer thread lives with the protocol stack, the transfer service
  // (with its listener on port 69) with the internal applications (protocol thread).
  struct FileHost;
  std::unique_ptr<FileHost> fileHost_;
  std::unique_ptr<devlink::SimulatedTimerThread> timers_;
  std::unique_ptr<devlink::TftpService> files_;
  void StopFileTransfers();
  // A stop or shutdown waiting for the diagnostic exit sequence (protocol thread).
  std::shared_ptr<Request> deferred_;
  bool deferredShutdown_ = false;
};
