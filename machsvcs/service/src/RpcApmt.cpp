#include "service/RpcApmt.h"

#include <unistd.h>

#include "common/Logger.h"
#include "common/XmlConfig.h"
#include "common/XmlTagHelpers.h"
#include "link/Network.h"
#include "link/Rpc.h"
#include "link/Timing.h"
#include "platform/module_path.h"
#include "service/CallData.h"
#include "service/ErrorText.h"
#include "service/TarnelDocTexts.h"
#include "xmlutil/XmlScanner.h"

using namespace win;
using devlink::Rpc;
using devlink::RpcNotify;

namespace {

constexpr uint16_t kRpcbindPort = 111;
constexpr uint32_t kTrayChangeProcedure = 371;

// The RPC clients of a session: name, program, destination network address.
struct ClientDef {
  const char* name;
  uint32_t program;
  uint16_t destination;
};
constexpr ClientDef kClients[] = {
    {"DIAGNOSTICSERVICERPC", 0x20000008, 1},         {"EVENTNOTIFYSERVICERPC", 0x20000002, 1},
    {"SYSTEMMANAGEMENTSERVICERPC", 0x20000016, 1},   {"COUNTERSUTILITYRPC", 0x20000012, 1},
    {"MARKSERVICERPC", 0x20000034, 1},               {"QUEUEUTILITYRPC", 0x20000032, 1},
    {"ESSCONFIGUTILITYRPC", 0x20000017, 0},          {"ESSFAULTLOGSERVICERPC", 0x20000011, 0},
    {"UICLIENTRPC", 0x20000038, 2},                  {"SCANSERVICERPC", 0x20000036, 1},
    {"COPYSERVICERPC", 0x20000004, 1},               {"IMAGEPROCESSINGSERVICERPC", 0x20000033, 1},
    {"CRUMANAGERRPC", 0x20000039, 1},                {"FAULTLOGSERVICERPC", 0x20000015, 1},
    {"TRIPLEASERVICERPC", 0x20000010, 1},            {"DCPLATFORMMANAGERRPC", 0x20000029, 1},
    {"REGSERVICERPC", 0x20000003, 1},                {"VIDEOMANAGERSERVICERPC", 0x20000037, 1},
    {"RDTMGRSERVICERPC", 0x20000042, 1},             {"ESSCOUNTERSUTILITYRPC", 0x20000043, 0},
    {"ESSPLATFORMMANAGERRPC", 0x20000005, 0},        {"PRINTSERVICERPC", 0x20000027, 0},
    {"SCANTOFAXSERVICERPC", 0x20000046, 0},          {"SCANTOFILESERVICERPC", 0x20000022, 0},
    {"BILLINGSERVICERPC", 0x20000025, 1},            {"ESSPRINTSERVICERPC", 0x20000006, 0},
    {"EMBEDDEDFAXSENDSERVICERPC", 0x20000049, 1},    {"EMBEDDEDFAXRECEIVESERVICERPC", 0x20000050, 1},
    {"EMBEDDEDFAXMANAGERRPC", 0x20000051, 1},
};

}  // namespace

// The process's call catalogue, as the link session looks calls up.
struct CRPCApmt::Catalogue : devlink::RpcHost {
  bool FindByName(const std::string& name, devlink::CallRow* row) override {
    return CCallCatalogue::Process().FindByName(name, row);
  }
  bool FindByProgProc(uint32_t program, uint32_t procedure, devlink::CallRow* row) override {
    return CCallCatalogue::Process().FindByProgProc(program, procedure, row);
  }
  int32_t CommunicationState() override { return 0; }
  int32_t ConnectionType() override { return 0; }
  void LateReply(uint32_t program, uint32_t procedure, const uint8_t* bytes, size_t length) override {
    if (owner != nullptr) owner->LateReply(program, procedure, bytes, length);
  }
  CRPCApmt* owner = nullptr;
};

// Where the answers of RunFTPCommand go out, and who reaps ended transfers. The request text of
// the client transfer running is kept, so that a session that stops under it still answers it.
struct CRPCApmt::FileHost : devlink::TftpHost {
  explicit FileHost(CRPCApmt* owner) : owner(owner) {}
  void PostOutFromCore(const std::string& text) override {
    {
      std::lock_guard<std::mutex> l(lock);
      pending.reset();
    }
    owner->output_(text);
  }
  void TransferEnded() override {
    CRPCApmt* self = owner;
    self->session_->PostToSession([self] {
      if (self->files_) self->files_->Reap();
    });
  }
  CRPCApmt* owner;
  std::mutex lock;
  std::optional<std::string> pending;
};

