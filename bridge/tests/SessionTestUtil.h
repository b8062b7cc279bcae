// A stand-in for the program around a session, and router answers written as the router writes them.
#pragma once

#include <string>
#include <vector>

#include <utility>

#include "BridgeState.h"
#include "BridgeTestUtil.h"
#include "Config.h"
#include "xmlutil/XmlScanner.h"

class FakeApp : public ISessionApp {
 public:
  std::vector<std::string> sent;
  // Where set, a job's number told before anything else `sent` holds of it (its status still
  // 'unknown', no copy made) goes to `numbered` instead.
  bool keepNumbersApart = false;
  std::vector<std::string> numbered;
  bool SendToUi(const std::string& m) override {
    if (keepNumbersApart && IsNumberFirst(m)) {
      numbered.push_back(m);
      return true;
    }
    sent.push_back(m);
    return true;
  }
  bool IsNumberFirst(const std::string& m) const {
    if (m.find("<job-status status='unknown'>") == std::string::npos ||
        m.find("quantity-completed='0'") == std::string::npos)
      return false;
    const std::size_t at = m.find("jobid='");
    if (at == std::string::npos) return false;
    const std::string id = m.substr(at, m.find('\'', at + 7) + 1 - at);
    for (const std::string& before : sent)
      if (before.find(id) != std::string::npos) return false;
    return true;
  }
  void CloseMainWindow() override {}
  void SetConnectionTitle(bool) override {}
  const CConfig& Config() override { return config; }
  CConfig config;
};

inline std::string Answer(const char* request, const char* params, const char* responseType, const std::string& values) {
  return std::string("<TarnelDoc>\n<TarnelRequest>\n<kivoreq:RequestType>") + request +
         "</kivoreq:RequestType>\n<kivoreq:ParameterList>" + params + "</kivoreq:ParameterList>\n</TarnelRequest>\n" +
         "<TarnelResponse>\n<kivores:ResponseType>" + responseType + "</kivores:ResponseType>\n<kivores:ReturnValueList>" +
         values + "</kivores:ReturnValueList>\n</TarnelResponse>\n</TarnelDoc>\n";
}

inline std::string PowerSaverAnswer(int mode) {
  return Answer("SMServiceLOAValuesV1", "<value>183</value>\n", "SMServiceAVPSeq",
                "<value><value><attribute>183</attribute><value><currentPowerSaverMode><psMode><PSM>" +
                    std::to_string(mode) + "</PSM></psMode></currentPowerSaverMode></value></value></value>");
}

struct RouterRequest {
  std::string type;
  std::string params;
};

// The requests this thread has sent to the router so far (plain and notification requests);
// `take` empties the inbox.
inline std::vector<RouterRequest> RouterRequests(TextInbox& inbox, bool take) {
  PumpUntil([] { return true; });
  win::MSG m;
  while (win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&m);
  std::vector<RouterRequest> out;
  for (auto& i : inbox.items) {
    const Bstr doc(i.text);
    const std::string root =
        std::string("/TarnelDoc/") + (doc->find("<TarnelNotifyRequest") != std::string::npos ? "TarnelNotifyRequest" : "TarnelRequest");
    const Bstr t = GetXmlPath(doc, (root + "/kivoreq:RequestType/").c_str());
    const Bstr p = GetXmlPath(doc, (root + "/kivoreq:ParameterList/").c_str());
    out.push_back({t ? *t : "", p ? *p : ""});
  }
  if (take) inbox.items.clear();
  return out;
}

inline std::vector<std::string> RequestTypes(const std::vector<RouterRequest>& requests) {
  std::vector<std::string> out;
  for (auto& r : requests) out.push_back(r.type);
  return out;
}
