/*
 * Runs a USB link through a driver extension library: queued packets are handed to the extension
 * by a send thread, while received packets and link state arrive as messages to a hidden window.
 * Opening creates the window, starts the extension and then the thread; closing stops the
 * extension first and then waits for the thread. The flags open and closing steer the thread, and
 * m_driverLock guards its handle and the counters. A failed send and a reported communication loss
 * both close the link, and the loss is announced at most once per opening.
 */
#include "link/UsbLinkDriver.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/Logger.h"
#include "drvext/Gavrel.h"
#include "link/CriticalSectionObj.h"
#include "link/DriverBox.h"
#include "link/XmlText.h"

using namespace win;

namespace devlink {

namespace {

constexpr const char* kListenerClassName = "CUSBMessageListener";
constexpr uint8_t kThisPc = 3;
constexpr uint8_t kCopyController = 1;
constexpr std::size_t kDestinationLowByte = 3;

void Log(unsigned type, const char* text) { PostLogMessage(type, text, nullptr); }

// The format may use one or both integers; a surplus argument is ignored by snprintf. Text beyond
// 199 characters is cut off.
void Logf(unsigned type, const char* format, int a, int b = 0) {
  char text[200];
  std::snprintf(text, sizeof text, format, a, b);
  PostLogMessage(type, text, nullptr);
}

const char* MachineModeName(int32_t mode) {
  switch (mode) {
    case kMachineModeRuntime: return "Runtime";
    case kMachineModeUpgrade: return "Upgrade";
    case kMachineModeUnknown: return "unknown";
    default: return "";
  }
}

}  // namespace

DriverExtension DriverExtension::Linked() {
  return DriverExtension{::InitializeUSBDriverExt, ::ShutdownDriverExt, ::TXEltPacket};
}

// Loads a private copy of the extension library, so that its global state is separate from that of
// the linked one. Returns nullopt and fills error on failure; error must not be null. The library
// handle is not kept, and the library stays loaded because the returned functions point into it.
std::optional<DriverExtension> DriverExtension::LoadCopy(const std::string& folder, const std::string& settingsFile,
                                                        std::string* error) {
  namespace fs = std::filesystem;
  Dl_info info{};
  // Finds the file on disk from the address of a function known to live in the extension.
  if (::dladdr(reinterpret_cast<void*>(&::TXEltPacket), &info) == 0 || info.dli_fname == nullptr) {
    *error = "cannot find the driver extension library";
    return std::nullopt;
  }
  const fs::path library = fs::path(folder) / "libGavrel.so", settings = fs::path(folder) / "MorvKivoSetup32.ini";
  const fs::path source =
      settingsFile.empty() ? fs::path(info.dli_fname).parent_path() / "MorvKivoSetup32.ini" : fs::path(settingsFile);
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::copy_file(info.dli_fname, library, fs::copy_options::overwrite_existing, ec);
  // When the settings already are the file in the target folder, copying would mean copying a file
  // onto itself, which copy_file reports as an error.
  const bool inPlace = !ec && fs::exists(settings) && fs::equivalent(source, settings, ec);
  if (!ec && !inPlace) fs::copy_file(source, settings, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    *error = "cannot place the driver extension in " + folder + ": " + ec.message();
    return std::nullopt;
  }
  // RTLD_LOCAL keeps the copy's symbols out of the lookup for other libraries, so its functions
  // are reached only through the dlsym calls below.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = std::string("cannot load the driver extension copy: ") + ::dlerror();
    return std::nullopt;
  }
  auto* initialize = reinterpret_cast<decltype(&::InitializeUSBDriverExt)>(::dlsym(handle, "InitializeUSBDriverExt"));
  auto* shutdown = reinterpret_cast<decltype(&::ShutdownDriverExt)>(::dlsym(handle, "ShutdownDriverExt"));
  auto* transmit = reinterpret_cast<decltype(&::TXEltPacket)>(::dlsym(handle, "TXEltPacket"));
  if (initialize == nullptr || shutdown == nullptr || transmit == nullptr) {
    *error = "the driver extension copy lacks its exports";
    return std::nullopt;
  }
  return DriverExtension{initialize, shutdown, transmit};
}