// A posted session request, shared by the poster and the protocol thread: whichever lets go
// last frees it, so a waiter that gives up leaves nothing behind.
struct CRPCApmt::Request {
  std::optional<std::string> text;
  bool keepDriver = false;
  std::atomic<bool> result{false};
  bool deferred = false;  // completed later, by the diagnostic exit's end
  HANDLE done = CreateEvent(true, false);
  ~Request() { CloseHandle(done); }
};

CRPCApmt::CRPCApmt(Output output, devlink::CDriverBox::DriverFactory factory)
    : output_(std::move(output)), catalogue_(std::make_unique<Catalogue>()), fileHost_(std::make_unique<FileHost>(this)) {
  catalogue_->owner = this;
  session_ = std::make_unique<devlink::LinkSession>(catalogue_.get(), devlink::kConnectionTypeSerial);
  session_->onCommStatus = [this](int32_t state) { OnCommStatus(state); };
  session_->onDBStatus = [this](int32_t code) { OnDBStatus(code); };
  box_ = std::make_unique<devlink::CDriverBox>(session_.get(), devlink::ConnectToZindle, std::move(factory));
}

CRPCApmt::~CRPCApmt() {
  // The session ends with the process: the driver first, then the stack, on the protocol thread.
  session_->RunOnSession([this] {
    localStopSession(false, true);
    if (deferred_) {  // a stop still waiting for the diagnostic exit ends with the session
      deferred_->result = true;
      SetEvent(deferred_->done);
      deferred_.reset();
    }
  });
  box_.reset();
  files_.reset();  // the transfers go before the stack they use
  session_.reset();
  // After the thread: no task of the sequences is left to run.
  initialSeq_.reset();
  exitSeq_.reset();
  markSeq_.reset();
  configRetry_.reset();
}

bool CRPCApmt::Started() const { return session_->Started() && box_->ThreadId() != 0; }

bool CRPCApmt::Post(const std::shared_ptr<Request>& request, std::function<bool(Request&)> handler, const char* what) {
  if (GetCurrentThreadId() == session_->ThreadId()) {
    PostLogMessage(LOG_TYPE_ERROR, std::string("CRPCApmt : ") + what + " : refused on the protocol thread");
    return false;
  }
  bool posted = session_->PostToSession([request, handler = std::move(handler)] {
    request->result = handler(*request);
    if (!request->deferred) SetEvent(request->done);
  });
  if (!posted) {
    PostLogMessage(LOG_TYPE_ERROR, std::string("CRPCApmt : ") + what + " : post failed");
    return false;
  }
  PostLogMessage(LOG_TYPE_TRACE, std::string(what) + " : posted request");
  return true;
}

// A synchronous request waits for its record only: messages of the waiting thread stay queued.
#define CRPCAPMT_WAIT(request, async, what)                                                         \
  do {                                                                                              \
    if (async) return true;                                                                         \
    bool ended = WaitForSingleObject((request)->done, ScaledTimeout(kSessionRequestWaitMs)) == WAIT_OBJECT_0; \
    PostLogMessage(LOG_TYPE_TRACE, std::string(what) + " : wait completed");                        \
    return ended && (request)->result.load();                                                       \
  } while (0)

bool CRPCApmt::StartSession(const std::string& conxInfo, bool async) {
  sessionPid_ = machsvcs::SessionPid(conxInfo);
  auto r = std::make_shared<Request>();
  r->text = conxInfo;
  if (!Post(r, [this](Request& q) { return localStartSession(*q.text); }, "StartSession")) return false;
  CRPCAPMT_WAIT(r, async, "StartSession");
}

bool CRPCApmt::RestartSession(const std::optional<std::string>& conxInfo, bool async) {
  auto r = std::make_shared<Request>();
  r->text = conxInfo;
  if (!Post(r, [this](Request& q) { return localRestartSession(q.text, false); }, "RestartSession")) return false;
  CRPCAPMT_WAIT(r, async, "RestartSession");
}

bool CRPCApmt::StopSession(bool keepDriver, bool async) {
  auto r = std::make_shared<Request>();
  r->keepDriver = keepDriver;
  if (!Post(r, [this, r](Request&) { return localDeferredStop(r, false); }, "StopSession")) return false;
  CRPCAPMT_WAIT(r, async, "StopSession");
}

bool CRPCApmt::Shutdown(bool async) {
  auto r = std::make_shared<Request>();
  if (!Post(r, [this, r](Request&) { return localDeferredStop(r, true); }, "Shutdown")) return false;
  CRPCAPMT_WAIT(r, async, "Shutdown");
}

float CRPCApmt::Load() const { return session_->Load(); }

int32_t CRPCApmt::CommState() { return session_->CommunicationState(); }

