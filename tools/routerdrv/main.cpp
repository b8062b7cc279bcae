// Driver of the router for tests and by hand.
//   routerdrv /Embedding   the stand-in machine-services document "TarnelMachSvcsP.Document"
//                          (single use): attaches to the router as machine services does, answers
//                          each request in its own envelope with a TarnelResponse, returns the
//                          connection document with ReportedMachineInformation and
//                          "connection_complete", ends after "shutdown_complete". Requests of type
//                          "StandInNotify" send the notification named by their parameter list;
//                          "StandInHang" (and the router's "ClientGone") is never answered;
//                          "StandInPid" is answered with its pid. A connection document holding
//                          <standInQuiet/> is taken and not reported (a copier that never answers).
//   routerdrv client       a client: commands on stdin, one per line: open FILE, reconnect FILE,
//                          close, send FILE, sendtext TEXT (\n for a line feed), repeat N TEXT
//                          (sendtext N times), flood N TEXT (the same from a thread of its own, the
//                          sinks served meanwhile; "flooded <hresult>" once done), sinkdelay MS (the
//                          sink takes MS to answer each document), sinkpace MS (the sink holds each
//                          document, from the second on, as long as the one before and twice the
//                          time it waited for it after letting that one go, at most MS: it stays
//                          slower than the documents come, whatever their pace), held (how long it
//                          holds each now), statusdelay MS (as sinkdelay, for each
//                          ConnStatusChange), quiet (documents are only counted), tally PART (the number
//                          of documents so far holding PART), oneway ID (later sends go through a
//                          one-way channel under the id, hexadecimal), quit. Prints each document and
//                          ConnStatusChange received, with a timestamp, one per line (line feeds
//                          as \n), and "ok <command> <hresult> [<text>]" per command.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/TarnelClientLibP.h"
#include "common/Logger.h"
#include "xmlutil/XmlScanner.h"

using namespace win;
using namespace tarnel;

namespace {

DWORD g_mainThread = 0;
constexpr UINT WM_ANSWER = WM_APP + 1;  // lParam: a std::string* request to answer

std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

void Print(const char* kind, const std::string& text) {
  std::printf("%u %s %s\n", static_cast<unsigned>(GetTickCount()), kind, OneLine(text).c_str());
  std::fflush(stdout);
}

ComPtr<IKivoXmlServiceP> GetService() {
  ComPtr<IUnknown> unk;
  if (FAILED(GetActiveObject(CLSID_TarnelClientLibP, nullptr, unk.Out()))) {
    if (FAILED(CoCreateInstance(CLSID_TarnelClientLibP, nullptr, CLSCTX_ALL, IID_IUnknown, unk.OutVoid()))) return nullptr;
  }
  ComPtr<IKivoXmlServiceP> service;
  unk.As(IID_IKivoXmlServiceP, &service);
  return service;
}

// ---------------------------------------------------------------------------------------------
// The stand-in machine-services document.
// ---------------------------------------------------------------------------------------------

class Sink final : public ComObject<IKivoXmlNotifyP, IID_IKivoXmlNotifyP> {
 public:
  HRESULT XmlNotify(const Bstr& message, std::int32_t) override {
    if (!message) return E_INVALIDARG;
    // Answered from the main thread, outside the router's call.
    if (!PostThreadMessage(g_mainThread, WM_ANSWER, 0, reinterpret_cast<LPARAM>(new std::string(*message)))) return E_FAIL;
    return S_OK;
  }
};

struct Machine {
  ComPtr<IKivoXmlServiceP> service;
  ComPtr<IUnknown> channel;
  ComPtr<IKivoXmlNotifyP> send;
  ComPtr<Sink> sink = ComPtr<Sink>::Adopt(new Sink);
  std::uint32_t cookie = 0;
  bool attached = false;

