/*
 * Drives a run of numbered steps that wait on remote calls or a timer. Execute sets up the run and
 * NextSequence either starts the current step or, once state_ reaches end_, finishes and reports.
 * Answers come in through RequestNotify and are posted as tasks before OnResult sees them. call_
 * numbers the calls, so an answer whose number is no longer current is dropped.
 */
#include "service/CfgSeq.h"

#include <memory>

#include "common/Logger.h"
#include "link/Rpc.h"

using devlink::Rpc;
using devlink::RpcNotify;

CCfgSeq::CCfgSeq(const char* name, uint8_t retryCount, Post post, CCfgSeq::Completion report, uintptr_t wParam)
    : name_(name), retryCount_(retryCount == 0 ? 1 : retryCount), post_(std::move(post)), report_(std::move(report)),
      wParam_(wParam) {}

CCfgSeq::~CCfgSeq() { StopTimer(); }

bool CCfgSeq::Execute(int32_t first, int32_t end) {
  if (running_ || !configured_) return false;
  running_ = true;
  success_ = true;
  ++run_;
  first_ = first;
  end_ = end;
  // A first of 5 starts with state_ at 4, while 0 stays 0.
  state_ = first > 0 ? first - 1 : first;
  retriesLeft_ = retryCount_;
  runError_ = 0;
  Prepare();
  NextSequence();
  return true;
}

// Raising call_ makes answers still under way stale. The completion is not called for an aborted
// run.
void CCfgSeq::Abort() {
  StopTimer();
  ++run_;
  ++call_;
  if (running_) OnFailure();
  running_ = false;
}

void CCfgSeq::Report(bool success) {
  if (report_) report_(wParam_, success);
}

void CCfgSeq::NextSequence() {
  if (!running_) return;
  if (state_ == end_) {
    // Cleared before Report, because the completion may call Execute again and Execute refuses
    // while running_ is set.
    running_ = false;
    Finish();
    Report(success_);
    return;
  }
  RunStep();
}

void CCfgSeq::MakeCall(const char* call, uint32_t message, const void* request, int32_t mode) {
  auto* notify = new RpcNotify(this, &CClientRpcNotify::RequestNotify, message, "");
  notify->m_wParam = static_cast<uintptr_t>(++call_);
  uint64_t id = call_;
  if (Rpc::Call(call, notify, request, 0, mode)) return;
  PostLogMessage(LOG_TYPE_ERROR, std::string("***") + name_ + " : " + call + " refused");
  // RequestNotify has then taken ownership of notify, so deleting it below would free it twice.
  if (delivered_ == id) return;  // the layer answered it already: that answer fails the step
  // No answer will come, so the step fails (after this step function returns).
  delete notify;
  PostTask([this, message, id] {
    if (id == call_) OnResult(message, nullptr);
  });
}

void CCfgSeq::RequestNotify(RpcNotify* notify) {
  std::shared_ptr<RpcNotify> held(notify);
  uint64_t id = notify->m_wParam;
  delivered_ = id;
  PostTask([this, held, id] {
    if (id != call_ || !running_) return;  // an earlier call's answer
    ++call_;
    OnResult(held->m_message, held.get());
  });
}

void CCfgSeq::FailureHandler() {
  StopTimer();
  ++call_;
  // The count includes the first try: from 3, two failures are retried and the third ends the run.
  if (retriesLeft_ <= 1) {
    PostLogMessage(LOG_TYPE_ERROR, std::string("***") + name_ + " : run failed in state " + std::to_string(state_));
    OnFailure();
    success_ = false;
    running_ = false;
    Report(false);
    return;
  }
  --retriesLeft_;
  if (RetryPauseMs() == 0) {
    RunStep();
    return;
  }
  ArmTimer(RetryPauseMs());
  // Set after ArmTimer, which clears it through StopTimer.
  pausing_ = true;
}

void CCfgSeq::ArmTimer(uint32_t ms) {
  StopTimer();
  timer_.Arm(ms, [this] { OnTimerFired(); });
}

void CCfgSeq::StopTimer() {
  pausing_ = false;
  timer_.Stop();
}

void CCfgSeq::OnTimerFired() {
  bool pausing = pausing_;
  pausing_ = false;
  if (!running_) return;
  if (pausing) {
    RunStep();
  } else {
    OnTimer();
  }
}
