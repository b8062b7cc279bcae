/*
 * Carries packets between an owner window and a machine, over USB pipes or raw UDP sockets
 * (RNDIS), whichever a probe finds at open. Outgoing packets wait in a queue for the send thread.
 * A read loop queues incoming ones, RNDIS datagrams pass a translating thread, and a delivery
 * thread hands them to the window. Closing takes the handles away and queues empty items that end
 * the threads, and the next open first waits for those threads. Timers ping, reopen and look for
 * the RNDIS port. Link state lives in members shared by all these threads.
 */
#include "GavrelApp.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "Trace.h"
#include "platform/profile.h"

namespace gavrel {

namespace {

constexpr std::size_t kUsbBufferSize = 1024;
// Two bytes of the device buffer hold the packet's length, which leaves 1022 for the packet.
constexpr std::size_t kMaxUsbPacket = kUsbBufferSize - 2;
constexpr std::size_t kDatagramBufferSize = 1030;
constexpr std::size_t kMaxRndisDatagram = 1024;
// Spare bytes behind each outgoing packet, into which RndisTransfer can let a longer address text
// grow.
constexpr std::size_t kRewriteRoom = 24;
constexpr std::uint8_t kReportPacketWaiting = 0x13;
constexpr std::uint8_t kPingAnswer = 0x12;

// The rpcbind GETADDR call for the diagnostic service's program.
const std::uint8_t kGetAddrCallTemplate[73] = {
    0xFF, 0xFF, 0xFF, 0xFF,  0, 0, 0, 0,  0, 0, 0, 2,  0, 0x01, 0x86, 0xA0,  0, 0, 0, 3,  0, 0, 0, 3,
    0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0x20, 0, 0, 0x08,  0, 0, 0, 1,  0, 0, 0, 0,
    0, 0, 0, 8,  '1', '0', '.', '1', '.', '0', '.', '2',  0, 0, 0, 0, 0, 0, 0, 0, 0};
// The call counts the first 64 bytes of the 73-byte template; the rest is copied along but lies
// outside the length passed to Send.
constexpr std::size_t kGetAddrPayload = 64;

// Timer procedures get no object pointer, so both reach the state through App().
void PingTimerProc(HWND, UINT, UINT_PTR, DWORD) { App().PingTimerHandler(); }
void GetDiagServPortProc(HWND, UINT, UINT_PTR, DWORD) { App().GetDiagServPort(); }

// Asks the loader which module holds a function of this library, which gives the library's own
// path and not that of the host program. "/opt/x/lib.so" gives "/opt/x"; a name without a slash,
// or a failed query, gives ".".
std::string LibraryFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&PingTimerProc), &info) == 0 || !info.dli_fname) return ".";
  std::string path = info.dli_fname;
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

CGavrelApp& App() {
  // Built on first use (the host's platform objects may not exist yet while the library loads)
  // and never destroyed: worker threads and timers may outlive static destruction at exit.
  static CGavrelApp* app = new CGavrelApp;
  return *app;
}

CGavrelApp::CGavrelApp()
    : settingsPath_(LibraryFolder() + "/MorvKivoSetup32.ini"), autoConfigWake_(win::CreateEvent(false, false)) {}

std::string CGavrelApp::ReadSetting(const char* section, const char* key, const char* def, DWORD size) const {
  std::vector<char> buffer(size + 1);
  win::GetPrivateProfileString(section, key, def, buffer.data(), size + 1, settingsPath_.c_str());
  return buffer.data();
}

// Hands out a copy made under the lock, so a caller works with one consistent set even if
// AutoConfigureThread switches the offset meanwhile.
RndisAddresses CGavrelApp::Addresses() const {
  std::lock_guard<std::mutex> lock(addressLock_);
  return addresses_;
}

// Kind 0 carries a link state, 1 and 2 the ID of a packet sent or failed. The message is posted,
// so worker threads do not wait for the window.
void CGavrelApp::PostStatus(HWND owner, win::WPARAM kind, win::LPARAM value) {
  win::PostMessage(owner, 0x40C, kind, value);
}

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------
bool CGavrelApp::StartWorker(const char*, std::function<void()> body, int priority) {
  win::HANDLE h = win::CreateThread(
      [body = std::move(body)]() -> DWORD {
        body();
        return 0;
      },
      0, nullptr, priority);
  if (!h) return false;
  std::lock_guard<std::mutex> lock(workersLock_);
  workers_.push_back(h);
  return true;
}

// Waits for the started threads and closes their handles. The list is swapped out first because
// the lock must be free during the wait: a thread that is still ending may need it in StartWorker
// or RndisClose. Threads that cannot be waited for, or do not end in time, go back on the list.
void CGavrelApp::ReapWorkers() {
  std::vector<win::HANDLE> running;
  {
    std::lock_guard<std::mutex> lock(workersLock_);
    running.swap(workers_);
  }
  std::vector<win::HANDLE> stuck;
  DWORD self = win::GetCurrentThreadId();
  for (win::HANDLE h : running) {
    // A worker that gets here itself would wait for its own end.
    if (win::GetThreadId(h) == self) {
      stuck.push_back(h);
      continue;
    }
    // Keeps answering messages sent to this thread while it waits.
    if (win::MsgWaitForMultipleObjects(1, &h, false, win::ScaledTimeout(kWorkerEndWaitMs), 0) == win::WAIT_OBJECT_0) {
      win::CloseHandle(h);
    } else {
      Trace("Gavrel.dll:  a worker thread did not end\n");
      stuck.push_back(h);
    }
  }
  std::lock_guard<std::mutex> lock(workersLock_);
  workers_.insert(workers_.end(), stuck.begin(), stuck.end());
  // One thread left over keeps all deferred descriptors open until a later call has none left.
  if (stuck.empty()) {
    for (int fd : deferredFds_) CloseFd(fd);
    deferredFds_.clear();
  }
}

