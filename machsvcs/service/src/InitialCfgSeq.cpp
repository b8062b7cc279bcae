/*
 * Takes the copier from its present state to an open diagnostic session in the wanted mode.
 * RunStep makes the call for state_, OnResult sorts the answers, and Advance sets the next state
 * and goes on; state 8 is past the last step. States 2 and 7 both ask for the current system mode,
 * but 2 waits until it is normal while 7 requests a change when it is not wantedMode_. That change
 * ends with the mode callback, not with the answer to the request. Version, serial number and
 * session key are kept in members as they arrive.
 */
#include <cstdio>

#include "apixdr/XdrTypes.h"
#include "common/Logger.h"
#include "link/Rpc.h"
#include "service/CfgSeq.h"

using devlink::Rpc;
using devlink::RpcNotify;

namespace {

constexpr uint16_t kAttrSerialNumber = 136;
constexpr uint16_t kAttrSystemMode = 253;
constexpr int32_t kSMnormal = 0;
constexpr uint32_t kModeChangedProcedure = 27;

}  // namespace

CInitialCfgSeq::~CInitialCfgSeq() { Unregister(); }

void CInitialCfgSeq::SetSessionParams(uint32_t ownProgram, uint32_t clientId, const std::string& remotePin,
                                      const std::string& localPin) {
  ownProgram_ = ownProgram;
  clientId_ = clientId;
  // Client 34 opens its session with the remote PIN, every other client with the local one.
  pin_ = clientId == 34 ? remotePin : localPin;
  configured_ = true;
}

std::string CInitialCfgSeq::GetSwVersionXml() const {
  char text[200];
  std::snprintf(text, sizeof text, "<value>\n\t<aa>%u</aa>\n\t<bb>%u</bb>\n\t<xx>%u</xx>\n\t<yy>%u</yy>\n\t<zzz>%u</zzz>\n</value>\n",
                version_[0], version_[1], version_[2], version_[3], version_[4]);
  return text;
}

// Used by each step that may go on, with the state given outright, so a handler can name its
// successor instead of counting up.
void CInitialCfgSeq::Advance(int32_t state) {
  success_ = true;
  state_ = state;
  NextSequence();
}

void CInitialCfgSeq::RunStep() {
  switch (state_) {
    case 0:
      MakeCall("SMExitPowerSaverModeV1", WM_INITCFG_EXIT_PSAVER, nullptr);
      break;
    case 1: {
      apixdr::ServiceId id = static_cast<apixdr::ServiceId>(clientId_);
      MakeCall("DCPMDeSyncV1", WM_INITCFG_DESYNC, &id);
      break;
    }
    case 2:
    case 7:
      CurrentSystemMode();
      break;
    case 3:
      MakeCall("DiagSyncV1", WM_INITCFG_DIAG_SYNC, nullptr);
      break;
    case 4:
      MakeCall("SMGetSWVersionV1", WM_INITCFG_SW_VERSION, nullptr, devlink::RpcSerializeRequest);
      break;
    case 5: {
      apixdr::AttributeId ids[1] = {kAttrSerialNumber};
      apixdr::AttributeSeq list{1, ids};
      MakeCall("SMServiceLOAValuesV1", WM_INITCFG_SERIAL_NUMBER, &list);
      break;
    }
    case 6: {
      // Cleared before the request, so that a refused or unanswered open leaves no key of an
      // earlier session behind.
      sessionKey_ = 0;
      sessionOpen_ = false;
      apixdr::DiagOpenSessionParams params{};
      params.clientId = static_cast<apixdr::ServiceId>(clientId_);
      params.clientType = clientId_ == 34 ? 4 : 2;
      params.pin = pin_.data();
      MakeCall("DiagOpenSessionV1", WM_INITCFG_OPEN_SESSION, &params);
      break;
    }
    default:
      break;
  }
}

void CInitialCfgSeq::CurrentSystemMode() {
  // Loads the retries once, on the first query of the wait. modeWait_ keeps the repeated queries
  // of state 2 from filling them up again, which would make the wait endless.
  if (state_ == 2 && !modeWait_) {
    retriesLeft_ = kModeWaitRetries;
    modeWait_ = true;
  }
  ArmTimer(kModeQueryMs);
  apixdr::AttributeId ids[1] = {kAttrSystemMode};
  apixdr::AttributeSeq list{1, ids};
  MakeCall("SMServiceLOAValuesV1", WM_INITCFG_CURRENT_MODE, &list);
}

