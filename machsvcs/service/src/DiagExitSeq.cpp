/*
 * Ends a diagnostic session with three calls made one after another: the tray event registration
 * is withdrawn, the session is closed, and the client is de-synced. RunStep makes the call that
 * belongs to state_, and OnResult takes its outcome, raises state_ on success and hands over to
 * NextSequence. Closing the session has a second way to finish, the mode callback, which
 * ModeCallback posts as a task that ends in the same OnResult. SetSessionParams supplies the
 * program, client id and session key that the steps send.
 */
#include "apixdr/XdrTypes.h"
#include "common/Logger.h"
#include "link/Rpc.h"
#include "service/CfgSeq.h"

using devlink::Rpc;
using devlink::RpcNotify;

namespace {

constexpr uint32_t kModeChangedProcedure = 27;

}  // namespace

CDiagExitSeq::~CDiagExitSeq() { Unregister(); }

void CDiagExitSeq::SetSessionParams(uint32_t ownProgram, uint32_t clientId, uint32_t sessionKey) {
  ownProgram_ = ownProgram;
  clientId_ = clientId;
  sessionKey_ = sessionKey;
  configured_ = true;
}

void CDiagExitSeq::RunStep() {
  switch (state_) {
    case 0: {
      PostLogMessage(LOG_TYPE_TRACE, "***CDiagExitSeq : UnregisterForTrayEvents");
      apixdr::UnregSrvObjAttChngEventParams params{};
      params.client = static_cast<apixdr::ServiceId>(clientId_);
      params.service.seType = 2;  // BJService
      params.service.id = 4;
      params.event = 6;  // BJSObjectAttributeChangedEvent
      params.attribute = 101;
      params.obj = 0;  // tray
      MakeCall("ENSUnregForSrvObjAttChngEventV1", WM_DIAGEXIT_UNREG_TRAY_EVENT, &params);
      break;
    }
    case 1: {
      PostLogMessage(LOG_TYPE_TRACE, "***CDiagExitSeq : CloseSession");
      // Set before registering, because Unregister does nothing while it is false and
      // ModeCallback's task drops its event. The registration itself precedes the close call, so a
      // mode change caused by that call finds it in place.
      callbackRegistered_ = true;
      Rpc::ServiceRegister(this, &CDiagExitSeq::ModeCallback, ownProgram_, kModeChangedProcedure,
                           "CDiagExitSeq::CloseSession");
      ArmTimer(kCloseWaitMs);
      apixdr::KivoClientParams params{};
      params.sessionKey = sessionKey_;
      params.params.clientId = static_cast<apixdr::ServiceId>(clientId_);
      // Client 34 is sent as type 4, every other id as type 2.
      params.params.clientType = clientId_ == 34 ? 4 : 2;
      MakeCall("DiagCloseSessionV1", WM_DIAGEXIT_CLOSE_SESSION, &params);
      break;
    }
    case 2: {
      PostLogMessage(LOG_TYPE_TRACE, "***CDiagExitSeq : DeSync");
      apixdr::ServiceId id = static_cast<apixdr::ServiceId>(clientId_);
      MakeCall("DCPMDeSyncV1", WM_DIAGEXIT_DESYNC, &id);
      break;
    }
    default:
      break;
  }
}

// The close-session step ends at its first event: the answer or the mode callback.
void CDiagExitSeq::OnResult(uint32_t message, RpcNotify* notify) {
  bool ok = Valid(notify);
  switch (message) {
    case WM_DIAGEXIT_UNREG_TRAY_EVENT:
      PostLogMessage(ok ? LOG_TYPE_TRACE : LOG_TYPE_ERROR,
                     ok ? "***CDiagExitSeq : UnregTrayEventNotify [ok]" : "***CDiagExitSeq : UnregTrayEventNotify [!ok]");
      break;
    case WM_DIAGEXIT_CLOSE_SESSION:
      if (!ok) PostLogMessage(LOG_TYPE_ERROR, "***CDiagExitSeq : CloseSessionNotify [!ok]");
      break;
    case WM_DIAGEXIT_CHANGE_MODE_CALLBACK:
      Unregister();
      if (!ok) {
        PostLogMessage(LOG_TYPE_ERROR, "***CDiagExitSeq : OnChangeModeCallback [!ok]");
        return;  // the answer or the timer ends the step
      }
      ++call_;  // the close answer still to come is not awaited any more
      break;
    default:
      break;
  }
  if (!ok) return FailureHandler();
  // After a plain answer the callback is still registered and must go before the next step; after
  // the callback it is gone already and Unregister returns at once.
  if (state_ == 1) {
    Unregister();
    StopTimer();
  }
  ++state_;
  NextSequence();
}

void CDiagExitSeq::ModeCallback(void* context, void*, RpcNotify* notify) {
  auto* self = static_cast<CDiagExitSeq*>(context);
  std::shared_ptr<RpcNotify> held(notify);
  uint64_t run = self->run_;
  // The shared pointer frees the event even when the task drops it. The run number is taken now
  // and compared later, so an event of an earlier run cannot advance the present one.
  self->PostTask([self, held, run] {
    if (run != self->run_ || !self->callbackRegistered_ || !self->running_ || self->state_ != 1) return;
    self->OnResult(WM_DIAGEXIT_CHANGE_MODE_CALLBACK, held.get());
  });
}

void CDiagExitSeq::Unregister() {
  if (!callbackRegistered_) return;
  Rpc::ServiceUnregister(this, &CDiagExitSeq::ModeCallback, ownProgram_, kModeChangedProcedure);
  callbackRegistered_ = false;
}
