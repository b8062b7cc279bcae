/*
 * Gives one link its own thread with a message queue, so that driver blocks, driver and database
 * status reports and queued tasks are handled there in turn. Calls from other threads turn their
 * arguments into a thread message; ThreadMain takes it off the queue and Handle passes it to the
 * matching handler. Blocks and send results go on into the protocol layers, which CreateLayers
 * must have built first, while status changes end in callbacks that run on the session thread. A
 * threadId_ of zero makes the posting calls refuse work.
 */
#include "link/LinkSession.h"

#include <chrono>
#include <cstring>
#include <new>

#include "common/Logger.h"
#include "common/ThreadEnd.h"

using namespace win;

namespace devlink {

namespace {
// Lives on the stack of the thread waiting in RunOnSession; the message carries only its address,
// so the session thread must not touch it once done is set.
struct SessionTask {
  std::function<void()> run;
  HANDLE done;
};
}  // namespace

LinkSession::LinkSession(RpcHost* catalogue, int32_t connectionType)
    : catalogue_(catalogue), connectionType_(connectionType) {
  ready_ = CreateEvent(true, false);
  thread_ = CreateThread([this] { return ThreadMain(); }, 0, nullptr);
  if (thread_ == nullptr || WaitForSingleObject(ready_, ScaledTimeout(kSessionStartWaitMs)) != WAIT_OBJECT_0) {
    PostLogMessage(LOG_TYPE_ERROR, "LinkSession : session thread did not start", nullptr);
    threadId_ = 0;
  }
}

// The order matters: new posts are refused first, then the thread is asked to quit and waited for.
// The event and the layers go last because the thread uses both.
LinkSession::~LinkSession() {
  const DWORD id = threadId_;
  threadId_ = 0;
  if (thread_ != nullptr) {
    if (id != 0) PostThreadMessage(id, WM_QUIT, 0, 0);
    if (WaitForSingleObject(thread_, ScaledTimeout(kSessionStopWaitMs)) != WAIT_OBJECT_0) {
      PostLogMessage(LOG_TYPE_ERROR, "LinkSession : session thread not terminated", nullptr);
      // It works on this session's layers: nothing is freed under it.
      common::EndProcessNow("LinkSession : the session thread did not end in time: the program ends at once");
    }
    CloseHandle(thread_);
  }
  CloseHandle(ready_);
  layers_.reset();
}

// Only the first call builds the layers. While they exist, a later call returns the same ones and
// ignores its arguments, even a different settings file.
ProtocolLayers& LinkSession::CreateLayers(FrameTransmit transmit, const std::string& settingsFile,
                                          NetworkDriverList* drivers) {
  if (!layers_) layers_ = CreateProtocolLayers(connectionType_, std::move(transmit), this, settingsFile, drivers);
  return *layers_;
}

DWORD LinkSession::ThreadMain() {
  MSG msg;
  // PostThreadMessage fails for a thread without a queue, so this must come before threadId_ is
  // published.
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
  SetThreadMessageHandler([this](const MSG& m) { return Handle(m); });
  threadId_ = GetCurrentThreadId();
  SetEvent(ready_);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point stored = start;
  Clock::duration busy{};
  // WM_QUIT makes GetMessage return 0 and an error gives -1; both end the loop.
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    const Clock::time_point begin = Clock::now();
    TranslateMessage(&msg);
    DispatchMessage(&msg);
    const Clock::time_point end = Clock::now();
    busy += end - begin;
    // The interval only limits how often load_ is refreshed. The figure is a percentage over the
    // thread's whole life: 250 ms busy in 1000 ms since the start gives 25. It is computed only
    // after a message, so an idle thread keeps the old value.
    if (end - stored >= std::chrono::milliseconds(kLoadIntervalMs)) {
      stored = end;
      load_ = static_cast<float>(100.0 * std::chrono::duration<double>(busy).count() /
                                 std::chrono::duration<double>(end - start).count());
    }
  }
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  PostLogMessage(LOG_TYPE_TRACE,
                 "CRPCApmt stats : busyTime[" + std::to_string(duration_cast<milliseconds>(busy).count()) +
                     "] elapsedTime[" + std::to_string(duration_cast<milliseconds>(Clock::now() - start).count()) + "]");
  // Whatever is still queued is freed, never run.
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // Each message kind owns something different: a block its byte array, a posted task its heap
    // object, and a waiting caller only needs its event set to be released.
    if (msg.message == TMU_BLOCK_IN_FROM_DRIVER) {
      delete[] reinterpret_cast<uint8_t*>(msg.lParam);
    } else if (msg.message == TMU_RUN_ON_SESSION) {
      SetEvent(reinterpret_cast<SessionTask*>(msg.lParam)->done);
    } else if (msg.message == TMU_POST_TO_SESSION) {
      delete reinterpret_cast<std::function<void()>*>(msg.lParam);
    }
  }
  return 0;
}