void CInitialCfgSeq::OnResult(uint32_t message, RpcNotify* notify) {
  // The mode messages go to their own handlers before the common validity check, because an
  // invalid answer to a mode query is not a failure: OnCurrentMode treats it as "not in the mode".
  if (message == WM_INITCFG_CURRENT_MODE) return OnCurrentMode(notify);
  if (message == WM_INITCFG_CHANGE_MODE_NOTIFY) return OnChangeModeNotify(notify);
  if (message == WM_INITCFG_CHANGE_MODE_CALLBACK) return OnChangeModeCallback(notify);
  if (!Valid(notify)) return FailureHandler();
  switch (message) {
    case WM_INITCFG_EXIT_PSAVER:
    case WM_INITCFG_DESYNC: {
      // A non-zero status is logged but does not stop the sequence; only a missing or invalid
      // reply does. State 0 goes on to 1, and 1 to 2.
      auto status = *static_cast<const apixdr::ReturnStatus*>(notify->m_replyObject);
      const char* what = message == WM_INITCFG_EXIT_PSAVER ? "ExitPSaver" : "DeSync";
      PostLogMessage(status == 0 ? LOG_TYPE_TRACE : LOG_TYPE_ERROR,
                     std::string("***CInitialCfgSeq : ") + what + (status == 0 ? " [ok]" : " [!ok]"));
      return Advance(state_ + 1);
    }
    case WM_INITCFG_DIAG_SYNC:
      return Advance(4);
    case WM_INITCFG_SW_VERSION: {
      auto* v = static_cast<const apixdr::ExternalVersionStruct*>(notify->m_replyObject);
      version_[0] = v->aa;
      version_[1] = v->bb;
      version_[2] = v->xx;
      version_[3] = v->yy;
      version_[4] = v->zzz;
      return Advance(5);
    }
    case WM_INITCFG_SERIAL_NUMBER: {
      auto* seq = static_cast<const apixdr::SMServiceAVPSeq*>(notify->m_replyObject);
      for (uint16_t i = 0; i < seq->count; ++i) {
        const apixdr::SMServiceAVP& p = seq->elements[i];
        // Both ids must match before the serial number member is read, and it must be marked as
        // set and not null. If no element qualifies, serialNumber_ keeps its value and the
        // sequence goes on all the same.
        if (p.id == kAttrSerialNumber && p.value.attribute == kAttrSerialNumber &&
            p.value.u.systemSerialNumber.serialNumberHasBeenSet && p.value.u.systemSerialNumber.serialNumber != nullptr)
          serialNumber_ = p.value.u.systemSerialNumber.serialNumber;
      }
      return Advance(6);
    }
    case WM_INITCFG_OPEN_SESSION: {
      auto* s = static_cast<const apixdr::DiagOpenSessionStatus*>(notify->m_replyObject);
      if (s->returnStatus != 0) {
        PostLogMessage(LOG_TYPE_ERROR, "***CInitialCfgSeq : OnOpenSessionNotify [!ok]");
        // Set before FailureHandler, so the reason is already in place when the failure is
        // handled.
        runError_ = kErrorOpenRefused;
        return FailureHandler();
      }
      PostLogMessage(LOG_TYPE_TRACE, "***CInitialCfgSeq : OnOpenSessionNotify [ok]");
      sessionKey_ = s->sessionKey;
      sessionOpen_ = true;
      return Advance(7);
    }
    default:
      FailureHandler();
  }
}

void CInitialCfgSeq::OnCurrentMode(RpcNotify* notify) {
  StopTimer();
  // The same query serves two states: state 2 expects normal mode, state 7 the mode that was asked
  // for.
  int32_t expected = state_ == 2 ? kSMnormal : wantedMode_;
  bool inMode = false;
  if (!Valid(notify)) {
    PostLogMessage(LOG_TYPE_ERROR, "***OnCurrentModeNotify : data invalid");
  } else {
    auto* seq = static_cast<const apixdr::SMServiceAVPSeq*>(notify->m_replyObject);
    if (seq->count == 0) PostLogMessage(LOG_TYPE_ERROR, "***OnCurrentModeNotify : no attributes returned");
    for (uint16_t i = 0; i < seq->count; ++i) {
      const apixdr::SMServiceAVP& p = seq->elements[i];
      if (p.id == kAttrSystemMode && p.value.attribute == kAttrSystemMode && p.value.u.systemMode == expected) inMode = true;
    }
  }
  if (inMode) {
    // The wait ran on its own larger or smaller allowance, kModeWaitRetries; the steps after it
    // get the ordinary count back.
    if (state_ == 2) retriesLeft_ = retryCount_;
    return Advance(state_ == 2 ? 3 : 8);
  }
  if (state_ == 2) {
    ArmTimer(kModeRetryMs);  // its expiry queries again
    return;
  }
  // Reached only outside state 2, so a mode change is never requested before the session is open
  // and its key is known.
  ChangeSystemMode(wantedMode_);
}

