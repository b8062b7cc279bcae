#include "CopyJob.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "BridgeLog.h"
#include "BridgeState.h"
#include "CopyJobText.h"
#include "CopyRequestSeqs.h"
#include "MachineConfigSequence.h"
#include "common/LogWanted.h"
#include "common/XmlTagHelpers.h"
#include "platform/xml.h"
#include "xmlutil/KivoErrorMgr.h"
#include "xmlutil/XmlScanner.h"

const char* const kCopyJobBusyAnswer =
    "<Error><number>1001</number><description>Error submitting job - job already in progress</description></Error>";

namespace {

constexpr const char* kAccountInfo =
    "<accountInfo>\n<JBAAccountId>\n<encoding><SEAscii>0</SEAscii></encoding>\n<bytes>00</bytes>\n</JBAAccountId>\n"
    "<JBAUserId>\n<encoding><SEAscii>0</SEAscii></encoding>\n<bytes>00</bytes>\n</JBAUserId>\n</accountInfo>\n";

// A job's id text, and the parameters of the commands that name it.
std::string JobIdText(int service, int job) {
  return "<jobId>\n    <service>" + std::to_string(service) + "</service>\n    <job>" + std::to_string(job) +
         "</job>\n</jobId>\n";
}

std::string JobParams(const std::string& jobId) {
  return "<params>\n<serviceId>3</serviceId>\n" + jobId + kAccountInfo + "</params>\n";
}

constexpr const char* kBasicCopy = "//copy-job//basic-copy";
// What the commands of one copy job share. Guarded by its lock; `running` is set for the
// whole of one command.
struct CopyJobContext {
  std::mutex lock;
  Bstr jobId;
  Bstr docId;
  Bstr submitJobParams;
  Bstr submitInputParams;
  int platenMode = 0;
  bool running = false;
  // The running command waits for the copier's answer to the job's creation; the session gave
  // that creation up (its wait ran out first).
  bool creating = false;
  bool creationAbandoned = false;
  // A connection was made while it waited: the copier may number its jobs again.
  bool creationRenumbered = false;
};

CopyJobContext& Context() {
  static CopyJobContext context;
  return context;
}

// Drops the kept texts of the last job; the caller holds the context's lock.
void ForgetJob(CopyJobContext& c) {
  c.jobId.reset();
  c.docId.reset();
  c.submitJobParams.reset();
  c.submitInputParams.reset();
}

Bstr Kept(Bstr CopyJobContext::*field) {
  CopyJobContext& c = Context();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.*field;
}

void Keep(Bstr CopyJobContext::*field, Bstr value) {
  CopyJobContext& c = Context();
  std::lock_guard<std::mutex> hold(c.lock);
  c.*field = std::move(value);
}

// The answer of a request sent that got none within its wait.
Bstr NoAnswerText() {
  return CKivoErrorMgr::BuildError(CKivoErrorMgr::ErrorInfo(
      9005, Bstr("the copier's answer did not come within the request's wait"), Bstr(kBridgeErrorOwner)));
}

// An answer to the job's creation that names the job: its service and job numbers.
bool NamesJob(const Bstr& answer) {
  for (const char* path : {"/jobId/service/", "/jobId/job/"}) {
    const Bstr v = GetXmlPath(answer, path);
    if (!v || v->empty() || !std::isdigit(static_cast<unsigned char>((*v)[0]))) return false;
  }
  return true;
}

std::string AttributeText(const Bstr& id, bool document, int attribute, const std::string& member) {
  char head[160];
  std::snprintf(head, sizeof head, "\t  <value>\n\t      <id>%d</id>\n\t      <value>\n\t\t  <attribute>%d</attribute>\n",
                attribute, attribute);
  const char* unionName = document ? "CopyDocumentUnionUnion" : "CopyJobUnionUnion";
  return "<params>\n" + Str(id) + "<attributes>\n" + head + "\t\t  <" + unionName + ">\n" + member + "\t\t  </" +
         unionName + ">\n" + "\t      </value>\n\t  </value>\n</attributes>\n<validate>false</validate>\n" +
         "<pinNumber></pinNumber>\n</params>";
}

}  // namespace

void CCommandAnswer::Set(const Bstr& answer) {
  std::lock_guard<std::mutex> hold(lock_);
  answer_ = answer;
  ended_ = true;
}

