// The driver extension's application object: the USB and RNDIS links, their threads, queues and
// timers, and the keep-alive and auto-configuration of the RNDIS link.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Queues.h"
#include "Translate.h"
#include "platform/thread.h"
#include "platform/usb.h"

namespace gavrel {

using win::HWND;
using win::UINT;
using win::UINT_PTR;

constexpr std::int32_t commLoss = 2;
constexpr std::int32_t commOK = 3;

constexpr std::uint32_t kLinkNone = 0;
constexpr std::uint32_t kLinkUsb = 1;
constexpr std::uint32_t kLinkRndis = 2;

constexpr UINT_PTR KEEPALIVE_TIMER_ID = 1;
constexpr UINT_PTR AUTOCONFIG_TIMER_ID = 2;
constexpr DWORD kKeepAlivePeriodMs = 3250;
constexpr DWORD kAutoConfigPeriodMs = 1000;
constexpr DWORD kPingPeriodMs = 3000;
constexpr DWORD kRndisSilenceMs = 13000;
constexpr DWORD kBindRetryMs = 10000;
constexpr DWORD kWorkerEndWaitMs = 20000;
constexpr std::uint16_t kMaxAttempts = 10;

class CGavrelApp {
 public:
  CGavrelApp();
  CGavrelApp(const CGavrelApp&) = delete;
  CGavrelApp& operator=(const CGavrelApp&) = delete;

  DWORD InitializeDriverExt(HWND owner);
  void StoreOwner(HWND owner) { owner_ = owner; }
  bool Open(HWND owner);
  // An open asked for by the caller, which a shutdown does not refuse.
  bool OpenByRequest(HWND owner);
  int Close();
  // Closes the link; no timer opens it again until the caller opens it.
  int Shutdown();
  int Send(const std::uint8_t* packet, DWORD length, DWORD id);
  void EnablePingTimer(bool on);
  void SetClosing() { closing_ = 1; }
  HWND Owner() const { return owner_; }
  // Waits for the threads of closed links to end (not for the calling thread itself).
  void ReapWorkers();

  void PingTimerHandler();
  void GetDiagServPort();

 private:
  // Links
  bool UsbOpen(HWND owner);
  bool OpenDevice(const std::string& path);
  int GetDeviceStatus();
  int UsbClose();
  bool UsbTransfer(const std::uint8_t* packet, DWORD length);
  void UsbReadLoop(HWND owner);
  bool RndisOpen(HWND owner);
  int RndisClose();
  enum class Transfer { Sent, Failed };
  Transfer RndisTransfer(std::uint8_t* packet, DWORD length, std::size_t capacity);
  void RndisReadLoop(int sock, int wake);

  // Threads
  bool StartWorker(const char* name, std::function<void()> body, int priority = win::THREAD_PRIORITY_NORMAL);
  void SendEltPacketsThread(HWND owner);
  void ReceiveUSBThread(HWND owner, int sock, int wake);
  void ReceiveEltPacketsThread(HWND owner);
  void ReceiveRNDISPacketThread();
  void AutoConfigureThread(unsigned generation);

  // Keep-alive
  void RestartKeepAlive();
  void OnGoodGetAddrReply(std::uint16_t port);
  void OnUnusableGetAddrReply(std::uint8_t length, std::uint32_t xid);

  void PostStatus(HWND owner, win::WPARAM kind, win::LPARAM value);
  void ReportLinkLost(HWND owner);
  RndisAddresses Addresses() const;
  std::string ReadSetting(const char* section, const char* key, const char* def, DWORD size) const;

  std::atomic<int> closing_{0};
  std::atomic<int> shutDown_{0};
  std::mutex openLock_;  // orders a shutdown against an open under way on another thread
  std::atomic<std::int32_t> commState_{commLoss};
  std::atomic<int> resolved_{0};
  std::atomic<usb::HANDLE> bulkPipe_{usb::INVALID_HANDLE_VALUE};
  std::atomic<usb::HANDLE> device_{usb::INVALID_HANDLE_VALUE};
  std::atomic<usb::HANDLE> interruptPipe_{usb::INVALID_HANDLE_VALUE};
  std::atomic<HWND> owner_{nullptr};
  mutable std::mutex addressLock_;
  RndisAddresses addresses_;
  std::atomic<DWORD> datagramsReceived_{0};
  std::atomic<DWORD> datagramsSent_{0};
  std::atomic<int> m_socket{-1};
  std::atomic<int> wakeFd_{-1};
  std::atomic<std::uint32_t> linkType_{kLinkNone};
  CEltMessageQueue rxRndisMessageQueue;
  CEltMessageQueue rxEltMessageQueue;
  CEltMessageQueue txEltMessageQueue;
  std::atomic<std::uint16_t> attempts_{0};
  std::atomic<std::uint16_t> steps_{0};
  std::atomic<int> commsClosed_{0};
  Identities identities_;
  std::atomic<int> pingTimerOn_{0};
  std::atomic<UINT_PTR> pingTimerId_{0};
  std::string settingsPath_;

  win::HANDLE autoConfigWake_;
  std::atomic<unsigned> generation_{0};
  std::mutex workersLock_;
  std::vector<win::HANDLE> workers_;
  std::vector<int> deferredFds_;  // descriptors of closed links, closed once their threads end
};

CGavrelApp& App();

}  // namespace gavrel
