// The session controller's configuration steps: the step machine that the sequences' reports
// drive once the link is up, its end (the machine information and connection_complete) and its
// stops.
#include <unistd.h>

#include "common/Logger.h"
#include "common/XmlConfig.h"
#include "platform/module_path.h"
#include "service/ErrorText.h"
#include "service/RpcApmt.h"
#include "service/TarnelDocTexts.h"

namespace {

constexpr int32_t kErrorSessionStart = 9009;  // the session with the copier could not be started

}  // namespace

// The configuration steps after the link comes up; each sequence run reports back here.
void CRPCApmt::localDoNextConfigStep(bool success) {
  if (!success) {
    // A sequence that failed its tries: the copier may answer another time.
    int32_t error = initialSeq_->RunError() != 0 ? initialSeq_->RunError() : markSeq_->RunError();
    StopConfiguration(error != 0 ? error : kErrorSessionStart, true, "a sequence failed its tries");
    PostLogMessage(LOG_TYPE_TRACE, "localDoNextConfigStep :  exiting");
    return;
  }
  auto refused = [this] { StopConfiguration(kErrorSessionStart, true, "a sequence could not start"); };
  auto run = [this, &refused](int32_t first, int32_t end) {
    if (!initialSeq_->Execute(first, end)) refused();
  };
  switch (configStep_.load()) {
    case 0:
      configStep_ = 9;
      run(0, 4);
      break;
    case 9:
      PostLogMessage(LOG_TYPE_TRACE, "localDoNextConfigStep : configStart : entered");
      configStep_ = 4;
      if (!markSeq_->Execute(7, 7)) refused();
      PostLogMessage(LOG_TYPE_TRACE, "localDoNextConfigStep : configStart : exited");
      break;
    case 4:
      PostLogMessage(LOG_TYPE_TRACE, "localDoNextConfigStep : registerPaperTrayEvent : entered");
      configStep_ = 5;
      run(5, 6);
      break;
    case 5:
      PostLogMessage(LOG_TYPE_TRACE, "localDoNextConfigStep : readBasicMachInfo : entered");
      if (!options_.serialNumber.empty() && options_.failOnMismatch &&
          options_.serialNumber != initialSeq_->SerialNumber()) {
        PostLogMessage(LOG_TYPE_ERROR, "localDoNextConfigStep : readBasicMachInfo : serial number mismatch");
        StopConfiguration(9026, false, "the serial number does not match");
        break;
      }
      if (options_.autoVersionMode == 1 && !ChangeToApiPath()) {
        StopConfiguration(9027, false, "the version folder cannot be opened");
        break;
      }
      configStep_ = 6;
      localDoNextConfigStep(true);
      break;
    case 6:
      PostLogMessage(LOG_TYPE_TRACE, "localDoNextConfigStep : autoVerHandling : entered");
      configStep_ = 3;
      if (options_.configReadOnConnect) {
        markSeq_->SetSwVersionXml(initialSeq_->GetSwVersionXml());
        if (!markSeq_->Execute(1, 8)) refused();
      } else {
        localDoNextConfigStep(true);
      }
      break;
    case 3:
      PostLogMessage(LOG_TYPE_TRACE, "localDoNextConfigStep : readingConfig : entered");
      if (options_.mode != 0) {
        configStep_ = 7;
        initialSeq_->SetSystemMode(options_.mode == 4 ? 4 : 3);
        run(5, 8);
      } else {
        ConfigurationDone();
      }
      break;
    case 7:
      PostLogMessage(LOG_TYPE_TRACE, "localDoNextConfigStep : diagEntry : entered");
      ConfigurationDone();
      break;
    default:
      break;
  }
  PostLogMessage(LOG_TYPE_TRACE, "localDoNextConfigStep :  exiting");
}

void CRPCApmt::ConfigurationDone() {
  std::string info = conxInfo_;
  machsvcs::MachineInformation machine;
  machine.serialNumber = initialSeq_->SerialNumber();
  const uint32_t* version = initialSeq_->SwVersion();
  machine.swVersion[0] = version[2];
  machine.swVersion[1] = version[3];
  machine.swVersion[2] = version[4];
  machine.clientId = clientId_;
  machine.sessionKey = initialSeq_->SessionKey();
  if (machsvcs::InsertMachineInformation(info, machine)) output_(info);
  BuildMachineConfig();
  configStep_ = 1;
  configRetry_->Reset();
  output_(machsvcs::ConnectionStatusNotify(true));
}

// The steps stop short of the connection. The first stop since the link came up is told as the
// link's loss is (the same error document), the link itself staying up; a stop the copier may
// get past is tried again after a pause.
void CRPCApmt::StopConfiguration(int32_t error, bool retryable, const std::string& why) {
  const int32_t step = configStep_;
  configStep_ = 2;
  lastError_ = error;
  const machsvcs::ConfigRetry::Stop stop = configRetry_->Stopped(retryable);
  std::string record = "localDoNextConfigStep : the configuration stopped at step " + std::to_string(step) + " (" +
                       why + "): " + LastErrorText();
  if (stop.pauseMs != 0) {
    record += "; tried again in " + std::to_string(stop.pauseMs / 1000) + " s";
  } else {
    record += "; tried again when the link comes back or the session starts again";
  }
  PostLogMessage(LOG_TYPE_ERROR, record);
  if (stop.tell) output_(machsvcs::CommLossNotify(lastError_, LastErrorText()));
}

void CRPCApmt::RetryConfiguration() {
  if (!appsStarted_ || configStep_ != 2 || session_->CommunicationState() != machsvcs::commOK) return;
  PostLogMessage(LOG_TYPE_TRACE, "localDoNextConfigStep : the configuration is tried again from its first step");
  configStep_ = 0;
  localDoNextConfigStep(true);
}


// The queries answer from a snapshot of the document; without a document text there is none.
void CRPCApmt::BuildMachineConfig() {
  machineConfig_.reset();
  if (!markSeq_ || markSeq_->Document().GetXml().empty()) return;
  PostLogMessage(LOG_TYPE_TRACE, "CRPCApmt : machine configuration", markSeq_->Document().GetXml().c_str());
  machineConfig_ = std::make_unique<MachineConfig>(markSeq_->Document().GetXml());
}

// The session's software is the one at the API path: the process works from that folder.
bool CRPCApmt::ChangeToApiPath() {
  XmlConfig config;
  const std::string path = config.GetString("PathSettings", "APIPath", win::ModuleDirectory());
  if (::chdir(path.c_str()) == 0) return true;
  PostLogMessage(LOG_TYPE_ERROR, "localDoNextConfigStep : readBasicMachInfo : cannot change to " + path);
  return false;
}