  bool Attach() {
    service = GetService();
    if (!service || FAILED(service->GetMachineInterface(channel.Out())) || FAILED(channel.As(IID_IKivoXmlNotifyP, &send))) {
      return false;
    }
    attached = AfxConnectionAdvise(channel.get(), IID_IKivoXmlNotifyP, sink.get(), true, &cookie);
    return attached;
  }
  void Send(const std::string& doc) {
    if (send) send->XmlNotify(Bstr(doc), static_cast<std::int32_t>(cookie));
  }
  void Leave() {
    if (attached) AfxConnectionUnadvise(channel.get(), IID_IKivoXmlNotifyP, sink.get(), true, cookie);
    attached = false;
    send.Reset();
    channel.Reset();
    service.Reset();
  }
} g_machine;

std::string Notification(const std::string& type, const std::string& values) {
  return "<?xml version=\"1.0\"?>\n<TarnelDoc>\n\t<TarnelNotifyResponse ver=\"1.0\">\n\t\t<kivores:ResponseType>" + type +
         "</kivores:ResponseType>\n\t\t<kivores:ReturnValueList>" + values +
         "</kivores:ReturnValueList>\n\t</TarnelNotifyResponse>\n</TarnelDoc>\n";
}

void Shutdown() {
  g_machine.Send(Notification("ConnectionStatus", "shutdown_complete"));
  g_machine.Leave();
}

// Runs what is still posted to this thread (releases of objects that lived here).
void Drain() {
  const DWORD until = GetTickCount() + 200;
  while (static_cast<std::int32_t>(GetTickCount() - until) < 0) {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_ANSWER) {
        delete reinterpret_cast<std::string*>(msg.lParam);
      } else if (msg.message != WM_QUIT) {
        DispatchMessage(&msg);
      }
    }
    Sleep(5);
  }
}

void Answer(const std::string& request) {
  const Bstr doc(request);
  const Bstr type = GetXmlPath(doc, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
  if (!type) return;
  // The router's word of a client's going gets no answer, as from machine services.
  if (*type == "StandInHang" || *type == "ClientGone") return;
  if (*type == "StandInNotify") {
    const Bstr which = GetXmlPath(doc, "/TarnelDoc/TarnelRequest/kivoreq:ParameterList/");
    g_machine.Send(Notification(which.value_or(""), "<value>1</value>"));
    return;
  }
  std::string values = "<done>1</done>";
  if (*type == "StandInPid") values = "<pid>" + std::to_string(::getpid()) + "</pid>";
  const std::string response = "\t<TarnelResponse>\n\t\t<kivores:ResponseType>" + *type +
                               "Return</kivores:ResponseType>\n\t\t<kivores:ReturnValueList>" + values +
                               "</kivores:ReturnValueList>\n\t</TarnelResponse>\n";
  const Bstr answer = InsertXmlAtPath(doc, Bstr(response), "/TarnelDoc/$");
  if (answer) g_machine.Send(*answer);
}

class Document final : public ComObject<IKivoXmlNotifyP, IID_IKivoXmlNotifyP> {
 public:
  ~Document() override {
    // Released without a shutdown request: leave the router all the same. Its one document
    // gone, the process ends.
    if (g_machine.attached) Shutdown();
    PostQuitMessage(0);
  }
  HRESULT XmlNotify(const Bstr& message, std::int32_t) override {
    if (!message) return E_INVALIDARG;
    if (XmlPathExists(message, "/TarnelDoc/kivoConxInfo:ConnectionInfo")) {
      if (message->find("<standInQuiet/>") != std::string::npos) return S_OK;
      const Bstr reported = InsertXmlAtPath(
          message,
          Bstr("<ReportedMachineInformation ver=\"1.0\"><serialNumber>STAND-IN</serialNumber><swVersion>1.0</swVersion>"
               "<clientId>1</clientId><sessionKey>2</sessionKey></ReportedMachineInformation>"),
          "/TarnelDoc/kivoConxInfo:ConnectionInfo/$");
      if (!reported) return E_INVALIDARG;
      g_machine.Send(*reported);
      g_machine.Send(Notification("ConnectionStatus", "connection_complete"));
      return S_OK;
    }
    if (GetXmlPath(message, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/") == Bstr("ShutdownTarnelMachSvcs")) {
      Shutdown();
      return S_OK;
    }
    return PostThreadMessage(g_mainThread, WM_ANSWER, 0, reinterpret_cast<LPARAM>(new std::string(*message))) ? S_OK
                                                                                                          : E_FAIL;
  }
};

class DocumentFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (!g_machine.attached && !g_machine.Attach()) return E_FAIL;
    auto* doc = new Document;
    const HRESULT hr = doc->QueryInterface(iid, out);
    doc->Release();
    return hr;
  }
  HRESULT LockServer(bool) override { return S_OK; }
};

int ServeDocument() {
  static DocumentFactory factory;
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(CLSID_TarnelMachSvcsDoc, &factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie))) {
    return 1;
  }
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == WM_ANSWER) {
      std::unique_ptr<std::string> request(reinterpret_cast<std::string*>(msg.lParam));
      Answer(*request);
      continue;
    }
    DispatchMessage(&msg);
  }
  CoRevokeClassObject(cookie);
  Drain();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The client role.