void CRPCApmt::SetCommState(int32_t state, bool notify) {
  int32_t previous = session_->CommunicationState();
  if (state == previous) return;
  session_->SetCommState(state);
  if (!notify || previous == machsvcs::softwareUpg) return;
  if (state == machsvcs::commLoss) {
    output_(machsvcs::CommLossNotify(lastError_, LastErrorText()));
  } else if (state == machsvcs::commOK || state == machsvcs::softwareUpg || state == machsvcs::postSoftwareUpg) {
    output_(machsvcs::CommStatusNotify(state));
  }
}

std::string CRPCApmt::LastErrorText() const {
  return lastError_ == 0 ? std::string() : machsvcs::ErrorText(lastError_);
}

void CRPCApmt::Reset() {
  EndDeferredStop("a session starts");
  // What an earlier session left (a start that failed half way) goes first.
  if (appsStarted_ || clientsCreated_ || stackStarted_) localStopSession(true, false);
  session_->SetCommState(machsvcs::commError);
  connectionType_ = 4;
  ownProgram_ = machsvcs::OwnProgram(machsvcs::kConnSerial);
  clientId_ = machsvcs::SessionClientId(machsvcs::kConnSerial);
  lastError_ = 0;
  configStep_ = 0;
  if (initialSeq_) initialSeq_->ClearSession();
}

bool CRPCApmt::TypeFromDescription(bool* recognised, bool* missing) {
  int32_t type = machsvcs::ParseConnectionType(conxInfo_, recognised, missing);
  if (*recognised) {
    connectionType_ = type;
    ownProgram_ = machsvcs::OwnProgram(type);
    clientId_ = machsvcs::SessionClientId(type);
  }
  return *recognised;
}

bool CRPCApmt::localStartSession(const std::string& text) {
  PostLogMessage(LOG_TYPE_TRACE, "RPCApmt : localStartSession started");
  Reset();
  conxInfo_ = text;
  bool recognised = false;
  TypeFromDescription(&recognised, nullptr);
  machsvcs::ParseSessionOptions(conxInfo_, &options_);
  if (!recognised) return false;
  sessionActive_ = true;
  // The stack first: the driver's first reports then find it there.
  return StartProtocolStack() && box_->StartDriver(conxInfo_, false) && ClientsAndServersCreate() && StartInternalApps();
}

bool CRPCApmt::localRestartSession(const std::optional<std::string>& text, bool keepDriver) {
  PostLogMessage(LOG_TYPE_TRACE, "localRestartSession entered");
  if (text) conxInfo_ = *text;
  Reset();
  bool recognised = false, missing = false;
  TypeFromDescription(&recognised, &missing);
  if (missing) {
    // Without a type element the restart goes on with connection type 4 (none).
    PostLogMessage(LOG_TYPE_ERROR, "localRestartSession : failed to extract type tag");
  } else if (!recognised) {
    PostLogMessage(LOG_TYPE_ERROR, "localRestartSession : type tag unrecognized");
  }
  machsvcs::ParseSessionOptions(conxInfo_, &options_);
  if (!recognised && !missing) return false;
  sessionActive_ = true;
  bool ok = StartProtocolStack();
  if (keepDriver) {
    // The driver's link came back: the clients, told of the loss, hear of it once.
    SetCommState(machsvcs::commOK, true);
    PostLogMessage(LOG_TYPE_TRACE, "RPCApmt : localRestartSession : keeping existing driver");
  } else {
    std::optional<std::string> description = conxInfo_;
    if (!box_->RestartDriver(description, false))
      PostLogMessage(LOG_TYPE_ERROR, "RPCApmt : localRestartSession : RestartDriver failed");
  }
  if (!ok) PostLogMessage(LOG_TYPE_ERROR, "RPCApmt : localRestartSession : StartProtocolStack failed");
  ok = ok && ClientsAndServersCreate() && StartInternalApps();
  PostLogMessage(ok ? LOG_TYPE_TRACE : LOG_TYPE_ERROR,
                 ok ? "localRestartSession : returning true" : "localRestartSession : returning false");
  return ok;
}

bool CRPCApmt::StartProtocolStack() {
  if (stackStarted_) return true;
  session_->SetConnectionType(connectionType_ == 4 ? devlink::kConnectionTypeSerial : connectionType_.load());
  devlink::CDriverBox* box = box_.get();
  session_->CreateLayers([box](const uint8_t* frame, uint16_t length, int32_t id) { return box->Transmit(frame, length, id); });
  XmlConfig config;
  timers_ = std::make_unique<devlink::SimulatedTimerThread>(
      static_cast<uint32_t>(config.GetInt("KIVOCore", "SimulatedInterruptTimer", devlink::timing::kSimulatedTickMs)));
  Rpc::Initialize();
  devlink::RpcLayer::Process().SetHost(session_.get());
  stackStarted_ = true;
  return true;
}

