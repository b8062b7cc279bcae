// A router client of the benches' own roles (a child process of a bench): a client channel of the
// running router with the role's sink advised on it, and the loop that serves the sink's calls
// until the bench closes the role's stdin.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "clientlib/TarnelClientLibP.h"

namespace benchclient {

using namespace win;
using namespace tarnel;

class RouterClient {
 public:
  RouterClient() {
    CoInitialize();
    RegisterTarnelInterfaces();
  }
  RouterClient(const RouterClient&) = delete;
  RouterClient& operator=(const RouterClient&) = delete;
  // The sink outlives this object. Once it is unadvised, the router's release of the sink comes
  // back as a call posted to this thread: it is taken here, so that none is left queued (and the
  // sink leaked) when the role ends right after.
  ~RouterClient() {
    if (!sink_) return;
    AfxConnectionUnadvise(channel_.get(), IID_IKivoXmlNotifyP, sink_, true, cookie_);
    const DWORD start = GetTickCount();
    while (Holders(sink_) > holders_ && GetTickCount() - start < 10000) {  // only a guard against a hang
      MsgWaitForMultipleObjects(0, nullptr, false, 50, QS_ALLINPUT);
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    }
  }

  // A new client channel of the running router with sink advised on it; false when the router's
  // objects are not there.
  bool Attach(IUnknown* sink) {
    holders_ = Holders(sink);
    ComPtr<IUnknown> unk;
    ComPtr<IKivoXmlServiceP> service;
    if (FAILED(GetActiveObject(CLSID_TarnelClientLibP, nullptr, unk.Out())) ||
        FAILED(unk.As(IID_IKivoXmlServiceP, &service)) || FAILED(service->GetClientInterface(channel_.Out())) ||
        FAILED(channel_.As(IID_IKivoXmlNotifyP, &send_)) ||
        !AfxConnectionAdvise(channel_.get(), IID_IKivoXmlNotifyP, sink, true, &cookie_)) {
      return false;
    }
    sink_ = sink;
    return true;
  }

  bool Send(const std::string& document) {
    return SUCCEEDED(send_->XmlNotify(Bstr(document), static_cast<std::int32_t>(cookie_)));
  }

  // Registers for the notifications of one type.
  bool Register(const std::string& type) {
    return Send(
        "<TarnelDoc>\n\t<TarnelNotifyRequest>\n\t\t<kivoreq:RequestType>RegisterForNotify</kivoreq:RequestType>\n"
        "\t\t<kivoreq:ParameterList array = \"true\"><value>" +
        type + "</value></kivoreq:ParameterList>\n\t</TarnelNotifyRequest>\n</TarnelDoc>\n");
  }

  // Serves the sink's calls on this thread until stdin closes.
  static void ServeUntilStdinCloses() {
    const DWORD self = GetCurrentThreadId();
    std::thread([self] {
      char c;
      while (::read(STDIN_FILENO, &c, 1) > 0) {
      }
      PostThreadMessage(self, WM_QUIT, 0, 0);
    }).detach();
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  }

 private:
  // The references the sink has.
  static ULONG Holders(IUnknown* object) {
    object->AddRef();
    return object->Release();
  }

  ComPtr<IUnknown> channel_;
  ComPtr<IKivoXmlNotifyP> send_;
  IUnknown* sink_ = nullptr;
  ULONG holders_ = 0;  // before it was advised
  std::uint32_t cookie_ = 0;
};

}  // namespace benchclient
