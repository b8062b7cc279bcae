// The copy job in the session: queued until the copier is awake, then handed to the job's life
// (CCopyJobLife), which submits, runs and follows it through the copier's answers and
// notifications; a held job's missing resources.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BridgeLog.h"
#include "BridgeProtocol.h"
#include "BridgeState.h"
#include "CopyJob.h"
#include "CopyJobAnswers.h"
#include "HalbrinSequenceBase.h"
#include "MachineConfigSequence.h"
#include "SessionXml.h"
#include "common/XmlTagHelpers.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

namespace {
// Holds a copy job request in m_bstrQueuedJob until it can go, then hands it to m_Job and passes
// on what the copier reports about it. QueueCopyJob stores the request and asks the copier to
// leave power saver; FlushCopyJob later empties the queue into m_Job.Submit.
// m_bJobAwaitsConnection and m_dwHeldByCommandTick say why a queued job is still held, so the
// paths that fail or release it must keep them in step with the queue. Notifications and answers
// go into m_Job, and its details are then formatted and sent with SendToLvl2.
constexpr int kAttrMarkResourcesProvided = 491;
constexpr const char* kJobInProgress = "Error submitting job - job already in progress";

void Trace(const std::string& text) { PostLogMessage(LOG_TYPE_TRACE, text); }

// The copy job's commands as CCopyJob runs them, each on a drop of the pool.
class CDropCommands : public ICopyJobCommands {
 public:
  explicit CDropCommands(CHalbrinSequenceBase& session) : session_(session) {}
  // Runs one command as a nested sequence and waits up to waitMs. The answer object is attached to
  // the job before the sequence starts, so a result cannot arrive with nowhere to go. Where
  // NewCopyJob gives null, the sequence still runs without a job and its result is stored in the
  // answer here, so whoever holds the answer gets one either way.
  Bstr Run(const std::string& command, win::DWORD waitMs, const std::shared_ptr<CCommandAnswer>& answer) override {
    CCopyJob* job = session_.NewCopyJob();
    if (job && answer) job->AnswerInto(answer);
    const Bstr result = session_.RunNestedSequence(command.c_str(), false, job, nullptr, waitMs);
    // No command ran: its result is its answer.
    if (!job && answer) answer->Set(result);
    return result;
  }
  // This and the calls below go to static members of CCopyJob, so what they tell or change is
  // shared by every session in the process, not kept per CDropCommands.
  bool AnyRunning() const override { return CCopyJob::IsCommandRunning(); }
  bool GiveUpCreation() override { return CCopyJob::AbandonCreation(); }
  void KeptJobIds(Bstr* jobIdText, Bstr* docIdText) override {
    *jobIdText = CCopyJob::GetJobIdText();
    *docIdText = CCopyJob::GetDocIdText();
  }
  int PlatenMode() const override { return CCopyJob::GetPlatenMode(); }
  bool KeepFollowedJob(int service, int job) override { return CCopyJob::KeepFollowedJob(service, job); }
  void Renumbered() override { CCopyJob::CopierRenumbered(); }
  void Forget(bool force) override { CCopyJob::ClearStatics(force); }

 private:
  CHalbrinSequenceBase& session_;
};
}  // namespace

std::unique_ptr<ICopyJobCommands> CHalbrinSequenceBase::MakeDropCommands() {
  return std::make_unique<CDropCommands>(*this);
}

// Null puts the session's own drop commands back, which therefore must exist by then, as the
// pointer is dereferenced on the next step. m_Job is given the same object so that
// IsCommandRunning here and the commands m_Job runs speak of the same copier commands.
void CHalbrinSequenceBase::UseCommands(ICopyJobCommands* commands) {
  m_pCommands = commands ? commands : m_pDropCommands.get();
  m_Job.UseCommands(*m_pCommands);
}

// An unknown machine type (0) is logged but still passed on; CDropCommands::Run copes with a null
// job coming back.
CCopyJob* CHalbrinSequenceBase::NewCopyJob() {
  const int type = g_nMachineType;
  if (type == 0) PostLogMessage(LOG_TYPE_ERROR, "CHalbrinSB: making new copy job, but we don't know machine type");
  return NewCopyJobForMachineType(type);
}

// Returns true on each path, also when the job is refused, because the request has been dealt
// with: the refusal goes out through PostErrReturn. One job at most is queued; a second request
// never replaces the first.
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
  // Ahead of the job on the same link: its news comes by them.
  RegisterForgottenHandlers(true);
  // Only the wake-up request goes out here. The job stays in m_bstrQueuedJob until FlushCopyJob
  // takes it.
  SendRequest("SMExitPowerSaverModeV1", Bstr(""), false);
  return true;
}

