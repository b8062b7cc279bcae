#include "HalbrinSequenceBase.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "BridgeLog.h"
#include "BridgeProtocol.h"
#include "BridgeState.h"
#include "CommPump.h"
#include "Config.h"
#include "HalbrinFns.h"
#include "SessionXml.h"
#include "ThreadPuddle.h"
#include "common/LogWanted.h"
#include "common/XmlTagHelpers.h"
#include "xmlutil/XmlScanner.h"

using namespace win;

namespace {
constexpr const char* kReceivedData = "ProcessReceivedData";

void Trace(const std::string& text) { PostLogMessage(LOG_TYPE_TRACE, text); }
}  // namespace

CHalbrinSequenceBase::CHalbrinSequenceBase()
    : m_pDropCommands(MakeDropCommands()), m_pCommands(m_pDropCommands.get()), m_Job(*this, *m_pCommands) {}
CHalbrinSequenceBase::~CHalbrinSequenceBase() = default;

Bstr CHalbrinSequenceBase::Main(const Bstr&) {
  if (ISessionApp* app = g_pSessionApp.load()) {
    const CConfig& c = app->Config();
    Trace("Configuration information: Machine " + c.GetBrand() + ", Port " + c.GetMachinePort() + ", TCPIP " +
          std::to_string(c.GetTCPIPPort()));
  }
  Trace("CHalbrinSB: Starting sequence loop");
  if (!RegisterHandlers()) {
    UnregisterHandlers();
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: Unable to register for client notifications");
    // The UI would wait for a copier that never comes: it hears the copier not responding and
    // connects again later.
    SendToLvl2(kMachineStatusNotResponding);
    return Bstr("failure");
  }
  g_bSessionRunning = true;
  if (ISessionApp* app = g_pSessionApp.load()) app->SetConnectionTitle(true);
  Sleep(kSessionStartPauseMs);
  ActOnConnectionAtStart();
  for (;;) {
    Bstr text;
    if (WaitForAnyMsg(&text, LoopWaitMs()) == kWaitQuit) {
      Trace("CHalbrinSB: Sequence Loop - quit message");
      break;
    }
    // Before the first text after a standstill: it may be news queued long ago.
    CheckStoodStill();
    if (!text) {
      Trace("CHalbrinSB: Sequence Loop - no message");
    } else {
      LogText(LOG_TYPE_TRACE, "CHalbrinSB: Sequence Loop - Message Received", *text);
      if (*text == "HalbrinShutDown") break;
      HandleMessage(text);
    }
    if (m_dwPowerSaverRecheck != 0 && static_cast<int32_t>(GetTickCount() - m_dwPowerSaverRecheck) >= 0) {
      Trace("CHalbrinSB: checking power saver");
      QueryPowerSaver();
    }
    CheckRangeQueryTimeout();
    CheckChainStall();
    m_Job.Pass();
    FlushJobHeldByCommand();
  }
  Trace("CHalbrinSB: Sequence Loop - Shutting down");
  // A copy-job command still under way (a run followed beside the loop) ends before what it uses
  // goes, within a command's wait, as when the loop itself waited for it.
  const DWORD endStart = GetTickCount();
  while (IsCommandRunning() && GetTickCount() - endStart < ScaledTimeout(kCopyCommandMs)) Sleep(50);
  if (IsCommandRunning())
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: a copy-job command still runs as the session ends");
  Trace("CHalbrinSB: exiting sequence loop");
  g_bSessionRunning = false;
  if (ISessionApp* app = g_pSessionApp.load()) app->SetConnectionTitle(false);
  UnregisterHandlers();
  UnregisterEvents();
  if (ISessionApp* app = g_pSessionApp.load()) app->CloseMainWindow();
  CCopyJob::ClearStatics(false);
  return Bstr("ok");
}

