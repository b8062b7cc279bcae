// standin-router: test equipment that stands in for the router. It offers the router's service
// object with a client channel and a connection manager, answers envelopes from a script, and
// takes commands on standard input.
//
//   standin-router [--script FILE] [--record FILE]
//
// Script lines: "REQUEST-TYPE<TAB>RESPONSE-TYPE<TAB>RETURN-VALUE-LIST" answers that request with a
// TarnelResponse; "REQUEST-TYPE<TAB>ERROR text" answers it with an Errors element. Requests without
// a line get no answer. The record file gets one line per event: "init", "open <document>", "close
// <id>", "request <type>" (line breaks in texts written as \n). Commands: "status TEXT" fires
// ConnStatusChange; "notify TEXT" sends TEXT to every client channel ("\n" escapes); "stall" holds
// its apartment (it prints "stalled") until "resume"; "quit" ends the program (the end of the input
// does not). It prints "ready" once it is registered.
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/TarnelClientLibP.h"
#include "platform/objlink.h"
#include "xmlutil/XmlScanner.h"

using namespace win;
using namespace tarnel;

namespace {

std::map<std::string, std::string> g_script;
std::string g_recordPath;
std::vector<ConnectionPoint*> g_clientPoints;
std::vector<ConnectionPoint*> g_mgrPoints;

std::string OneLine(std::string s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

void Record(const std::string& line) {
  if (g_recordPath.empty()) return;
  std::ofstream(g_recordPath, std::ios::app) << OneLine(line) << "\n";
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

void SendToClients(const std::string& text) {
  for (ConnectionPoint* cp : g_clientPoints) {
    cp->ForEachSink([&](IUnknown* sink) -> HRESULT {
      ComPtr<IKivoXmlNotifyP> n;
      if (FAILED(sink->QueryInterface(IID_IKivoXmlNotifyP, n.OutVoid()))) return S_OK;
      return n->XmlNotify(Bstr(text), 0);
    });
  }
}

void FireStatus(const std::string& status) {
  for (ConnectionPoint* cp : g_mgrPoints) {
    cp->ForEachSink([&](IUnknown* sink) { return FireConnStatusChange(sink, Bstr("12345678"), Bstr(status)); });
  }
}

std::string Answer(const std::string& envelope) {
  const Bstr type = GetXmlPath(Bstr(envelope), "/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
  if (!type) return {};
  Record("request " + *type);
  auto it = g_script.find(*type);
  if (it == g_script.end()) return {};
  std::string block;
  if (it->second.rfind("ERROR ", 0) == 0) {
    block = "<Errors ver=\"1.0\"><Error><number>1</number><description>" + it->second.substr(6) +
            "</description></Error></Errors>\n";
  } else {
    const std::size_t tab = it->second.find('\t');
    if (tab == std::string::npos) return {};
    block = "<TarnelResponse>\n<kivores:ResponseType>" + it->second.substr(0, tab) +
            "</kivores:ResponseType>\n<kivores:ReturnValueList>" + it->second.substr(tab + 1) +
            "</kivores:ReturnValueList>\n</TarnelResponse>\n";
  }
  std::string out = envelope;
  const std::size_t at = out.find("</TarnelRequest>");
  if (at == std::string::npos) return {};
  out.insert(at + std::string("</TarnelRequest>").size(), "\n" + block);
  return out;
}

// An object with interface I and one connection point for the interface PointIid; its points
// are listed in `points` while it lives.
template <class I, const IID& Iid, const IID& PointIid>
class WithPoint : public I, public IConnectionPointContainer {
 public:
  explicit WithPoint(std::vector<ConnectionPoint*>* points) : points_(points) { points_->push_back(&point_); }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == Iid) {
      *out = static_cast<I*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) {
      std::erase(*points_, &point_);
      point_.Clear();
      delete this;
    }
    return n;
  }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (iid != PointIid) return CONNECT_E_NOCONNECTION;
    point_.AddRef();
    *out = &point_;
    return S_OK;
  }

 protected:
  virtual ~WithPoint() = default;

 private:
  std::vector<ConnectionPoint*>* points_;
  std::atomic<ULONG> refs_{1};
  ConnectionPoint point_{static_cast<I*>(this), PointIid};
};

class ClientChannel final : public WithPoint<IKivoXmlNotifyP, IID_IKivoXmlNotifyP, IID_IKivoXmlNotifyP> {
 public:
  ClientChannel() : WithPoint(&g_clientPoints) {}
  HRESULT XmlNotify(const Bstr& message, std::int32_t) override {
    if (!message) return S_OK;
    if (message->find("<type>Init</type>") != std::string::npos) {
      Record("init");
      return S_OK;
    }
    const std::string answer = Answer(*message);
    if (!answer.empty()) {
      PostToApartment(GetCurrentThreadId(), [answer] { SendToClients(answer); });
    }
    return S_OK;
  }
};

class ConnMgr final : public WithPoint<IMachConnMgrP, IID_IMachConnMgrP, DIID_IMachConnMgrNotifyP> {
 public:
  ConnMgr() : WithPoint(&g_mgrPoints) {}
  HRESULT OpenMachConnection(const Bstr& connInfo, Bstr* ret) override {
    Record("open " + connInfo.value_or(""));
    if (ret) *ret = Bstr("12345678");
    // As the router: the connection comes up after the call, then its document is announced.
    const std::string doc = connInfo.value_or("");
    PostToApartment(GetCurrentThreadId(), [doc] {
      FireStatus("\t<status><connected/></status>\n");
      std::string withId = doc;
      const std::size_t at = withId.find('>');
      if (at != std::string::npos) {
        withId.insert(at + 1, "<TarnelClientLibInfo><MachId>50000001</MachId></TarnelClientLibInfo>");
      }
      SendToClients("<ClientResp>\n\t<type>DefaultConnInfo</type>\n\t<data>" + withId + "</data>\n</ClientResp>\n");
    });
    return S_OK;
  }
  HRESULT CloseMachConnection(const Bstr& id) override {
    Record("close " + id.value_or(""));
    return S_OK;
  }
  HRESULT Reconnect(const Bstr&, Bstr* ret) override {
    if (ret) *ret = Bstr("12345678");
    return S_OK;
  }
};

class Service : public ComObject<IKivoXmlServiceP, IID_IKivoXmlServiceP> {
 public:
  HRESULT GetClientInterface(IUnknown** out) override { return Give(static_cast<IKivoXmlNotifyP*>(new ClientChannel), out); }
  HRESULT GetMachineInterface(IUnknown**) override { return E_NOTIMPL; }
  HRESULT GetBasicInterface(IUnknown**) override { return E_NOTIMPL; }
  HRESULT GetConnMgrInterface(IUnknown** out) override { return Give(static_cast<IMachConnMgrP*>(new ConnMgr), out); }

