/*
 * Runs one link driver on a worker thread and lets other threads steer it through posted messages.
 * A caller posts a counted request and either leaves at once or waits for its event while serving
 * its own messages. The worker handles one message at a time, so the driver and the retry state
 * need no lock. Events from the driver come back through the same queue and arm a reconnect timer
 * that is looked at on idle ticks. A driver whose threads outlive its shutdown is parked in
 * shutDown_, and starts and restarts are refused until it can be freed.
 */
#include "link/DriverBox.h"

#include "link/UsbLinkDriver.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "common/Logger.h"
#include "common/ThreadEnd.h"
#include "link/SerialLinkDriver.h"
#include "link/UsbLinkDriver.h"
#include "link/XmlText.h"

using namespace win;

namespace devlink {

namespace {

// The slash at the end matters to the code below. Without it the result still has the element
// itself as its root, which ParseReconnectionOptions relies on; with it the result is what stands
// inside, such as the <Yarro/> within <machine>.
constexpr const char* kReconnectPath = "/TarnelDoc/kivoConxInfo:ConnectionInfo/ReconnectionOptions";
constexpr const char* kMachinePath = "/TarnelDoc/kivoConxInfo:ConnectionInfo/machine/";
constexpr const char* kSerialTypePath = "/TarnelDoc/kivoConxInfo:ConnectionInfo/type/serial";
constexpr const char* kRemoteTypePath = "/TarnelDoc/kivoConxInfo:ConnectionInfo/type/remote";
constexpr const char* kStartFail = "CDriverBox : StartDriver : returning false";
constexpr const char* kStopFail = "CDriverBox : StopDriver : returning false";
constexpr const char* kRestartFail = "CDriverBox : RestartDriver : returning false";
constexpr const char* kShutDownFail = "CDriverBox : ShutDownDriver : returning false";
constexpr const char* kInfoFail = "CDriverBox : GetDriverInfo : returning false";

void Log(unsigned type, const char* text) { PostLogMessage(type, text, nullptr); }

// A decimal number of digits only (white space around it allowed) that fits 32 bits.
std::optional<uint32_t> DecimalNumber(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
  // Ten digits are the length of 4294967295. The cap keeps v far inside 64 bits, so 4294967296 is
  // caught by the range check below and does not wrap.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Relies on the request messages being numbered in a row, with TMU_DB_GET_DRIVER_INFO first and
// TMU_DB_SHUTDOWN_DRIVER last. Whatever lies in that range must carry a DriverBoxRequest in
// lParam.
bool IsRequestMessage(UINT m) { return m >= TMU_DB_GET_DRIVER_INFO && m <= TMU_DB_SHUTDOWN_DRIVER; }

DriverBoxRequest* RequestOf(const MSG& msg) {
  auto* r = reinterpret_cast<DriverBoxRequest*>(msg.lParam);
  return r != nullptr && r->tag == kDriverBoxRequestTag ? r : nullptr;
}

}  // namespace

// A waiting caller and the worker hold one reference each, so a caller that gives up early does
// not free the request under the worker. An async request belongs to the worker alone.
DriverBoxRequest* DriverBoxRequest::Make(bool async, std::optional<std::string> text) {
  auto* r = new DriverBoxRequest;
  r->async = async;
  r->connectionInfo = std::move(text);
  // Manual reset and not yet set: an answer given before the caller starts to wait is still seen.
  r->completion = CreateEvent(true, false);
  r->references = async ? 1 : 2;
  return r;
}

// Whoever drops the last reference closes the event and frees the request, so nobody may touch it
// after their own Release.
void DriverBoxRequest::Release() {
  if (--references == 0) {
    tag = 0;
    CloseHandle(completion);
    delete this;
  }
}

std::unique_ptr<CDriverBaseClass> CDriverBox::MakeDriver(DriverKind kind, CDriverBoxSupport* support) {
  if (kind == DriverKind::serial) return std::make_unique<CVoskSerialDriver>(support);
  return std::make_unique<CVoskUsbDriver>(support);
}

CDriverBox::CDriverBox(IRpcApmtLink* session, ZindleConnector portHelper, DriverFactory factory)
    : session_(session), portHelperConnector_(std::move(portHelper)), factory_(std::move(factory)) {
  ready_ = CreateEvent(true, false);
  // Created suspended, so that thread_ and threadId_ are stored before the thread runs and uses
  // this box.
  thread_ = CreateThread([this] { return ThreadMain(); }, CREATE_SUSPENDED, &threadId_, THREAD_PRIORITY_NORMAL);
  if (thread_ == nullptr) {
    // An id of 0 marks a box that takes nothing: PostRequest, Transmit and PostDriverEvent all
    // refuse on it.
    threadId_ = 0;
    Log(LOG_TYPE_ERROR, "CDriverBox : ctor : failed to create worker thread");
    return;
  }
  ResumeThread(thread_);
  // The queue is the thread's first step: a request posted once it exists waits there, however
  // long the port helper takes on a busy machine.
  const HANDLE started[2] = {ready_, thread_};
  // When both handles are signaled the lower index is returned, so WAIT_OBJECT_0 means the queue
  // was made, even if the thread has ended since.
  if (WaitForMultipleObjects(2, started, false, INFINITE) != WAIT_OBJECT_0) {
    Log(LOG_TYPE_ERROR, "CDriverBox : ctor : the worker thread ended before it took requests");
    threadId_ = 0;
  }
}

CDriverBox::~CDriverBox() {
  if (thread_ != nullptr) {
    // The quit waits in the queue while the thread still wakes the port helper: the limit counts
    // from here either way.
    PostThreadMessage(threadId_, WM_QUIT, 0, 0);
    if (WaitForSingleObject(thread_, ScaledTimeout(kDriverBoxStopWaitMs)) != WAIT_OBJECT_0) {
      Log(LOG_TYPE_ERROR, "CDriverBox : dtor : worker thread not terminated");
      // It works on this box, its driver and its queue: nothing is freed under it.
      common::EndProcessNow("CDriverBox : the driver box thread did not end in time: the program ends at once");
    }
    CloseHandle(thread_);
  }
  driver_.reset();
  CloseHandle(ready_);
}

// ---------------------------------------------------------------------------------------------
// Calls from other threads
// ---------------------------------------------------------------------------------------------

bool CDriverBox::PostRequest(UINT message, DriverBoxRequest* request, const char* failText) {
  // Takes the request over on failure: after false the caller must not touch it. A call from the
  // worker itself is refused, because a waiting one would wait for an answer that only it could
  // give.
  if (threadId_ == 0 || GetCurrentThreadId() == threadId_ ||
      !PostThreadMessage(threadId_, message, 0, reinterpret_cast<LPARAM>(request))) {
    Log(LOG_TYPE_ERROR, failText);
    // Nobody else holds the request here. With the count at 1 the Release frees it, whether it
    // began with one reference or two.
    request->references = 1;
    request->Release();
    return false;
  }
  return true;
}

// Returns true only when the worker has answered; on false the result must not be read. The
// caller's messages are dispatched meanwhile, so its handlers can run, and call in again, before
// this returns. The request is not released here.
bool CDriverBox::AwaitRequest(DriverBoxRequest* request, const char* failText) {
  const DWORD start = GetTickCount();
  const DWORD limit = ScaledTimeout(kDriverBoxRequestWaitMs);
  for (;;) {
    MSG msg;
    // The queue is emptied before each wait, because MsgWaitForMultipleObjects does not wake for
    // messages that were already looked at.
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // The quit was meant for the caller's own message loop. It is put back, or that loop would
        // never see it.
        PostThreadMessage(GetCurrentThreadId(), WM_QUIT, msg.wParam, msg.lParam);
        Log(LOG_TYPE_ERROR, failText);
        return false;
      }
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    const DWORD spent = GetTickCount() - start;
    // Once the limit is spent the wait is 0, which still gives the event a last look.
    const DWORD w = MsgWaitForMultipleObjects(1, &request->completion, false, spent >= limit ? 0 : limit - spent,
                                              QS_ALLPOSTMESSAGE);
    if (w == WAIT_OBJECT_0) return true;
    if (w != WAIT_OBJECT_0 + 1) {
      Log(LOG_TYPE_ERROR, failText);
      return false;
    }
  }
}

bool CDriverBox::StartDriver(const std::optional<std::string>& connectionInfo, bool async) {
  if (!connectionInfo) {
    Log(LOG_TYPE_ERROR, kStartFail);
    return false;
  }
  DriverBoxRequest* r = DriverBoxRequest::Make(async, connectionInfo);
  if (!PostRequest(TMU_DB_START_DRIVER, r, kStartFail)) return false;
  // An async caller learns only that the request is queued. The worker may have freed r by now, so
  // it must not be read here.
  if (async) return true;
  // Answered like the other requests: the caller learns whether the driver started.
  const bool result = AwaitRequest(r, kStartFail) && r->result;
  // Drops the caller's share after the result is read. If the wait gave up, the worker frees the
  // request when it answers or drains its queue.
  r->Release();
  return result;
}

bool CDriverBox::StopDriver(bool async) {
  DriverBoxRequest* r = DriverBoxRequest::Make(async, std::nullopt);
  if (!PostRequest(TMU_DB_STOP_DRIVER, r, kStopFail)) return false;
  if (async) return true;
  const bool result = AwaitRequest(r, kStopFail) && r->result;
  r->Release();
  return result;
}

// The text goes both ways: it is handed in with the request and copied back only when the worker
// has answered, so after a timeout the caller's text is unchanged.
bool CDriverBox::RestartDriver(std::optional<std::string>& connectionInfo, bool async) {
  DriverBoxRequest* r = DriverBoxRequest::Make(async, connectionInfo);
  if (!PostRequest(TMU_DB_RESTART_DRIVER, r, kRestartFail)) return false;
  if (async) return true;
  bool result = false;
  if (AwaitRequest(r, kRestartFail)) {
    result = r->result;
    connectionInfo = r->connectionInfo;
  }
  r->Release();
  return result;
}

bool CDriverBox::ShutDownDriver(bool async) {
  DriverBoxRequest* r = DriverBoxRequest::Make(async, std::nullopt);
  if (!PostRequest(TMU_DB_SHUTDOWN_DRIVER, r, kShutDownFail)) return false;
  if (async) return true;
  const bool result = AwaitRequest(r, kShutDownFail) && r->result;
  r->Release();
  return result;
}

bool CDriverBox::GetDriverInfo(std::string& info) {
  DriverBoxRequest* r = DriverBoxRequest::Make(false, std::nullopt);
  if (!PostRequest(TMU_DB_GET_DRIVER_INFO, r, kInfoFail)) return false;
  const bool answered = AwaitRequest(r, kInfoFail);
  // Success here means that the worker answered. The handler leaves r->result false for this
  // request and puts its answer in the text.
  if (answered) info = r->connectionInfo.value_or("");
  r->Release();
  return answered;
}

// True means only that the frame is queued. How it went comes later as a driver status that
// carries the id.
bool CDriverBox::Transmit(const uint8_t* frame, uint16_t length, int32_t id) {
  if (frame == nullptr || length == 0 || threadId_ == 0) return false;
  // The message owns this copy: a two-byte length in memory order, then the frame, so 5 bytes make
  // a vector of 7. The worker deletes it in Handle or DrainOnExit, and it is deleted here when the
  // post fails.
  auto* copy = new std::vector<uint8_t>(sizeof length + length);
  std::memcpy(copy->data(), &length, sizeof length);
  std::memcpy(copy->data() + sizeof length, frame, length);
  // The id goes through uint32_t, so -1 travels as 0xFFFFFFFF without sign extension, and Handle
  // turns it back into -1.
  if (PostThreadMessage(threadId_, TMU_DB_TRANSMIT, static_cast<WPARAM>(static_cast<uint32_t>(id)),
                        reinterpret_cast<LPARAM>(copy)))
    return true;
  delete copy;
  return false;
}

// Fit for the driver's threads and for the worker itself. The event waits in the queue, so a
// driver that fails inside Open is not stopped in the middle of that call.
bool CDriverBox::PostDriverEvent(int32_t event) {
  return threadId_ != 0 && PostThreadMessage(threadId_, TMU_DB_DRIVER_STATUS, 0, event);
}

// ---------------------------------------------------------------------------------------------
// The driver-box thread
// ---------------------------------------------------------------------------------------------

DWORD CDriverBox::ThreadMain() {
  MSG msg;
  // This call makes Windows create the thread's message queue. It must come before SetEvent, since
  // posts to a thread without a queue fail.
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
  SetEvent(ready_);
  // Made before any driver, because drivers hold a plain pointer to it.
  support_ = std::make_unique<CDriverBoxSupport>(this, session_, portHelperConnector_);
  portHelper_ = portHelperConnector_ ? portHelperConnector_() : nullptr;
  if (!portHelper_) {
    Log(LOG_TYPE_ERROR, "driverBoxThreadMain : could not get a Zindle instance");
  } else if (!WakePortHelper(*portHelper_)) {
    Log(LOG_TYPE_ERROR, "driverBoxThreadMain : Zindle InitalizeServer failed");
  }
  idleBudget_ = ScaledTimeout(kDriverBoxIdleBudgetMs);
  while (WaitForMessage(msg)) Handle(msg);
  // Requests that were queued behind the quit still get an answer here, so their callers do not
  // sit out the whole limit.
  DrainOnExit();
  // The drivers go before the support object they hold.
  driver_.reset();
  // Parked drivers hold the support object as well. The serial driver's destructor also waits here
  // for threads that missed their limit.
  shutDown_.clear();
  support_.reset();
  portHelper_.reset();
  return 0;
}

// Gives the next message, or a made-up TMU_DB_TICK once the thread has spent its idle budget
// waiting. Returns false only for WM_QUIT.
bool CDriverBox::WaitForMessage(MSG& msg) {
  for (;;) {
    const DWORD start = GetTickCount();
    if (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) return msg.message != WM_QUIT;
    const DWORD w = MsgWaitForMultipleObjects(0, nullptr, false, idleBudget_, QS_ALLINPUT);
    if (w == WAIT_TIMEOUT) {
      msg = MSG{};
      msg.message = TMU_DB_TICK;
      msg.lParam = static_cast<LPARAM>(GetTickCount());
      // Stays at 0 until Handle has dealt with the tick and sets a new budget.
      idleBudget_ = 0;
      return true;
    }
    const DWORD spent = GetTickCount() - start;
    // Only time spent waiting counts. With a budget of 1000 ms, a wait of 300 ended by a message
    // leaves 700, so passing traffic does not start the count again.
    idleBudget_ = spent >= idleBudget_ ? 0 : idleBudget_ - spent;
  }
}

void CDriverBox::Answer(DriverBoxRequest* r) {
  // The event is set before the Release, which may be the last one and close it.
  if (!r->async) SetEvent(r->completion);
  r->Release();
}

void CDriverBox::Handle(const MSG& msg) {
  // A message for a window goes to that window and is not read as one of the box's own, whatever
  // its number.
  if (msg.hwnd != nullptr) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
    return;
  }
  switch (msg.message) {
    case TMU_DB_TRANSMIT: {
      auto* frame = reinterpret_cast<std::vector<uint8_t>*>(msg.lParam);
      const auto id = static_cast<int32_t>(static_cast<uint32_t>(msg.wParam));
      if (driver_) {
        // The frame is deleted right after this call, so Send must not keep the pointer.
        driver_->Send(frame ? frame->data() : nullptr, id);
      } else if (session_ != nullptr) {
        // With no driver the frame is reported as failed at once, so its sender does not wait for
        // a status that would not come.
        session_->PostDriverStatus(kDriverStatusTxFailed, id);
      }
      delete frame;
      return;
    }
    case TMU_DB_BLOCK_IN:
      return;
    case TMU_DB_DATA_RECEIVED:
      if (session_ != nullptr) session_->PostDriverStatus(kDriverStatusComm, dataReceived);
      return;
    case TMU_DB_DRIVER_STATUS:
      localCheckDriver(static_cast<int32_t>(msg.lParam));
      return;
    case TMU_DB_TICK:
      // Ended links are freed first; otherwise the reconnect on the next line could be refused
      // because of a link that is already over.
      FreeShutDownDrivers();
      if (autoReconnect_ && driver_ && !driver_->IsAlive()) localTryReconnect(false);
      // Set after the work, so time spent on a reconnect does not eat into the wait for the next
      // tick.
      idleBudget_ = ScaledTimeout(kDriverBoxIdleBudgetMs);
      return;
    default:
      break;
  }
  if (!IsRequestMessage(msg.message)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
    return;
  }
  DriverBoxRequest* r = RequestOf(msg);
  if (r == nullptr) return;
  switch (msg.message) {
    case TMU_DB_GET_DRIVER_INFO:
      r->connectionInfo = localGetDriverInfo();
      r->result = false;
      break;
    case TMU_DB_START_DRIVER:
      r->result = localStartDriver(r->connectionInfo);
      break;
    case TMU_DB_STOP_DRIVER:
      r->result = localStopDriver();
      break;
    case TMU_DB_RESTART_DRIVER:
      r->result = localRestartDriver(r->connectionInfo);
      break;
    case TMU_DB_SHUTDOWN_DRIVER:
      r->result = localShutDownDriver();
      break;
  }
  Answer(r);
}