// Returns 0 for an open link and 3 for a failure, which is also posted to the owner as a loss.
DWORD CGavrelApp::InitializeDriverExt(HWND owner) {
  Trace("Gavrel.dll:  InitializeDriverExt called\n");
  usb::HANDLE invalid = usb::INVALID_HANDLE_VALUE;
  // Handles of a link still open stay with it (the open then fails, as a second open does).
  if (device_ == invalid) {
    bulkPipe_ = invalid;
    interruptPipe_ = invalid;
  }
  // Forgets an offset found earlier, so the next RNDIS open searches for it again.
  resolved_ = 0;
  if (OpenByRequest(owner)) {
    Trace("Gavrel.dll:  InitializeDriverExt open successful\n");
    return 0;
  }
  commState_ = commLoss;
  PostStatus(owner, 0, commLoss);
  Trace("Gavrel.dll:  InitializeDriverExt open failure\n");
  return 3;
}

bool CGavrelApp::Open(HWND owner) {
  cpu_set_t mask;
  if (::sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    unsigned long process = 0;
    // Only traced, and only for the first 32 processors. With 4 configured, the system mask is (1
    // << 4) - 1 = 0xF.
    for (int i = 0; i < 32; ++i)
      if (CPU_ISSET(i, &mask)) process |= 1ul << i;
    long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
    unsigned long system = cpus >= 32 ? 0xFFFFFFFFul : ((1ul << cpus) - 1);
    Trace("Gavrel.dll::Open: processAffinityMask: %lx, systemAffinityMask: %lx", process, system);
  } else {
    Trace("Gavrel.dll::Open:Error: GetProcessAffinityMask failed, error code = %d", errno);
  }
  // The threads of a closed link have been told to end; an open link keeps its threads (and
  // the open below fails).
  if (device_ == usb::INVALID_HANDLE_VALUE && m_socket < 0) ReapWorkers();
  // A shutdown may have run meanwhile: the wait above answers calls sent to this thread.
  std::lock_guard<std::mutex> lock(openLock_);
  // Shutdown sets the flag under the same lock. So either this open finishes first and Shutdown
  // closes its link, or the flag is seen here and nothing is opened.
  if (shutDown_) return false;
  linkType_ = kLinkNone;
  // USB has precedence: once its probe succeeds, a failing UsbOpen ends the attempt and RNDIS is
  // not tried.
  if (usb::LinkProbe(1, settingsPath_)) {
    linkType_ = kLinkUsb;
    return UsbOpen(owner);
  }
  if (usb::LinkProbe(2, settingsPath_)) {
    linkType_ = kLinkRndis;
    return RndisOpen(owner);
  }
  Trace("Gavrel.dll::Open:Error: No Quarn Obrin/Skarp or RNDIS USB Comms, please check USB connection\n");
  return false;
}

bool CGavrelApp::OpenByRequest(HWND owner) {
  // Only an explicit request clears the flag. The ping timer calls Open directly, so a tick after
  // Shutdown cannot bring the link back.
  shutDown_ = 0;
  return Open(owner);
}

int CGavrelApp::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(openLock_);
    shutDown_ = 1;
  }
  // The order matters: with closing_ set the threads end without reporting a loss, with the timer
  // off nothing reopens the link, and Close wakes the threads that ReapWorkers then waits for.
  closing_ = 1;
  EnablePingTimer(false);
  int result = Close();
  ReapWorkers();
  return result;
}

// Worker threads call this as well as the exports. The link's own close function lets the first
// caller through and gives 0 to the rest; without a link the result is 1.
int CGavrelApp::Close() {
  switch (linkType_.load()) {
    case kLinkUsb: return UsbClose();
    case kLinkRndis: return RndisClose();
    default: return 1;
  }
}

// Only queues the packet. What became of it is posted later by the send thread, as kind 1 or 2
// with this ID.
int CGavrelApp::Send(const std::uint8_t* packet, DWORD length, DWORD id) {
  if (device_ == usb::INVALID_HANDLE_VALUE && m_socket < 0) {
    Trace("Gavrel.dll::Send:Error: FAILURE - device closed\n");
    return 0;
  }
  if (linkType_ == kLinkUsb) Trace("Gavrel.dll::Send called, length = %d, packet ID = %d\n", length, id);
  if (length == 0 || !packet) {
    // An empty item would be taken for the send thread's end marker.
    Trace("Gavrel.dll::Send:Error: empty packet refused\n");
    return 0;
  }
  return txEltMessageQueue.Send(packet, length, id);
}

void CGavrelApp::ReportLinkLost(HWND owner) {
  commState_ = commLoss;
  PostStatus(owner, 0, commLoss);
}

void CGavrelApp::SendEltPacketsThread(HWND owner) {
  Trace("Gavrel.dll:  SendEltPacketsThread starting\n");
  std::vector<std::uint8_t> buffer;
  for (;;) {
    DWORD length = 0, id = 0;
    // Asks for the length alone, so that the buffer can be sized before the second call fetches
    // the packet.
    txEltMessageQueue.Receive(nullptr, 0, &length, &id);
    if (length == 0) {
      // Length 0 with ID 0 is the end marker that UsbClose and RndisClose queue.
      if (id == 0) {
        Trace("Gavrel.dll:  SendEltPacketsThread terminating - 0 length packet detected\n");
        break;
      }
      continue;  // a zero-length packet is dropped
    }
    // A packet of 100 bytes gets a buffer of 124, and RndisTransfer is told the full size as its
    // limit.
    buffer.assign(length + kRewriteRoom, 0);
    if (txEltMessageQueue.Receive(buffer.data(), length, &length, &id) != 1) continue;
    bool sent = linkType_ == kLinkRndis ? RndisTransfer(buffer.data(), length, buffer.size()) == Transfer::Sent
                                        : UsbTransfer(buffer.data(), length);
    if (sent) {
      PostStatus(owner, 1, static_cast<win::LPARAM>(id));
      continue;
    }
    Trace("Gavrel.dll::SendEltPacketsThread:Error: packet transmit failed\n");
    PostStatus(owner, 2, static_cast<win::LPARAM>(id));
    // The link reports its loss once; a close by request has already been told.
    if (!closing_) {
      // The RNDIS read loop wakes when the socket closes; with closing_ set it does not report the
      // same loss again.
      if (linkType_ == kLinkRndis) closing_ = 1;
      Close();
      ReportLinkLost(owner);
      Trace("Gavrel.dll::SendEltPacketsThread: posting commLoss\n");
    }
    break;
  }
  Trace("Gavrel.dll: SendEltPacketsThread terminating\n");
}