void CHalbrinSequenceBase::HandleMessage(const Bstr& text) {
  if (ProcessReceivedData(text) || ProcessConnectionStatus(text)) return;
  const DWORD heard = GetTickCount();
  if (m_Job.Running() && m_dwChainHeardTick != 0 && heard - m_dwChainHeardTick >= kJobNewsGapMs &&
      !m_bChainStallTold) {
    // Asked at its quiet's start, the chain answers at once: a text this late follows a program of
    // the chain that stood still, and is news queued meanwhile or comes after news lost meanwhile.
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: the chain was quiet " + std::to_string(heard - m_dwChainHeardTick) +
                                       " ms while the job ran: its news may be late or lost");
    m_Job.NewsAfterGap(g_nMachineConnectionState == 2);
  }
  m_dwChainHeardTick = heard;
  RegisterForgottenHandlers(false);
  if (TakeChainProbeAnswer(text)) return;
  // The answers to the session's own requests are its own business: never the UI's err-return.
  const bool own = TakeOwnAnswer(text);
  if (DispatchNotification(text) || DispatchServiceAnswer(text) || DispatchRangeAnswer(text) ||
      TakeFailedRegistration(text) || own)
    return;
  if (GetElementByTag("Errors", text, false)) {
    const Bstr description = GetXmlPath(text, "/TarnelDoc/Errors/Error/description/");
    PostErrReturn("Main", CLogException(2, "Processing Error", description));
  } else {
    LogText(LOG_TYPE_TRACE, "CHalbrinSB: Unknown response type", *text);
  }
}

bool CHalbrinSequenceBase::SendToLvl2(Bstr* text) {
  if (!text || !*text) return false;
  const std::string message = std::move(**text);
  text->reset();
  if (IsLogWanted()) {
    char info[96];
    std::snprintf(info, sizeof info, "CHalbrinSB: From thread[%08x], bound for lvl2 via TCP/IP", GetCurrentThreadId());
    LogText(LOG_TYPE_MESSAGE, info, kOutboundDeclaration + message);
  }
  ISessionApp* app = g_pSessionApp.load();
  return app && app->SendToUi(message);
}

bool CHalbrinSequenceBase::ProcessReceivedData(const Bstr& text) {
  try {
    const Bstr root = GetRootName(text);
    if (!root) throw CLogException(1, "Can't get root tag", text);
    if (*root != "received") return false;
    LogText(LOG_TYPE_TRACE, "CHalbrinSB: ProcessReceivedData", *text);
    const Bstr content = GetXmlPath(text, "/received/");
    if (!content) throw CLogException(1, "Invalid client request - no received tag", Bstr());
    if (content->find("request-type='exit'") != std::string::npos) {
      Trace("CHalbrinSB: Exit received from client");
      return true;
    }
    const Bstr request = GetXmlPath(content, "/client-request/");
    if (!request) throw CLogException(1, "Invalid client request tevo- no client request tag", Bstr());
    const Bstr name = GetRootName(request);
    if (!name) throw CLogException(1, "Can't get root tag of subdocument", Bstr());
    if (*name == "Ping") {
      ProcessPing();
    } else if (*name == "refresh-status") {
      RefreshStatus();
    } else if (*name == "status-registration") {
      Trace("CHalbrinSB: ignoring status-registration request");
    } else if (*name == "power-saver") {
      ExitPowerSaver();
    } else if (*name == "power-saver-query") {
      QueryPowerSaver();
    } else if (*name == "triplea-account") {
      Trace("CHalbrinSB: triplea-account request");
      SendTripleAAccount(request);
    } else if (*name == "triplea-query-mode") {
      Trace("CHalbrinSB: triplea-query-mode request");
      SendTripleAQuery();
    } else if (*name == "paper-tray-config") {
      ProcessConfirmMedium(request);
    } else if (*name == "machine-config-request") {
      ProcessConfig();
    } else if (*name == "trays-mediasize-range") {
      StartRangeQuery();
    } else if (*name == "copy-job") {
      Trace("CHalbrinSB: copy-job request");
      // The job reads its settings from the request as a document: one that does not load would
      // run with none of them.
      try {
        Load(request);
      } catch (const CLogException&) {
        throw CLogException(1, "Malformed copy-job (not well-formed XML)", request);
      }
      QueueCopyJob(request);
    } else if (*name == "copy-job-status") {
      ProcessCopyJobStatus(request);
    } else {
      throw CLogException(1, "Unrecognized client request", name);
    }
  } catch (const CLogException& e) {
    e.Log(kReceivedData);
    PostErrReturn(kReceivedData, e);
  }
  return true;
}

