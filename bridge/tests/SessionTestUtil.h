// A stand-in for the program around a session, and router answers written as the router writes them.
#pragma once

#include <string>
#include <vector>

#include "BridgeState.h"
#include "Config.h"

class FakeApp : public ISessionApp {
 public:
  std::vector<std::string> sent;
  bool SendToUi(const std::string& m) override {
    sent.push_back(m);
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