void CRPCApmt::StopProtocolStack() {
  if (!stackStarted_) return;
  if (session_->CommunicationState() != machsvcs::commLoss) SetCommState(machsvcs::commLoss, true);
  session_->DestroyLayers();
  timers_.reset();
  stackStarted_ = false;
}

bool CRPCApmt::ClientsAndServersCreate() {
  if (clientsCreated_) return true;
  Rpc::ServiceCreate(this, &CRPCApmt::PostNotifyInFromStack, 0, devlink::NET_ADDR_PC, 0, 0, kRpcbindPort);
  Rpc::ServiceCreate(this, &CRPCApmt::PostNotifyInFromStack, 0, devlink::NET_ADDR_PC, ownProgram_, 1, 0);
  for (const ClientDef& c : kClients) Rpc::ClntCreate(c.destination, c.program, 1, c.name);
  clientsCreated_ = true;
  return true;
}

bool CRPCApmt::StartInternalApps() {
  if (appsStarted_) return true;
  configStep_ = 0;
  if (!initialSeq_) {
    devlink::LinkSession* session = session_.get();
    initialSeq_ = std::make_unique<CInitialCfgSeq>(
        3, [session](std::function<void()> task) { return session->PostToSession(std::move(task)); },
        [this](uintptr_t, bool success) { localDoNextConfigStep(success); }, 1);
  }
  if (!exitSeq_) {
    devlink::LinkSession* session = session_.get();
    exitSeq_ = std::make_unique<CDiagExitSeq>(
        1, [session](std::function<void()> task) { return session->PostToSession(std::move(task)); },
        [this](uintptr_t, bool) { DeferredStopDone(); }, 1);
  }
  XmlConfig config;
  if (!markSeq_) {
    devlink::LinkSession* session = session_.get();
    markSeq_ = std::make_unique<CMarkCfgSeq>(
        3, [session](std::function<void()> task) { return session->PostToSession(std::move(task)); },
        [this](uintptr_t, bool success) { localDoNextConfigStep(success); }, 2,
        config.GetInt("IsUseNewAPI", "Value", 0) != 0);
  }
  if (!configRetry_) configRetry_ = std::make_unique<machsvcs::ConfigRetry>([this] { RetryConfiguration(); });
  configRetry_->Reset();
  markSeq_->SetClientId(clientId_);
  markSeq_->SetOwnProgram(ownProgram_);
  initialSeq_->SetSessionParams(ownProgram_, clientId_, config.GetString("DiagnosticSettings", "RemotePIN", ""),
                                config.GetString("DiagnosticSettings", "LocalPIN", ""));
  Rpc::ServiceRegister(this, &CRPCApmt::PostNotifyInFromStack, ownProgram_, -1, "CRPCApmt::InFromStack");
  // The copier's own reads and writes are served from the data folder, and nothing outside it.
  if (!files_ && session_->Layers() != nullptr && timers_) {
    std::string folder = config.GetString("PathSettings", "DataDir", win::ModuleDirectory() + "/Data/");
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    files_ = std::make_unique<devlink::TftpService>(session_->Layers()->transport.get(), timers_->Clock(), folder,
                                                    fileHost_.get());
    files_->StartListener();
  }
  appsStarted_ = true;
  // The configuration runs once the link is up (at once when it already is).
  if (session_->CommunicationState() == machsvcs::commOK) localDoNextConfigStep(true);
  return true;
}

void CRPCApmt::StopInternalApps() {
  if (!appsStarted_) return;
  if (initialSeq_) initialSeq_->Abort();
  if (exitSeq_) exitSeq_->Abort();
  if (markSeq_) markSeq_->Abort();
  if (configRetry_) configRetry_->Reset();
  machineConfig_.reset();
  Rpc::ServiceUnregister(this, &CRPCApmt::PostNotifyInFromStack, ownProgram_, -1);
  StopFileTransfers();
  appsStarted_ = false;
}

// The listener and every transfer go; a RunFTPCommand still running is answered as failed.
void CRPCApmt::StopFileTransfers() {
  files_.reset();
  std::optional<std::string> text;
  {
    std::lock_guard<std::mutex> l(fileHost_->lock);
    text.swap(fileHost_->pending);
  }
  if (!text) return;
  PostLogMessage(LOG_TYPE_ERROR, "CRPCApmt : RunFTPCommand : the session stopped during the transfer");
  std::string answer = machsvcs::FtpStatusAnswer(false);
  if (!machsvcs::InsertAfterRequest(*text, answer)) text = answer;
  output_(*text);
}