// Serves both links: it starts the threads behind the receive queues and then becomes the read
// loop. The descriptors come as arguments so that the loop stays with the socket of its own open;
// USB passes -1.
void CGavrelApp::ReceiveUSBThread(HWND owner, int sock, int wake) {
  Trace("Gavrel.dll:  ReceiveUSBThread starting\n");
  if (!StartWorker("ReceiveEltPacketsThread", [this, owner] { ReceiveEltPacketsThread(owner); }))
    Trace("Gavrel.dll:  Unable to start ReceiveEltPacketsThread, error code = %d\n", 0);
  if (linkType_ == kLinkRndis) {
    if (!StartWorker("ReceiveRNDISPacketThread", [this] { ReceiveRNDISPacketThread(); }))
      Trace("Gavrel.dll:  Unable to start ReceiveRNDISPacketThread, error code = %d\n", 0);
    RndisReadLoop(sock, wake);
  } else {
    UsbReadLoop(owner);
  }
  Trace("Gavrel.dll: ReceiveUSBThread terminating\n");
}

void CGavrelApp::ReceiveEltPacketsThread(HWND owner) {
  Trace("Gavrel.dll: ReceiveEltPacketsThread starting\n");
  for (;;) {
    DWORD length = 0, id = 0;
    rxEltMessageQueue.Receive(nullptr, 0, &length, &id);
    if (length == 0) {
      Trace("Gavrel.dll:  ReceiveEltPacketsThread terminating - 0 length packet detected\n");
      return;
    }
    std::vector<std::uint8_t> packet(length);
    if (rxEltMessageQueue.Receive(packet.data(), length, &length, &id) != 1) continue;
    // Sent and not posted: the call returns after the window has handled the message, so the
    // packet may be released afterwards. A slow window leaves further packets waiting in the
    // queue.
    win::SendMessage(owner, 0x410, length, reinterpret_cast<win::LPARAM>(packet.data()));
  }
}

// The exchange lets only a real change through, so switching on twice does not set a second timer,
// and switching off twice does not kill one twice.
void CGavrelApp::EnablePingTimer(bool on) {
  if (on) {
    if (pingTimerOn_.exchange(1) == 0)
      pingTimerId_ = win::SetTimer(nullptr, 0, win::ScaledTimeout(kPingPeriodMs), PingTimerProc);
  } else if (pingTimerOn_.exchange(0) == 1) {
    win::KillTimer(nullptr, pingTimerId_.exchange(0));
  }
}

// ---------------------------------------------------------------------------------------------
// USB link
// ---------------------------------------------------------------------------------------------
bool CGavrelApp::UsbOpen(HWND owner) {
  if (device_ != usb::INVALID_HANDLE_VALUE) return false;
  auto interfaces = usb::GetDeviceInterfaces(usb::kCopierInterfaceClass);
  if (interfaces.empty()) return false;
  if (!OpenDevice(interfaces[0])) return false;
  // Any status but 0 is refused, and so is the -1 of a failed query.
  if (GetDeviceStatus() != 0) {
    Close();
    return false;
  }
  owner_ = owner;
  // The link starts as lost and is pinged at once, so a machine that answers is reported now and
  // not one timer period later. The owner must be set before, as the handler posts to it.
  commState_ = commLoss;
  PingTimerHandler();
  EnablePingTimer(true);
  // End markers left from an earlier close would stop the new threads at once, so the queues are
  // emptied before the threads start.
  txEltMessageQueue.Flush();
  rxEltMessageQueue.Flush();
  closing_ = 0;
  if (!StartWorker("SendEltPacketsThread", [this, owner] { SendEltPacketsThread(owner); }))
    Trace("Gavrel.dll:  Unable to start SendEltPacketsThread, error code=");
  if (!StartWorker("ReceiveUSBThread", [this, owner] { ReceiveUSBThread(owner, -1, -1); }))
    Trace("Gavrel.dll:  Unable to start ReceiveUSBThread, error code=");
  return true;
}

bool CGavrelApp::OpenDevice(const std::string& path) {
  usb::HANDLE device = usb::CreateFile(path);
  if (device == usb::INVALID_HANDLE_VALUE) return false;
  // The setting picks the pipe pair: "CCM", in any case, reads bulk from PIPE00 and interrupts
  // from PIPE01; any other value uses PIPE01 and PIPE04.
  std::string type = ReadSetting("USBDr", "Type", "SIP", 3);
  bool ccm = strcasecmp(type.c_str(), "CCM") == 0;
  usb::HANDLE bulk = usb::CreateFile(path + (ccm ? "\\PIPE00" : "\\PIPE01"));
  usb::HANDLE interrupt =
      bulk == usb::INVALID_HANDLE_VALUE ? usb::INVALID_HANDLE_VALUE : usb::CreateFile(path + (ccm ? "\\PIPE01" : "\\PIPE04"));
  if (interrupt == usb::INVALID_HANDLE_VALUE) {
    // Nothing half-open stays behind to block the next open.
    if (bulk != usb::INVALID_HANDLE_VALUE) usb::CloseHandle(bulk);
    usb::CloseHandle(device);
    return false;
  }
  bulkPipe_ = bulk;
  interruptPipe_ = interrupt;
  // Set last, after both pipes, because the other methods take a valid device handle as the sign
  // of an open link.
  device_ = device;
  return true;
}

// Gives the third byte of the answer, or -1 when the request fails or brings fewer than three
// bytes.
int CGavrelApp::GetDeviceStatus() {
  std::uint8_t buffer[kUsbBufferSize] = {};
  DWORD returned = 0;
  if (!usb::DeviceIoControl(device_, usb::IOCTL_KV_GET_DEVICE_STATUS, buffer, sizeof(buffer), buffer, sizeof(buffer),
                            &returned) ||
      returned < 3)
    return -1;
  return buffer[2];
}

