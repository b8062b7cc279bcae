// logview: a developer's log viewer. Registers under the log viewer's ProgID among the running
// objects, takes every program's logger handed to it, and prints each record as a line:
//   <app> [time] type info | msg
// Options: --exit-after N (end after N records), --disable TYPE (mask off a type on each logger).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/App.h"
#include "common/Logger.h"

using namespace win;

namespace {

// Turns the events of other programs' loggers into lines on standard output. main reads the
// options into these globals, publishes one Viewer and runs a message loop until WM_QUIT. A logger
// handed to the Viewer gets the Viewer's single Sink advised on its notify connection point, and
// the Sink prints what the logger raises. The globals have to be set before the Viewer is
// published, because the Invoke methods of both classes read them.
long g_exitAfter = -1;
long g_disable = 0;
long g_records = 0;
DWORD g_mainThread = 0;

// An absent text gives "", and line breaks become a visible backslash pair, so a record cannot
// spread over several output lines.
std::string Printable(const Bstr& text) {
  std::string out;
  for (char c : text.value_or("")) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Every logger's events.
class Sink final : public ComObject<IDispatch, IID_IDispatch, DIID_ILoggerNotifyP> {
 public:
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS* p, VARIANT*) override {
    if (id == 2) {
      std::printf("LoggerExiting\n");
      std::fflush(stdout);
      return S_OK;
    }
    // The arguments are read by position: 4 is the app, 3 the time, 2 the msg, 1 the info and 0
    // the type.
    if (id != 1 || !p || p->args.size() != 5) return DISP_E_BADPARAMCOUNT;
    std::printf("<%s> [%08x] %d %s | %s\n", Printable(p->args[4].bstrVal).c_str(),
                static_cast<unsigned>(p->args[3].lVal), p->args[0].lVal, Printable(p->args[1].bstrVal).c_str(),
                Printable(p->args[2].bstrVal).c_str());
    std::fflush(stdout);
    // Records are counted only with --exit-after. With N = 2 the second record makes 2 >= 2 and
    // posts WM_QUIT; N = 0 ends at the first record too. Posting instead of exiting here lets main
    // revoke and unadvise.
    if (g_exitAfter >= 0 && ++g_records >= g_exitAfter) PostThreadMessage(g_mainThread, WM_QUIT, 0, 0);
    return S_OK;
  }

};

struct Registered {
  ComPtr<IConnectionPoint> cp;
  std::uint32_t cookie = 0;
};

// The viewer object: dispatch id 1 RegisterLogger(logger, name) -> boolean.
class Viewer final : public ComObject<IDispatch, IID_IDispatch> {
 public:
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS* p, VARIANT* result) override {
    if (id != 1) return DISP_E_MEMBERNOTFOUND;
    if (!p || p->args.size() != 2 || !p->args[0].punkVal || p->args[1].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    const std::string name = Printable(p->args[1].bstrVal);
    ComPtr<IConnectionPointContainer> cpc;
    Registered r;
    HRESULT hr = p->args[0].punkVal.As(IID_IConnectionPointContainer, &cpc);
    if (SUCCEEDED(hr)) hr = cpc->FindConnectionPoint(DIID_ILoggerNotifyP, r.cp.Out());
    if (SUCCEEDED(hr)) hr = r.cp->Advise(sink_.get(), &r.cookie);
    // The mask is an extra: hr is not touched here, so a logger without ILoggerP still counts as
    // registered.
    if (SUCCEEDED(hr) && g_disable != 0) {
      ComPtr<ILoggerP> logger;
      if (SUCCEEDED(p->args[0].punkVal.As(IID_ILoggerP, &logger))) logger->DisableLog(g_disable);
    }
    std::printf("registered %s%s\n", name.c_str(), SUCCEEDED(hr) ? "" : " (advise failed)");
    std::fflush(stdout);
    // Only advised loggers are kept, so UnadviseAll has a connection point and a cookie for each
    // entry.
    if (SUCCEEDED(hr)) loggers_.push_back(std::move(r));
    if (result) *result = VARIANT::Bool(SUCCEEDED(hr));
    return S_OK;
  }
  void UnadviseAll() {
    for (auto& r : loggers_) r.cp->Unadvise(r.cookie);
    loggers_.clear();
  }

  ComPtr<Sink> sink_ = ComPtr<Sink>::Adopt(new Sink);
  std::vector<Registered> loggers_;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit-after") == 0 && i + 1 < argc) {
      g_exitAfter = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--disable") == 0 && i + 1 < argc) {
      g_disable = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--exit-after N] [--disable TYPE]\n", argv[0]);
      return 2;
    }
  }
  if (!RuntimeFolderServes("logview")) return 1;
  CoInitialize();
  // Sink posts WM_QUIT to this thread, so its id must be known before a logger can register.
  g_mainThread = GetCurrentThreadId();
  RegisterLoggerInterfaces();
  ComPtr<Viewer> viewer = ComPtr<Viewer>::Adopt(new Viewer);
  DWORD cookie = 0;
  if (FAILED(RegisterActiveObject(viewer.get(), kLogViewerProgId, ACTIVEOBJECT_STRONG, &cookie))) {
    std::fprintf(stderr, "logview: another log viewer runs already\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  // Revoked first, so that no new logger finds the viewer while the registered ones are let go.
  RevokeActiveObject(cookie);
  viewer->UnadviseAll();
  return 0;
}