 private:
  static HRESULT Give(IUnknown* object, IUnknown** out) {
    if (!out) {
      object->Release();
      return E_INVALIDARG;
    }
    *out = object;
    return S_OK;
  }
};

std::mutex g_stallLock;
std::condition_variable g_stallEnds;
bool g_stalled = false;

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--record") g_recordPath = argv[i + 1];
    if (a == "--script") {
      std::ifstream in(argv[i + 1]);
      std::string line;
      while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos) g_script[line.substr(0, tab)] = Unescape(line.substr(tab + 1));
      }
    }
  }
  CoInitialize();
  RegisterTarnelInterfaces();
  ComPtr<IKivoXmlServiceP> service = ComPtr<IKivoXmlServiceP>::Adopt(new Service);
  DWORD cookie = 0;
  if (FAILED(RegisterActiveObject(service.get(), kServiceProgId, ACTIVEOBJECT_STRONG, &cookie))) {
    std::fprintf(stderr, "standin-router: cannot register\n");
    return 2;
  }
  const DWORD self = GetCurrentThreadId();
  std::thread([self] {
    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line)) {
      quit = line == "quit";
      if (line.rfind("status ", 0) == 0) {
        const std::string t = Unescape(line.substr(7));
        PostToApartment(self, [t] { FireStatus(t); });
      } else if (line.rfind("notify ", 0) == 0) {
        const std::string t = Unescape(line.substr(7));
        PostToApartment(self, [t] { SendToClients(t); });
      } else if (line == "stall") {
        {
          std::lock_guard<std::mutex> hold(g_stallLock);
          g_stalled = true;
        }
        PostToApartment(self, [] {
          std::printf("stalled\n");
          std::fflush(stdout);
          std::unique_lock<std::mutex> hold(g_stallLock);
          g_stallEnds.wait(hold, [] { return !g_stalled; });
        });
      } else if (line == "resume") {
        std::lock_guard<std::mutex> hold(g_stallLock);
        g_stalled = false;
        g_stallEnds.notify_all();
      }
    }
    // Without input the router keeps serving until it is stopped.
    if (quit) PostThreadMessage(self, WM_QUIT, 0, 0);
  }).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  RevokeActiveObject(cookie);
  std::_Exit(0);
}