int CGavrelApp::UsbClose() {
  // Several threads may notice a failure together. The exchange gives the handle to one of them;
  // the others see the invalid value and return.
  usb::HANDLE device = device_.exchange(usb::INVALID_HANDLE_VALUE);
  if (device == usb::INVALID_HANDLE_VALUE) return 0;
  Trace("Gavrel.dll:  Close() called - shutting down device handles\n");
  ++generation_;
  // Empty items end the send thread and the delivery thread, which may be blocked on their queues.
  txEltMessageQueue.Send(nullptr, 0, 0);
  rxEltMessageQueue.Send(nullptr, 0, 0);
  std::uint8_t buffer[8] = {};
  DWORD returned = 0;
  usb::DeviceIoControl(device, usb::IOCTL_KV_CLOSE_DEVICE, buffer, sizeof(buffer), buffer, sizeof(buffer), &returned);
  usb::CloseHandle(bulkPipe_.exchange(usb::INVALID_HANDLE_VALUE));
  usb::CloseHandle(interruptPipe_.exchange(usb::INVALID_HANDLE_VALUE));
  return usb::CloseHandle(device) ? 1 : 0;
}

bool CGavrelApp::UsbTransfer(const std::uint8_t* packet, DWORD length) {
  if (length > kMaxUsbPacket) {
    Trace("Gavrel.dll::SendEltPacketsThread:Error: packet of %d bytes is too long for the device\n", length);
    return false;
  }
  std::uint8_t buffer[kUsbBufferSize] = {};
  // The length goes first, low byte before high: 300 is 0x012C and is written as 2C 01. The
  // request then passes the whole 1024-byte buffer, zeros included.
  buffer[0] = static_cast<std::uint8_t>(length);
  buffer[1] = static_cast<std::uint8_t>(length >> 8);
  std::memcpy(buffer + 2, packet, length);
  Trace("Gavrel.dll:  About to send %d bytes using IOCTL_KV_SEND_ELT_PACKET\n", length);
  DWORD returned = 0;
  return usb::DeviceIoControl(device_, usb::IOCTL_KV_SEND_ELT_PACKET, buffer, sizeof(buffer), buffer, sizeof(buffer),
                              &returned);
}

void CGavrelApp::UsbReadLoop(HWND owner) {
  // Loses the link once: only when not closing by request and not already lost.
  auto lose = [&]() {
    std::int32_t ok = commOK;
    // The state changes from OK to lost in one step, so if the ping handler or the send thread has
    // already recorded the loss, this loop stays silent.
    return !closing_ && commState_.compare_exchange_strong(ok, commLoss);
  };
  std::uint8_t report[4];
  std::vector<std::uint8_t> packet(kUsbBufferSize);
  for (;;) {
    std::memset(report, 0, sizeof(report));
    Trace("Gavrel.dll:  About to read the interrupt pipe\n");
    DWORD got = 0;
    if (!usb::ReadFile(interruptPipe_, report, sizeof(report), &got) || got == 0) {
      if (lose()) {
        Trace("Gavrel.dll:  comLoss-Interrupt pipe failure\n");
        Close();
        PostStatus(owner, 0, commLoss);
      }
      return;
    }
    // Low byte first: 0x40 and 0x01 announce 320 bytes. The value comes from the device, so the
    // next test compares it with the buffer size before the bulk read uses it.
    DWORD announced = report[2] | (report[3] << 8);
    if (got == sizeof(report) && report[1] == kReportPacketWaiting && announced <= kUsbBufferSize) {
      // An empty item in the receive queue would be taken for the end marker and stop the delivery
      // thread.
      if (announced == 0) continue;
      std::fill(packet.begin(), packet.end(), 0);
      Trace("Gavrel.dll:  Attempting to read %d bytes from the bulk pipe\n", announced);
      DWORD read = 0;
      bool ok = usb::ReadFile(bulkPipe_, packet.data(), announced, &read);
      // Fewer bytes than announced count as a lost link, just like a failed read.
      if (ok && read == announced) {
        Trace("Gavrel.dll:  Bulk IN pipe read-Sending %d bytes to the rxEltMessageQueue\n", announced);
        rxEltMessageQueue.Send(packet.data(), announced, 0);
        continue;
      }
      if (lose()) {
        Trace("Gavrel.dll:  commLoss-Bulk pipe failure,tried to read %d bytes, read %d bytes\n", announced, read);
        Close();
        PostStatus(owner, 0, commLoss);
      }
      return;
    }
    // Another kind, a short report, or a length beyond the receive buffer.
    if (lose()) {
      Trace("Gavrel.dll:  comLoss-PRD not read\n");
      std::string line = "Gavrel.dll:  Interrupt pipe read " + std::to_string(got) + " bytes: ";
      char hex[8];
      for (DWORD i = 0; i < got; ++i) {
        std::snprintf(hex, sizeof(hex), "%x ", report[i]);
        line += hex;
      }
      Trace("%s\n", line.c_str());
      Close();
      PostStatus(owner, 0, commLoss);
    }
    return;
  }
}

// Does one of two jobs at a tick. If the link is closed, it tries to open it again; if USB is
// open, it pings the machine and posts the link state when that changes. An open RNDIS link needs
// nothing here.
void CGavrelApp::PingTimerHandler() {
  Trace("PingTimerHandler running\n");
  if (linkType_ != kLinkUsb) {
    if (m_socket < 0) {
      Trace("Gavrel.dll::PingTimeHandler: attempting to re-open the socket\n");
      EnablePingTimer(false);
      Open(owner_);
    }
    return;
  }
  if (device_ == usb::INVALID_HANDLE_VALUE) {
    Trace("Gavrel.dll:  attempting to re-open the device\n");
    EnablePingTimer(false);
    // The timer was stopped for the attempt. A successful open has started it again, so only a
    // failure does so here, unless a shutdown has come in between.
    if (!Open(owner_) && !shutDown_) EnablePingTimer(true);
    return;
  }
  Trace("Gavrel.dll:  About to send IOCTL_KV_GET_PING_DESCRIPTOR\n");
  std::uint8_t buffer[kUsbBufferSize] = {};
  DWORD returned = 0;
  bool ok = usb::DeviceIoControl(device_, usb::IOCTL_KV_GET_PING_DESCRIPTOR, buffer, sizeof(buffer), buffer,
                                 sizeof(buffer), &returned);
  if (ok && returned >= 4 && buffer[1] == kPingAnswer) {
    std::uint16_t word = static_cast<std::uint16_t>(buffer[2] | (buffer[3] << 8));
    // Only changes are posted. An answer without the alive marker reports a loss but keeps the
    // handles open, so a later ping can restore the link without a new open.
    if (commState_ == commLoss && word == usb::kPingAliveMarker) {
      commState_ = commOK;
      PostStatus(owner_, 0, commOK);
      Trace("Gavrel.dll:  commOk-Ping success\n");
    } else if (commState_ == commOK && word != usb::kPingAliveMarker) {
      commState_ = commLoss;
      PostStatus(owner_, 0, commLoss);
      Trace("Gavrel.dll:  commLoss-Machine in reset\n");
    }
    return;
  }
  // A ping without a valid answer closes the device, and a later tick reopens it if the timer is
  // running. Before the first good answer the state is still lost, and the failure is passed over.
  if (commState_ == commOK) {
    Trace("Gavrel.dll:  commLoss-Ping failure\n");
    commState_ = commLoss;
    Close();
    PostStatus(owner_, 0, commLoss);
  }
}

