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

class ScriptedSession : public CHalbrinSequenceBase {
 public:
  std::vector<std::string> commands;
  // One per command; "" is no result, which the drop hands back as an empty text.
  std::deque<std::string> answers;
  std::string jobIdText = "<jobId><service>3</service><job>17</job></jobId>";
  std::string docIdText = "<docId><service>3</service><job>17</job><document>1</document></docId>";

 protected:
  Bstr RunCopyJobCommand(const std::string& command, std::shared_ptr<CCommandAnswer> answer) override {
    commands.push_back(command);
    const Bstr result(answers.empty() ? std::string("<success/>") : answers.front());
    if (!answers.empty()) answers.pop_front();
    // The command of this number runs on past its wait; the others end with their answer.
    if (static_cast<int>(commands.size()) == outrunCommand) {
      commandRunning = true;
      outrun = answer;
    } else if (answer) {
      answer->Set(result);
    }
    return result;
  }
  // The run's short wait ends as the whole wait would: with the scripted answer.
  Bstr StartCopyJobCommand(const std::string& command, std::shared_ptr<CCommandAnswer> answer) override {
    return RunCopyJobCommand(command, answer);
  }
  bool GiveUpCreation() override {
    if (!creationUnanswered) return false;
    creationGivenUp = true;
    return true;
  }
  win::DWORD ChainSilentMs() const override { return silentMs; }
  Bstr FetchMachineConfig() override {
    return Bstr("<trayInfo><value><trayNum>4</trayNum><trayId><mId><trainPosition>1</trainPosition><stackPosition>2"
                "</stackPosition></mId><tLocation><TLTray2>12</TLTray2></tLocation></trayId></value></trayInfo>");
  }
  void KeptJobIds(Bstr* job, Bstr* doc) override {
    *job = Bstr(jobIdText);
    *doc = Bstr(docIdText);
  }

 public:
  bool commandRunning = false;  // a command of the job before still runs
  int outrunCommand = 0;        // the number of the command (from 1) that runs past its wait
  std::shared_ptr<CCommandAnswer> outrun;  // its answer, set when it ends
  // The command running past its wait ends with its own answer.
  void EndOutrun(const std::string& answer) {
    commandRunning = false;
    if (outrun) outrun->Set(Bstr(answer));
    outrun.reset();
  }
  bool creationUnanswered = false;  // the creation running past its wait has no answer yet
  bool creationGivenUp = false;     // the session gave it up
  win::DWORD silentMs = 0;      // how long a request into the chain has waited unanswered

 protected:
  bool IsCommandRunning() const override { return commandRunning; }
};

class CopyJobFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pSessionApp = &app_;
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
  // The session ready for a job, none run before, nothing told.
  void SessionWithoutAJob() {
    session_.m_bJobRunning = false;
    session_.m_bReadyForJob = true;
    session_.commands.clear();
    app_.sent.clear();
  }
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