bool CHalbrinSequenceBase::ProcessConnectionStatus(const Bstr& text) {
  const Bstr root = GetRootName(text);
  if (!root) {
    CLogException(1, "Can't get root tag", text).Log(kReceivedData);
    return true;
  }
  if (*root != "ConnectionStatus") return false;
  const size_t number = text->find("<change>");
  if (number != std::string::npos) {
    const int change = std::atoi(text->c_str() + number + 8);
    if (change <= m_nStatusChangeSeen) {
      Trace("CHalbrinSB: connection status already acted on");
      return true;
    }
    m_nStatusChangeSeen = change;
  }
  // The status the text carries decides: a text handled late (the loop was busy) is not taken for
  // the state of now, so a loss and a return queued together are told as a loss and one return.
  // A text without one falls back on the state.
  const std::string& words = *text;
  const bool lost = words.find("disconnected") != std::string::npos;
  const bool linkBack = !lost && words.find("commOK") != std::string::npos;
  const bool connected = !lost && !linkBack && words.find("connected") != std::string::npos;
  const int state = lost ? 1 : linkBack || connected ? 2 : g_nMachineConnectionState.load();
  if (linkBack) {
    // The copier answers again; it is ready once machine services has read its configuration,
    // which a connected status tells.
    Trace("CHalbrinSB: link back, waiting for the configuration");
  } else if (state == 1 || GetElementByTag("Errors", text, false)) {
    const bool routerGone = GetElementByTag("routerGone", text, false).has_value();
    const bool cutOff = routerGone && GetElementByTag("cutOff", text, false).has_value();
    if (cutOff) {
      // The router cut this process off as it stood still: the copier never went. Told as the
      // chain's silence, and first (a running job's number before it): a UI told a job's failure
      // before it would take it for the copier's error. The job is asked after, and a queued one
      // goes, once the chain is connected again.
      m_Job.ChainStalled();
      if (!std::exchange(m_bChainStallTold, true)) SendToLvl2(kMachineStatusChainStalled);
      m_Job.CutOff();
    } else {
      // The loss first: a UI told a job's failure before it would take it for the copier's
      // error. A running job's number the UI has not had yet goes before it, so that the UI can
      // ask after the job once the copier is back.
      m_Job.CopierLost();
      SendToLvl2(kMachineStatusNotResponding);
      if (routerGone) FailJobOfGoneRouter();
    }
    // A job that waits for the connection made again waits no more.
    if (m_bJobAwaitsConnection && !cutOff) FailQueuedJob("ProcessConnectionStatus", "the copier's connection was not made again");
    if (cutOff && IsJobPending()) {
      Trace("CHalbrinSB: the queued job goes once the connection is made");
      m_bJobAwaitsConnection = true;
    }
    m_StatusChange.ClearAllStatus();
    // The copier forgets its registrations when the link goes: the next connection makes them again.
    ForgetEvents();
    if (routerGone) {
      ForgetHandlers();
      m_bAwaitingConnection = true;
    }
  } else if (state == 2) {
    OnConnectionEvent();
  }
  return true;
}

namespace {
// The status list's parameters as the request type has them: up to 10 statuses a block.
constexpr char kListStatusesParameters[] = "<clientId>0</clientId><maxItemsReturned>10</maxItemsReturned>";
}  // namespace