// A stop or shutdown while a diagnostic session is open closes it on the copier first; the
// request completes when the exit sequence ends, successful or not. One waits at a time.
bool CRPCApmt::localDeferredStop(const std::shared_ptr<Request>& request, bool shutdown) {
  if (deferred_) {
    PostLogMessage(LOG_TYPE_ERROR, "CRPCApmt : a stop is already waiting for the diagnostic exit");
    return false;
  }
  // The diagnostic session is the one the initial sequence opened, whether or not the
  // configuration went on to complete.
  bool exit = appsStarted_ && exitSeq_ && initialSeq_ && initialSeq_->SessionOpen() &&
              session_->CommunicationState() == machsvcs::commOK;
  if (exit) {
    exitSeq_->SetSessionParams(ownProgram_, clientId_, initialSeq_->SessionKey());
    exit = exitSeq_->Execute(1, 3);
  }
  if (!exit) return localStopSession(shutdown ? false : request->keepDriver, shutdown);
  deferred_ = request;
  deferredShutdown_ = shutdown;
  request->deferred = true;
  return true;
}

void CRPCApmt::DeferredStopDone() {
  std::shared_ptr<Request> request = std::move(deferred_);
  if (!request) return;
  request->result = localStopSession(deferredShutdown_ ? false : request->keepDriver, deferredShutdown_);
  SetEvent(request->done);
}

// The diagnostic exit cannot go on (the link went, another session starts): the stop or
// shutdown waiting for it runs now.
void CRPCApmt::EndDeferredStop(const char* why) {
  if (!deferred_) return;
  PostLogMessage(LOG_TYPE_ERROR, std::string("CRPCApmt : diagnostic exit ended early (") + why +
                                     "): the waiting " + (deferredShutdown_ ? "shutdown" : "stop") + " goes on");
  if (exitSeq_) exitSeq_->Abort();
  DeferredStopDone();
}

bool CRPCApmt::localStopSession(bool keepDriver, bool shutdown) {
  PostLogMessage(LOG_TYPE_TRACE, shutdown ? "localShutdown entered" : "localStopSession entered");
  sessionActive_ = false;
  StopInternalApps();
  if (initialSeq_) initialSeq_->ClearSession();  // the diagnostic session ends with it
  if (clientsCreated_) {
    // The calls waiting are not fed to a layer going away (they are answered with the others).
    DropWaitingCalls();
    Rpc::Shutdown();
    clientsCreated_ = false;
  }
  AnswerDroppedCalls();
  StopProtocolStack();
  bool ok = true;
  if (shutdown) {
    ok = box_->ShutDownDriver(false);
  } else if (!keepDriver) {
    ok = box_->StopDriver(false);
  }
  PostLogMessage(ok ? LOG_TYPE_TRACE : LOG_TYPE_ERROR,
                 ok ? "localStopSession : returning true" : "localStopSession : returning false");
  return ok;
}

void CRPCApmt::OnCommStatus(int32_t state) {
  if (state == machsvcs::commOK) {
    output_(machsvcs::CommStatusNotify(machsvcs::commOK));
    if (appsStarted_ && configStep_ == 0) {
      configRetry_->Reset();
      localDoNextConfigStep(true);
    }
  } else if (state == machsvcs::commLoss) {
    EndDeferredStop("the link was lost");
    lastError_ = devlink::kErrorCommLoss;
    output_(machsvcs::CommLossNotify(lastError_, LastErrorText()));
    if (initialSeq_) initialSeq_->Abort();
    if (markSeq_) {
      markSeq_->Abort();
      markSeq_->Document().Clear();
    }
    machineConfig_.reset();
    PostLogMessage(LOG_TYPE_TRACE, "delete m_pMachineConfig - comm loss");
    configStep_ = 0;  // configured again when the link comes back
    if (configRetry_) configRetry_->Reset();
  }
}

void CRPCApmt::OnDBStatus(int32_t code) {
  switch (code) {
    case devlink::DBUnexpectedClose:
      if (deferred_) {
        EndDeferredStop("the link closed");
      } else {
        localStopSession(true, false);
      }
      break;
    case devlink::DBReconnectSuccess:
      if (!sessionActive_) {
        localRestartSession(std::nullopt, true);
      } else if (stackStarted_ && !appsStarted_) {
        // A session started while its link could not be opened has no clients or applications
        // yet: the link is up now, so they start (and the configuration with them).
        PostLogMessage(LOG_TYPE_TRACE,
                       "RPCApmt : the link opened: the session's start is completed");
        if (!(ClientsAndServersCreate() && StartInternalApps()))
          PostLogMessage(LOG_TYPE_ERROR, "RPCApmt : the session's start could not be completed");
      }
      break;
    case devlink::DBReconnectsExhausted: {
      const bool shutdownWaits = deferred_ && deferredShutdown_;
      EndDeferredStop("the link could not be made again");
      if (!shutdownWaits) localStopSession(false, true);
      break;
    }
    default:
      break;
  }
}