// Tries again a job that FlushCopyJob held back for a running command; a zero tick means no job is
// held that way. If the job has gone meanwhile, or now waits for the connection, the tick is
// cleared so that a later job starts its own waiting time instead of inheriting an old one.
void CHalbrinSequenceBase::FlushJobHeldByCommand() {
  if (m_dwHeldByCommandTick == 0) return;
  if (!IsJobPending() || m_bJobAwaitsConnection) {
    m_dwHeldByCommandTick = 0;
    return;
  }
  FlushCopyJob();
}

// An empty request counts as no job, just like a missing one.
bool CHalbrinSequenceBase::IsJobPending() const { return m_bstrQueuedJob && !m_bstrQueuedJob->empty(); }

bool CHalbrinSequenceBase::IsCommandRunning() const { return m_pCommands->AnyRunning(); }

// Returns true when the job was handed over and also when it is still held for a running command;
// false means there was nothing to send or the connection is awaited. A caller cannot tell from
// true that the queue is now empty.
bool CHalbrinSequenceBase::FlushCopyJob() {
  if (!IsJobPending()) return false;
  if (m_bJobAwaitsConnection) return false;  // an answer asked before the router went
  m_Job.Pass();
  // The job before ended while its last command still ran (machine services answered late): this
  // job waits for that command, for as long as a command may take, rather than being refused.
  if (m_Job.ReadyForJob() && IsCommandRunning()) {
    const win::DWORD now = win::GetTickCount();
    // Zero is reserved for "not held", so a tick count of exactly 0 is stored as 1. The first
    // refusal sets the start and later calls leave it, so the bound runs from the first attempt.
    if (m_dwHeldByCommandTick == 0) m_dwHeldByCommandTick = now ? now : 1;
    // Unsigned subtraction stays right when the tick count wraps: held since 0xFFFFFFF0 and now
    // 0x10 gives 32 ms. Once kCopyCommandMs has passed, the job goes to Submit even if the command
    // still runs.
    if (now - m_dwHeldByCommandTick < kCopyCommandMs) {
      Trace("CHalbrinSB: the job waits for the last command of the job before");
      return true;
    }
  }
  m_dwHeldByCommandTick = 0;
  // The text is copied and the queue emptied before Submit, so the job is no longer pending while
  // it is being submitted and cannot be flushed twice.
  const std::string job = *m_bstrQueuedJob;
  m_bstrQueuedJob.reset();
  LogText(LOG_TYPE_TRACE, "CHalbrinSB: Submitting", job);
  // The account number is used up only by a job that Submit accepts; after a refusal it is kept.
  if (m_Job.Submit(job)) m_iAccountNumber = 0;
  return true;
}

void CHalbrinSequenceBase::RegisterJobEvents() {
  // The job's news comes by these: made again where they failed.
  RegisterEvents(EventSet::JobAndStatus);
}

void CHalbrinSequenceBase::AskJobState() {
  m_Job.StateAsked();  // asked again a bound later while nothing comes
  RegisterEvents();  // those that failed
  // The copies made with the state: a status told from the answer carries the copier's count.
  RequestJobAttributes({jobanswers::kAttrJobState, jobanswers::kAttrSetsCompleted});
}

// Settles a pending job when the connection has been made again. One that was waiting for this
// connection is released and the copier woken for it; any other was queued on the earlier
// connection and is failed with an error to the UI.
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
  FailQueuedJob(function, CLogException(1002, "Error submitting job - Submit job failed", Bstr(detail)));
}

// Clears the queue and each reason for holding it before the error is posted, so that a new job
// can be queued afterwards with no leftover wait or recheck. Without a pending job it does
// nothing, so a repeated call posts no second error.
void CHalbrinSequenceBase::FailQueuedJob(const char* function, const CLogException& e) {
  if (!IsJobPending()) return;
  m_bstrQueuedJob.reset();
  m_bJobAwaitsConnection = false;
  m_dwPowerSaverRecheck = 0;
  m_dwHeldByCommandTick = 0;
  e.Log(function);
  PostErrReturn(function, e);
}