// ---------------------------------------------------------------------------------------------
// RNDIS link
// ---------------------------------------------------------------------------------------------
bool CGavrelApp::RndisOpen(HWND owner) {
  if (m_socket >= 0) {
    Trace("Gavrel.dll::Open:Error: m_socket != INVALID_SOCKET !\n");
    return false;
  }
  datagramsReceived_ = 0;
  datagramsSent_ = 0;
  RndisAddresses a;
  {
    std::lock_guard<std::mutex> lock(addressLock_);
    // An offset already found survives a reopen; otherwise it is read from the settings below.
    if (resolved_) a.copyOffset = addresses_.copyOffset;
  }
  a.laptop = ReadSetting("RNDIS", "LaptopIPAddress", "255.255.255.255", 15);
  a.machine = ReadSetting("RNDIS", "MachineIPAddress", "255.255.255.255", 15);
  a.copyController = ReadSetting("RNDIS", "CopyControllerIPAddress", "255.255.255.255", 15);
  a.networkController = ReadSetting("RNDIS", "NetworkControllerIPAddress", "255.255.255.255", 15);
  if (!resolved_) {
    a.copyOffset = ReadSetting("RNDIS", "CopyControllerAPIsOffset", "0x11111111", 10);
    // This default stands for "not set". The search then begins with 0x10000000, and
    // AutoConfigureThread may change to 0x00000000 later.
    if (a.copyOffset == "0x11111111") {
      a.copyOffset = "0x10000000";
      Trace("Gavrel.dll::Open: Copy Controller APIs Offset unspecified so trying: %s\n", a.copyOffset.c_str());
    }
  }
  a.networkOffset = ReadSetting("RNDIS", "NetworkControllerAPIsOffset", "0x00000000", 10);
  Trace("Gavrel.dll::Open: Laptop IP Address: %s\n", a.laptop.c_str());
  Trace("Gavrel.dll::Open: Machine IP Address: %s\n", a.machine.c_str());
  Trace("Gavrel.dll::Open: Copy Controller IP Address: %s\n", a.copyController.c_str());
  Trace("Gavrel.dll::Open: Network Controller IP Address: %s\n", a.networkController.c_str());
  Trace("Gavrel.dll::Open: Copy Controller APIs Offset: %s\n", a.copyOffset.c_str());
  Trace("Gavrel.dll::Open: Network Controller APIs Offset: %s\n", a.networkOffset.c_str());
  if (a.copyOffset != "0" && a.copyOffset != "0x00000000" && a.copyOffset != "0x10000000")
    Trace("Gavrel.dll::Open: Warning: Unexpected value specified for Copy Controller APIs Offset may cause operation problems\n");
  if (a.networkOffset != "0" && a.networkOffset != "0x00000000")
    Trace("Gavrel.dll::Open: Warning: Unexpected value specified for Network Controller APIs Offset may cause operation problems\n");
  {
    std::lock_guard<std::mutex> lock(addressLock_);
    addresses_ = a;
  }
  attempts_ = 0;
  steps_ = 0;
  commState_ = commLoss;

  // On a raw socket the kernel adds the IP header, but the UDP header with its ports and checksum
  // is built by RndisTransfer. Linux grants such sockets only to root or to processes with
  // CAP_NET_RAW.
  int sock = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (sock < 0) {
    Trace("Gavrel.dll::Open:Error: Failed to create socket, error code: %d\n", errno);
    return false;
  }
  Trace("Gavrel.dll::Open: Socket created\n");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(IpValue(a.laptop));
  // The unset address (255.255.255.255, or text that is no address) is refused here: Linux
  // would bind a raw socket to the broadcast address.
  bool usable = IpValue(a.laptop) != 0xFFFFFFFFu;
  bool bound = false;
  // At most three tries, with a wait after each failure. Open holds openLock_ all the while, so a
  // Shutdown from another thread waits until they are over.
  for (int attempt = 0; attempt < 3 && !bound; ++attempt) {
    bound = usable && ::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    if (!usable) errno = EADDRNOTAVAIL;
    if (!bound) {
      Trace("Gavrel.dll::Open:Error: Bind failed, retrying in 10 seconds...\n");
      win::Sleep(win::ScaledTimeout(kBindRetryMs));
    }
  }
  if (!bound) {
    Trace("Gavrel.dll::Open:Error: Bind failed, error code: %d\n", errno);
    ::close(sock);
    Trace("Gavrel.dll::Open: Socket closed\n");
    return false;
  }
  Trace("Gavrel.dll::Open: Socket bound\n");
  // Lets RndisClose wake the read loop out of its poll.
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(sock);
    return false;
  }
  owner_ = owner;
  txEltMessageQueue.Flush();
  rxEltMessageQueue.Flush();
  rxRndisMessageQueue.Flush();
  closing_ = 0;
  commsClosed_ = 0;
  // Each open and close moves the number on, by which AutoConfigureThread can tell that the link
  // it was started for is gone.
  unsigned generation = ++generation_;
  wakeFd_ = wake;
  // Must be set before the threads start: the read loop returns at once when this member differs
  // from the socket it was given.
  m_socket = sock;
  if (!StartWorker("SendEltPacketsThread", [this, owner] { SendEltPacketsThread(owner); })) {
    Trace("Gavrel.dll::Open:Error: Unable to start SendEltPacketsThread, error code: %d\n", 0);
    RndisClose();
    return false;
  }
  if (!StartWorker("ReceiveUSBThread", [this, owner, sock, wake] { ReceiveUSBThread(owner, sock, wake); },
                   win::THREAD_PRIORITY_HIGHEST)) {
    Trace("Gavrel.dll::Open:Error: Unable to start ReceiveUSBThread, error code: %d\n", 0);
    RndisClose();
    return false;
  }
  // With a known offset the link counts as up immediately. Otherwise commOK waits until
  // AutoConfigureThread has seen a good reply.
  if (resolved_) {
    Trace("Gavrel.dll::Open: Copy Controller APIs Offset already resolved to: %s\n", a.copyOffset.c_str());
    commState_ = commOK;
    PostStatus(owner, 0, commOK);
    Trace("Gavrel.dll::Open: posting commOK\n");
  } else {
    // RndisClose sets the event even when no thread is waiting; such an old signal must not wake
    // the new thread.
    win::ResetEvent(autoConfigWake_);
    if (!StartWorker("AutoConfigureThread", [this, generation] { AutoConfigureThread(generation); })) {
      Trace("Gavrel.dll::Open:Error: Unable to start AutoConfigureThread, error code: %d\n", 0);
      RndisClose();
      return false;
    }
  }
  EnablePingTimer(true);
  return true;
}

