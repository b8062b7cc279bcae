// A fake comm pump for the copy job: a thread that takes the envelopes a sequence sends, records
// each request's type and parameter list, and answers it from a script by request type.
#pragma once

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeMessages.h"
#include "PostedText.h"
#include "platform/thread.h"
#include "xmlutil/XmlScanner.h"

struct FakeAnswer {
  enum Kind { Values, Errors, Silent, Unrelated, Echo } kind = Values;  // Echo: the request back unchanged
  std::string text;  // return values, or the content of the Errors element
};

struct RecordedRequest {
  std::string type;
  std::string params;
  std::string envelope;
};

class FakeCommPump {
 public:
  FakeCommPump() {
    thread_ = std::thread([this] { Run(); });
    while (!id_.load()) std::this_thread::yield();
  }
  ~FakeCommPump() {
    win::PostThreadMessage(id_, win::WM_QUIT, 0, 0);
    thread_.join();
  }
  win::DWORD Id() const { return id_; }

  // The answer to every request of that type (until changed).
  void Answer(const std::string& type, FakeAnswer answer) {
    std::lock_guard<std::mutex> hold(lock_);
    standing_[type] = std::move(answer);
  }
  // An answer for the next request of that type only; it goes before the standing one.
  void AnswerOnce(const std::string& type, FakeAnswer answer) {
    std::lock_guard<std::mutex> hold(lock_);
    once_[type].push_back(std::move(answer));
  }
  // Requests without a scripted answer get none.
  void AnswerOnlyScripted() {
    std::lock_guard<std::mutex> hold(lock_);
    onlyScripted_ = true;
  }
  std::vector<RecordedRequest> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> types;
    for (auto& r : Requests()) types.push_back(r.type);
    return types;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.clear();
  }

  // The answer envelope a router gives back: the request block kept, then the response.
  static std::string AnswerEnvelope(const std::string& envelope, const std::string& type, const FakeAnswer& a) {
    std::string out = envelope;
    if (a.kind == FakeAnswer::Errors) {
      const std::size_t at = out.rfind("</TarnelDoc>");
      out.insert(at == std::string::npos ? out.size() : at, "<Errors ver=\"1.0\">" + a.text + "</Errors>\n");
      return out;
    }
    const std::size_t at = out.find("</TarnelRequest>");
    const std::string response = "\n<TarnelResponse xmlns:kivores = \"" + type +
                                 "Reply.xsd\" ver = \"1.0\">\n<kivores:ResponseType>" + type +
                                 "Reply</kivores:ResponseType>\n<kivores:ReturnValueList>\n" + a.text +
                                 "</kivores:ReturnValueList>\n</TarnelResponse>\n";
    if (at != std::string::npos) out.insert(at + 16, response);
    return out;
  }

 private:
  void Run() {
    win::MSG msg;
    win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE);
    id_ = win::GetCurrentThreadId();
    for (;;) {
      while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
        if (msg.message == win::WM_QUIT) return;
        if (msg.message == TMU_PUMP_TO_CLIENTLIB) Handle(*TakePostedText(msg.lParam));
        else if (msg.message == TMU_PUMP_TO_LVL2) TakePostedText(msg.lParam);
      }
      win::MsgWaitForMultipleObjects(0, nullptr, false, 50, win::QS_ALLINPUT);
    }
  }

  void Handle(const std::string& envelope) {
    const Bstr env(envelope);
    const bool notify = !XmlPathExists(env, "/TarnelDoc/TarnelRequest");
    const char* block = notify ? "/TarnelDoc/TarnelNotifyRequest/" : "/TarnelDoc/TarnelRequest/";
    const std::string type = GetXmlPath(env, (std::string(block) + "kivoreq:RequestType/").c_str()).value_or("");
    const std::string params = GetXmlPath(env, (std::string(block) + "kivoreq:ParameterList/").c_str()).value_or("");
    const std::string thread = GetXmlPath(env, "/TarnelDoc/TarnelLvl1Info/ThreadID/").value_or("0");
    FakeAnswer answer;
    {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back({type, params, envelope});
      auto once = once_.find(type);
      if (once != once_.end() && !once->second.empty()) {
        answer = once->second.front();
        once->second.pop_front();
      } else if (auto s = standing_.find(type); s != standing_.end()) {
        answer = s->second;
      } else if (onlyScripted_) {
        answer.kind = FakeAnswer::Silent;
      }
    }
    const auto to = static_cast<win::DWORD>(std::strtoul(thread.c_str(), nullptr, 16));
    if (answer.kind == FakeAnswer::Silent) return;
    if (answer.kind == FakeAnswer::Echo) {
      PostText(to, TMU_DROP_MACHINE_MSG, envelope);
      return;
    }
    if (answer.kind == FakeAnswer::Unrelated) {
      PostText(to, TMU_DROP_MACHINE_MSG, AnswerEnvelope("<TarnelDoc><TarnelRequest><kivoreq:RequestType>Other</kivoreq:RequestType></TarnelRequest></TarnelDoc>", "Other", {}));
    }
    PostText(to, TMU_DROP_MACHINE_MSG, AnswerEnvelope(envelope, type, answer));
  }

  std::thread thread_;
  std::atomic<win::DWORD> id_{0};
  std::mutex lock_;
  std::map<std::string, FakeAnswer> standing_;
  std::map<std::string, std::deque<FakeAnswer>> once_;
  std::vector<RecordedRequest> requests_;
  bool onlyScripted_ = false;
};

// A machine configuration answer: trays 1 to 5, tray n at train 1, stack n, location n + 10.
inline std::string FakeMachineConfig() {
  std::string trays = "<trayInfo array=\"true\">\n";
  for (int n = 1; n <= 5; ++n) {
    const std::string s = std::to_string(n);
    trays += "<value><trayNum>" + s + "</trayNum><trayId><mId><trainPosition>1</trainPosition><stackPosition>" + s +
             "</stackPosition></mId><tLocation><TLTray" + s + ">" + std::to_string(n + 10) + "</TLTray" + s +
             "></tLocation></trayId><mediumSize><feedDirection>210</feedDirection><crossFeedDirection>297" +
             "</crossFeedDirection></mediumSize><mediumColor><MCWhite>0</MCWhite></mediumColor><mediumWeight>80" +
             "</mediumWeight><mediumType><MTStandard>0</MTStandard></mediumType><trayAssignment>0</trayAssignment>" +
             "<trayPriority>" + s + "</trayPriority></value>\n";
  }
  return trays + "</trayInfo>\n";
}

// Answers a copier gives to a copy job that goes well.
inline void ScriptCopier(FakeCommPump& pump) {
  pump.Answer("CopyCreateJobV1", {FakeAnswer::Values, "<service>3</service>\n<job>17</job>\n"});
  pump.Answer("CopyCreateDocumentV1", {FakeAnswer::Values, "<service>3</service>\n<job>17</job>\n<document>1</document>\n"});
  for (const char* t : {"CopyJobSOAValuesV1", "CopyDocumentSOAValuesV1", "CopySubmitJobV1", "CopySubmitInputV1",
                        "CopySubmitOutputV1", "CopyPromoteJobNextV1", "CopyDeleteJobV1", "ScanServiceStopV1",
                        "MarkStopV1", "ScanServiceResumeV1", "MarkResumeV1"}) {
    pump.Answer(t, {FakeAnswer::Values, ""});
  }
  pump.Answer("GetMachineConfig", {FakeAnswer::Values, FakeMachineConfig()});
}