LRESULT LinkSession::Handle(const MSG& msg) {
  switch (msg.message) {
    case TMU_BLOCK_IN_FROM_DRIVER: {
      auto* copy = reinterpret_cast<uint8_t*>(msg.lParam);
      OnBlockInFromDriver(copy, static_cast<uint32_t>(msg.wParam));
      delete[] copy;
      return 0;
    }
    case TMU_DRIVER_STATUS:
      OnDriverStatus(static_cast<int32_t>(msg.wParam), static_cast<int32_t>(msg.lParam));
      return 0;
    case TMU_CHECK_DB_STATUS:
      localCheckDBStatus(static_cast<int32_t>(msg.lParam));
      return 0;
    case TMU_POST_TO_SESSION: {
      // Takes ownership back from the message, so the task is freed even if it throws.
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(msg.lParam));
      (*task)();
      return 0;
    }
    case TMU_RUN_ON_SESSION: {
      auto* task = reinterpret_cast<SessionTask*>(msg.lParam);
      task->run();
      // Must be the last use of task: the waiting caller may return at once and its stack frame
      // goes with it.
      SetEvent(task->done);
      return 0;
    }
    default:
      PostLogMessage(LOG_TYPE_TRACE, "LinkSession : unknown thread message ignored", nullptr);
      return 0;
  }
}

bool LinkSession::RunOnSession(const std::function<void()>& run) {
  const DWORD id = threadId_;
  if (id == 0) return false;
  // On the session thread itself a wait would deadlock, since the queue is served by this very
  // thread; the work runs directly instead.
  if (id == GetCurrentThreadId()) {
    run();
    return true;
  }
  // The waiter may give up only when the thread is gone, so the task lives on this stack.
  SessionTask task{run, CreateEvent(true, false)};
  bool ran = false;
  if (PostThreadMessage(id, TMU_RUN_ON_SESSION, 0, reinterpret_cast<LPARAM>(&task))) {
    // Waiting on the thread handle too frees the caller if the thread ends before it reaches the
    // message.
    HANDLE both[2] = {task.done, thread_};
    ran = WaitForMultipleObjects(2, both, false, INFINITE) == WAIT_OBJECT_0;
  }
  CloseHandle(task.done);
  return ran;
}

bool LinkSession::PostToSession(std::function<void()> task) {
  const DWORD id = threadId_;
  if (id == 0) return false;
  auto* queued = new std::function<void()>(std::move(task));
  // A successful post hands the object to the session thread; after a failed one it still belongs
  // here. True means queued, not yet run.
  if (PostThreadMessage(id, TMU_POST_TO_SESSION, 0, reinterpret_cast<LPARAM>(queued))) return true;
  delete queued;
  return false;
}

bool LinkSession::PostBlockInFromDriver(const uint8_t* bytes, uint32_t length) {
  const DWORD id = threadId_;
  if (bytes == nullptr || id == 0) return false;
  // The driver's buffer need not outlive this call, as the message carries its own copy. A zero
  // length still allocates one byte and is posted; OnBlockInFromDriver then drops it.
  auto* copy = new (std::nothrow) uint8_t[length == 0 ? 1 : length];
  if (copy == nullptr) return false;
  std::memcpy(copy, bytes, length);
  if (PostThreadMessage(id, TMU_BLOCK_IN_FROM_DRIVER, length, reinterpret_cast<LPARAM>(copy))) return true;
  delete[] copy;
  return false;
}

bool LinkSession::PostDriverStatus(int32_t kind, int32_t value) {
  const DWORD id = threadId_;
  // Both numbers travel inside the message itself, so a failed post leaves nothing to free.
  return id != 0 && PostThreadMessage(id, TMU_DRIVER_STATUS, static_cast<WPARAM>(kind), value);
}