bool CCommandAnswer::Ended() const {
  std::lock_guard<std::mutex> hold(lock_);
  return ended_;
}

Bstr CCommandAnswer::Answer() const {
  std::lock_guard<std::mutex> hold(lock_);
  return answer_;
}

// ---------------------------------------------------------------------------------------------
// Commands

Bstr CCopyJob::Main(const Bstr& text) {
  {
    CopyJobContext& c = Context();
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.running) {
      PostLogMessage(LOG_TYPE_ERROR, "CCopyJob - a copy-job command still runs; this one is refused");
      const Bstr busy(kCopyJobBusyAnswer);
      if (answerSlot_) answerSlot_->Set(busy);
      return busy;
    }
    c.running = true;
  }
  Bstr answer = RunCommand(text);
  {
    CopyJobContext& c = Context();
    std::lock_guard<std::mutex> hold(c.lock);
    c.running = false;
  }
  if (answerSlot_) answerSlot_->Set(answer);
  if (IsLogWanted()) PostLogMessage(LOG_TYPE_TRACE, "CCopyJob - the command " + Str(GetRootName(text)) + " ended");
  return answer;
}

Bstr CCopyJob::RunCommand(const Bstr& text) {
  if (GetElementByTag("copy-job", text, false)) return CreateCopyJob(text);
  const Bstr params = GetElementByTag("submit", text, true);
  if (GetElementByTag("pauseJob", text, false)) return PauseJob(params);
  if (GetElementByTag("stopJob", text, false)) return StopJob(params);
  if (GetElementByTag("resumeJob", text, false)) return ResumeJob(params);
  if (GetElementByTag("runJob", text, false)) return RunJob();
  if (GetElementByTag("releaseJob", text, false)) return ReleaseJob();
  return Bstr("Invalid Job request");
}

Bstr CCopyJob::CreateCopyJob(const Bstr& request) {
  const int platen = BstrToInt(getAttribute("platen", kBasicCopy, request));
  {
    CopyJobContext& c = Context();
    std::lock_guard<std::mutex> hold(c.lock);
    c.platenMode = platen;
  }
  Bstr out;
  if (platen != 2 && !CreateJob(&out)) return out;
  if (!CreateDocument(&out)) {
    DeleteFailedJob();
    return out;
  }
  const std::string jobId = Str(Kept(&CopyJobContext::jobId));
  const std::string docId = Str(Kept(&CopyJobContext::docId));
  Keep(&CopyJobContext::submitJobParams, JobParams(jobId));
  Keep(&CopyJobContext::submitInputParams, "<params>\n" + jobId + docId + kAccountInfo + "</params>\n");
  if (!SendJobAttributes(request, &out) || !SendDocAttributes(request, &out)) {
    DeleteFailedJob();
    return out;
  }
  return Bstr("success");
}

// A job that the copier created is withdrawn when its copy job fails.
void CCopyJob::DeleteFailedJob() {
  const Bstr jobId = Kept(&CopyJobContext::jobId);
  if (!GetXmlPath(jobId, "/jobId/service/")) return;
  PostLogMessage(LOG_TYPE_TRACE, "CCopyJob - deleting the job of a failed copy job");
  CCopyDeleteJobSeq del;
  RunChild(del, Bstr(JobParams(*jobId)));
}

bool CCopyJob::CreateJob(Bstr* out) {
  {
    CopyJobContext& c = Context();
    std::lock_guard<std::mutex> hold(c.lock);
    c.jobId.reset();
    c.creating = true;
    c.creationAbandoned = false;
    c.creationRenumbered = false;
  }
  CCopyCreateJobSeq seq;
  const Bstr answer = RunChild(seq, Bstr());
  bool abandoned = false, renumbered = false;
  {
    CopyJobContext& c = Context();
    std::lock_guard<std::mutex> hold(c.lock);
    c.creating = false;
    abandoned = std::exchange(c.creationAbandoned, false);
    renumbered = std::exchange(c.creationRenumbered, false);
  }
  if (!NamesJob(answer)) {
    // No job to set up: nothing more is asked of the copier for it (never job 0).
    LogText(LOG_TYPE_ERROR, "CCopyJob - the job's creation names no job; nothing more is sent for it", Str(answer));
    if (out) *out = answer;
    return false;
  }
  if (renumbered) {
    // The number it names may be another program's job on a copier switched off and on since.
    LogText(LOG_TYPE_ERROR,
            "CCopyJob - the job's creation was answered after a connection made since; the job it names is "
            "left as it is",
            *answer);
    if (out) *out = NoAnswerText();
    return false;
  }
  Keep(&CopyJobContext::jobId, answer);
  if (abandoned) {
    // The session has ended the job as not started: the job the copier made after all goes.
    LogText(LOG_TYPE_ERROR, "CCopyJob - the job's creation was answered after the session gave it up; the job is deleted",
            *answer);
    DeleteFailedJob();
    CopyJobContext& c = Context();
    {
      std::lock_guard<std::mutex> hold(c.lock);
      ForgetJob(c);
    }
    if (out) *out = NoAnswerText();
    return false;
  }
  SendJobDefaults();
  return true;
}

