// copier-sim's notifications: the machine's events sent to the programs the PC registered.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "DeviceValues.h"

namespace sim {

using devlink::CallRow;
using namespace detail;

void Device::OnEvent(const Event& event) {
  switch (event.kind) {
    case Event::kJobState: return NotifyJobState(event);
    case Event::kScannedSheets: return NotifyScannedSheets(event);
    case Event::kSetCompleted: return NotifySetCompleted(event);
    case Event::kValidationError: return NotifyValidationError(event);
    case Event::kTrayChanged:
      NotifyTray(event);
      if (event.trayStateChanged) NotifyTrayState(event);
      return;
    case Event::kStatusChanged: return NotifyStatus(event);
    case Event::kModeChanged: return NotifyPlatformModes(event);
    case Event::kPolicyChanged: return NotifyPolicy(event);
    case Event::kPowerSaver: return;  // reported by its status
  }
}

// Each tray attribute the PC registered for, with the tray's value after the change.
void Device::NotifyTray(const Event& event) {
  std::set<uint32_t> attributes;
  {
    std::lock_guard<std::mutex> l(lock_);
    attributes = trayAttributes_;
  }
  for (uint32_t attribute : attributes) {
    apixdr::MarkServiceObjectUnion value{};
    value.objectType = kObjectTray;
    apixdr::MarkServiceTrayChangedRpt& report = value.u.trayInfo;
    report.trayId = {{event.trainPosition, event.stackPosition}, event.trayData.location};
    apixdr::MediumSize sizes[1];
    if (TrayChange(attribute, event.trayData, event.trayActive, sizes, &report.trayInfo)) Notify("MarkServiceObjectUnion", &value);
  }
}

void Device::NotifyStatus(const Event& event) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!statusEvents_) return;
  }
  apixdr::StatusChngNotifyParams value{{kSEInfrastructure, kSystemManagerServiceId}, CodeOf(event.status, event.state != 0)};
  Notify("StatusChngNotifyParams", &value);
}

void FillJobState(int32_t state, int32_t processing, int32_t reason, int32_t* held, apixdr::JobState* s) {
  s->dpaJobState = state;
  if (state == kJobProcessing) {
    s->u.jobProcessingState = processing;
  } else if (state == kJobCompleted) {
    s->u.jobCompletionReason.jobCompletionReason = reason;
    if (reason == kCompletedErrors) s->u.jobCompletionReason.u.jobErrorReasons = kJobErrorMisfeed;
  } else if (state == kJobHeld) {
    *held = reason;
    s->u.jobHeldReason = {1, held};
  }
}

void Device::NotifyJobState(const Event& event) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!jobEvents_) return;
  }
  if (machine_.GetScenario() == Scenario::BadNotifications) NotifyBadly();
  apixdr::CopyJobAttNotifyParams value{};
  value.job = {Machine::kCopyServiceId, event.job};
  value.eventData.attribute = kCopyJobStateAttribute;
  apixdr::JobHeldReason held = 0;
  FillJobState(event.state, event.processingState, event.reason, &held, &value.eventData.u.jobState);
  Notify("CopyJobAttNotifyParams", &value, "job state " + std::to_string(event.state));
}

bool Device::Registered(bool Device::*flag) {
  std::lock_guard<std::mutex> l(lock_);
  return this->*flag;
}

void Device::NotifyTrayState(const Event& event) {
  if (!Registered(&Device::trayStateEvents_)) return;
  apixdr::MarkServiceObjectStateReportUnion value{};
  value.objectType = kObjectTray;
  value.u.trayUpdate.id = {{event.trainPosition, event.stackPosition}, event.trayData.location};
  value.u.trayUpdate.state = event.trayData.sheets == 0 ? kTrayOutOfConsumables : kTrayReady;
  Notify("MarkServiceObjectStateReportUnion", &value);
}

void Device::NotifyPlatformModes(const Event& event) {
  if (!Registered(&Device::modeEvents_)) return;
  std::vector<apixdr::PlatformMode> modes = PlatformModes(event.state);
  apixdr::SMServiceUnion value{};
  value.attribute = kPlatformModesAttribute;
  value.u.platformModes = SeqOf(modes);
  Notify("SMServiceUnion", &value);
}

