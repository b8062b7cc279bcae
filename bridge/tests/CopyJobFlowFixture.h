// The session with its copy-job commands scripted, for the tests of its copy job.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "BridgeProtocol.h"
#include "BridgeTestUtil.h"
#include "CopyJob.h"
#include "HalbrinSequenceBase.h"
#include "SessionTestUtil.h"
#include "xmlutil/XmlScanner.h"

namespace copyjob_flow {

using namespace win;

inline constexpr const char* kJob = "<copy-job>\n<basic-copy quantity='1' stock-tray='1' platen='0'/>\n</copy-job>";

// The drop's answer when the session's wait for a command ran out.
inline constexpr const char* kWaitRanOut =
    "<Error><number>9005</number><sourceOwner>HalbrinClient</sourceOwner></Error>";

// An err-return whose reason is the bridge's own (the job did not reach the copier, 9008, or the
// copier does not describe it, 9009), which the UI never says as the copier's error.
inline bool IsOwnErr(const std::string& m, int id, int reason) {
  return m.find("<errorId>" + std::to_string(id) + "</errorId>") != std::string::npos &&
         m.find("&lt;number&gt;" + std::to_string(reason) + "&lt;/number&gt;") !=
             std::string::npos &&
         m.find("sourceOwner&gt;HalbrinClient&lt;/sourceOwner") != std::string::npos;
}

// The copy job's commands scripted: each answered in turn, one of them running on past its wait.
class ScriptedCommands : public ICopyJobCommands {
 public:
  std::vector<std::string> commands;
  // One per command; "" is no result, which the drop hands back as an empty text.
  std::deque<std::string> answers;
  std::string jobIdText = "<jobId><service>3</service><job>17</job></jobId>";
  std::string docIdText = "<docId><service>3</service><job>17</job><document>1</document></docId>";
  bool commandRunning = false;  // a command (of the job before, or the one running on) still runs
  int outrunCommand = 0;        // the number of the command (from 1) that runs past its wait
  std::shared_ptr<CCommandAnswer> outrun;  // its answer, set when it ends
  bool creationUnanswered = false;  // the creation running past its wait has no answer yet
  bool creationGivenUp = false;     // the session gave it up
  int platenMode = 0;

  // The command running past its wait ends with its own answer.
  void EndOutrun(const std::string& answer) {
    commandRunning = false;
    if (outrun) outrun->Set(Bstr(answer));
    outrun.reset();
  }

  // The short wait ends as the whole wait would: with the scripted answer.
  Bstr Run(const std::string& command, win::DWORD, const std::shared_ptr<CCommandAnswer>& answer) override {
    // One command at a time, as the copy job runs them: nothing reaches the copier.
    if (commandRunning) {
      if (answer) answer->Set(Bstr(kCopyJobBusyAnswer));
      return Bstr(kCopyJobBusyAnswer);
    }
    commands.push_back(command);
    const Bstr result(answers.empty() ? std::string("<success/>") : answers.front());
    if (!answers.empty()) answers.pop_front();
    if (static_cast<int>(commands.size()) == outrunCommand) {
      commandRunning = true;
      outrun = answer;
    } else if (answer) {
      answer->Set(result);
    }
    return result;
  }
  bool AnyRunning() const override { return commandRunning; }
  bool GiveUpCreation() override {
    if (!creationUnanswered) return false;
    creationGivenUp = true;
    return true;
  }
  void KeptJobIds(Bstr* job, Bstr* doc) override {
    *job = Bstr(jobIdText);
    *doc = Bstr(docIdText);
  }
  int PlatenMode() const override { return platenMode; }
  bool KeepFollowedJob(int, int) override { return !commandRunning; }
  void Renumbered() override { renumbered = true; }
  bool renumbered = false;  // a connection was made as the copier's numbering may change
  void Forget(bool) override {}
};

// The session with its copy-job commands scripted and the job's clock in the test's hands.
class ScriptedSession : public CHalbrinSequenceBase, public ScriptedCommands {
 public:
  ScriptedSession() {
    UseCommands(this);
    m_Job.SetClock([this] { return now; });
  }
  win::DWORD now = win::GetTickCount();
  win::DWORD silentMs = 0;  // how long a request into the chain has waited unanswered