bool CCopyJob::CreateDocument(Bstr* out) {
  const Bstr params("<params>\n" + Str(Kept(&CopyJobContext::jobId)) + "</params>\n");
  Keep(&CopyJobContext::docId, Bstr());
  CCopyCreateDocSeq seq;
  Bstr answer = RunChild(seq, params);
  Keep(&CopyJobContext::docId, answer);
  if (NoAnswer(answer)) {
    if (out) *out = answer;
    return false;
  }
  SendDocDefaults();
  return true;
}

Bstr CCopyJob::RunJob() {
  const Bstr jobParams = Kept(&CopyJobContext::submitJobParams);
  if (!jobParams) return Bstr();
  const int platen = GetPlatenMode();
  if (platen == 1) return SubmitInput();
  if (platen == 2) {
    Bstr input = SubmitInput();
    if (NoAnswer(input) || NeverReachedCopier(input)) return input;
    Bstr output = SubmitOutput();
    return *input + Str(output);
  }
  return SubmitJob();
}

Bstr CCopyJob::SubmitInput() {
  CCopySubmitInputSeq seq;
  return RunChild(seq, Kept(&CopyJobContext::submitInputParams));
}

namespace {
template <class Submit>
Bstr SubmitThenPromote(CCopyJob& job, const Bstr& params, Bstr (CCopyJob::*run)(CSequenceBase&, const Bstr&)) {
  Submit submit;
  Bstr answer = (job.*run)(submit, params);
  // A submission the copier may not have taken, or never had, is not promoted: it would refuse
  // the promotion.
  if (CCopyJob::NoAnswer(answer) || CCopyJob::NeverReachedCopier(answer)) return answer;
  CCopyPromoteJobNextSeq promote;
  return *answer + Str((job.*run)(promote, params));
}
}  // namespace

Bstr CCopyJob::SubmitJob() {
  return SubmitThenPromote<CCopySubmitJobSeq>(*this, Kept(&CopyJobContext::submitJobParams), &CCopyJob::RunChild);
}

Bstr CCopyJob::ReleaseJob() {
  const Bstr jobParams = Kept(&CopyJobContext::submitJobParams);
  if (!jobParams) return Bstr();
  CCopyPromoteJobNextSeq promote;
  return RunChild(promote, jobParams);
}

Bstr CCopyJob::SubmitOutput() {
  return SubmitThenPromote<CCopySubmitOutputSeq>(*this, Kept(&CopyJobContext::submitJobParams), &CCopyJob::RunChild);
}

Bstr CCopyJob::PauseJob(const Bstr& params) {
  CCopyPauseJobSeq seq;
  return RunChild(seq, params ? params : Kept(&CopyJobContext::submitJobParams));
}

Bstr CCopyJob::ResumeJob(const Bstr& params) {
  CCopyResumeJobSeq seq;
  return RunChild(seq, params ? params : Kept(&CopyJobContext::submitJobParams));
}

Bstr CCopyJob::StopJob(const Bstr& params) {
  CCopyDeleteJobSeq seq;
  return RunChild(seq, params ? params : Kept(&CopyJobContext::submitJobParams));
}

Bstr CCopyJob::RunChild(CSequenceBase& child, const Bstr& params) {
  CopyContext(&child);
  Bstr answer = child.Main(params);
  // A request that got no answer answers 9005: told apart from a value the job refused itself
  // (null, nothing sent).
  return answer ? answer : NoAnswerText();
}