// Runs on the thread that owns the hidden window, so both handlers do their work there and not on
// the send thread.
LRESULT CUSBMessageListener::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DRIVEREXT_STATUS) return driver_->OnDriverExtStatus(wParam, lParam);
  if (msg == WM_DRIVEREXT_NOTIFY) return driver_->OnDriverExtNotify(wParam, lParam);
  return Window::WndProc(msg, wParam, lParam);
}

CVoskUsbDriver::CVoskUsbDriver(CDriverBoxSupport* s, DriverExtension ext)
    : CDriverBaseClass(s), listener(std::make_unique<CUSBMessageListener>(this)), extension(std::move(ext)) {}

CVoskUsbDriver::~CVoskUsbDriver() {
  // The extension's link is not left open behind a driver that is gone: nobody could open it again.
  if (open && extension.ShutdownDriverExt() == 0) Log(LOG_TYPE_ERROR, "ShutDownDriver : Failed to stop driver");
  Close();
  AwaitEndOrEndProcess(txThread, kUsbThreadStopWaitMs, "CVoskUsbDriver : the send thread");
  txThread.Release();
  // The window goes last, because Close still serves messages while it waits for the send thread.
  listener.reset();
}

// ---------------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------------

bool CVoskUsbDriver::Open(const std::string* /*connectionInfo*/) {
  // A second open would make the extension fail, and its loss report would take this link down.
  if (open) return false;
  ResetCounters();
  return InitializeExtension();
}

bool CVoskUsbDriver::InitializeExtension() {
  // The window is created once and reused by later restarts. It must exist before the extension
  // starts, which is given its handle to report to.
  if (listener->GetSafeHwnd() == nullptr && !listener->Create(kListenerClassName, kUsbListenerWindowName)) {
    Log(LOG_TYPE_ERROR, "Failed to create hidden message window!");
    PostDriverEvent(driverOpenFailed);
    return false;
  }
  const DWORD result = extension.InitializeUSBDriverExt(listener->GetSafeHwnd());
  if (result == kDriverExtInvalidConnection) {
    Log(LOG_TYPE_ERROR, "DriverExtension returned invalid connection.");
    PostDriverEvent(driverOpenFailed);
    return false;
  }
  // Any other refusal (3: no link could be opened) is a failed open as well; the extension's own
  // comm-loss report follows and finds the driver closed.
  if (result != kDriverExtOpen) {
    Logf(LOG_TYPE_ERROR, "DriverExtension failed to open the link: %d", static_cast<int>(result));
    PostDriverEvent(driverOpenFailed);
    return false;
  }
  lossReported = false;
  // Set before the thread starts, since SendPacketThread returns at once when it finds the link
  // closed.
  open = true;
  return StartSendThread();
}

bool CVoskUsbDriver::StartSendThread() {
  // Packets left over from the previous link must not go out on the new one.
  packetQueue.Clear();
  {
    CCriticalSectionObj hold(&m_driverLock, "driverLock");
    closing = false;
  }
  DWORD id = 0;
  // Created suspended so that handle and id are stored before it runs. Close compares that id with
  // the calling thread to avoid waiting for itself, even if the very first send fails.
  HANDLE thread = CreateThread([this] { return SendPacketThread(); }, CREATE_SUSPENDED, &id,
                               THREAD_PRIORITY_TIME_CRITICAL);
  if (thread == nullptr) {
    Logf(LOG_TYPE_ERROR, "VoskUsbDriver : Open : failed to start send thread %08x", static_cast<int>(GetLastError()));
    open = false;
    // The extension's link is not left open without a driver to use it.
    extension.ShutdownDriverExt();
    PostDriverEvent(driverOpenFailed);
    return false;
  }
  {
    CCriticalSectionObj hold(&m_driverLock, "driverLock");
    txThread.handle = thread;
    txThread.id = id;
  }
  ResumeThread(thread);
  return true;
}