void CRPCApmt::GetMachineStatus(const std::string& request) {
  PostLogMessage(LOG_TYPE_TRACE, "About to post GetMachineStatus to RPCApmt");
  std::string text = request;
  session_->PostToSession([this, text] {
    PostLogMessage(LOG_TYPE_TRACE, "***GetMachineStatus : making local call");
    if (!machineConfig_ && markSeq_) BuildMachineConfig();
    std::string answer = text;
    if (machineConfig_) {
      answer = machineConfig_->ProcessRequest(text);
    } else {
      PostLogMessage(LOG_TYPE_TRACE, "CRPCApmt : localGetMachineStatus : no config info is available");
    }
    PostLogMessage(LOG_TYPE_TRACE, "***GetMachineStatus : about to post results");
    output_(answer);
  });
}

void CRPCApmt::GetSessionKey(const std::string& request) {
  std::string text = request;
  session_->PostToSession([this, text]() mutable {
    PostLogMessage(LOG_TYPE_TRACE, "calling local GetSessionKey");
    if (initialSeq_ && initialSeq_->SessionOpen()) {
      machsvcs::InsertBeforeDocEnd(text, machsvcs::SessionKeyAnswer(initialSeq_->SessionKey()));
      PostLogMessage(LOG_TYPE_TRACE, "Posting out GetSessionKey results");
    } else {
      // No diagnostic session: the requester still gets its answer.
      machsvcs::AddError(text, 9004, machsvcs::ErrorText(9004));
    }
    output_(text);
  });
}

// Starts the PC's transfer (client role) on the protocol thread, where the copier's requests are
// taken too. False, and nothing started, without a session or while a transfer runs.
bool CRPCApmt::RunFtp(const devlink::FtpRequest& request, const std::string& requestText) {
  bool started = false;
  session_->RunOnSession([&] {
    if (!files_) {
      PostLogMessage(LOG_TYPE_ERROR, "CRPCApmt : RunFTPCommand : no transfer service in this session");
      return;
    }
    if (files_->Current() != nullptr) {
      PostLogMessage(LOG_TYPE_ERROR, "CRPCApmt : RunFTPCommand : a transfer is running, this one starts nothing",
                     request.source + " -> " + request.destination);
      return;
    }
    {
      std::lock_guard<std::mutex> l(fileHost_->lock);
      fileHost_->pending = requestText;
    }
    files_->CreateFtpClient(request, requestText, devlink::kFtpRoleClient, 0, &started);
    if (!started) {
      std::lock_guard<std::mutex> l(fileHost_->lock);
      fileHost_->pending.reset();  // answered by the converter
    }
  });
  return started;
}

namespace {
// The call this thread is handing to the RPC layer (which holds its client list's lock meanwhile),
// and whether the layer delivered it; whether this thread is feeding the layer.
thread_local const RpcNotify* t_handing = nullptr;
thread_local bool t_handedDelivered = false;
thread_local bool t_feeding = false;

}  // namespace

bool CRPCApmt::Call(const std::string& name, RpcNotify* notify, const uint8_t* data, uint32_t length) {
  const std::string client = machsvcs::RequestClient(notify->m_requestText);
  if (clients_.Gone(client)) {
    // Converted as the news of its client's going came: it goes no further.
    PostLogMessage(LOG_TYPE_ERROR, "CRPCApmt : Call : its client has gone; dropped", client);
    delete notify;
    return true;
  }
  {
    std::lock_guard<std::mutex> l(outstandingLock_);
    outstanding_[notify];  // its text is kept here once it leaves the waiting
  }
  devlink::CallRow row;
  LinkQueue::Call call{notify, name,
                       CCallCatalogue::Process().FindByName(name, &row) ? row.program : 0,
                       std::vector<uint8_t>(data, data + (data ? length : 0)),
                       notify->m_requestText.size() + (data ? length : 0)};
  const int pid = machsvcs::RequestClientPid(notify->m_requestText);
  call.session = pid != 0 && pid == sessionPid_ && client != machsvcs::kOneWayClient;
  LinkQueue::Added added;
  LinkQueue::Clock::duration left{};
  {
    const auto now = LinkQueue::Clock::now();
    std::lock_guard<std::mutex> l(waitingLock_);
    added = linkQueue_.Add(client, call, now);
    if (added == LinkQueue::Added::now) KeepText(notify);
    if (added == LinkQueue::Added::ranOut) left = linkQueue_.RefusalLeft(client, call.program, now);
  }
  if (added == LinkQueue::Added::ranOut) {
    AnswerRanOut(client, call, left);
    return true;
  }
  if (added == LinkQueue::Added::waiting) {
    FeedLink();
    return true;  // answered when its turn has come
  }
  bool delivered = false;
  if (added == LinkQueue::Added::now && HandToLayer(call, &delivered)) return true;
  if (added == LinkQueue::Added::refused)
    PostLogMessage(LOG_TYPE_ERROR,
                   "CRPCApmt : Call : too many calls of this client waiting; refused", client);
  if (added == LinkQueue::Added::now) {
    if (!delivered) {
      std::lock_guard<std::mutex> l(waitingLock_);
      linkQueue_.Leave(notify, LinkQueue::Left::refused);
    }
    FeedLink();  // its place goes to the next
  }
  std::lock_guard<std::mutex> l(outstandingLock_);
  outstanding_.erase(notify);  // refused: answered by the converter or by its delivery
  return false;
}

