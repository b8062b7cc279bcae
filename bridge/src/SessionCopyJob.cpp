// The copy job in the session: queued until the copier is awake, submitted and run through a
// copy-job object, followed through the copier's job notifications, and controlled by the UI.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "BridgeLog.h"
#include "BridgeProtocol.h"
#include "BridgeState.h"
#include "CopyJob.h"
#include "HalbrinSequenceBase.h"
#include "MachineConfigSequence.h"
#include "SessionXml.h"
#include "common/XmlTagHelpers.h"
#include "xmlutil/KivoErrorMgr.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

namespace {
constexpr int kAttrMarkResourcesProvided = 491;
constexpr int kAttrJobState = 13;
constexpr int kAttrSetsCompleted = 192;
// The copier's copy service, as the copy job names it in its requests.
constexpr int kCopyServiceId = 3;
// A running job heard of no longer than this: asked of the copier.
constexpr win::DWORD kJobNewsBoundMs = 30000;
constexpr const char* kJobInProgress = "Error submitting job - job already in progress";
// Answers in a row to the job-state question that do not describe the job before it ends.
constexpr int kUndescribedAnswerBound = 3;
// The copier's job state of a job it holds unstarted (submitted and not promoted, or queued).
constexpr int kCopierJobPending = 1;
// The copier's job state of a job created and not (yet) submitted.
constexpr int kCopierJobUnsubmitted = 0;
// The copier's job state of a job cancelled, and the completion reason of a job deleted.
constexpr int kCopierJobCancelled = 10;
constexpr int kCompletedDeleted = 3;
// Answers to the job-state question that still find the job unstarted after a deletion the
// copier did not take: at this many the job's end is given up as not known.
constexpr int kUnstartedAfterDeletionBound = 3;

void Trace(const std::string& text) { PostLogMessage(LOG_TYPE_TRACE, text); }

// A command's result: no text (a step got no answer, which the drop hands back as an empty
// text) or an error element is a failure.
bool Failed(const Bstr& result) {
  return !result || result->empty() || result->find("<Error>") != std::string::npos ||
         result->find("<error>") != std::string::npos;
}

bool Busy(const Bstr& result) { return result && *result == kCopyJobBusyAnswer; }

// Machine services could not start the call (the link went as it came, or the client's bytes were
// over its bound): its own 9007, so the copier never had the request.
bool NeverSent(const Bstr& result) {
  if (!result) return false;
  const std::string& text = *result;
  for (std::size_t at = text.find("<Error>"); at != std::string::npos; at = text.find("<Error>", at + 1)) {
    const std::size_t end = text.find("</Error>", at);
    const std::string error = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (error.find("<sourceOwner>TarnelMachSvcs</sourceOwner>") != std::string::npos &&
        error.find("<number>9007</number>") != std::string::npos)
      return true;
  }
  return false;
}

// A job command the copier took: its answer has the status ok.
bool Taken(const Bstr& result) {
  return !CCopyJob::NoAnswer(result) && !Failed(result) && GetElementByTag("ok", result, false);
}

// A command's result that tells nothing of what the copier did: no text, or a wait along the
// chain that ran out (ours, 9005 of the drop, or machine services' for the copier's answer).
bool NoAnswer(const Bstr& result) { return CCopyJob::NoAnswer(result); }

// A run's answer whose last call (the promotion) the copier refused by its status: one other
// than ok or acceptDeferred, with no error element.
bool PromotionRefused(const Bstr& result) {
  const std::string& text = *result;
  const std::size_t block = text.rfind("<results>");
  if (block == std::string::npos) return false;
  const std::size_t open = text.find('<', block + std::strlen("<results>"));
  if (open == std::string::npos || text.compare(open, 2, "</") == 0) return false;
  const std::string status = text.substr(open + 1, text.find_first_of(" />", open) - open - 1);
  return status != "ok" && status != "acceptDeferred";
}

// A job's end in words of the bridge's own (its source owner, kJobNotReachedError,
// kJobUndescribedError or kJobHeldUndeletedError): no error of the copier's.
CLogException EndedByBridge(int number, int error, const char* detail) {
  const Bstr errorText = CKivoErrorMgr::BuildError(
      CKivoErrorMgr::ErrorInfo(error, Bstr(detail), Bstr(kBridgeErrorOwner)));
  return CLogException(
      number,
      number == 1002 ? "Error submitting job - Submit job failed" : "Error while running job",
      Bstr("<Errors>" + errorText.value_or("") + "</Errors>"));
}

// The decimal number at the path of the text.
bool DecimalAt(const Bstr& text, const char* path, int* value) {
  const Bstr v = GetXmlPath(text, path);
  if (!v || v->empty()) return false;
  char* end = nullptr;
  const long n = std::strtol(v->c_str(), &end, 10);
  if (end == v->c_str()) return false;
  *value = static_cast<int>(n);
  return true;
}

// The job an answer to CopyJobLOAValuesV1 asked about, when it asked for the attribute (the first
// asked); false for any other text. (IsRequestType takes no answer with Errors.)
bool AnswerAbout(const Bstr& text, int attribute, int* job) {
  if (GetXmlPath(text, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/") !=
      Bstr("CopyJobLOAValuesV1"))
    return false;
  const std::string list = "/TarnelDoc/TarnelRequest/kivoreq:ParameterList/";
  const Bstr asked = GetXmlPath(text, (list + "attributes/value/").c_str());
  if (!asked || std::atoi(asked->c_str()) != attribute) return false;
  if (!DecimalAt(text, (list + "jobId/job/").c_str(), job)) *job = 0;
  return true;
}

const char* CompletionWord(int reason) {
  switch (reason) {
    case 0: return "completed";
    case 1: return "completed - errors";
    case 2: return "completed - terminated";
    case 3: return "cancelled";
    default: return nullptr;
  }
}
}  // namespace

CCopyJob* CHalbrinSequenceBase::NewCopyJob() {
  const int type = g_nMachineType;
  if (type == 0) PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: making new copy job, but we don't know machine type");
  return NewCopyJobForMachineType(type);
}

namespace {
Bstr RunOnDrop(CHalbrinSequenceBase& session, const std::string& command, CCopyJob* job, win::DWORD waitMs,
               const std::shared_ptr<CCommandAnswer>& answer) {
  if (job && answer) job->AnswerInto(answer);
  const Bstr result = session.RunNestedSequence(command.c_str(), false, job, nullptr, waitMs);
  // No command ran: its result is its answer.
  if (!job && answer) answer->Set(result);
  return result;
}
}  // namespace

Bstr CHalbrinSequenceBase::RunCopyJobCommand(const std::string& command, std::shared_ptr<CCommandAnswer> answer) {
  return RunOnDrop(*this, command, NewCopyJob(), kCopyCommandMs, answer);
}

Bstr CHalbrinSequenceBase::StartCopyJobCommand(const std::string& command, std::shared_ptr<CCommandAnswer> answer) {
  return RunOnDrop(*this, command, NewCopyJob(), kRunSliceMs, answer);
}

void CHalbrinSequenceBase::KeptJobIds(Bstr* jobIdText, Bstr* docIdText) {
  *jobIdText = CCopyJob::GetJobIdText();
  *docIdText = CCopyJob::GetDocIdText();
}

bool CHalbrinSequenceBase::QueueCopyJob(const Bstr& request) {
  if (IsJobPending()) {
    // The queued job stays; the UI hears that this one was refused.
    PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: Can't submit job, job pending");
    PostErrReturn("FlushCopyJob", CLogException(1001, kJobInProgress, Bstr()));
    return true;
  }
  m_bstrQueuedJob = request;
  if (m_bAwaitingConnection) {
    // Sent without the router's notification handlers, the job would run unheard; and nothing can
    // be asked of the copier before the connection: the job goes once it is made again.
    m_bJobAwaitsConnection = true;
    Trace("CHalbrinSB: the job goes once the connection is made");
    return true;
  }
  SendRequest("SMExitPowerSaverModeV1", Bstr(""), false);
  return true;
}

void CHalbrinSequenceBase::FlushJobHeldByCommand() {
  if (m_dwHeldByCommandTick == 0) return;
  if (!IsJobPending() || m_bJobAwaitsConnection) {
    m_dwHeldByCommandTick = 0;
    return;
  }
  FlushCopyJob();
}

bool CHalbrinSequenceBase::IsJobPending() const { return m_bstrQueuedJob && !m_bstrQueuedJob->empty(); }

bool CHalbrinSequenceBase::IsCommandRunning() const { return CCopyJob::IsCommandRunning(); }

bool CHalbrinSequenceBase::GiveUpCreation() { return CCopyJob::AbandonCreation(); }

bool CHalbrinSequenceBase::FlushCopyJob() {
  if (!IsJobPending()) return false;
  if (m_bJobAwaitsConnection) return false;  // an answer asked before the router went
  FollowOutrunCommand();
  // The job before ended while its last command still ran (machine services answered late): this
  // job waits for that command, for as long as a command may take, rather than being refused.
  if (m_bReadyForJob && IsCommandRunning()) {
    const win::DWORD now = win::GetTickCount();
    if (m_dwHeldByCommandTick == 0) m_dwHeldByCommandTick = now ? now : 1;
    if (now - m_dwHeldByCommandTick < kCopyCommandMs) {
      Trace("CHalbrinSB: the job waits for the last command of the job before");
      return true;
    }
  }
  m_dwHeldByCommandTick = 0;
  const std::string job = *m_bstrQueuedJob;
  m_bstrQueuedJob.reset();
  LogText(LOG_TYPE_TRACE, "CHalbrinSB: Submitting", job);
  try {
    // A job in progress, or a command of it still running after its wait: this job is refused
    // and the running one is left as it is.
    if (!m_bReadyForJob || IsCommandRunning()) throw CLogException(1001, kJobInProgress, Bstr());
    // The job's news comes by these: made again where they failed.
    RegisterEvents(EventSet::JobAndStatus);
    m_iJobId = m_iAccountNumber = m_iServiceId = m_iQuantityCompleted = m_iOriginals = m_iTrayInUse = 0;
    m_iJobState = 9;
    m_bStateAfterWait = false;
    m_nUndescribedAnswers = 0;
    m_eRelease = Release::None;
    m_eDeletion = Deletion::None;
    m_bJobLostWithLink = false;
    m_bJobNumberTold = false;
    // Not the job before's word: a tray's report while this job is created sends it to the UI.
    m_strJobStatus = "unknown";
    CCopyJob::ClearStatics(false);
    const auto creation = std::make_shared<CCommandAnswer>();
    const Bstr result = RunCopyJobCommand(job, creation);
    if (Busy(result)) throw CLogException(1001, kJobInProgress, Bstr());
    if (NoAnswer(result) && !creation->Ended()) {
      // The copier has not answered the job's creation: the job ends as not started, and a job
      // the copier names after all is deleted by the command.
      if (GiveUpCreation())
        throw EndedByBridge(1002, kJobNotReachedError, "the job's creation got no answer in time");
      // The job was made and is being set up: the command's own answer decides.
      Trace("CHalbrinSB: the job's creation runs past its wait; its answer is awaited");
      m_eOutrun = Outrun::Create;
      m_outrunAnswer = creation;
      m_bReadyForJob = false;
      return true;
    }
    TakeCreateAnswer(result);
  } catch (const CLogException& e) {
    FailSubmission(e);
  }
  return true;
}

void CHalbrinSequenceBase::TakeCreateAnswer(const Bstr& result) {
  // No result: the copy job refused a value of the job's own (and withdrew the job it made).
  if (!result || result->empty()) throw CLogException(1002, "Error submitting job - Submit job failed", Bstr());
  if (NoAnswer(result)) throw EndedByBridge(1002, kJobNotReachedError, "the job's creation got no answer");
  if (NeverSent(result))
    throw EndedByBridge(1002, kJobNotReachedError, "the job's creation could not be sent to the copier");
  if (Failed(result)) throw CLogException(1002, "Error submitting job - Submit job failed", result);
  LogText(LOG_TYPE_TRACE, "CHalbrinSB: Job returned", *result);
  Bstr jobIdText, docIdText;
  KeptJobIds(&jobIdText, &docIdText);
  if (!DecimalAt(jobIdText, "/jobId/service/", &m_iServiceId))
    throw CLogException(1002, "Error submitting job - can't get service from submit job return",
                        jobIdText);
  if (!DecimalAt(jobIdText, "/jobId/job/", &m_iJobId))
    throw CLogException(1002, "Error submitting job - can't get job id from submit job return",
                        jobIdText);
  if (!DecimalAt(docIdText, "/docId/document/", &m_iDocumentId))
    throw CLogException(1002, "Error submitting job - can't get document id from submit job return",
                        docIdText);
  char info[128];
  std::snprintf(info, sizeof info, "CHalbrinSB: Job info - Service %d, Job Id %d, Doc Id %d",
                m_iServiceId, m_iJobId, m_iDocumentId);
  Trace(info);
  m_bJobRunning = true;
  m_bReadyForJob = false;
  m_dwJobNewsTick = win::GetTickCount();
  Trace("CHalbrinSB: running job");
  // The job's news goes on while the run waits for the copier; its answer is taken when it ends.
  const auto answer = std::make_shared<CCommandAnswer>();
  const Bstr run = StartCopyJobCommand("<runJob/>", answer);
  if (NoAnswer(run) && !answer->Ended()) {
    m_eOutrun = Outrun::Run;
    m_outrunAnswer = answer;
    m_dwRunStartTick = m_dwJobNewsTick;
    m_bRunWaitOver = false;
    return;
  }
  if (NoAnswer(run)) {
    // The copier may run the job all the same, or hold it submitted and never promoted.
    if (CCopyJob::GetPlatenMode() != 1) m_eRelease = Release::Owed;
    AskJobStateAfterWait("runJob got no answer in time");
    return;
  }
  TakeRunAnswer(run);
}

void CHalbrinSequenceBase::TakeRunAnswer(const Bstr& result) {
  m_eRelease = Release::None;  // the run's promotion was answered
  if (Failed(result)) throw CLogException(1003, "Error while running job", result);
  LogText(LOG_TYPE_TRACE, "CHalbrinSB: runJob returns", *result);
  if (CCopyJob::GetPlatenMode() != 1 && PromotionRefused(result)) {
    // As a release not taken: the copier's state decides, a job it holds unstarted is deleted.
    Trace("CHalbrinSB: the copier refused the job's promotion; its state is asked");
    m_eRelease = Release::Unconfirmed;
    AskJobState();
    return;
  }
  if (GetElementByTag("acceptDeferred", result, false)) {
    m_bJobRunning = true;
    m_bReadyForJob = true;
    m_strJobStatus = "unknown";
    PostJobStatusDetails();
  }
}

void CHalbrinSequenceBase::FailSubmission(const CLogException& e) {
  if (e.m_nError != 1001) {
    CCopyJob::ClearStatics(true);
    m_bJobRunning = false;
    m_bReadyForJob = true;
    m_strJobStatus = "unknown";
    m_bStateAfterWait = false;
    m_eRelease = Release::None;
    // A job the copier numbered before its run failed (the link lost meanwhile): the UI learns its
    // number first, so that it can ask after the job once the copier is back.
    if (e.m_nError == 1003 && m_iJobId != 0) PostJobStatusDetails();
  }
  e.Log("ProcessCopyJob");
  PostErrReturn("FlushCopyJob", e);
}

void CHalbrinSequenceBase::FollowOutrunCommand() {
  if (m_eOutrun == Outrun::None) return;
  if (!m_outrunAnswer->Ended()) {
    if (m_eOutrun == Outrun::Create || m_bRunWaitOver || !m_bJobRunning ||
        win::GetTickCount() - m_dwRunStartTick < kCopyCommandMs)
      return;
    m_bRunWaitOver = true;
    if (m_eOutrun == Outrun::Control) {
      // What the command did shows in the job's state.
      Trace("CHalbrinSB: a job command got no answer in time; the job's state is asked");
      AskJobState();
      return;
    }
    // A command's whole wait without the run's answer: the job may run all the same, or be held
    // submitted and never promoted. Its state decides; the run is still followed to its end.
    if (CCopyJob::GetPlatenMode() != 1) m_eRelease = Release::Owed;
    AskJobStateAfterWait("runJob got no answer in time");
    return;
  }
  const Outrun command = m_eOutrun;
  m_eOutrun = Outrun::None;
  // Its own answer: no other command's, whichever ended since.
  const Bstr answer = m_outrunAnswer->Answer();
  m_outrunAnswer.reset();
  LogText(LOG_TYPE_TRACE, "CHalbrinSB: the command that ran past its wait ended",
          answer.value_or(""));
  try {
    if (command == Outrun::Create) {
      TakeCreateAnswer(answer);
    } else if (command == Outrun::Control) {
      if (NoAnswer(answer) && !m_bRunWaitOver && m_bJobRunning && m_iJobId != 0) {
        Trace("CHalbrinSB: a job command ended without an answer; the job's state is asked");
        AskJobState();
      }
    } else if (m_bJobRunning) {  // not ended meanwhile
      if (NoAnswer(answer)) {
        if (CCopyJob::GetPlatenMode() != 1) m_eRelease = Release::Owed;
        AskJobStateAfterWait("runJob ended without an answer");
      } else {
        TakeRunAnswer(answer);
      }
    }
  } catch (const CLogException& e) {
    FailSubmission(e);
  }
  // The job-control requests that came while it went on, in their order (one that runs on past
  // its short wait holds the rest again).
  std::vector<Bstr> held = std::exchange(m_heldControls, {});
  for (std::size_t i = 0; i < held.size(); ++i) {
    ProcessCopyJobStatus(held[i]);
    if (m_eOutrun != Outrun::None) {
      m_heldControls.insert(m_heldControls.begin(), held.begin() + static_cast<std::ptrdiff_t>(i) + 1, held.end());
      break;
    }
  }
}

void CHalbrinSequenceBase::AskJobStateAfterWait(const char* why) {
  Trace(std::string("CHalbrinSB: ") + why + "; the job's state is asked");
  m_bStateAfterWait = true;
  AskJobState();
}

void CHalbrinSequenceBase::AskJobState() {
  m_dwJobNewsTick = win::GetTickCount();  // asked again a bound later while nothing comes
  RegisterEvents();  // those that failed
  // The copies made with the state: a status told from the answer carries the copier's count.
  RequestJobAttributes({kAttrJobState, kAttrSetsCompleted});
}

void CHalbrinSequenceBase::DropQueuedJob() {
  if (!IsJobPending()) return;
  if (m_bJobAwaitsConnection) {
    // Woken again on this connection, it goes.
    m_bJobAwaitsConnection = false;
    SendRequest("SMExitPowerSaverModeV1", Bstr(""), false);
    return;
  }
  FailQueuedJob("OnConnectionEvent", "the copier's connection was made again before the job went");
}

void CHalbrinSequenceBase::FailQueuedJob(const char* function, const std::string& detail) {
  if (!IsJobPending()) return;
  m_bstrQueuedJob.reset();
  m_bJobAwaitsConnection = false;
  m_dwPowerSaverRecheck = 0;
  m_dwHeldByCommandTick = 0;
  const CLogException e(1002, "Error submitting job - Submit job failed", Bstr(detail));
  e.Log(function);
  PostErrReturn(function, e);
}

void CHalbrinSequenceBase::FailJobOfGoneRouter() {
  if (!m_bJobRunning && !IsJobPending()) return;
  const CLogException e = m_bJobRunning ? CLogException(1003, "Error while running job", Bstr("the router went away"))
                                        : CLogException(1002, "Error submitting job - Submit job failed",
                                                        Bstr("the router went away before the job went"));
  m_bstrQueuedJob.reset();
  m_bJobAwaitsConnection = false;
  EndJob("ProcessConnectionStatus", e);
}

void CHalbrinSequenceBase::EndJob(const char* function, const CLogException& e) {
  CCopyJob::ClearStatics(true);
  m_bJobRunning = false;
  m_bReadyForJob = true;
  m_strJobStatus = "unknown";
  m_bStateAfterWait = false;
  m_nUndescribedAnswers = 0;
  m_eRelease = Release::None;
  m_eDeletion = Deletion::None;
  e.Log(function);
  PostErrReturn(function, e);
}

void CHalbrinSequenceBase::PostJobStatus() {
  const CCopyJobAttNotifyParams& n = m_JobAttNotify;
  if (!m_bJobRunning || n.m_nJobId != m_iJobId) return;
  if (DeletedAsAsked(n)) return;
  m_dwJobNewsTick = win::GetTickCount();
  // The copier describes the job.
  m_bStateAfterWait = false;
  m_nUndescribedAnswers = 0;
  const int previous = m_iJobState;
  switch (n.m_nMessageKind) {
    case CCopyJobAttNotifyParams::kJobState:
      SetJobState(n.m_nJobState);
      break;
    case CCopyJobAttNotifyParams::kCompletion:
      m_iJobState = 7;
      if (const char* word = CompletionWord(n.m_nCompletionReason)) m_strJobStatus = word;
      m_bJobRunning = false;
      m_bReadyForJob = true;
      break;
    case CCopyJobAttNotifyParams::kScannedSheets:
      m_iOriginals = n.m_nScannedSheets;
      break;
    default:
      return;
  }
  if (m_iJobState == 3 && previous != 3) RequestJobResources();
  PostJobStatusDetails();
}

namespace {
// The session's job state and status word for a copier's job state; false where they stay as
// they were.
bool JobStateWord(const CCopyJobAttNotifyParams& n, int state, int* jobState, std::string* word) {
  const auto set = [&](int s, const char* w) {
    *jobState = s;
    *word = w;
    return true;
  };
  switch (state) {
    case 0:
    case 2:
    case 11:
    case 13:
      return set(3, "processing");
    case 1:
      return set(1, "pending");
    case 3: {
      const int p = n.m_nProcessingState;
      if (p == 0) return set(3, "scanning");
      if (p == 1) return set(3, "printing");
      if (p == 8) return set(3, "Wait For Client");
      if (p == 11) return set(4, "paused");
      if (p >= 2 && p <= 21) return set(3, "processing");
      return false;
    }
    case 4:
      return set(4, "paused");
    case 5:
    case 6:
    case 8:
    case 12:
      return set(12, "held");
    case 7:
      *jobState = 7;
      if (const char* w = CompletionWord(n.m_nCompletionReason)) *word = w;
      return true;
    case 9:
      return set(9, "unknown");
    case 10:
      return set(10, "cancelled");
    default:
      return false;
  }
}
}  // namespace

void CHalbrinSequenceBase::SetJobState(int state) {
  int jobState = m_iJobState;
  std::string word = m_strJobStatus;
  if (!JobStateWord(m_JobAttNotify, state, &jobState, &word)) return;
  m_iJobState = jobState;
  m_strJobStatus = word;
  if (state == 3 && m_JobAttNotify.m_nProcessingState == 11) m_bReadyForJob = true;
  if (state == 12 && (m_JobAttNotify.m_nHeldReason == 3 || m_JobAttNotify.m_nHeldReason == 12))
    RequestJobResources();
}

void CHalbrinSequenceBase::OnJobEvent() {
  const CNotifyJobNotify& n = m_JobNotify;
  if (!m_bJobRunning || n.m_nJobId != m_iJobId) return;
  m_dwJobNewsTick = win::GetTickCount();
  if (n.m_nEvent == 1) {
    // A job-state answer may have overtaken this notification with a later count: copies made
    // never go down.
    m_iQuantityCompleted = std::max(m_iQuantityCompleted, static_cast<int>(n.m_nSetsCompleted));
    PostJobStatusDetails();
  } else if (n.m_nEvent == 28) {
    m_iJobValidationError = n.m_nValidationError;
    PostJobValidation();
  }
}

void CHalbrinSequenceBase::PostJobValidation() { SendToLvl2(FormatJobValidation(m_iJobId, m_iJobValidationError)); }

void CHalbrinSequenceBase::RequestJobResources() {
  Trace("CHalbrinSB: trying to determine required resources");
  RequestJobAttribute(kAttrMarkResourcesProvided);
}

void CHalbrinSequenceBase::RequestJobAttribute(int attribute) { RequestJobAttributes({attribute}); }

void CHalbrinSequenceBase::RequestJobAttributes(std::initializer_list<int> attributes) {
  char head[128];
  std::snprintf(head, sizeof head,
                "<jobId>\n    <service>%d</service>\n    <job>%d</job>\n</jobId>\n<attributes array=\"true\">\n",
                m_iServiceId, m_iJobId);
  std::string params = head;
  for (const int attribute : attributes) params += "    <value>" + std::to_string(attribute) + "</value>\n";
  params += "</attributes>\n<pinNumber/>\n";
  SendOwnRequest("CopyJobLOAValuesV1", params, false);
}

void CHalbrinSequenceBase::CheckJobNews() {
  // A chain told stalled is not asked: the job's state is asked once it answers again.
  if (!m_bJobRunning || m_iJobId == 0 || m_bChainStallTold) return;
  const win::DWORD now = win::GetTickCount();
  if (now - m_dwJobNewsTick < kJobNewsBoundMs) return;
  Trace("CHalbrinSB: no news of the job, asking its state");
  AskJobState();
}

bool CHalbrinSequenceBase::ProcessJobStateAnswer(const Bstr& text) {
  int job = 0;
  if (!AnswerAbout(text, kAttrJobState, &job)) return false;
  if (!m_bJobRunning || job != m_iJobId) return true;  // a job before
  if (GetElementByTag("Errors", text, false))
    return UndescribedJobStateAnswer(text, "the job's state could not be asked");
  const std::string path = "//value[attribute=\"" + std::to_string(kAttrJobState) + "\"]/CopyJobUnionUnion/jobState";
  xml::Document doc;
  bool known = false;
  try {
    doc = Load(text);
    known = static_cast<bool>(doc.documentElement().selectSingleNode(path));
  } catch (const CLogException&) {
    return UndescribedJobStateAnswer(text, "the job's state cannot be read");
  } catch (const xml::DomError&) {
  }
  if (!known) {
    if (m_eDeletion != Deletion::None) {
      EndDeletedJob("ProcessJobStateAnswer");  // no longer held: gone with its deletion
      return true;
    }
    if (m_bStateAfterWait) {
      // Our wait ran out before the job was on the copier, and it never came there.
      EndJob("ProcessJobStateAnswer",
             EndedByBridge(1002, kJobNotReachedError,
                           "the job did not reach the copier: no answer came in time "
                        "and the copier has no such job"));
      return true;
    }
    // Switched off and on, the copier numbers its jobs afresh: this one's end will never come.
    EndJob("ProcessJobStateAnswer",
           CLogException(1003, "Error while running job", Bstr("the copier no longer knows the job")));
    return true;
  }
  CCopyJobAttNotifyParams& n = m_JobAttNotify;
  n.m_nMessageKind = CCopyJobAttNotifyParams::kNone;
  n.m_nProcessingState = -1;
  n.m_nHeldReason = 0;
  if (!n.ReadJobState(doc, path, text))
    return UndescribedJobStateAnswer(text, "the job's state cannot be read");
  n.m_nServiceId = m_iServiceId;
  n.m_nJobId = m_iJobId;
  // The copier's count as it answered: the status told from this answer carries it, never an
  // older one of the notifications (those may have been lost). Copies made never go down: a
  // notification may have overtaken the answer.
  const int counted = m_iQuantityCompleted;
  int made = 0;
  if (NumberOf(Select(doc, "//value[attribute=\"" + std::to_string(kAttrSetsCompleted) +
                               "\"]/CopyJobUnionUnion/setscompleted/setsCompleted"),
               &made))
    m_iQuantityCompleted = std::max(m_iQuantityCompleted, made);
  else
    LogText(LOG_TYPE_ERROR, "CHalbrinSB: the job's state came without its copies made", *text);
  // Told as the notification it stands in for: a completion; a job followed after the link's
  // loss, whatever the copier made of it; any other state, or copies made, once per change.
  const bool lostWithLink = std::exchange(m_bJobLostWithLink, false);
  int jobState = m_iJobState;
  std::string word = m_strJobStatus;
  const bool changed = (JobStateWord(n, n.m_nJobState, &jobState, &word) &&
                        (jobState != m_iJobState || word != m_strJobStatus)) ||
                       m_iQuantityCompleted != counted;
  if (n.m_nMessageKind != CCopyJobAttNotifyParams::kCompletion && !lostWithLink && !changed) {
    m_bStateAfterWait = false;
    m_nUndescribedAnswers = 0;
    Trace("CHalbrinSB: the job still runs, as told");
  } else {
    Trace(n.m_nMessageKind == CCopyJobAttNotifyParams::kCompletion
              ? "CHalbrinSB: the job's end was not notified: told from its state"
              : "CHalbrinSB: the job's state was not notified: told from its answer");
    PostJobStatus();
  }
  ReleaseCutJob(n.m_nJobState);
  return true;
}

void CHalbrinSequenceBase::ReleaseCutJob(int copierState) {
  if (!m_bJobRunning) return;
  if (m_eDeletion != Deletion::None) {
    FollowDeletedJob(copierState);
    return;
  }
  if (m_eRelease == Release::None) return;
  if (copierState == kCopierJobUnsubmitted) {
    // The run ended and the copier never took the job's submission: it is deleted, never
    // submitted again, so that no copy can come of it.
    if (!IsCommandRunning())
      DeleteUnstartedJob("the copier holds the job unsubmitted after its run; the job is deleted",
                         "the copier did not start the job: its submission was not taken");
    return;
  }
  if (copierState != kCopierJobPending) {
    // Released (by the cut run after all), or held or paused by the user or the copier: not ours.
    m_eRelease = Release::None;
    return;
  }
  if (IsCommandRunning()) return;  // the cut run may still release it itself
  if (m_eRelease == Release::Unconfirmed) {
    DeleteUnstartedJob(
        "the copier still holds the job unstarted after its release; the job is deleted",
        "the copier did not start the job: its release was not taken");
    return;
  }
  Trace("CHalbrinSB: the copier holds the job unstarted after its run was cut: released");
  const Bstr result = RunCopyJobCommand("<releaseJob/>");
  if (Busy(result)) return;
  if (Taken(result)) {
    LogText(LOG_TYPE_TRACE, "CHalbrinSB: the job's release returns", *result);
    m_eRelease = Release::None;
    return;
  }
  // Refused, or no word of it: the cut run's promotion may still have come late. The copier's
  // state decides: a job it still holds unstarted is deleted.
  LogText(LOG_TYPE_ERROR, "CHalbrinSB: the job's release was not taken; its state is asked",
          result.value_or(""));
  m_eRelease = Release::Unconfirmed;
  AskJobState();
}

void CHalbrinSequenceBase::DeleteUnstartedJob(const char* record, const char* detail) {
  PostLogMessage(LOG_TYPE_ERROR, std::string("CHalbrinSB: ") + record);
  const Bstr deleted = RunCopyJobCommand("<stopJob/>");
  const bool taken = Taken(deleted);
  if (!taken)
    LogText(LOG_TYPE_ERROR, "CHalbrinSB: the unstarted job's deletion was not taken; its state is asked",
            deleted.value_or(""));
  // What the copier holds now decides how the job ends.
  m_eRelease = Release::None;
  m_eDeletion = taken ? Deletion::Taken : Deletion::NotTaken;
  m_nUnstartedAfterDeletion = 0;
  m_strDeletionDetail = detail;
  AskJobState();
}

void CHalbrinSequenceBase::FollowDeletedJob(int copierState) {
  if (copierState != kCopierJobPending && copierState != kCopierJobUnsubmitted) {
    // Started after all (or ended, told as such): followed as any job.
    Trace("CHalbrinSB: the job the copier was asked to delete goes on; it is followed");
    m_eDeletion = Deletion::None;
    return;
  }
  if (m_eDeletion == Deletion::Taken) {
    EndDeletedJob("ProcessJobStateAnswer");
    return;
  }
  // Still held, and the copier may yet start it: not said as not started.
  if (++m_nUnstartedAfterDeletion < kUnstartedAfterDeletionBound) {
    Trace("CHalbrinSB: the copier holds the job unstarted and did not take its deletion; it is followed");
    return;
  }
  EndJob("ProcessJobStateAnswer",
         EndedByBridge(1003, kJobHeldUndeletedError,
                       "the copier holds the job unstarted and did not take its deletion: what becomes "
                       "of it is not known"));
}

bool CHalbrinSequenceBase::DeletedAsAsked(const CCopyJobAttNotifyParams& n) {
  if (m_eDeletion == Deletion::None || m_iQuantityCompleted != 0) return false;
  const bool deleted = (n.m_nMessageKind == CCopyJobAttNotifyParams::kCompletion &&
                        n.m_nCompletionReason == kCompletedDeleted) ||
                       (n.m_nMessageKind == CCopyJobAttNotifyParams::kJobState &&
                        n.m_nJobState == kCopierJobCancelled);
  if (!deleted) return false;
  EndDeletedJob("PostJobStatus");
  return true;
}

void CHalbrinSequenceBase::EndDeletedJob(const char* function) {
  Trace("CHalbrinSB: the copier no longer holds the job it did not start");
  EndJob(function, EndedByBridge(1002, kJobNotReachedError, m_strDeletionDetail.c_str()));
}

bool CHalbrinSequenceBase::UndescribedJobStateAnswer(const Bstr& text, const char* what) {
  if (++m_nUndescribedAnswers < kUndescribedAnswerBound) {
    LogText(LOG_TYPE_ERROR, std::string("CHalbrinSB: ") + what + "; asked again later", *text);
    return true;
  }
  LogText(LOG_TYPE_ERROR,
          std::string("CHalbrinSB: ") + what + "; the copier never describes the job", *text);
  EndJob("ProcessJobStateAnswer",
         EndedByBridge(1003, kJobUndescribedError,
                       "the copier does not describe the job: what became of it is "
                    "not known"));
  return true;
}

void CHalbrinSequenceBase::FollowJobLostWithLink(int job) {
  if (m_bJobRunning || IsJobPending() || !CCopyJob::KeepFollowedJob(kCopyServiceId, job))
    throw CLogException(1001, kJobInProgress, Bstr());
  Trace("CHalbrinSB: following job " + std::to_string(job) +
        ", lost with the link: asking what became of it");
  m_iServiceId = kCopyServiceId;
  m_iJobId = job;
  m_iDocumentId = m_iQuantityCompleted = m_iOriginals = m_iTrayInUse = 0;
  m_iJobState = 9;
  m_strJobStatus = "unknown";
  m_bJobRunning = true;
  m_bReadyForJob = false;
  m_bJobLostWithLink = true;
  m_bJobNumberTold = true;  // the UI named it
  // The run that lost it may have been cut between the job's submission and its promotion.
  m_eRelease = Release::Owed;
  m_eDeletion = Deletion::None;
  AskJobState();
}

bool CHalbrinSequenceBase::ProcessCopyJobStatus(const Bstr& request) {
  try {
    xml::Document doc;
    try {
      doc = Load(request);
    } catch (const CLogException& e) {
      throw CLogException(1, e.m_pszWhere, request);
    }
    const xml::Node status = Select(doc, "/copy-job-status");
    if (!status) throw CLogException(1, "can't find node copy-job-status", Bstr());
    const std::optional<std::string> action = status.getAttribute("action");
    if (!action) throw CLogException(1, "Malformed copy-job-status (no action attribute)", Bstr());
    if (!status.getAttribute("jobid")) throw CLogException(1, "Malformed copy-job-status (no jobid attribute)", Bstr());
    if (*action == "follow") {
      const std::string id = *status.getAttribute("jobid");
      char* end = nullptr;
      const long job = std::strtol(id.c_str(), &end, 10);
      if (id.empty() || *end != '\0' || job <= 0 || job > INT32_MAX)
        throw CLogException(1, "Malformed copy-job-status (bad jobid)", request);
      FollowJobLostWithLink(static_cast<int>(job));
      return true;
    }
    const char* command = nullptr;
    if (*action == "pause") {
      command = "<pauseJob/>";
    } else if (*action == "resume") {
      command = "<resumeJob/>";
    } else if (*action == "delete" || *action == "cancel") {
      command = "<stopJob/>";
    } else {
      throw CLogException(1, "Malformed copy-job-status (unrecognized action)", Bstr());
    }
    // A run or job command that ended since the loop's last pass is taken first: its answer is
    // its own, and the requests held for it go first.
    FollowOutrunCommand();
    if (m_eOutrun == Outrun::Run || m_eOutrun == Outrun::Control) {
      // The job's run or a job command still goes on: the request goes once it has ended.
      Trace("CHalbrinSB: a job-control request waits for the job's command before it");
      m_heldControls.push_back(request);
      return true;
    }
    // The job's news goes on while the copier's answer is awaited; the answer is taken when it ends.
    const auto answer = std::make_shared<CCommandAnswer>();
    const Bstr result = StartCopyJobCommand(command, answer);
    if (Busy(result)) throw CLogException(1001, kJobInProgress, Bstr());
    if (NoAnswer(result) && !answer->Ended()) {
      m_eOutrun = Outrun::Control;
      m_outrunAnswer = answer;
      m_dwRunStartTick = win::GetTickCount();
      m_bRunWaitOver = false;
      return true;
    }
    // What the command did shows in the job's state.
    if (NoAnswer(result) && m_bJobRunning && m_iJobId != 0) {
      Trace("CHalbrinSB: a job command got no answer in time; the job's state is asked");
      AskJobState();
    }
  } catch (const CLogException& e) {
    e.Log("ProcessCopyJobStatus");
    PostErrReturn("ProcessCopyJobStatus", e);
  }
  return true;
}

namespace {
// The integer at a path below the node; a missing or non-numeric one raises `error`.
int IntBelow(const xml::Node& node, const char* path, const char* error) {
  xml::Node n;
  try {
    n = node.selectSingleNode(path);
  } catch (const xml::DomError&) {
  }
  int v = 0;
  if (!NumberOf(n, &v)) throw CLogException(error, Bstr(node ? node.xml() : std::string()));
  return v;
}

xml::Node NodeBelow(const xml::Node& node, const char* path, const char* error) {
  xml::Node n;
  try {
    n = node.selectSingleNode(path);
  } catch (const xml::DomError&) {
  }
  if (!n) throw CLogException(error, Bstr());
  return n;
}
}  // namespace

bool CHalbrinSequenceBase::ParseMedium(const xml::Node& medium, int* type, int* color, int* feed, int* crossFeed) {
  *type = IntBelow(medium, "mType", "Can't get medium type");
  *color = IntBelow(medium, "mColor", "Can't get medium color");
  *feed = IntBelow(medium, "mSize/feedDirection", "Can't get medium size feed direction");
  *crossFeed = IntBelow(medium, "mSize/crossFeedDirection", "Can't get medium size crossfeed direction");
  return true;
}

int CHalbrinSequenceBase::LookUpTrayNumber(const xml::Node& tray) {
  const int train = IntBelow(tray, "mId/trainPosition", "Can't get train");
  const int stack = IntBelow(tray, "mId/stackPosition", "Can't get stack");
  const int location = IntBelow(tray, "tLocation", "Can't get tLocation");
  int number = 0;
  if (!CMachineConfigSequence::GetTrayNumFromTrayId(FetchMachineConfig(), train, stack, location, &number)) return 0;
  return number;
}

bool CHalbrinSequenceBase::ProcessCopyJobAVPSeq(const Bstr& text) {
  if (!IsResponseType(text, "CopyJobAVPSeq")) return false;
  LogText(LOG_TYPE_TRACE, "Got CopyJobAVPSeq", *text);
  // Asked while the job was held, answered once it has ended: news of a job before, not told.
  int job = 0;
  if (AnswerAbout(text, kAttrMarkResourcesProvided, &job) && (!m_bJobRunning || job != m_iJobId)) {
    Trace("CHalbrinSB: the resources of a job no longer followed: not told");
    return true;
  }
  try {
    const xml::Document doc = Load(text);
    xml::NodeList resources;
    try {
      resources = doc.documentElement().selectNodes("//value[attribute=\"491\"]//*/markResourcesProvided/value");
    } catch (const xml::DomError&) {
    }
    if (resources.length() == 0) throw CLogException("Can't get MARKRESOURCESPROVIDED", Bstr());
    const std::string status = m_strJobStatus;
    for (std::size_t i = 0; i < resources.length(); ++i) {
      const xml::Node r = resources.item(i);
      const int state = IntBelow(r, "resourceState", "Can't get resourceState");
      const bool available = state == 0 || state == 1 || state == 5;
      if (m_iJobState == 12 && available) continue;
      const int kind = IntBelow(r, "resource/markResourceType", "Can't get markResourceType");
      if (kind == 1) {
        SendToLvl2(FormatJobStatusStaples(status, available));
        continue;
      }
      if (kind != 0) throw CLogException("Unhandled resource type", Bstr());
      const int selection = IntBelow(r, "resource/MarkResourceUnionUnion/paperSelection/paperSelectionType",
                                     "Can't get paperSelectionType");
      const std::string u = "resource/MarkResourceUnionUnion/paperSelection/PaperSelectionUnion/";
      int type = 0, color = 0, feed = 0, cross = 0, tray = 0;
      switch (selection) {
        case 0:
          PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: AutoPaperSelect doesn't give any medium/tray info");
          break;
        case 1:
          ParseMedium(NodeBelow(r, (u + "medium").c_str(), "Can't get medium info"), &type, &color, &feed, &cross);
          SendToLvl2(FormatJobStatusMedium(status, type, color, feed, cross, available));
          break;
        case 2:
          tray = LookUpTrayNumber(NodeBelow(r, (u + "tray").c_str(), "Can't get tray info"));
          if (tray == 0) throw CLogException("Can't find matching tray", Bstr());
          SendToLvl2(FormatJobStatusTray(status, tray, available));
          break;
        case 3:
          tray = LookUpTrayNumber(NodeBelow(r, (u + "trayAndMedium/tray").c_str(), "Can't get tray info"));
          if (tray == 0) throw CLogException("Can't find matching tray", Bstr());
          ParseMedium(NodeBelow(r, (u + "trayAndMedium/medium").c_str(), "Can't get medium info"), &type, &color,
                      &feed, &cross);
          SendToLvl2(FormatJobStatusTrayMedium(status, tray, type, color, feed, cross, available));
          break;
        default:
          break;
      }
    }
  } catch (const CLogException& e) {
    e.Log("ProcessCopyJobAVPSeq");
  }
  return true;
}
