#include "link/ClientCallback.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "common/Logger.h"
#include "link/CriticalSectionObj.h"
#include "link/Timing.h"

namespace devlink {

CClientCallback::CClientCallback(const std::string& name) : name_(name) {
  timers_.reserve(17);
  quit_ = win::CreateEvent(true, false);
  ended_ = win::CreateEvent(true, false);
  sendPending_ = win::CreateEvent(false, false);
  receive_ = win::CreateEvent(false, false);
  server_ = win::CreateEvent(false, false);
  thread_ = win::CreateThread([this] { return ThreadMain(); }, 0, &threadId_, win::THREAD_PRIORITY_HIGHEST);
}

CClientCallback::~CClientCallback() {
  StopWorker();
  win::CloseHandle(quit_);
  win::CloseHandle(ended_);
  win::CloseHandle(sendPending_);
  win::CloseHandle(receive_);
  win::CloseHandle(server_);
  CCriticalSectionObj lock(&m_TimerListLock, "m_TimerListLock", true);
  timers_.clear();
}

void CClientCallback::StopWorker() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_ == nullptr) return;
  win::SetEvent(quit_);
  if (win::GetCurrentThreadId() != threadId_) {
    if (win::WaitForSingleObject(ended_, timing::Scaled(timing::kWorkerStopWaitMs)) != win::WAIT_OBJECT_0) {
      // A worker still inside an operation (or ended by an error): the instance is released only
      // once the thread is gone.
      PostLogMessage(LOG_TYPE_ERROR, "CClientCallback : worker did not stop in time", name_.c_str());
    }
    win::WaitForSingleObject(thread_, win::INFINITE);
  }
  win::CloseHandle(thread_);
  thread_ = nullptr;
}

win::DWORD CClientCallback::ThreadMain() {
  try {
    Loop();
  } catch (...) {
    char text[160];
    std::snprintf(text, sizeof text, "**** Exception on thread 0x%lx (rpc process[%s])****",
                  static_cast<unsigned long>(win::GetCurrentThreadId()), name_.c_str());
    PostLogMessage(LOG_TYPE_ERROR, text, nullptr);
    return 0xFFFFFFFFu;
  }
  win::SetEvent(ended_);
  return 0;
}

namespace {
// Takes an event that is set (an auto-reset one is reset by the look).
bool Take(win::HANDLE event) { return win::WaitForSingleObject(event, 0) == win::WAIT_OBJECT_0; }
}  // namespace

void CClientCallback::Loop() {
  win::MSG msg;
  win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE);  // creates the thread's queue
  // The quit and send-pending events are not reset here: a signal set before the thread ran
  // would otherwise be lost.
  for (;;) {
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
      if (msg.message == win::WM_QUIT) return;
      win::TranslateMessage(&msg);
      win::DispatchMessage(&msg);
    }
    const win::HANDLE events[4] = {sendPending_, quit_, receive_, server_};
    const win::DWORD r = win::MsgWaitForMultipleObjects(4, events, false, NextWait(), win::QS_ALLINPUT);
    if (r == win::WAIT_FAILED) throw std::runtime_error("wait failed");
    // A wait names only the first event set: every event set is taken on each pass, so that a
    // steady stream of one kind of work (calls to send, say, on a busy machine) holds up neither
    // the replies, nor the timers, nor the stop.
    if (r == win::WAIT_OBJECT_0 + 1 || Take(quit_)) return;
    const bool send = r == win::WAIT_OBJECT_0 || Take(sendPending_);
    const bool receive = r == win::WAIT_OBJECT_0 + 2 || Take(receive_);
    const bool server = r == win::WAIT_OBJECT_0 + 3 || Take(server_);
    if (receive) ProcessRpcRx();
    if (server) ProcessServerEvent();
    if (send) SendPendingRequest();
    CheckTimers();
  }
}

win::DWORD CClientCallback::NextWait() {
  uint32_t wait = timing::Scaled(timing::kWorkerIdleWaitMs);
  CCriticalSectionObj lock(&m_TimerListLock, "m_TimerListLock", true);
  const uint32_t now = win::GetTickCount();
  for (const auto& [id, t] : timers_) {
    const uint32_t spent = now - t.startTick;
    wait = std::min(wait, t.stopped || spent >= t.period ? 0u : t.period - spent);
  }
  return wait;
}

bool CClientCallback::StartTimer(uint32_t timerId, uint32_t periodMs, bool periodic) {
  {
    CCriticalSectionObj lock(&m_TimerListLock, "m_TimerListLock", true);
    auto it = timers_.find(timerId);
    if (it != timers_.end()) {
      it->second.stopped = false;
      it->second.startTick = win::GetTickCount();
      ++it->second.generation;
    } else {
      timers_.emplace(timerId, CTimerObj{periodic, false, periodMs, win::GetTickCount(), 0});
    }
  }
  SignalSendPending();
  return true;
}

bool CClientCallback::StopTimer(uint32_t timerId) {
  CCriticalSectionObj lock(&m_TimerListLock, "m_TimerListLock", true);
  auto it = timers_.find(timerId);
  if (it == timers_.end()) {
    PostLogMessage(LOG_TYPE_ERROR, "StopTimer : no such timer", nullptr);
    return true;
  }
  it->second.stopped = true;
  return true;
}

size_t CClientCallback::GetNumTimers() {
  CCriticalSectionObj lock(&m_TimerListLock, "GetNumTimers-m_TimerListLock", true);
  return timers_.size();
}

bool CClientCallback::IsTimerRunning(uint32_t timerId) {
  CCriticalSectionObj lock(&m_TimerListLock, "m_TimerListLock", true);
  auto it = timers_.find(timerId);
  return it != timers_.end() && !it->second.stopped;
}

void CClientCallback::CheckTimers() {
  CCriticalSectionObj lock(&m_TimerListLock, "m_TimerListLock", true);
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.stopped) {
      it = timers_.erase(it);
      continue;
    }
    uint32_t now = win::GetTickCount();
    if (now - it->second.startTick < it->second.period) {
      ++it;
      continue;
    }
    uint32_t id = it->first;
    uint32_t generation = it->second.generation;
    it->second.startTick = now;
    lock.Unlock();
    TimerEvent(id);
    lock.Lock();
    // The handler may have changed the table: look the timer up again.
    it = timers_.find(id);
    if (it == timers_.end()) {
      it = timers_.begin();
      continue;
    }
    if (!it->second.periodic && it->second.generation == generation) it->second.stopped = true;
    ++it;
  }
}

}  // namespace devlink