int CGavrelApp::RndisClose() {
  HWND owner = owner_;
  if (owner) {
    win::KillTimer(owner, AUTOCONFIG_TIMER_ID);
    win::KillTimer(owner, KEEPALIVE_TIMER_ID);
  }
  int sock = m_socket.exchange(-1);
  if (sock < 0) return 0;
  // Moved on before the event is set below, so that the woken AutoConfigureThread finds a
  // different number and ends without reporting.
  ++generation_;
  // ENOTCONN is the normal answer for a socket that was never connected, so it is traced as
  // success.
  if (::shutdown(sock, SHUT_RDWR) == 0 || errno == ENOTCONN)
    Trace("Gavrel.dll::Close: socket shutdown\n");
  else
    Trace("Gavrel.dll::Close:Error: failed to shutdown socket, error code: %d\n", errno);
  int wake = wakeFd_.exchange(-1);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake, &one, sizeof(one));
  {
    // Closed once the link's threads have ended, so that no thread uses a reused descriptor.
    std::lock_guard<std::mutex> lock(workersLock_);
    deferredFds_.push_back(sock);
    deferredFds_.push_back(wake);
  }
  Trace("Gavrel.dll::Close: socket closed\n");
  Trace("Gavrel.dll::Close: WSACleanup succeeded\n");
  Trace("Gavrel.dll::Close: Number packets sent: %d, number received: %d\n", datagramsSent_.load(),
        datagramsReceived_.load());
  txEltMessageQueue.Send(nullptr, 0, 0);
  rxEltMessageQueue.Send(nullptr, 0, 0);
  rxRndisMessageQueue.Send(nullptr, 0, 0);
  win::SetEvent(autoConfigWake_);
  return 1;
}