void CRPCApmt::KeepText(const RpcNotify* notify) {
  // The layer owns the notification once it has the call: a session's stop answers from this
  // copy, taken as the call leaves the waiting (under its lock), so that no stop misses it.
  std::lock_guard<std::mutex> l(outstandingLock_);
  const auto at = outstanding_.find(notify);
  if (at != outstanding_.end()) at->second = notify->m_requestText;
}

bool CRPCApmt::HandToLayer(const LinkQueue::Call& call, bool* delivered) {
  t_handing = call.notify;
  t_handedDelivered = false;
  const bool called =
      Rpc::Call(call.name, call.notify, call.data.empty() ? nullptr : call.data.data(),
                static_cast<uint32_t>(call.data.size()), devlink::RpcNoSerialize);
  t_handing = nullptr;
  *delivered = t_handedDelivered;
  return called;
}

void CRPCApmt::FeedLink() {
  std::lock_guard<std::mutex> feeding(feedLock_);
  t_feeding = true;
  struct Fed {
    ~Fed() { t_feeding = false; }
  } fed;
  for (;;) {
    std::optional<LinkQueue::Call> call;
    {
      std::lock_guard<std::mutex> l(waitingLock_);
      call = linkQueue_.Next();
      if (call) KeepText(call->notify);
    }
    if (!call) break;
    bool delivered = false;
    if (HandToLayer(*call, &delivered) || delivered)
      continue;  // a refusal delivered is answered from there
    bool waited;
    {
      std::lock_guard<std::mutex> l(outstandingLock_);
      waited = outstanding_.count(call->notify) != 0;
    }
    if (waited) {
      // Refused without delivery: answered as refused.
      call->notify->m_eNotifyState = devlink::eDataEmpty;
      ResultsIn(call->notify);
    } else {
      {
        std::lock_guard<std::mutex> l(waitingLock_);
        linkQueue_.Leave(call->notify, LinkQueue::Left::refused);
      }
      delete call->notify;  // the session stopped meanwhile and answered it
    }
  }
  AnswerRefusedWaiting();
}

void CRPCApmt::DropWaitingCalls() {
  std::vector<LinkQueue::Call> waiting;
  {
    std::lock_guard<std::mutex> l(waitingLock_);
    waiting = linkQueue_.Clear();
  }
  {
    // Answered with the others: their texts go where those of the calls in the layer are.
    std::lock_guard<std::mutex> l(outstandingLock_);
    for (LinkQueue::Call& c : waiting) {
      const auto at = outstanding_.find(c.notify);
      if (at != outstanding_.end()) at->second = std::move(c.notify->m_requestText);
    }
  }
  for (LinkQueue::Call& c : waiting) delete c.notify;
}

void CRPCApmt::ClientGone(const std::string& client) {
  if (!clients_.Leave(client)) return;
  std::vector<LinkQueue::Call> dropped;
  {
    std::lock_guard<std::mutex> l(waitingLock_);
    dropped = linkQueue_.Drop(client);
  }
  {
    std::lock_guard<std::mutex> l(outstandingLock_);
    for (const LinkQueue::Call& c : dropped) outstanding_.erase(c.notify);
  }
  for (LinkQueue::Call& c : dropped) delete c.notify;
  PostLogMessage(dropped.empty() ? LOG_TYPE_TRACE : LOG_TYPE_ERROR,
                 "CRPCApmt : client " + client + " has gone: " + std::to_string(dropped.size()) +
                     " of its calls waiting for the link dropped");
}

void CRPCApmt::AnswerDroppedCalls() {
  // Calls still waiting for the layer are among them.
  DropWaitingCalls();
  std::map<const RpcNotify*, std::string> dropped;
  {
    std::lock_guard<std::mutex> l(outstandingLock_);
    dropped.swap(outstanding_);
  }
  for (auto& [notify, text] : dropped) {
    if (text.empty()) continue;
    machsvcs::AddError(text, devlink::kErrorCommLoss, machsvcs::ErrorText(devlink::kErrorCommLoss));
    output_(text);
  }
}