void CInitialCfgSeq::ChangeSystemMode(int32_t mode) {
  // The callback is registered before the request is sent, since the mode may change before the
  // request's own answer comes. The flag is set first because both Unregister and the posted task
  // depend on it.
  callbackRegistered_ = true;
  Rpc::ServiceRegister(this, &CInitialCfgSeq::ModeCallback, ownProgram_, kModeChangedProcedure,
                       "CInitialCfgSeq::ChangeSystemMode");
  ArmTimer(kModeQueryMs);
  apixdr::PlatformId platforms[3] = {0, 1, 2};
  apixdr::KivoSystemModeParams params{};
  params.sessionKey = sessionKey_;
  params.params.clientId = static_cast<apixdr::ServiceId>(clientId_);
  params.params.platformList = apixdr::PlatformIdList{3, platforms};
  params.params.mode = mode;
  params.params.interruptType = 0;
  MakeCall("DiagChangeSystemModeV1", WM_INITCFG_CHANGE_MODE_NOTIFY, &params);
}

void CInitialCfgSeq::OnChangeModeNotify(RpcNotify* notify) {
  StopTimer();
  if (!Valid(notify)) return FailureHandler();
  int32_t result = static_cast<const apixdr::DiagRequestStatus*>(notify->m_replyObject)->result;
  // Result 1 means only that the request was accepted, so state_ stays and the step goes on
  // waiting for the callback under a new timer. Any other result, 0 and 2 included, fails the
  // step.
  if (result == 1) {
    PostLogMessage(LOG_TYPE_TRACE, "***CInitialCfgSeq : OnChangeModeNotify [DRRaccepted]");
    success_ = true;
    ArmTimer(kCallbackWaitMs);  // the callback is awaited, not for ever
    return;
  }
  PostLogMessage(LOG_TYPE_ERROR, result == 0   ? "***CInitialCfgSeq : OnChangeModeNotify [DRRunknown]"
                                 : result == 2 ? "***CInitialCfgSeq : OnChangeModeNotify [DRRreject]"
                                               : "***CInitialCfgSeq : OnChangeModeNotify [???]");
  success_ = false;
  FailureHandler();
}

void CInitialCfgSeq::ModeCallback(void* context, void*, RpcNotify* notify) {
  auto* self = static_cast<CInitialCfgSeq*>(context);
  std::shared_ptr<RpcNotify> held(notify);
  uint64_t run = self->run_;
  // The event is handled in a posted task, not in the link's callback itself. It is dropped if a
  // later run has begun, the callback was unregistered or the sequence has stopped; the shared
  // pointer frees it either way.
  self->PostTask([self, held, run] {
    if (run != self->run_ || !self->callbackRegistered_ || !self->running_) return;
    self->OnChangeModeCallback(held.get());
  });
}

void CInitialCfgSeq::OnChangeModeCallback(RpcNotify* notify) {
  if (!Valid(notify)) return FailureHandler();
  auto* p = static_cast<const apixdr::SystemModeChangedParams*>(notify->m_replyObject);
  if (p->returnStatus != 0) {
    PostLogMessage(LOG_TYPE_ERROR, "***CInitialCfgSeq : OnChangeModeCallback [!ok]");
    return FailureHandler();
  }
  int32_t expected = state_ == 2 ? kSMnormal : wantedMode_;
  // A change to some other mode is not an error. Registration and timer stay as they are, so a
  // later event can still bring the expected mode and the timer still bounds the wait.
  if (p->mode != expected) {
    PostLogMessage(LOG_TYPE_TRACE,
                   "***CInitialCfgSeq : OnChangeModeCallback [ok], but not our mode [" + std::to_string(p->mode) + "]");
    return;
  }
  // Unregistering comes before Advance, so that a second event already posted finds the flag false
  // and cannot advance the sequence twice.
  Unregister();
  StopTimer();
  ++call_;  // an answer of the change request still to come is not awaited any more
  Advance(state_ == 2 ? 3 : 8);
}

void CInitialCfgSeq::Unregister() {
  // Makes repeated calls harmless: success, failure and the destructor can all come here for one
  // registration.
  if (!callbackRegistered_) return;
  Rpc::ServiceUnregister(this, &CInitialCfgSeq::ModeCallback, ownProgram_, kModeChangedProcedure);
  callbackRegistered_ = false;
}

void CInitialCfgSeq::OnFailure() { Unregister(); }
