// Worker thread, events and timers shared by the RPC clients and servers.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "link/Transport.h"
#include "platform/thread.h"

namespace devlink {

struct CTimerObj {
  bool periodic = false;
  bool stopped = false;
  uint32_t period = 0;     // ms
  uint32_t startTick = 0;  // GetTickCount when started or last fired
  uint32_t generation = 0; // counts starts, so that a restart inside TimerEvent is kept
};

class CClientCallback : public TransportUser {
 public:
  explicit CClientCallback(const std::string& name);
  ~CClientCallback() override;
  CClientCallback(const CClientCallback&) = delete;
  CClientCallback& operator=(const CClientCallback&) = delete;

  virtual void TimerEvent(uint32_t timerId) { (void)timerId; }
  bool TransportNotify(NetworkDataPacket* packet) override = 0;
  bool TransportStatus(NetworkDataPacket* packet) override = 0;
  virtual void ProcessRpcRx() = 0;
  virtual void SendPendingRequest() = 0;
  virtual void ProcessServerEvent() = 0;

  bool StartTimer(uint32_t timerId, uint32_t periodMs, bool periodic);
  bool StopTimer(uint32_t timerId);
  size_t GetNumTimers();

  const std::string& Name() const { return name_; }
  win::DWORD WorkerThreadId() const { return threadId_; }
  bool IsTimerRunning(uint32_t timerId);

 protected:
  // Called first by every subclass destructor: no worker step runs once it returns.
  void StopWorker();
  void SignalSendPending() { win::SetEvent(sendPending_); }
  void SignalReceive() { win::SetEvent(receive_); }
  void SignalServer() { win::SetEvent(server_); }

 private:
  win::DWORD ThreadMain();
  void Loop();
  // How long the worker may sleep: until the first timer is due (0 when one is due or stopped).
  win::DWORD NextWait();
  void CheckTimers();

  std::string name_;
  win::HANDLE thread_ = nullptr;
  win::DWORD threadId_ = 0;
  win::HANDLE quit_;
  win::HANDLE ended_;
  win::HANDLE sendPending_;
  win::HANDLE receive_;
  win::HANDLE server_;
  std::unordered_map<uint32_t, CTimerObj> timers_;
  win::CRITICAL_SECTION m_TimerListLock;
  bool stopped_ = false;
};

}  // namespace devlink