void CCopyJob::ClearStatics(bool force) {
  CopyJobContext& c = Context();
  std::lock_guard<std::mutex> hold(c.lock);
  if (c.running) {
    PostLogMessage(LOG_TYPE_ERROR, "CCopyJob::ClearStatics - a copy-job command still runs; its job is kept");
    return;
  }
  if (!force && c.platenMode == 1) return;
  ForgetJob(c);
}

bool CCopyJob::AbandonCreation() {
  CopyJobContext& c = Context();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!c.running || !c.creating) return false;
  c.creationAbandoned = true;
  return true;
}

void CCopyJob::CopierRenumbered() {
  CopyJobContext& c = Context();
  std::lock_guard<std::mutex> hold(c.lock);
  if (c.running && c.creating) c.creationRenumbered = true;
}

bool CCopyJob::KeepFollowedJob(int service, int job) {
  CopyJobContext& c = Context();
  std::lock_guard<std::mutex> hold(c.lock);
  if (c.running) return false;
  const std::string jobId = JobIdText(service, job);
  c.jobId = jobId;
  c.docId.reset();
  c.submitJobParams = JobParams(jobId);
  c.submitInputParams.reset();
  c.platenMode = 0;
  return true;
}

std::string CCopyJob::DeleteCommand(int service, int job) {
  return "<stopJob/><submit>" + JobParams(JobIdText(service, job)) + "</submit>";
}

Bstr CCopyJob::GetJobIdText() { return Kept(&CopyJobContext::jobId); }
Bstr CCopyJob::GetDocIdText() { return Kept(&CopyJobContext::docId); }

int CCopyJob::GetPlatenMode() {
  CopyJobContext& c = Context();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.platenMode;
}

bool CCopyJob::NoAnswer(const Bstr& answer) {
  return !answer || answer->empty() || answer->find("<number>9005</number>") != std::string::npos;
}

namespace {
// The numbers of machine services' own errors in the answer (source owner TarnelMachSvcs).
std::vector<int> MachineServicesErrors(const Bstr& answer) {
  std::vector<int> numbers;
  if (!answer) return numbers;
  const std::string& text = *answer;
  for (std::size_t at = text.find("<Error>"); at != std::string::npos; at = text.find("<Error>", at + 1)) {
    const std::size_t end = text.find("</Error>", at);
    const std::string error = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (error.find("<sourceOwner>TarnelMachSvcs</sourceOwner>") == std::string::npos) continue;
    const Bstr number = GetXmlPath(Bstr(error + "</Error>"), "/Error/number/");
    numbers.push_back(number ? std::atoi(number->c_str()) : 0);
  }
  return numbers;
}

// Machine services refused the call before it left the PC: it could not start it, the link was not
// up or being upgraded, or the request could not be converted.
bool NeverLeftPc(int n) { return n == 9007 || n == 9025 || n == 9056 || (n >= 9028 && n <= 9045); }
}  // namespace

bool CCopyJob::NeverReachedCopier(const Bstr& answer) {
  const std::vector<int> numbers = MachineServicesErrors(answer);
  return std::any_of(numbers.begin(), numbers.end(), NeverLeftPc);
}

bool CCopyJob::MayHaveReachedCopier(const Bstr& answer) {
  const std::vector<int> numbers = MachineServicesErrors(answer);
  return std::any_of(numbers.begin(), numbers.end(), [](int n) { return !NeverLeftPc(n); });
}

bool CCopyJob::LinkWentWith(const Bstr& answer) {
  const std::vector<int> numbers = MachineServicesErrors(answer);
  return std::find(numbers.begin(), numbers.end(), 9025) != numbers.end();
}

bool CCopyJob::IsCommandRunning() {
  CopyJobContext& c = Context();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.running;
}

// ---------------------------------------------------------------------------------------------
// Shared helpers