CGavrelApp::Transfer CGavrelApp::RndisTransfer(std::uint8_t* packet, DWORD length, std::size_t capacity) {
  auto refuse = [](const char* why) {
    Trace("Gavrel.dll::SendEltPacketsThread:Error:\n");
    Trace("%s", why);
    return Transfer::Failed;
  };
  // The field at byte 20 counts 14 more than the payload: 78 means 64 bytes. Values under 14 are
  // refused before the subtraction, which would wrap around, and the rest must fit into the bytes
  // really there.
  if (length < kEltHeaderSize || GetBe16(packet + 20) < 14 ||
      GetBe16(packet + 20) - 14u > length - kEltHeaderSize)
    return refuse("Dropped ELT Packet due to length not valid\n");
  RndisAddresses a = Addresses();
  std::uint16_t dest = GetBe16(packet + 2);
  std::uint16_t udpSource = ConvertToUDPSourcePort(GetBe16(packet + 16));
  std::uint16_t udpDest = ConvertToUDPDestPort(GetBe16(packet + 18));
  std::size_t payload = GetBe16(packet + 20) - 14u;
  std::uint8_t* p = packet + kEltHeaderSize;
  std::uint32_t procedure = 0, block = 0;
  std::uint32_t kind = DecideMessageType(p, payload, udpSource, udpDest, identities_, &procedure, &block);
  // The packet is dropped but reported as sent. A Failed result, which the refusals here give,
  // makes the send thread close the link.
  if (kind == kMsgUnknown) {
    Trace("Gavrel.dll::SendEltPacketsThread:Error:\n");
    Trace("Dropped ELT Packet due to failed to find Message Type\n");
    return Transfer::Sent;
  }
  std::string ip;
  if (!ConvertToDestIPAddress(dest, a, &ip)) return refuse("Dropped ELT Packet due to networkDestAddress not valid\n");
  if (!ConvertRPCProgramNumber(p, payload, dest, kind, a))
    return refuse("Dropped ELT Packet due to failed to convert RPC Program Number\n");
  if (!ConvertRPCGetPortReply(p, payload, kind)) return refuse("Dropped ELT Packet due to Universal Address not valid\n");
  // Writing the destination address into the call can lengthen the payload, within the spare room
  // of the buffer. A negative result is a refusal, so the sum below only grows.
  int growth = ConvertRPCGetAddrCall(p, payload, capacity - kEltHeaderSize, ip, kind);
  if (growth < 0) return refuse("Dropped ELT Packet due to Universal Address not valid\n");
  payload += static_cast<std::size_t>(growth);
  if (payload + kUdpHeaderSize > kDatagramBufferSize) return refuse("Dropped ELT Packet due to length not valid\n");

  std::uint8_t datagram[kDatagramBufferSize] = {};
  PutBe16(datagram, udpSource);
  PutBe16(datagram + 2, udpDest);
  PutBe16(datagram + 4, static_cast<std::uint16_t>(payload + kUdpHeaderSize));
  std::memcpy(datagram + kUdpHeaderSize, p, payload);
  // Computed last, because it covers the ports, the length and the payload along with both IP
  // addresses. The field itself is still zero from the initialisation at that moment.
  PutBe16(datagram + 6, ComputeUDPChecksum(payload, IpValue(a.laptop), IpValue(ip), datagram));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(IpValue(ip));
  ssize_t n = ::sendto(m_socket, datagram, payload + kUdpHeaderSize, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  Trace("Gavrel.dll::SendEltPacketsThread: %d bytes sent to address: %s: %s\n", static_cast<int>(n), ip.c_str(),
        GetMessageTypeName(kind, procedure, block).c_str());
  if (n < 0) {
    Trace("Gavrel.dll::SendEltPacketsThread:Error: sendto failed, error code: %d\n", errno);
    return Transfer::Failed;
  }
  ++datagramsSent_;
  RestartKeepAlive();
  return Transfer::Sent;
}

void CGavrelApp::RndisReadLoop(int sock, int wake) {
  // Room for the largest IP datagram, so one over the limit arrives whole and is recognised by its
  // length.
  std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    if (m_socket != sock) return;  // the link was closed
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(win::ScaledTimeout(kRndisSilenceMs)));
    // Ends the loop when the link was closed during the poll, even if a new socket has taken the
    // member since.
    if (m_socket != sock || fds[1].revents) return;
    bool fail = false;
    if (r == 0) {
      // Silence is normal while the offset is still being searched for; once it is known, the same
      // silence counts as a lost link.
      if (!resolved_) {
        Trace("Gavrel.dll::ReceiveUSBThread: select timed out, waiting again\n");
        continue;
      }
      Trace("Gavrel.dll::ReceiveUSBThread:Error: select timed out\n");
      fail = true;
    } else if (r < 0) {
      if (errno == EINTR) continue;
      Trace("Gavrel.dll::ReceiveUSBThread:Error: select failed, error code: %d\n", errno);
      fail = true;
    } else {
      ssize_t n = ::recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // Poll can report a datagram that is gone by the time it is read. The read does not block,
      // and the loop simply polls again.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) {
        Trace("Gavrel.dll::ReceiveUSBThread:Error: recvfrom failed, error code: %d\n", errno);
        Trace("Gavrel.dll::ReceiveUSBThread:Error: recvfrom failed, connection has been closed\n");
        fail = true;
      } else if (n == 0) {
        Trace("Gavrel.dll::ReceiveUSBThread:Error: recvfrom failed, connection has been closed\n");
        fail = true;
      } else if (static_cast<std::size_t>(n) > kMaxRndisDatagram) {
        Trace("Gavrel.dll::ReceiveUSBThread:Error: recvfrom failed, packet received is too large\n");
        fail = true;
      } else {
        ++datagramsReceived_;
        RestartKeepAlive();
        rxRndisMessageQueue.Send(buffer.data(), static_cast<DWORD>(n), 0);
        continue;
      }
    }
    if (fail) {
      if (!closing_ && commState_ == commOK) {
        HWND owner = owner_;
        Trace("Gavrel.dll::ReceiveUSBThread: closing comms\n");
        // Keeps RestartKeepAlive from setting its timer again until a good reply or a new open
        // clears the mark.
        commsClosed_ = 1;
        Close();
        ReportLinkLost(owner);
        Trace("Gavrel.dll::ReceiveUSBThread: posting commLoss\n");
      }
      return;
    }
  }
}