void CHalbrinSequenceBase::FollowCurrentMachine() {
  CCommPump* pump = g_pCommPump.load();
  if (!pump) return;
  ComPtr<IConnectionInfoP> current;
  const ComPtr<IUnknown> info = pump->GetConnectionInfo();
  if (!info || FAILED(info.As(IID_IConnectionInfoP, &current))) return;
  LONG now = 0;
  current->GetMachineId(&now);
  const LONG was = MachId();
  if (was == 0 || now == was) return;
  // The router sends a machine's news only to registrations under its MachId, or under none (0,
  // every machine's): a session that started with a machine since replaced takes the current one.
  char text[128];
  std::snprintf(text, sizeof text, "CHalbrinSB: the machine is now %08lX, no longer %08lX: the handlers register again",
                static_cast<unsigned long>(now), static_cast<unsigned long>(was));
  PostLogMessage(LOG_TYPE_TRACE, text);
  UnregisterHandlers();
  m_pConnInfo = current;
  m_pMachIdOf = nullptr;
  m_nMachId = 0;
  if (!RegisterHandlers()) m_bHandlersForgotten = true;
}

void CHalbrinSequenceBase::ActOnConnectionAtStart() {
  // The statuses up to this one are acted on here; their texts, queued meanwhile, are not again.
  m_nStatusChangeSeen = g_nMachineStatusChanges.load();
  const int state = g_nMachineConnectionState;
  if (state == 2) {
    OnConnectionEvent();
  } else if (state == kMachineChainSilent) {
    // The router cut this process off or refused it before this UI came: the PC's words.
    m_bChainStallTold = true;
    SendToLvl2(kMachineStatusChainStalled);
  } else if (state == 1 || g_bMachineConnectionRefused) {
    SendToLvl2(kMachineStatusNotResponding);  // lost or refused before this UI came
  }
  // The link back (kMachineLinkBack): the configuration's connected status, still to come, tells
  // the UI the copier is ready.
}

void CHalbrinSequenceBase::RegisterForgottenHandlers(bool now) {
  // At most each few seconds: a router that refuses them again answers each try.
  constexpr DWORD kHandlersRetryMs = 2000;
  if (!m_bHandlersForgotten || m_bAwaitingConnection || g_nMachineConnectionState != 2) return;
  const DWORD tick = GetTickCount();
  if (!now && m_dwHandlersTriedTick != 0 && tick - m_dwHandlersTriedTick < kHandlersRetryMs) return;
  m_dwHandlersTriedTick = tick ? tick : 1;
  PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: the router answers: the handlers it did not take register again");
  m_bHandlersForgotten = !RegisterHandlers();
}

void CHalbrinSequenceBase::OnConnectionEvent() {
  Trace("Connection Event");
  // A new router (its connection made) forwards nothing before the handlers register with it.
  if (m_bHandlersForgotten) m_bHandlersForgotten = !RegisterHandlers();
  FollowCurrentMachine();
  m_bAwaitingConnection = false;
  RegisterEvents();
  m_StatusChange.ClearAllStatus();
  Trace("Requesting status...");
  SendOwnRequest("SMListStatusesV1", kListStatusesParameters, false);
  SendOwnRequest("SMServiceLOAValuesV1", "<value>484</value>\n", true);
  SendOwnRequest("TripleAServiceLOAValuesV1", "<value>254</value>\n", true);
  // The copier may have been switched off and on, and numbers its jobs again.
  m_Job.Connected();
  m_bChainStallTold = false;  // the chain answers: this connection's "ready" tells it
  DropQueuedJob();
  // A power-saver query whose answer never came is given up: a new one may go out.
  m_bPowerSaverQueryOut = false;
  SendToLvl2(kMachineStatusReady);
}

win::DWORD CHalbrinSequenceBase::ChainSilentMs() const {
  const CCommPump* pump = g_pCommPump.load();
  return pump ? pump->SilentWaitMs() : 0;
}

namespace {
constexpr char kChainProbe[] = "GetConnectionState";
}  // namespace

