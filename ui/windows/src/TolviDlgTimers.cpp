// The bridge connection and the main dialog's timers.
#include <chrono>

#include "common/Logger.h"
#include "ui/SpeechQueue.h"
#include "ui/TolviDlg.h"

namespace ui {

namespace {
long long Tick() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void CTolviDlg::ConnectToBridge() {
  const int port = App().Data().m_pConfig ? App().Data().m_pConfig->m_nTCPIP : kDefaultBridgePort;
  model_->ConnectToBridge("127.0.0.1", port, [this](bool ok) {
    // Nothing listens and the bridge started has ended (a start that finds another bridge still
    // ending ends at once): the socket goes, so that the next tick starts the bridge again.
    if (ok || model_->m_nConnectionState != 1 || !hooks_.bridgeEnded()) return;
    PostLogMessage(LOG_TYPE_TRACE, "The bridge started has ended; the next attempt starts it again");
    model_->DropSocket();
  });
}

void CTolviDlg::OnTimer(int timerId) {
  if (timerId == kConnectTimer) {
    const std::string query = requests::TripleAQuery(model_->m_jobInfo.jobId);
    if (model_->Socket()) model_->SendRequest(query);
    if (model_->m_nConnectionState == 1 && !model_->Socket()) {
      if (hooks_.startBridge()) model_->CreateSocket();
    }
    if (model_->m_nConnectionState == 1 && model_->Socket()) {
      const long long now = Tick();
      if (m_lastAttemptTick == 0 || now - m_lastAttemptTick > 2000) {
        ConnectToBridge();
        m_lastAttemptTick = now;
      }
    }
    hooks_.checkIdle();
    if (model_->m_bDroppedByUs && model_->m_nConnectionState == 5 && model_->Socket()) {
      model_->DropSocket();
      model_->SetConnectionStatus(1, false);
    }
  } else if (timerId == kPumpTimer) {
    pane_->ExpireMessage();
    if (m_jobDetailsDeadline != 0 && Tick() > m_jobDetailsDeadline) CurrentDialog()->ClearSummary();
    App().Speech().PumpSpeech();
  }
}

}  // namespace ui