void CGavrelApp::ReceiveRNDISPacketThread() {
  Trace("Gavrel.dll: ReceiveRNDISPacketThread starting\n");
  std::vector<std::uint8_t> d(kMaxRndisDatagram);
  for (;;) {
    DWORD size = 0, id = 0;
    rxRndisMessageQueue.Receive(nullptr, 0, &size, &id);
    if (size == 0) {
      Trace("Gavrel.dll: ReceiveRNDISPacketThread terminating - 0 length packet detected\n");
      return;
    }
    if (size > d.size()) d.resize(size);
    if (rxRndisMessageQueue.Receive(d.data(), size, &size, &id) != 1) continue;
    std::uint8_t elt[kMaxRndisDatagram];
    // Turns a datagram into a packet for the owner. Replies to GETADDR calls also reach the
    // callback, which moves the offset search on or detects a restart of the machine.
    std::size_t eltSize = TranslateReceivedDatagram(
        d.data(), size, Addresses(), identities_, elt, [this](const GetAddrReplyResult& r, std::uint32_t xid) {
          if (r.outcome == GetAddrReplyResult::UnusableLength) OnUnusableGetAddrReply(r.length, xid);
          if (r.outcome == GetAddrReplyResult::Good) OnGoodGetAddrReply(r.port);
        });
    // Size 0 means there is nothing to deliver; queued, it would end the delivery thread.
    if (eltSize) rxEltMessageQueue.Send(elt, static_cast<DWORD>(eltSize), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Keep-alive and auto-configuration
// ---------------------------------------------------------------------------------------------
void CGavrelApp::RestartKeepAlive() {
  // Called for each datagram sent or received. Setting the timer anew starts its period over, so a
  // GETADDR call goes out only after a quiet spell. Nothing happens before the offset is known or
  // after a loss.
  if (!resolved_ || commsClosed_) return;
  attempts_ = 0;
  steps_ = 0;
  HWND owner = owner_;
  win::KillTimer(owner, KEEPALIVE_TIMER_ID);
  win::SetTimer(owner, KEEPALIVE_TIMER_ID, win::ScaledTimeout(kKeepAlivePeriodMs), GetDiagServPortProc);
}

// Timer procedure for both the search and the keep-alive. At step 0 it sends a GETADDR call, and
// further ticks count up to 9 and back to 0, so an unanswered call is followed by the next one ten
// ticks later. A reply that resets the step brings the next call at the next tick.
void CGavrelApp::GetDiagServPort() {
  if (steps_ == 0) {
    Trace("Gavrel.dll::GetDiagServPort: Queuing GETADDR Call\n");
    std::uint8_t buffer[1024] = {};
    RndisAddresses a = Addresses();
    BuildEltHeader(buffer, kGetAddrPayload, 0x10FF, kRpcbindUdpPort, ConvertToNetworkSourceAddress(IpValue(a.laptop), a));
    PutBe16(buffer + 2, 1);
    std::memcpy(buffer + kEltHeaderSize, kGetAddrCallTemplate, sizeof(kGetAddrCallTemplate));
    std::uint16_t attempt = attempts_;
    // The last byte of the call's first field falls with each attempt, and the message ID falls
    // with it: attempt 2 gives 0xFFFFFFFD in both.
    buffer[kEltHeaderSize + 3] = static_cast<std::uint8_t>(0xFF - attempt);
    // Counted before it goes: its answer may be handled before Send returns, and must find the
    // call counted to start the next one at the next tick.
    steps_ = 1;
    attempts_ = static_cast<std::uint16_t>(attempt + 1);
    if (m_socket >= 0) Send(buffer, kEltHeaderSize + kGetAddrPayload, 0xFFFFFFFFu - attempt);
    return;
  }
  steps_ = steps_ >= 9 ? 0 : static_cast<std::uint16_t>(steps_ + 1);
  // The last call allowed has gone out and a further tick has come without traffic to reset the
  // count, so the link is given up.
  if (attempts_ >= kMaxAttempts) {
    Trace("Gavrel.dll:GetDiagServPort:Error: CopyControllerAPIsOffset not resolved\n");
    HWND owner = owner_;
    win::KillTimer(owner, AUTOCONFIG_TIMER_ID);
    closing_ = 1;
    Close();
    ReportLinkLost(owner);
    Trace("Gavrel.dll::GetDiagServPort: posting commLoss\n");
  }
}

// Waits for the search to succeed or fail and reports the result. The timer set here sends the
// calls; the thread itself only wakes for a reply or a close, and switches to the second offset if
// the first finds no port.
void CGavrelApp::AutoConfigureThread(unsigned generation) {
  Trace("Gavrel.dll: AutoConfigureThread starting\n");
  HWND owner = owner_;
  attempts_ = 0;
  steps_ = 0;
  win::SetTimer(owner, AUTOCONFIG_TIMER_ID, win::ScaledTimeout(kAutoConfigPeriodMs), GetDiagServPortProc);
  while (attempts_ < kMaxAttempts && !resolved_) {
    // There is no timeout, so every way out depends on a reply handler or RndisClose setting the
    // event.
    win::WaitForSingleObject(autoConfigWake_, win::INFINITE);
    if (generation_ != generation) {
      // The link was closed (and its loss reported) while waiting.
      win::KillTimer(owner, AUTOCONFIG_TIMER_ID);
      Trace("Gavrel.dll: AutoConfigureThread terminating\n");
      return;
    }
    std::lock_guard<std::mutex> lock(addressLock_);
    // At or past the fifth attempt: a wake that came late (two ticks in one) must not skip the switch.
    if (!resolved_ && attempts_ >= 5 && addresses_.copyOffset == "0x10000000") {
      Trace("Gavrel.dll::AutoConfigureThread: No Port for Copy Controller APIs Offset: %s\n",
            addresses_.copyOffset.c_str());
      // Changed under the lock, since the send thread copies the addresses for each datagram. The
      // next call then goes out with the new offset.
      addresses_.copyOffset = "0x00000000";
      Trace("Gavrel.dll::AutoConfigureThread: so trying: %s\n", addresses_.copyOffset.c_str());
    }
  }
  win::KillTimer(owner, AUTOCONFIG_TIMER_ID);
  if (resolved_) {
    Trace("Gavrel.dll::AutoConfigureThread: Copy Controller APIs Offset resolved to: %s\n",
          Addresses().copyOffset.c_str());
    commState_ = commOK;
    PostStatus(owner, 0, commOK);
    Trace("Gavrel.dll::AutoConfigureThread: posting commOK\n");
  } else {
    Trace("Gavrel.dll::AutoConfigureThread:Error: CopyControllerAPIsOffset not resolved\n");
    closing_ = 1;
    Close();
    ReportLinkLost(owner);
    Trace("Gavrel.dll::AutoConfigureThread: posting commLoss\n");
  }
  Trace("Gavrel.dll: AutoConfigureThread terminating\n");
}

void CGavrelApp::OnGoodGetAddrReply(std::uint16_t port) {
  if (!resolved_) {
    steps_ = 0;
    // Set before the event, as the woken thread tests it to tell success from another try. The
    // offset in use at this moment is kept as the right one.
    resolved_ = 1;
    Trace("Gavrel.dll::ConvertRPCGetAddrReply: Diagnostic Service Port: %d\n", port);
    win::SetEvent(autoConfigWake_);
  }
  commsClosed_ = 0;
}

void CGavrelApp::OnUnusableGetAddrReply(std::uint8_t length, std::uint32_t xid) {
  if (!resolved_) {
    // An empty address says that no port is known under the current offset. The step goes back to
    // 0 for a new call at the next tick, and the thread wakes to see whether the offset should
    // change. Other lengths are passed over during the search.
    if (length == 0) {
      steps_ = 0;
      win::SetEvent(autoConfigWake_);
    }
    return;
  }
  // After the search, only an unusable reply to one of this library's own calls closes the link.
  // The offset stays resolved, so when the ping timer reopens the socket, the link is reported as
  // up without a new search.
  if (!commsClosed_ && IsOwnXid(xid)) {
    Trace("Gavrel.dll::ConvertRPCGetAddrReply: Diagnostic Service Port not returned, so assume CopyController restarting\n");
    Trace("Gavrel.dll::ConvertRPCGetAddrReply: Restarting comms\n");
    HWND owner = owner_;
    commsClosed_ = 1;
    closing_ = 1;
    Close();
    ReportLinkLost(owner);
    Trace("Gavrel.dll::ConvertRPCGetAddrReply: posting commLoss\n");
  }
}

}  // namespace gavrel