bool CHalbrinSequenceBase::TakeChainProbeAnswer(const Bstr& text) {
  if (GetXmlPath(text, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/") != Bstr(kChainProbe)) return false;
  // Whatever machine services answers (the link lost included), the chain answers.
  const DWORD took = m_dwChainProbeTick != 0 ? GetTickCount() - m_dwChainProbeTick : 0;
  m_dwChainProbeTick = 0;
  if (took >= kChainProbeLateMs && !std::exchange(m_bChainProbeLateTaken, false)) {
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: the chain's probe was answered " + std::to_string(took) +
                                       " ms late: a program of the chain stood still, the job's news may have been lost");
    // A stall told asks the job's state as the chain answers again.
    if (!m_bChainStallTold) m_Job.NewsMayBeLost(g_nMachineConnectionState == 2);
  }
  return true;
}

bool CHalbrinSequenceBase::ConnectionNewsPending() const {
  return g_nMachineStatusChanges.load() > m_nStatusChangeSeen;
}

win::DWORD CHalbrinSequenceBase::ChainQuietBoundMs() const {
  return m_Job.Running() ? kChainQuietJobMs : kChainQuietMs;
}

win::DWORD CHalbrinSequenceBase::LoopWaitMs() const {
  // Awake as the chain's quiet reaches its bound, so that the probe goes then.
  constexpr DWORD kLeastWaitMs = 20;
  const DWORD bound = ChainQuietBoundMs();
  const DWORD quiet = GetTickCount() - m_dwChainHeardTick;
  const DWORD toProbe = quiet >= bound ? kSessionJobWaitMs : std::max(bound - quiet, kLeastWaitMs);
  if (m_Job.Running() || IsJobPending() || m_dwChainProbeTick != 0)
    return m_dwChainProbeTick != 0 || g_nMachineConnectionState != 2 ? kSessionJobWaitMs
                                                                      : std::min(kSessionJobWaitMs, toProbe);
  if (g_nMachineConnectionState != 2) return kSessionWaitMs;
  if (quiet >= kChainQuietMs - kSessionJobWaitMs) return kSessionJobWaitMs;
  return std::min(kSessionWaitMs, kChainQuietMs - quiet);
}

bool CHalbrinSequenceBase::ChainSilent(DWORD now) const {
  const DWORD silentMs = ChainSilentMs();
  const bool probeOverdue = m_dwChainProbeTick != 0 && now - m_dwChainProbeTick >= kChainProbeAnswerMs;
  return silentMs >= kChainAnswerMs || (probeOverdue && silentMs >= kChainProbeAnswerMs);
}

bool CHalbrinSequenceBase::CheckStoodStill() {
  // The loop waits at most its 5 s, and a pass is short: a longer gap between the loop's waking
  // and the end of its pass is this process stopped (or starved), and the chain's news of the
  // running job may not have reached it meanwhile, or be queued since long ago. The requests
  // that waited meanwhile are no sign of the chain's silence.
  const DWORD now = GetTickCount();
  const DWORD stood = m_dwChainCheckTick != 0 ? now - m_dwChainCheckTick : 0;
  m_dwChainCheckTick = now ? now : 1;
  // While a job runs the loop wakes each second: a gap past that and a probe's lateness is this
  // process stopped, however briefly, and the news it reads next may have been queued meanwhile.
  if (stood < (m_Job.Running() ? kSessionJobWaitMs + kChainProbeLateMs : kChainProbeAnswerMs)) return false;
  if (m_Job.Running()) {
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: the session did not run for " + std::to_string(stood) +
                                       " ms: the job's news may have been lost");
    m_Job.NewsMayBeLost(g_nMachineConnectionState == 2);
  }
  return true;
}