// Empties the queue after the quit. Frames are freed without a report to the session, and requests
// are answered with false, which wakes their callers and drops the worker's reference.
void CDriverBox::DrainOnExit() {
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.hwnd != nullptr) continue;
    if (msg.message == TMU_DB_TRANSMIT) {
      delete reinterpret_cast<std::vector<uint8_t>*>(msg.lParam);
    } else if (IsRequestMessage(msg.message)) {
      if (DriverBoxRequest* r = RequestOf(msg)) {
        r->result = false;
        Answer(r);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------------------------

void CDriverBox::ParseReconnectionOptions(const std::string& options) {
  // Everything is switched off first, so that options without <autoReconnect> do not keep the
  // settings of an earlier connection.
  maxRetries_ = 0;
  timeBetweenRetries_ = 0;
  autoReconnect_ = false;
  if (!XmlTextAtPath(options, "/ReconnectionOptions/autoReconnect")) return;
  maxRetries_ = kDefaultMaxRetries;
  if (auto text = XmlTextAtPath(options, "/ReconnectionOptions/autoReconnect/maxRetries/")) {
    // A number that cannot be read, such as "ten" or 4294967296, leaves the default. A plain 0 is
    // taken and means no limit on the retries.
    if (auto n = DecimalNumber(*text)) maxRetries_ = *n;
  }
  timeBetweenRetries_ = kDefaultTimeBetweenRetriesMs;
  if (auto text = XmlTextAtPath(options, "/ReconnectionOptions/autoReconnect/timeBetweenRetries/")) {
    if (auto n = DecimalNumber(*text)) timeBetweenRetries_ = *n;
  }
  autoReconnect_ = true;
}

// Reads the description, picks the driver and opens it. A driver whose Open fails stays in
// driver_, so that the retry timer has something to restart; another start is refused until a
// shutdown removes it.
bool CDriverBox::localStartDriver(const std::optional<std::string>& text) {
  if (!text) {
    Log(LOG_TYPE_ERROR, "CDriverBox : localStartDriver : no connectionInfo doc");
    return false;
  }
  if (driver_) {
    Log(LOG_TYPE_ERROR, "CDriverBox : localStartDriver : a driver already running");
    return false;
  }
  if (auto options = XmlTextAtPath(*text, kReconnectPath)) {
    ParseReconnectionOptions(*options);
  } else {
    Log(LOG_TYPE_ERROR, "localStartDriver : no reconnect options");
  }
  auto machine = XmlTextAtPath(*text, kMachinePath);
  if (!machine) {
    Log(LOG_TYPE_ERROR, "CDriverBox : localStartDriver : doc missing <machine>");
    return false;
  }
  // The machine is named by the element inside: <machine><TALMO/></machine> gives "TALMO".
  auto name = XmlTextRootName(*machine);
  if (!name) {
    Log(LOG_TYPE_ERROR, "CDriverBox : localStartDriver : not a proper enum in <machine>");
    return false;
  }
  DriverKind kind;
  if (*name == "Yarro") {
    kind = DriverKind::serial;
  } else if (*name == "TALMO" || *name == "Quarn" || *name == "WyvelSBC") {
    kind = DriverKind::usb;
  } else {
    Log(LOG_TYPE_ERROR, "CDriverBox : localStartDriver : no valid machine type in doc");
    return false;
  }
  const bool serial = kind == DriverKind::serial;
  // A copier reached only over a serial line, described with another link (an unknown port the
  // bridge took for USB): refused, so that the requester hears that this connection fails.
  if (serial && !XmlTextAtPath(*text, kSerialTypePath) && !XmlTextAtPath(*text, kRemoteTypePath)) {
    Log(LOG_TYPE_ERROR, "CDriverBox : localStartDriver : a Yarro copier needs a serial line, and the connection "
                        "description names none");
    return false;
  }
  Log(LOG_TYPE_TRACE, serial ? "CDriverBox : localStartDriver : starting VoskSerialDriver"
                             : "CDriverBox : localStartDriver : starting VoskUsbDriver");
  driver_ = factory_ ? factory_(kind, support_.get()) : nullptr;
  // Kept for later reconnects, which restart the link with this text.
  connectionInfo_ = text;
  // Tested from left to right. The check on parked links comes after driver_ is set, because the
  // driverOpenFailed it posts can arm the retry timer only when there is a driver.
  if (!driver_ ||
      RefuseWhileShutDownLinksRun(
          "CDriverBox : localStartDriver : a thread of the link shut down before still runs") ||
      !driver_->Open(&*text)) {
    Log(LOG_TYPE_ERROR, serial ? "CDriverBox : localStartDriver : failed to start VoskSerialDriver"
                               : "CDriverBox : localStartDriver : failed to start VoskUsbDriver");
    return false;
  }
  return true;
}

// Closes the link but keeps the driver object, so a restart can follow. A shutdown gives the
// object up as well.
bool CDriverBox::localStopDriver() {
  if (!driver_) {
    Log(LOG_TYPE_ERROR, "CDriverBox : localStopDriver : no driver to stop");
    return false;
  }
  if (!driver_->StopDriver()) {
    Log(LOG_TYPE_ERROR, "CDriverBox : localStopDriver : stop failed");
    return false;
  }
  return true;
}

bool CDriverBox::localRestartDriver(const std::optional<std::string>& text) {
  if (!driver_) {
    Log(LOG_TYPE_ERROR, "CDriverBox : localRestartDriver : no driver to restart");
    return false;
  }
  if (!RestartLink(text)) {
    Log(LOG_TYPE_ERROR, "CDriverBox : localRestartDriver : restart failed");
    return false;
  }
  return true;
}

bool CDriverBox::localShutDownDriver() {
  if (!driver_) {
    Log(LOG_TYPE_ERROR, "CDriverBox : localShutDownDriver : no driver to shutdown");
    return false;
  }
  if (!driver_->ShutDownDriver()) {
    Log(LOG_TYPE_ERROR, "CDriverBox : localShutDownDriver : shutdown failed");
    return false;
  }
  // A thread that missed its end limit still works on the driver: freeing it is for its end, or
  // for the program's (the box's thread awaits it there), not for the session's.
  if (driver_->ThreadsRunning()) {
    Log(LOG_TYPE_ERROR,
        "CDriverBox : localShutDownDriver : a thread of the link still runs: "
        "the driver is freed once it ends");
    shutDown_.push_back(std::move(driver_));
  }
  // After the move above driver_ is already empty and this does nothing. Otherwise the driver is
  // destroyed here.
  driver_.reset();
  return true;
}

// Frees the parked drivers whose threads have ended and returns true when none is left. One with a
// running thread stays, since destroying it would block the worker or end the program.
bool CDriverBox::FreeShutDownDrivers() {
  std::erase_if(shutDown_,
                [](const std::unique_ptr<CDriverBaseClass>& d) { return !d->ThreadsRunning(); });
  return shutDown_.empty();
}

// True means refused. The event it posts is handled like any failed open, so the retry timer
// brings the next try.
bool CDriverBox::RefuseWhileShutDownLinksRun(const char* refusedText) {
  if (FreeShutDownDrivers()) return false;
  Log(LOG_TYPE_ERROR, refusedText);
  PostDriverEvent(driverOpenFailed);
  return true;
}

// Needs a driver: both callers check driver_ first.
bool CDriverBox::RestartLink(const std::optional<std::string>& text) {
  if (RefuseWhileShutDownLinksRun(
          "CDriverBox : a thread of the link shut down before still runs: no restart yet"))
    return false;
  return driver_->RestartDriver(text ? &*text : nullptr);
}

std::string CDriverBox::localGetDriverInfo() { return driver_ ? driver_->GetDriverInfo() : "<DriverInfo/>\n"; }

void CDriverBox::localCheckDriver(int32_t event) {
  switch (event) {
    case driverOpenFailed:
      Log(LOG_TYPE_ERROR, "localCheckDriver : driverOpenFailed");
      // The link is taken down before the session hears of it and before the timer is armed,
      // because the serial driver refuses to restart while it is still open.
      if (driver_) driver_->StopDriver();
      if (session_ != nullptr) session_->CheckDBStatus(DBDriverFailure);
      localTryReconnect(true);
      return;
    case driverRunning:
      // A link that came up clears the count, so the retry limit applies to failures in a row.
      retryCount_ = 0;
      if (session_ != nullptr) session_->CheckDBStatus(DBReconnectSuccess);
      return;
    case threadExit:
      Log(LOG_TYPE_ERROR, "localCheckDriver : threadExit");
      if (driver_) driver_->StopDriver();
      if (session_ != nullptr) session_->CheckDBStatus(DBUnexpectedClose);
      localTryReconnect(true);
      return;
    case threadStuck:
      Log(LOG_TYPE_ERROR, "localCheckDriver : threadStuck");
      return;
    default:
      return;
  }
}

// With reset true this arms the timer after a failure; with reset false, on a tick, it adds up the
// time and makes the attempt when the pause is over.
void CDriverBox::localTryReconnect(bool reset) {
  const DWORD now = GetTickCount();
  if (reset) {
    Log(LOG_TYPE_TRACE, "localTryReconnect : resetTimer");
    // Attempts are counted when they are made. With a limit of 3, the failure of the third attempt
    // finds the count at 3, reports the retries exhausted and leaves the timer unarmed. A limit of
    // 0 means no end.
    if (maxRetries_ != 0 && retryCount_ >= maxRetries_) {
      Log(LOG_TYPE_ERROR, "localTryReconnect : resetTimer : max retries exceeded");
      if (session_ != nullptr) session_->CheckDBStatus(DBReconnectsExhausted);
      return;
    }
    if (!driver_) {
      Log(LOG_TYPE_ERROR, "localTryReconnect : resetTimer : no driver");
      return;
    }
    // A lastTick_ of 0 means the timer is off, so a tick count that happens to be 0 is stored as
    // 1.
    lastTick_ = now == 0 ? 1 : now;
    accumulated_ = 0;
    return;
  }
  if (lastTick_ == 0) return;
  Log(LOG_TYPE_TRACE, "localTryReconnect : TimeCheck");
  accumulated_ += now - lastTick_;
  lastTick_ = now == 0 ? 1 : now;
  // The pause is checked only on ticks. With a pause of 5000 and ticks 2000 apart, the attempt
  // comes on the third, at 6000.
  if (accumulated_ < timeBetweenRetries_) return;
  ++retryCount_;
  accumulated_ = 0;
  // The timer goes off with the attempt, so there is one attempt for each reported failure. A
  // serial open that fails posts driverOpenFailed, which arms it again.
  lastTick_ = 0;
  if (driver_) {
    if (session_ != nullptr) session_->CheckDBStatus(DBReconnectAttempt);
    RestartLink(connectionInfo_);
  }
}

}  // namespace devlink