// Returns false when nothing was open. Unlike ShutDownDriver it leaves the communication state as
// it is.
bool CVoskUsbDriver::StopDriver() {
  if (!open) return false;
  if (extension.ShutdownDriverExt() == 0) Log(LOG_TYPE_ERROR, "StopDriver : Failed to stop driver");
  return Close();
}

// An already closed link counts as success here, and the state becomes commLoss in either case.
bool CVoskUsbDriver::ShutDownDriver() {
  bool result = true;
  if (open) {
    if (extension.ShutdownDriverExt() == 0) Log(LOG_TYPE_ERROR, "ShutDownDriver : Failed to stop driver");
    result = Close();
  }
  SetCommState(commLoss);
  return result;
}

bool CVoskUsbDriver::RestartDriver(const std::string* /*connectionInfo*/) {
  if (open) StopDriver();
  // A send thread that has not ended keeps the driver from starting another one; the refusal is
  // a failed open, which the driver box tries again later.
  if (!ReleaseEndedSendThread()) {
    Log(LOG_TYPE_ERROR, "CVoskUsbDriver : RestartDriver : the send thread of the closed link still runs");
    PostDriverEvent(driverOpenFailed);
    return false;
  }
  ResetCounters();
  SetTxState(txError);
  SetRxState(rxError);
  return InitializeExtension();
}

// Returns true when no send thread is left, which a restart needs before it may start another. A
// thread that outlasts the wait keeps its handle, so a later attempt can check it again.
bool CVoskUsbDriver::ReleaseEndedSendThread() {
  HANDLE thread;
  {
    CCriticalSectionObj hold(&m_driverLock, "driverLock");
    thread = txThread.handle;
  }
  if (thread == nullptr) return true;
  // A thread that closed the link itself ends right after; sent messages are answered meanwhile.
  if (MsgWaitForMultipleObjects(1, &thread, false, ScaledTimeout(kUsbThreadStopWaitMs), 0) != WAIT_OBJECT_0)
    return false;
  CCriticalSectionObj hold(&m_driverLock, "driverLock");
  // The lock was free during the wait, so the handle is released only if it is still the one that
  // was waited for.
  if (txThread.handle == thread) txThread.Release();
  return true;
}

bool CVoskUsbDriver::Close() {
  Log(LOG_TYPE_TRACE, "CVoskUsbDriver::Close : entered");
  bool result = false;
  bool stuck = false;
  {
    CCriticalSectionObj hold(&m_driverLock, "driverLock");
    // Set before the wait, so that the send loop ends after its current packet and a send failing
    // during the shutdown is not taken for a lost link.
    closing = true;
    if (!open) {
      Log(LOG_TYPE_ERROR, "VoskUsbDriver : Close : already closed");
    } else {
      const HANDLE thread = txThread.handle;
      const DWORD threadId = txThread.id;
      if (thread != nullptr) {
        bool ended = false;
        if (threadId != GetCurrentThreadId()) {
          // The send thread takes this lock to update its counters; holding it here would keep
          // that thread from ending until the wait ran out.
          hold.Unlock();
          // Packets that the extension sends to the hidden window are still taken meanwhile.
          ended = PostQuitAndWait(thread, threadId, kUsbThreadStopWaitMs, true);
          hold.Lock();
        }
        if (ended) {
          if (txThread.handle == thread) txThread.Release();
        } else {
          // Closed from the send thread itself (after a failed send), or a thread that hangs.
          stuck = true;
        }
      }
      // The link counts as closed even when the thread is stuck. Its handle then stays in txThread
      // for ReleaseEndedSendThread to pick up on a restart.
      open = false;
      result = true;
    }
  }
  if (stuck) PostDriverEvent(threadStuck);
  Log(LOG_TYPE_ERROR, "CVoskUsbDriver::Close : exited");
  return result;
}