bool Device::Notify(const std::string& callName, const void* value, const std::string& note) {
  devlink::CallRow row;
  std::vector<uint8_t> args;
  if (!catalogue_.FindByName(callName, &row) || !EncodeValue(row.requestType, value, &args)) {
    Log("cannot encode the notification " + callName);
    return false;
  }
  return Queue(callName, std::move(args), note);
}

bool Device::Queue(const std::string& callName, std::vector<uint8_t> args, const std::string& note) {
  if (machine_.NotificationsLost()) {
    Log("the notification " + callName + (note.empty() ? "" : " (" + note + ")") + " is lost (notify lose)");
    return false;
  }
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!started_ || linkLost_) return false;
    outgoing_.push_back({callName, std::move(args), callback_, note});
  }
  outgoingReady_.notify_all();
  return true;
}

// The bad-notifications scenario: before each job state notification, one whose bytes do not
// decode as its type (only the first field of a job id) and one of a procedure the PC does not have.
void Device::NotifyBadly() {
  Queue("CopyJobAttNotifyParams", {0, 0, 0, Machine::kCopyServiceId});
  Queue(kUnknownNotification, {0, 0, 0, 1});
}

bool Device::OwnCalls::FindByName(const std::string& name, devlink::CallRow* row) {
  if (name == kUnknownNotification) {
    *row = {kUnknownNotification, pcProgram_, 1, kUnknownNotificationProcedure, "", ""};
    return true;
  }
  if (!catalogue_.FindByName(name, row)) return false;
  if (row->program == kPcProgram) row->program = pcProgram_;
  return true;
}

bool Device::OwnCalls::FindByProgProc(uint32_t program, uint32_t procedure, devlink::CallRow* row) {
  return catalogue_.FindByProgProc(program, procedure, row);
}

void Device::ForgetCallsBack() {
  {
    std::lock_guard<std::mutex> l(lock_);
    outgoing_.clear();
    forgetCallsBack_ = true;
  }
  outgoingReady_.notify_all();
}

void Device::SenderMain() {
  std::unique_lock<std::mutex> l(lock_);
  for (;;) {
    outgoingReady_.wait(l, [this] { return senderStop_ || forgetCallsBack_ || !outgoing_.empty(); });
    if (senderStop_) return;
    if (forgetCallsBack_) {
      // The clients go with their calls still waiting (unsent or unanswered: a call in flight to a
      // PC program that is gone would hold back every later one until it timed out) and with their
      // binding (the new session's program may be at another port); the next call binds afresh.
      forgetCallsBack_ = false;
      l.unlock();
      layer_.Shutdown();
      layer_.Initialize();
      layer_.SetTransport(&transport_);
      layer_.SetHost(&ownCalls_);
      l.lock();
      inFlight_.clear();  // dropped (and freed) by the layer
      pcClients_.clear();
      continue;
    }
    Outgoing call = std::move(outgoing_.front());
    outgoing_.pop_front();
    auto* n = new devlink::RpcNotify(this, &Device::NotifyDone, static_cast<void*>(nullptr));
    inFlight_.insert(n);
    l.unlock();
    // A program named by a binding for the first time gets its client here, on this thread.
    if (pcClients_.insert(call.to.program).second) layer_.ClntCreate(call.to.address, call.to.program, 1, "PC");
    ownCalls_.SetPcProgram(call.to.program);
    ++notificationsSent_;
    record_.Sent(call.callName, call.note);
    // Already encoded: passed as bytes.
    bool sent = call.args.size() >= 4 &&
                layer_.Call(call.callName, n, call.args.data(), static_cast<uint32_t>(call.args.size()),
                            devlink::RpcNoSerialize);
    l.lock();
    if (!sent) {
      Log("cannot send the notification " + call.callName);
      if (inFlight_.erase(n) != 0) delete n;  // not delivered: still ours
    }
  }
}

void Device::NotifyDone(void* context, void*, devlink::RpcNotify* notify) {
  auto* self = static_cast<Device*>(context);
  if (notify->m_eNotifyState == devlink::eDataIsValid) {
    ++self->notificationReplies_;
  } else {
    Log("the PC did not answer a notification");
  }
  std::lock_guard<std::mutex> l(self->lock_);
  if (self->inFlight_.erase(notify) != 0) delete notify;
}

}  // namespace sim