bool LinkSession::CheckDBStatus(int32_t code) {
  const DWORD id = threadId_;
  return id != 0 && PostThreadMessage(id, TMU_CHECK_DB_STATUS, 0, code);
}

// Runs on the caller's thread, not through the queue; without a catalogue nothing is found and row
// is left alone.
bool LinkSession::FindByName(const std::string& name, CallRow* row) {
  return catalogue_ != nullptr && catalogue_->FindByName(name, row);
}

bool LinkSession::FindByProgProc(uint32_t program, uint32_t procedure, CallRow* row) {
  return catalogue_ != nullptr && catalogue_->FindByProgProc(program, procedure, row);
}

void LinkSession::OnBlockInFromDriver(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return;
  PostLogMessage(LOG_TYPE_TRACE, "Block In From DriverExt", nullptr);
  if (!layers_ || !layers_->network) return;
  layers_->network->Notify(NetworkDataPacket::FromBlock(bytes, length));
}

// For a send result, value is the message number and the driver layer is told 1 for done or 0 for
// failed. For kDriverStatusComm, value is the new link status.
void LinkSession::OnDriverStatus(int32_t kind, int32_t value) {
  if (kind == kDriverStatusTxDone || kind == kDriverStatusTxFailed) {
    // In comm loss the packet stays with the driver: its sender hears nothing more.
    if (connectionType_ == kConnectionTypeSimulation) return;
    if (commState_ == commLoss) {
      // Its endpoint hears nothing more and sends no more: worth a record.
      PostLogMessage(LOG_TYPE_ERROR, "OnDriverStatus : the status of message " + std::to_string(value) +
                                         " came while the link is lost: dropped");
      return;
    }
    SerialDriver* driver = layers_ ? layers_->driver.get() : nullptr;
    if (driver != nullptr) driver->TxStatus(kind == kDriverStatusTxDone ? 1 : 0, value);
    if (kind == kDriverStatusTxDone)
      PostLogMessage(LOG_TYPE_TRACE, "Packet Transmitted Successfully", nullptr);
    else
      PostLogMessage(LOG_TYPE_TRACE_ERROR, "Packet Transmission FAILURE\n", nullptr);
    return;
  }
  if (kind != kDriverStatusComm) {
    PostLogMessage(LOG_TYPE_TRACE, "Unknown OnDriverStatus\n", nullptr);
    return;
  }
  // This state is sticky here: no comm report can leave it.
  if (commState_ == kCommSoftwareUpg) return;
  // Without a stack (before a session starts it, after a stop) the driver's reports change nothing.
  if (!layers_) return;
  static const char* const kNames[] = {"CommStatus : Data Received\n", "CommStatus : Data Transmitted\n",
                                       "CommStatus : Comm Loss\n", "CommStatus : Comm OK\n",
                                       "CommStatus : Comm Error\n"};
  PostLogMessage(LOG_TYPE_TRACE, value >= 0 && value <= commError ? kNames[value] : "Unknown CommStatus", nullptr);
  // Only changes are passed on: from commOK, the reports loss, loss, OK give two callbacks. The
  // state is stored before the callback, which therefore sees the new one. Other values are just
  // logged.
  if (value == commOK && commState_ != commOK) {
    commState_ = commOK;
    if (onCommStatus) onCommStatus(value);
  } else if (value == commLoss && commState_ != commLoss) {
    lastError_ = kErrorCommLoss;
    commState_ = commLoss;
    if (onCommStatus) onCommStatus(value);
  }
}

void LinkSession::localCheckDBStatus(int32_t code) {
  static const char* const kNames[] = {"localCheckDBStatus : DBUnknown ?!?!?", "localCheckDBStatus : DBDriverFailure",
                                       "localCheckDBStatus : DBUnexpectedClose",
                                       "localCheckDBStatus : DBReconnectAttempt",
                                       "localCheckDBStatus : DBReconnectSuccess",
                                       "localCheckDBStatus : DBReconnectsExhausted"};
  // An unknown code changes only the logged text; it is still stored and passed on. Unlike link
  // status, repeats are reported each time.
  PostLogMessage(LOG_TYPE_TRACE, code >= DBDriverFailure && code <= DBReconnectsExhausted ? kNames[code] : kNames[0],
                 nullptr);
  lastDBStatus_ = code;
  if (onDBStatus) onDBStatus(code);
}

}  // namespace devlink