bool CVoskUsbDriver::IsAlive() {
  CCriticalSectionObj hold(&m_driverLock, "driverLock");
  return open && txThread.Running();
}

// A failed send and a loss message can both report the same break from different threads; the
// atomic exchange lets one of them through. InitializeExtension clears the flag for the next link.
void CVoskUsbDriver::ReportLinkLost() {
  // The driver box's reconnect policy starts from this event, as for a serial link whose thread ended.
  if (!lossReported.exchange(true)) PostDriverEvent(threadExit);
}

// ---------------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------------

bool CVoskUsbDriver::QueuePacket(const uint8_t* packet, uint16_t length, int32_t id, const char* failText) {
  bool queued = false;
  if (!open) {
    const char* text = "MachSvcs: CVoskUsbDriver::Send : Failed to add packet to send queue (Driver Closed)";
    OutputDebugString(text);
    Log(LOG_TYPE_ERROR, text);
  } else if (packet != nullptr && length != 0 && packetQueue.Send(packet, length, id)) {
    // An empty packet is refused here: the extension would refuse it and the link would be dropped.
    const char* text = "MachSvcs: CVoskUsbDriver::Send : Packet added to send queue";
    OutputDebugString(text);
    Log(LOG_TYPE_ERROR, text);
    queued = true;
  }
  if (!queued) {
    Logf(LOG_TYPE_ERROR, failText, id);
    CountFailure(packetSendFailures);
    ReportTxFailed(id);
  }
  return queued;
}

bool CVoskUsbDriver::Send(const uint8_t* lengthPrefixed, int32_t id) {
  uint16_t length = 0;
  // The first two bytes hold the length in the machine's own byte order, not counting themselves:
  // 05 00 and five more bytes on a little-endian machine give length 5. memcpy is used because the
  // buffer need not be aligned. A null pointer keeps length 0 and is refused by QueuePacket.
  if (lengthPrefixed != nullptr) std::memcpy(&length, lengthPrefixed, sizeof length);
  return QueuePacket(lengthPrefixed != nullptr ? lengthPrefixed + sizeof length : nullptr, length, id,
                     "CVoskUsbDriver : Send(packet, id) : failed to queue msg id %d");
}

bool CVoskUsbDriver::Send(const uint8_t* packet, uint16_t length, int32_t id) {
  return QueuePacket(packet, length, id, "CVoskUsbDriver : Send(packet, length, id) : failed to queue msg id %d");
}

void CVoskUsbDriver::AddSentBytes(int32_t length) {
  CCriticalSectionObj hold(&m_driverLock, "driverLock");
  bytesSent += length;
  ++packetsSent;
}

void CVoskUsbDriver::CountFailure(int32_t& counter) {
  CCriticalSectionObj hold(&m_driverLock, "driverLock");
  ++counter;
}