void CRPCApmt::ResultsIn(RpcNotify* notify) {
  PostLogMessage(LOG_TYPE_TRACE, "PostResultsInFromStack");
  if (notify == t_handing) t_handedDelivered = true;
  {
    std::lock_guard<std::mutex> l(outstandingLock_);
    outstanding_.erase(notify);
  }
  // Its place in the layer goes to the next call waiting, handed on from here (not from inside a
  // hand-over or a feeder, whose thread goes on feeding).
  {
    std::lock_guard<std::mutex> l(waitingLock_);
    linkQueue_.Leave(notify, notify->m_eNotifyState == devlink::eRpcRequestTimeout ? LinkQueue::Left::timedOut
                             : notify->m_eNotifyState == devlink::eDataEmpty        ? LinkQueue::Left::refused
                                                                                    : LinkQueue::Left::answered);
  }
  if (t_handing == nullptr && !t_feeding) FeedLink();
  if (!RpcNotify::IsRpcNotify(notify)) {
    PostLogMessage(LOG_TYPE_ERROR, "PostResultsInFromStack : notifyObj not an RpcNotify");
    return;
  }
  if (notify->m_eNotifyState != devlink::eDataIsValid)
    PostLogMessage(LOG_TYPE_ERROR,
                   "PostResultsInFromStack : m_eNotifyState not eDataIsValid[" + std::to_string(notify->m_eNotifyState) + "]");
  if (!session_->PostToSession([this, notify] { ResultsInFromStack(notify); })) delete notify;
}

void CRPCApmt::ResultsInFromStack(RpcNotify* notify) {
  std::unique_ptr<RpcNotify> done(notify);
  PostLogMessage(LOG_TYPE_TRACE, "CRPCApmt : TMU_RESULTS_IN_FROM_STACK");
  std::string text = notify->m_requestText;
  if (text.empty()) return;  // a call without an answer text
  if (notify->m_eNotifyState == devlink::eDataIsValid) {
    PostLogMessage(LOG_TYPE_TRACE, "CRPCApmt : TMU_RESULTS_IN_FROM_STACK : out to CLibConn");
    output_(text);
    return;
  }
  // Every call is answered: the request comes back with why it failed.
  PostLogMessage(LOG_TYPE_ERROR, "CRPCApmt : TMU_RESULTS_IN_FROM_STACK : invalid notify obj");
  Bstr request = text;
  if (DeleteElement("TarnelResponse", request)) text = *request;
  int32_t number = notify->m_eNotifyState == devlink::eRpcRequestTimeout ? 9005
                   : notify->m_eNotifyState == devlink::eDataEmpty       ? 9007
                                                                          : 9004;
  machsvcs::AddError(text, number, machsvcs::ErrorText(number));
  output_(text);
}

void CRPCApmt::PostNotifyInFromStack(void* context, void*, RpcNotify* notify) {
  auto* self = static_cast<CRPCApmt*>(context);
  if (!RpcNotify::IsRpcNotify(notify)) {
    PostLogMessage(LOG_TYPE_ERROR, "PostNotifyInFromStack : notifyObj not an RpcNotify");
    return;
  }
  if (notify->m_eNotifyState != devlink::eDataIsValid) {
    PostLogMessage(LOG_TYPE_ERROR,
                   "PostNotifyInFromStack : m_eNotifyState not eDataIsValid[" + std::to_string(notify->m_eNotifyState) + "]");
    delete notify;
    return;
  }
  if (self == nullptr || !self->session_->PostToSession([self, notify] { self->NotifyInFromStack(notify); }))
    delete notify;
}

void CRPCApmt::NotifyInFromStack(RpcNotify* notify) {
  std::unique_ptr<RpcNotify> done(notify);
  uint32_t procedure = notify->m_notificationNumber;
  if (procedure == 0) return;
  devlink::CallRow row;
  std::string type = notify->m_replyTypeName;
  if (CCallCatalogue::Process().FindByProgProc(ownProgram_, procedure, &row))
    type = row.responseType.empty() ? row.name : row.responseType;
  const std::string result = notify->GetResultXml();
  if (procedure == kTrayChangeProcedure && markSeq_ &&
      markSeq_->Document().UpdateDocWithReportedTrayInfo("<TrayChangedReport>" + result + "</TrayChangedReport>")) {
    PostLogMessage(LOG_TYPE_TRACE, "CallbackNotify - Updated tray information");
    BuildMachineConfig();
  }
  output_(machsvcs::DeviceNotify(type, procedure, result));
}