// ---------------------------------------------------------------------------------------------

class ClientSink final : public ComObject<IKivoXmlNotifyP, IID_IKivoXmlNotifyP> {
 public:
  HRESULT XmlNotify(const Bstr& message, std::int32_t) override {
    const DWORD arrived = GetTickCount();
    const std::string text = message.value_or("<null>");
    if (!quiet) Print("doc", text);
    docs.push_back(text);
    if (delayMs > 0) Sleep(delayMs);
    if (paceMaxMs > 0) {
      // Waiting for a document means it came slower than the last was held: hold the next longer.
      if (letGo != 0) heldMs = std::min(paceMaxMs, heldMs + 2 * (arrived - letGo));
      Sleep(heldMs);
      letGo = GetTickCount();
      if (letGo == 0) letGo = 1;
    }
    return S_OK;
  }
  std::size_t Tally(const std::string& part) const {
    return static_cast<std::size_t>(
        std::count_if(docs.begin(), docs.end(), [&](const std::string& d) { return d.find(part) != std::string::npos; }));
  }
  DWORD delayMs = 0;
  DWORD paceMaxMs = 0;
  DWORD heldMs = 0;  // how long the sink holds each document now (sinkpace)
  DWORD letGo = 0;   // when the sink let the last document go (sinkpace); 0: none yet
  bool quiet = false;
  std::vector<std::string> docs;
};

class StatusSink final : public ComObject<IDispatch, IID_IDispatch, DIID_IMachConnMgrNotifyP> {
 public:
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS* p, VARIANT*) override {
    if (id != DISPID_ConnStatusChange || p == nullptr || p->args.size() != 2) return DISP_E_BADPARAMCOUNT;
    Print("status", p->args[1].bstrVal.value_or(""));
    if (delayMs > 0) Sleep(delayMs);
    return S_OK;
  }
  DWORD delayMs = 0;
};

std::mutex g_linesLock;
std::deque<std::string> g_lines;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