DWORD CVoskUsbDriver::SendPacketThread() {
  MSG msg;
  // Peeking makes the system create this thread's message queue, without which a quit message
  // posted to the thread would be lost.
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
  if (!open) return 0;
  do {
    SetTxState(waitingForTXBuffer);
    uint8_t* item = nullptr;
    int32_t id = 0;
    const DWORD got = packetQueue.Receive(&item, &id, ScaledTimeout(kUsbSendWaitMs));
    if (got == CEltMessageQueue::kQuitMessage) break;
    SetTxState(txTransition);
    // Nothing arrived within the wait. In a do loop, continue jumps to the condition at the end,
    // so open and closing are checked again even when no packets come.
    if (got != 0 || item == nullptr) continue;

    uint16_t length;
    std::memcpy(&length, item, sizeof length);
    // The item is a 16-bit length followed by that many bytes. They are copied so that the item
    // can be freed at once, whichever way the rest of the loop goes.
    std::vector<uint8_t> packet(item + sizeof length, item + sizeof length + length);
    CEltMessageQueue::FreePacket(item);

    // Needs at least four bytes, as the byte at offset 3 is examined. A value of 3 there becomes 1
    // and other values go out unchanged.
    if (packet.size() > kDestinationLowByte && packet[kDestinationLowByte] == kThisPc) {
      Log(LOG_TYPE_ERROR, "CVoskUsbDriver::SendPacketThread - Got KIVO dest address. Adjusting");
      packet[kDestinationLowByte] = kCopyController;
    }

    if (extension.TXEltPacket(packet.data(), length, static_cast<DWORD>(id)) == 0) {
      Logf(LOG_TYPE_ERROR, "CVoskUsbDriver : Send : Failed to send msg id %d", id);
      CountFailure(packetSendFailures);
      ReportTxFailed(id);
      // Read before ShutDownDriver, because Close sets closing itself and every failure would then
      // look like an intended shutdown.
      const bool lost = !closing;
      // Runs on the send thread, so Close cannot wait for it and posts threadStuck; the thread
      // ends right after through the break.
      ShutDownDriver();
      if (lost) ReportLinkLost();
      break;
    }
    Logf(LOG_TYPE_ERROR, "CVoskUsbDriver : Send : Successfully dispatched packed id: %d to drvext. Length: %d", id,
         length);
    SetCommState(commOK);
    // Done means that the extension accepted the packet; the message handler ignores packet
    // results, so no second report follows from there.
    ReportTxDone(id);
    SetTxState(waitingForTXComplete);
    AddSentBytes(length);
    PostDriverEvent(driverRunning);
  } while (open && !closing);
  Log(LOG_TYPE_TRACE, "VoskUsbDriver Send thread terminating");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Messages from the extension
// ---------------------------------------------------------------------------------------------

LRESULT CVoskUsbDriver::OnDriverExtStatus(WPARAM kind, LPARAM value) {
  if (kind != DRIVEREXT_LINK_STATE) return 1;  // packet results come from the send thread itself
  try {
    if (value == DRIVEREXT_COMM_LOSS) {
      // Read before the shutdown changes both flags. After a failed open the link is not open, so
      // the loss message that follows does not start a second report.
      const bool wasOpen = open && !closing;
      SetCommState(commLoss);
      Log(LOG_TYPE_ERROR, "Communication to machine lost!");
      ShutDownDriver();
      if (wasOpen) ReportLinkLost();
    } else if (value == DRIVEREXT_COMM_OK) {
      SetCommState(commOK);
      Log(LOG_TYPE_TRACE, "Communication to machine started!");
      // The link is up: the driver box clears its retries and the session controller resumes.
      if (open) PostDriverEvent(driverRunning);
    }
  } catch (...) {
    Log(LOG_TYPE_ERROR, "Exception in CVoskUsbDriver::OnDriverExtStatus");
  }
  return 1;
}

LRESULT CVoskUsbDriver::OnDriverExtNotify(WPARAM length, LPARAM packet) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet);
  char text[120];
  std::snprintf(text, sizeof text, "CVoskUsbDriver::OnDriverExtNotify() - packet: %d, length: %d",
                static_cast<int>(packet), static_cast<int>(length));
  Log(LOG_TYPE_TRACE, text);
  OutputDebugString(text);
  // Only the low 16 bits count as the length, so 65536 becomes 0 and is refused below.
  const auto n = static_cast<uint16_t>(length & 0xFFFFu);
  if (bytes == nullptr || n == 0) {
    Log(LOG_TYPE_ERROR, "CVoskUsbDriver::OnDriverExtNotify - Got invalid packet (0 length, or null)");
    CountFailure(packetReceiveFailures);
    return 0;
  }
  // Passed up without holding m_driverLock, so a receiver that takes long or sends a reply does
  // not block the send thread's counters.
  PassBlockUp(bytes, n);
  {
    CCriticalSectionObj hold(&m_driverLock, "driverLock");
    bytesReceived += n;
    ++packetsReceived;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// DriverInfo
// ---------------------------------------------------------------------------------------------

std::string CVoskUsbDriver::GetDriverInfo() { return DriverInfoXml(MachineModeName(machineMode)); }

}  // namespace devlink