 protected:
  win::DWORD ChainSilentMs() const override { return silentMs; }
  Bstr FetchMachineConfig() override {
    return Bstr("<trayInfo><value><trayNum>4</trayNum><trayId><mId><trainPosition>1</trainPosition><stackPosition>2"
                "</stackPosition></mId><tLocation><TLTray2>12</TLTray2></tLocation></trayId></value></trayInfo>");
  }
};

// An answer to the job-state question for job 17: a state with its processing state, held reason
// or completion reason (-1: none), or no attributes at all (the copier has no such job).
inline std::string JobStateAnswer(int state, int processing = -1, int held = -1, int completion = -1,
                           bool refused = false) {
  std::string union_;
  if (processing >= 0)
    union_ =
        "<jobProcessingState><JPS>" + std::to_string(processing) + "</JPS></jobProcessingState>";
  if (held >= 0)
    union_ =
        "<jobHeldReason><value><JHR>" + std::to_string(held) + "</JHR></value></jobHeldReason>";
  if (completion >= 0)
    union_ = "<jobCompletionReason><jobCompletionReason><JCR>" + std::to_string(completion) +
             "</JCR></jobCompletionReason></jobCompletionReason>";
  const std::string values =
      state < 0 ? ""
                : "<value><id>13</id><value><attribute>13</"
                  "attribute><CopyJobUnionUnion><jobState><dpaJobState><JS>" +
                      std::to_string(state) + "</JS></dpaJobState><JobStateUnion>" + union_ +
                      "</JobStateUnion></jobState></CopyJobUnionUnion></value></value>";
  std::string a = Answer(
      "CopyJobLOAValuesV1",
      "<jobId><service>3</service><job>17</job></jobId><attributes array=\"true\"><value>13</value>"
      "</attributes>",
      "CopyJobAVPSeq", values);
  if (refused)
    a.insert(a.find("</TarnelDoc>"), "<Errors><Error><number>9007</number></Error></Errors>\n");
  return a;
}

// The job-state question answered with what machine services could not read (the copier's reply
// decoded to nothing): its own error 9004.
inline std::string UnreadableStateAnswer() {
  std::string a = JobStateAnswer(-1);
  a.insert(a.find("</TarnelDoc>"),
           "<Errors><Error><sourceOwner>TarnelMachSvcs</sourceOwner><number>9004</number></Error></Errors>\n");
  return a;
}

// The copies made and asked, as the copier's answer to the job-state question counts them.
inline std::string WithCopies(std::string answer, int made, int requested = 30) {
  answer.insert(answer.find("</kivores:ReturnValueList>"),
                "<value><id>192</id><value><attribute>192</attribute><CopyJobUnionUnion><setscompleted>"
                "<setsCompleted>" + std::to_string(made) + "</setsCompleted><setsRequested>" +
                    std::to_string(requested) + "</setsRequested></setscompleted></CopyJobUnionUnion></value></value>");
  return answer;
}

// The copier's answer to a deletion it took.
inline constexpr const char* kDeletionTaken = "<results><ok>0</ok></results>";

inline bool AsksJobState(const std::vector<RouterRequest>& requests) {
  return std::any_of(requests.begin(), requests.end(), [](const RouterRequest& r) {
    return r.type == "CopyJobLOAValuesV1" &&
           r.params.find("<value>13</value>") != std::string::npos;
  });
}

class CopyJobFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pSessionApp = &app_;
    // The number each job is told by as it is numbered, before its run: kept apart.
    app_.keepNumbersApart = true;
    session_.m_dwCommPumpThreadId = GetCurrentThreadId();
    Requests();
  }
  void TearDown() override {
    Requests();
    g_pSessionApp = nullptr;
  }
  std::vector<std::string> Requests() { return RequestTypes(RouterRequests(inbox_, true)); }
  void Receive(const std::string& element) {
    session_.ProcessReceivedData(
        Bstr("<received>\n<client-request request-type='copy-job'>\n" + element + "\n</client-request>\n</received>"));
  }
  // The session ready for a job (the copier numbered its jobs again), none run before, nothing told.
  void SessionWithoutAJob() {
    session_.m_Job.Connected();
    // A cut run's job outlives the connection: a copier that no longer has it ends it.
    if (session_.m_Job.Running()) session_.m_Job.StateAnswer(Bstr(JobStateAnswer(-1)));
    session_.commands.clear();
    app_.sent.clear();
    app_.numbered.clear();
  }
  // The session following job 17, submitted and run, its state as notified.
  void RunningJob(int state = 3, int processing = 1) {
    SessionWithoutAJob();
    Receive(kJob);
    Awake();
    NotifyJobState(state, processing);
    Requests();
    session_.commands.clear();
    app_.sent.clear();
  }
  const CJobDetails& Job() const { return session_.m_Job.Details(); }
  // The copier's notification of job 17's state (and its processing state) as the session takes it.
  void NotifyJobState(int state, int processing) {
    CCopyJobAttNotifyParams& n = session_.m_JobAttNotify;
    n.m_nJobId = 17;
    n.m_nMessageKind = CCopyJobAttNotifyParams::kJobState;
    n.m_nJobState = state;
    n.m_nProcessingState = processing;
    session_.PostJobStatus();
  }
  // The copier woke up: the queued job is submitted.
  void Awake() { PowerSaver(0); }
  // The power-saver answer; its info message to the UI is left out of app_.sent.
  void PowerSaver(int mode) {
    ASSERT_TRUE(session_.DispatchServiceAnswer(Bstr(PowerSaverAnswer(mode))));
    std::erase(app_.sent, FormatPowerSaverInfo(mode));
  }
  static bool IsErr(const std::string& m, int id, const char* plain) {
    std::string text;
    for (const char* c = plain; *c; ++c) text += *c == '\'' ? std::string("&apos;") : std::string(1, *c);
    return m.find("<errorId>" + std::to_string(id) + "</errorId>") != std::string::npos &&
           m.find("<errorText>" + text + "</errorText>") != std::string::npos;
  }

  TextInbox inbox_;
  FakeApp app_;
  ScriptedSession session_;
};

}  // namespace copyjob_flow