int Client() {
  ComPtr<IKivoXmlServiceP> service = GetService();
  if (!service) {
    std::fprintf(stderr, "routerdrv: no router\n");
    return 1;
  }
  ComPtr<IUnknown> channel, manager;
  ComPtr<IKivoXmlNotifyP> send;
  ComPtr<IMachConnMgrP> mgr;
  std::uint32_t c1 = 0, c2 = 0;
  // Sends go here, with this magic: the client channel's, or a one-way channel's.
  ComPtr<IKivoXmlNotifyP> out;
  std::int32_t magic = 0;
  ComPtr<ClientSink> sink = ComPtr<ClientSink>::Adopt(new ClientSink);
  ComPtr<StatusSink> status = ComPtr<StatusSink>::Adopt(new StatusSink);
  if (FAILED(service->GetClientInterface(channel.Out())) || FAILED(channel.As(IID_IKivoXmlNotifyP, &send)) ||
      !AfxConnectionAdvise(channel.get(), IID_IKivoXmlNotifyP, sink.get(), true, &c1) ||
      FAILED(service->GetConnMgrInterface(manager.Out())) || FAILED(manager.As(IID_IMachConnMgrP, &mgr)) ||
      !AfxConnectionAdvise(manager.get(), DIID_IMachConnMgrNotifyP, static_cast<IDispatch*>(status.get()), true, &c2)) {
    std::fprintf(stderr, "routerdrv: the router's objects are not there\n");
    return 1;
  }
  out = send;
  magic = static_cast<std::int32_t>(c1);
  // stdin is read on a thread of its own; each line runs on this thread, which keeps serving calls.
  const DWORD self = GetCurrentThreadId();
  std::thread reader([self] {
    std::string line;
    while (std::getline(std::cin, line)) {
      {
        std::lock_guard<std::mutex> hold(g_linesLock);
        g_lines.push_back(line);
      }
      PostThreadMessage(self, WM_APP + 2, 0, 0);
    }
    {
      std::lock_guard<std::mutex> hold(g_linesLock);
      g_lines.push_back("quit");
    }
    PostThreadMessage(self, WM_APP + 2, 0, 0);
  });
  reader.detach();
  std::printf("ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd != nullptr || msg.message != WM_APP + 2) {
      DispatchMessage(&msg);
      continue;
    }
    std::string next;
    {
      std::lock_guard<std::mutex> hold(g_linesLock);
      if (g_lines.empty()) continue;
      next = g_lines.front();
      g_lines.pop_front();
    }
    const std::string* line = &next;
    const std::size_t space = line->find(' ');
    const std::string cmd = line->substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line->substr(space + 1);
    HRESULT hr = S_OK;
    Bstr ret;
    if (cmd == "open") {
      hr = mgr->OpenMachConnection(Bstr(ReadFile(arg)), &ret);
    } else if (cmd == "reconnect") {
      hr = mgr->Reconnect(Bstr(ReadFile(arg)), &ret);
    } else if (cmd == "close") {
      hr = mgr->CloseMachConnection(Bstr("12345678"));
    } else if (cmd == "send") {
      hr = out->XmlNotify(Bstr(ReadFile(arg)), magic);
    } else if (cmd == "sendtext") {
      hr = out->XmlNotify(Bstr(Unescape(arg)), magic);
    } else if (cmd == "repeat") {
      const std::size_t gap = arg.find(' ');
      const int times = std::atoi(arg.substr(0, gap).c_str());
      const Bstr text(Unescape(gap == std::string::npos ? "" : arg.substr(gap + 1)));
      for (int i = 0; i < times && SUCCEEDED(hr); ++i) hr = out->XmlNotify(text, magic);
    } else if (cmd == "flood") {
      const std::size_t gap = arg.find(' ');
      const int times = std::atoi(arg.substr(0, gap).c_str());
      std::thread([out, magic, times, text = Unescape(gap == std::string::npos ? "" : arg.substr(gap + 1))]() mutable {
        CoInitialize();
        HRESULT result = S_OK;
        for (int i = 0; i < times && SUCCEEDED(result); ++i) result = out->XmlNotify(Bstr(text), magic);
        out.Reset();
        std::printf("%u flooded %d\n", static_cast<unsigned>(GetTickCount()), static_cast<int>(result));
        std::fflush(stdout);
        CoUninitialize();
      }).detach();
    } else if (cmd == "oneway") {
      ComPtr<IUnknown> basic;
      ComPtr<IKivoXmlNotifyP> oneWay;
      hr = service->GetBasicInterface(basic.Out());
      if (SUCCEEDED(hr)) hr = basic.As(IID_IKivoXmlNotifyP, &oneWay);
      if (SUCCEEDED(hr)) {
        out = oneWay;
        magic = static_cast<std::int32_t>(std::strtoul(arg.c_str(), nullptr, 16));
      }
    } else if (cmd == "sinkdelay") {
      sink->delayMs = static_cast<DWORD>(std::atoi(arg.c_str()));
    } else if (cmd == "sinkpace") {
      sink->paceMaxMs = static_cast<DWORD>(std::atoi(arg.c_str()));
      sink->heldMs = 0;
      sink->letGo = 0;
    } else if (cmd == "held") {
      ret = std::to_string(sink->heldMs);
    } else if (cmd == "statusdelay") {
      status->delayMs = static_cast<DWORD>(std::atoi(arg.c_str()));
    } else if (cmd == "quiet") {
      sink->quiet = true;
    } else if (cmd == "tally") {
      ret = std::to_string(sink->Tally(arg));
    } else if (cmd == "quit") {
      break;
    } else {
      hr = E_INVALIDARG;
    }
    std::printf("%u ok %s %d %s\n", static_cast<unsigned>(GetTickCount()), cmd.c_str(), static_cast<int>(hr),
                ret.value_or("").c_str());
    std::fflush(stdout);
  }
  AfxConnectionUnadvise(channel.get(), IID_IKivoXmlNotifyP, sink.get(), true, c1);
  AfxConnectionUnadvise(manager.get(), DIID_IMachConnMgrNotifyP, static_cast<IDispatch*>(status.get()), true, c2);
  out.Reset();
  send.Reset();
  mgr.Reset();
  channel.Reset();
  manager.Reset();
  service.Reset();
  Drain();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CoInitialize();
  g_mainThread = GetCurrentThreadId();
  RegisterTarnelInterfaces();
  if (argc > 1 && (std::strcmp(argv[1], "/Embedding") == 0 || std::strcmp(argv[1], "/Automation") == 0)) {
    return ServeDocument();
  }
  if (argc > 1 && std::strcmp(argv[1], "client") == 0) return Client();
  std::fprintf(stderr, "usage: %s /Embedding | client\n", argv[0]);
  return 2;
}