Bstr CCopyJob::getAttribute(const char* name, const char* xpath, const Bstr& request) {
  if (!name || !xpath || !request) {
    PostLogMessage(LOG_TYPE_ERROR, "getAttribute - NULL parameter");
    return Bstr();
  }
  xml::Document doc;
  try {
    doc = xml::Document::Create();
  } catch (const xml::DomError&) {
    PostLogMessage(LOG_TYPE_ERROR, "getAttribute - can't cocreateinstance");
    return Bstr();
  }
  if (!doc.setProperty("SelectionLanguage", "XPath") || !doc.loadXML(*request)) {
    PostLogMessage(LOG_TYPE_ERROR, "getAttribute - can't loadxml");
    return Bstr();
  }
  xml::Node node = doc.selectSingleNode(xpath);
  if (!node) return Bstr();
  return node.getAttribute(name);
}

Bstr CCopyJob::getTray(const Bstr& trayNum) {
  const int num = BstrToInt(trayNum);
  CMachineConfigSequence seq;
  const Bstr config = RunChild(seq, Bstr());
  int train = 0, stack = 0, location = 0;
  if (!CMachineConfigSequence::GetTrayIdFromTrayNum(config, num, &train, &stack, &location)) {
    char info[64];
    std::snprintf(info, sizeof info, "CCopyJob::getTray - Can't find tray %d", num);
    LogText(LOG_TYPE_ERROR, info, Str(config));
    return Bstr();
  }
  char text[200];
  std::snprintf(text, sizeof text,
                "<mId>\n\r    <trainPosition>%d</trainPosition>\n\r    <stackPosition>%d</stackPosition>\n\r</mId>\n\r"
                "<tLocation>%d</tLocation>\n\r",
                train, stack, location);
  return Bstr(text);
}

Bstr CCopyJob::SendJobAttribute(int attribute, const std::string& member) {
  CCopyJobSOASeq seq;
  return RunChild(seq, Bstr(AttributeText(Kept(&CopyJobContext::jobId), false, attribute, member)));
}

Bstr CCopyJob::SendDocAttribute(int attribute, const std::string& member) {
  CCopyDocSOASeq seq;
  return RunChild(seq, Bstr(AttributeText(Kept(&CopyJobContext::docId), true, attribute, member)));
}

void CCopyJob::SendDefaultBlocks(bool document, const char* family, const DefaultBlock* blocks, int count) {
  char head[160];
  if (document) {
    const Bstr docId = Kept(&CopyJobContext::docId);
    const Bstr doc = GetXmlPath(docId, "/docId/document/");
    std::snprintf(head, sizeof head,
                  "    <docId>\n\t <service>%d</service>\n\t <job>%d</job>\n\t <document>%d</document>\n    </docId>\n", 3,
                  BstrToInt(GetXmlPath(Kept(&CopyJobContext::jobId), "/jobId/job/")), BstrToInt(doc));
  } else {
    std::snprintf(head, sizeof head, "    <jobId>\n\t <service>%d</service>\n\t <job>%d</job>\n    </jobId>\n", 3,
                  BstrToInt(GetXmlPath(Kept(&CopyJobContext::jobId), "/jobId/job/")));
  }
  PostLogMessage(LOG_TYPE_TRACE, std::string(document ? "Setting doc defaults for " : "Setting job defaults for ") + family);
  const char* unionName = document ? "CopyDocumentUnionUnion" : "CopyJobUnionUnion";
  std::unique_ptr<CCopyRequestSeq> seq;
  if (document) {
    seq = std::make_unique<CCopyDocSOASeq>();
  } else {
    seq = std::make_unique<CCopyJobSOASeq>();
  }
  for (int b = 0; b < count; ++b) {
    std::string text = std::string("<params>\n") + head + "    <attributes>\n";
    for (int i = 0; i < blocks[b].count; ++i) {
      const DefaultValue& v = blocks[b].values[i];
      char value[160];
      std::snprintf(value, sizeof value, "\t <value>\n\t     <id>%d</id>\n\t     <value>\n\t\t <attribute>%d</attribute>\n",
                    v.attribute, v.attribute);
      text += std::string(value) + "\t\t <" + unionName + ">\n" + v.member + "\t\t </" + unionName + ">\n" +
              "\t     </value>\n\t </value>\n";
    }
    text += "    </attributes>\n    <validate>false</validate>\n    <pinNumber></pinNumber>\n</params>\n";
    char info[48];
    std::snprintf(info, sizeof info, "    sending %s block %d...", document ? "doc" : "job", b + 1);
    LogText(LOG_TYPE_TRACE, info, text);
    RunChild(*seq, Bstr(text));
  }
}