void CHalbrinSequenceBase::FailJobOfGoneRouter() {
  // Read before the reset below, after which IsJobPending would answer false. The hold tick is
  // left alone here; FlushJobHeldByCommand clears it once it finds no job pending.
  const bool queued = IsJobPending();
  if (!m_Job.Running() && !queued) return;
  m_bstrQueuedJob.reset();
  m_bJobAwaitsConnection = false;
  if (m_Job.Running()) {
    m_Job.RouterGone();
    return;
  }
  const CLogException e(1002, "Error submitting job - Submit job failed", Bstr("the router went away before the job went"));
  e.Log("ProcessConnectionStatus");
  PostErrReturn("ProcessConnectionStatus", e);
}

void CHalbrinSequenceBase::PostJobStatus() { m_Job.Notified(m_JobAttNotify); }

void CHalbrinSequenceBase::OnJobEvent() { m_Job.JobEvent(m_JobNotify); }

void CHalbrinSequenceBase::PostJobValidation() {
  const CJobDetails& d = m_Job.Details();
  SendToLvl2(FormatJobValidation(d.m_iJobId, d.m_iJobValidationError));
}

// The completion reason counts only in job state 7. State 7 with reason 2 and detail 5 is sent as
// Terminated with 5; state 6 with the same values is sent as Plain with detail 0. The last
// argument is true while a job is running that m_Job does not yet count as proven.
void CHalbrinSequenceBase::PostJobStatusDetails() {
  const CJobDetails& d = m_Job.Details();
  JobDetailForm form = JobDetailForm::Plain;
  if (d.m_iJobState == 7 && d.m_nCompletionReason == 1) form = JobDetailForm::Errors;
  if (d.m_iJobState == 7 && d.m_nCompletionReason == 2) form = JobDetailForm::Terminated;
  SendToLvl2(FormatJobStatusDetails(d.m_strJobStatus, form, form == JobDetailForm::Plain ? 0 : d.m_nCompletionDetail,
                                    d.m_iJobId, d.m_iDocumentId, d.m_iQuantityCompleted, d.m_iOriginals,
                                    d.m_iTrayInUse, m_Job.Running() && !m_Job.Proven()));
}

void CHalbrinSequenceBase::RequestJobResources() {
  Trace("CHalbrinSB: trying to determine required resources");
  RequestJobAttribute(kAttrMarkResourcesProvided);
}

void CHalbrinSequenceBase::RequestJobAttribute(int attribute) { RequestJobAttributes({attribute}); }

void CHalbrinSequenceBase::RequestJobAttributes(std::initializer_list<int> attributes) {
  RequestJobAttributes(m_Job.Details().m_iServiceId, m_Job.Details().m_iJobId, attributes);
}

// Takes the ids from the caller instead of m_Job's details, so a job other than the current one
// can be asked about.
void CHalbrinSequenceBase::AskStateOf(int service, int job) {
  RequestJobAttributes(service, job, {jobanswers::kAttrJobState, jobanswers::kAttrSetsCompleted});
}

void CHalbrinSequenceBase::RequestJobAttributes(int service, int job, std::initializer_list<int> attributes) {
  // The fixed text is 83 characters and each int takes at most 11, so 105 and the terminator fit
  // in 128. The attributes are appended to a std::string instead, as their number is not bounded.
  char head[128];
  std::snprintf(head, sizeof head,
                "<jobId>\n    <service>%d</service>\n    <job>%d</job>\n</jobId>\n<attributes array=\"true\">\n",
                service, job);
  std::string params = head;
  for (const int attribute : attributes) params += "    <value>" + std::to_string(attribute) + "</value>\n";
  params += "</attributes>\n<pinNumber/>\n";
  // Sent as the session's own request, so that TakeOwnAnswer can match the answer by request type
  // and parameters.
  SendOwnRequest("CopyJobLOAValuesV1", params, false);
}

bool CHalbrinSequenceBase::ProcessJobStateAnswer(const Bstr& text) { return m_Job.StateAnswer(text); }

// A pending job is checked first, so Follow is not even tried then. Both refusals raise the same
// "already in progress" error, which ProcessCopyJobStatus catches and posts.
void CHalbrinSequenceBase::FollowJobLostWithLink(int job, int copies) {
  if (IsJobPending() || !m_Job.Follow(job, copies)) throw CLogException(1001, kJobInProgress, Bstr());
}