void CHalbrinSequenceBase::CheckChainStall() {
  const bool stood = CheckStoodStill();
  const DWORD now = GetTickCount();
  const bool probeOverdue = m_dwChainProbeTick != 0 && now - m_dwChainProbeTick >= kChainProbeAnswerMs;
  const bool silent = !stood && ChainSilent(now);
  if (probeOverdue && !silent) {
    // The chain answers other texts: this probe's answer went astray.
    Trace("CHalbrinSB: the chain's probe was not answered, the chain answers others");
    m_dwChainProbeTick = 0;
  }
  if (!stood && !silent && !m_bChainStallTold && m_dwChainProbeTick != 0 && now - m_dwChainProbeTick >= kChainProbeLateMs &&
      !std::exchange(m_bChainProbeLateTaken, true)) {
    // Late already: a program of the chain stands still, and what it sends once it goes on may be
    // news queued since. The job's state is asked now, its news held until the answer.
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: the chain's probe is " + std::to_string(now - m_dwChainProbeTick) +
                                       " ms late: a program of the chain stands still, the job's news may be held up");
    m_Job.NewsMayBeLost(g_nMachineConnectionState == 2);
  }
  if (!silent && m_dwChainProbeTick == 0 && g_nMachineConnectionState == 2 && now - m_dwChainHeardTick >= ChainQuietBoundMs()) {
    m_dwChainProbeTick = now ? now : 1;
    m_bChainProbeLateTaken = false;
    SendRequest(kChainProbe, Bstr(""), false);
  }
  if (silent == m_bChainStallTold) return;
  // A copier already lost was told so; one still to be configured is told by its connection.
  if (g_nMachineConnectionState != 2) return;
  m_bChainStallTold = silent;
  if (silent) {
    PostLogMessage(LOG_TYPE_ERROR, probeOverdue ? "CHalbrinSB: the chain does not answer its probe"
                                                : "CHalbrinSB: the chain has not answered a request for a command's wait");
    m_Job.ChainStalled();
    SendToLvl2(kMachineStatusChainStalled);
    return;
  }
  Trace("CHalbrinSB: the chain answers again");
  m_dwChainProbeTick = 0;
  SendToLvl2(kMachineStatusReady);
  // Its news may have been held up, or lost: the running job's state tells where it stands.
  m_Job.ChainAnswers();
}

void CHalbrinSequenceBase::PostErrReturn(const char* function, const CLogException& e) {
  if (e.m_nError == 0) return;
  const std::string detail = e.m_detail && !e.m_detail->empty() ? *e.m_detail : "No additional details are available";
  SendToLvl2(FormatErrReturn(e.m_nError, function ? function : "", e.m_pszWhere ? e.m_pszWhere : "", detail));
}

Bstr CHalbrinSequenceBase::RunNestedSequence(const char* params, bool async, CSequenceBase* sequence, CThreadDrop** dropOut,
                                             DWORD timeoutMs) {
  return RunSequenceOnDrop(Bstr(params ? params : ""), async, sequence, m_pL2.get(), m_pConnInfo.get(), dropOut, timeoutMs);
}

void CHalbrinSequenceBase::ProcessPing() {
  Trace("CHalbrinSB: Ping");
  SendToLvl2(kPingAnswer);
}

void CHalbrinSequenceBase::RefreshStatus() {
  Trace("Refreshing status...");
  m_StatusChange.ClearAllStatus();
  SendRequest("SMListStatusesV1", Bstr(kListStatusesParameters), false);
}

bool CHalbrinSequenceBase::DispatchNotification(const Bstr& text) {
  if (m_JobAttNotify.Parse(text, 0)) {
    PostJobStatus();
    return true;
  }
  if (m_JobNotify.Parse(text, 0)) {
    OnJobEvent();
    return true;
  }
  if (m_SMService.Parse(text, 0)) {
    if (m_SMService.m_nAttribute == 484) {
      m_iSystemMode = m_SMService.m_nMode;
      PostSystemMode();
    }
    return true;
  }
  if (m_TripleAService.Parse(text, 0)) {
    switch (m_TripleAService.m_nAttribute) {
      case 68: case 114: case 115: case 116: case 254:
        m_iAuthPolicy = m_TripleAService.m_nPolicy;
        break;
      default:
        break;
    }
    return true;
  }
  if (m_MarkServiceObject.Parse(text, 4)) {
    ProcessMarkServiceObjectUnion();
    return true;
  }
  if (m_MarkServiceObjectState.Parse(text, 4)) {
    ProcessMarkServiceObjectStateReportUnion();
    return true;
  }
  if (m_StatusChange.ParseStatusList(text, 4)) return true;
  return m_StatusChange.Parse(text, 4);
}