// Handles a follow, pause, resume, delete or cancel request. Each malformed request raises an
// exception that ends in the handler at the bottom, which logs and posts it; true is returned
// regardless.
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
    // Needed for each action, though only "follow" reads the value; the others act on the job
    // m_Job holds.
    if (!status.getAttribute("jobid")) throw CLogException(1, "Malformed copy-job-status (no jobid attribute)", Bstr());
    if (*action == "follow") {
      const std::string id = *status.getAttribute("jobid");
      char* end = nullptr;
      const long job = std::strtol(id.c_str(), &end, 10);
      // The whole text must be a positive number: "12" passes, while "12a" stops at the "a" and is
      // refused, as are "0" and "-3".
      if (id.empty() || *end != '\0' || job <= 0 || job > INT32_MAX)
        throw CLogException(1, "Malformed copy-job-status (bad jobid)", request);
      // Stays 0 when the attribute is absent. A given count must be at least 1, so 0 can only mean
      // that none was named.
      long copies = 0;
      if (const std::optional<std::string> asked = status.getAttribute("copies")) {
        copies = std::strtol(asked->c_str(), &end, 10);
        if (asked->empty() || *end != '\0' || copies <= 0 || copies > INT32_MAX)
          throw CLogException(1, "Malformed copy-job-status (bad copies)", request);
      }
      FollowJobLostWithLink(static_cast<int>(job), static_cast<int>(copies));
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
    m_Job.Control(command);
  } catch (const CLogException& e) {
    e.Log("ProcessCopyJobStatus");
    PostErrReturn("ProcessCopyJobStatus", e);
  }
  return true;
}

namespace {
// The integer at a path below the node; a missing or non-numeric one raises `error`.
int IntBelow(const xml::Node& node, const char* path, const char* error) {
  // A DomError leaves the node empty, so a bad path and a missing element both end in the one
  // exception below, with the parent's XML as its detail.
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

// Turns a tray's position into its number, or 0 if the configuration does not know it. The three
// ids are read first, so a malformed tray throws before the costly configuration fetch.
int CHalbrinSequenceBase::LookUpTrayNumber(const xml::Node& tray) {
  const int train = IntBelow(tray, "mId/trainPosition", "Can't get train");
  const int stack = IntBelow(tray, "mId/stackPosition", "Can't get stack");
  const int location = IntBelow(tray, "tLocation", "Can't get tLocation");
  int number = 0;
  if (!CMachineConfigSequence::GetTrayNumFromTrayId(FetchMachineConfig(), train, stack, location, &number)) return 0;
  return number;
}

// False means only that the text is another kind of answer. Once the type fits, true is returned
// even if parsing fails, as the answer is used up.
bool CHalbrinSequenceBase::ProcessCopyJobAVPSeq(const Bstr& text) {
  if (!IsResponseType(text, "CopyJobAVPSeq")) return false;
  LogText(LOG_TYPE_TRACE, "Got CopyJobAVPSeq", *text);
  // Asked while the job was held, answered once it has ended: news of a job before, not told.
  int job = 0;
  const CJobDetails& details = m_Job.Details();
  if (jobanswers::AnswerAbout(text, kAttrMarkResourcesProvided, &job) && (!m_Job.Running() || job != details.m_iJobId)) {
    Trace("CHalbrinSB: the resources of a job no longer followed: not told");
    return true;
  }
  try {
    const xml::Document doc = Load(text);
    xml::NodeList resources;
    try {
      // The 491 in the path is kAttrMarkResourcesProvided written out; the two must change
      // together.
      resources = doc.documentElement().selectNodes("//value[attribute=\"491\"]//*/markResourcesProvided/value");
    } catch (const xml::DomError&) {
    }
    if (resources.length() == 0) throw CLogException("Can't get MARKRESOURCESPROVIDED", Bstr());
    // A copy, because looking up a tray runs a nested sequence in the middle of the loop; each
    // message then carries the same status text.
    const std::string status = details.m_strJobStatus;
    for (std::size_t i = 0; i < resources.length(); ++i) {
      const xml::Node r = resources.item(i);
      const int state = IntBelow(r, "resourceState", "Can't get resourceState");
      // In job state 12 only what is lacking is told: of two resources in states 0 and 2, the
      // first is skipped and the second is sent as not available. In other job states both are
      // sent.
      const bool available = state == 0 || state == 1 || state == 5;
      if (details.m_iJobState == 12 && available) continue;
      const int kind = IntBelow(r, "resource/markResourceType", "Can't get markResourceType");
      if (kind == 1) {
        SendToLvl2(FormatJobStatusStaples(status, available));
        continue;
      }
      // Ends the loop: messages for earlier resources have already gone, and later ones are not
      // told.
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
        // An unknown paper selection is passed over and the loop goes on, unlike an unknown
        // resource type.
        default:
          break;
      }
    }
  } catch (const CLogException& e) {
    // Logged only; no error return is posted here.
    e.Log("ProcessCopyJobAVPSeq");
  }
  return true;
}
