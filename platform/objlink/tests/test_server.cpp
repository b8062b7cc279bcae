// Test server for the two-process tests.
//   test_server /Embedding        serves the test class (single use when handed a channel)
//   test_server client            a client: takes the running test object, advises a sink, sets
//                                 itself as the object's peer, prints "ready" and waits
//   test_server peer <socket>     as uid 65534: connects and asks for an object; exit 0 when the
//                                 server closes the connection without an answer, 77 when the
//                                 user cannot be switched
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "test_iface.h"

using namespace win;
using namespace testobj;

namespace {
DWORD g_mainThread = 0;
DWORD g_rotCookie = 0;
ITestObj* g_registered = nullptr;

class Factory : public IClassFactory {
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
    if (outer) return CLASS_E_NOAGGREGATION;
    ITestObj* obj = NewTestObj();
    if (g_rotCookie == 0 && SUCCEEDED(RegisterActiveObject(obj, CLSID_TestMulti, ACTIVEOBJECT_WEAK, &g_rotCookie))) {
      g_registered = obj;
    }
    HRESULT hr = obj->QueryInterface(iid, out);
    obj->Release();
    return hr;
  }
  HRESULT LockServer(bool) override { return S_OK; }
};

void Note(const char* what) {
  if (const char* path = std::getenv("OBJLINK_TEST_LOG")) {
    std::ofstream(path, std::ios::app) << what << " " << ::getpid() << "\n";
  }
}

// The class served from a thread that ends, without reading it, once a call has come for it;
// the process lives on.
int ServeFromAThreadThatEnds() {
  static Factory factory;
  std::thread home([] {
    CoInitialize();
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_TestMulti, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie))) {
      Note("failed");
      return;
    }
    Note("start");
    MSG msg;
    while (!PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) Sleep(5);
    Note("unread");
  });
  home.join();
  for (;;) Sleep(1000);
}

int Serve() {
  if (const char* log = std::getenv("OBJLINK_TEST_LOG");
      log != nullptr && ::access((std::string(log) + ".home-ends").c_str(), F_OK) == 0) {
    return ServeFromAThreadThatEnds();
  }
  CoInitialize();
  g_mainThread = GetCurrentThreadId();
  SetOnObjectDestroyed([](ITestObj* o) {
    if (o == g_registered) {
      RevokeActiveObject(g_rotCookie);
      g_registered = nullptr;
    }
  });
  SetOnLastObject([] { PostThreadMessage(g_mainThread, WM_QUIT, 0, 0); });
  static Factory factory;
  const bool single = std::getenv("OBJLINK_CHANNEL_FD") != nullptr;
  DWORD cookie = 0;
  HRESULT hr = CoRegisterClassObject(single ? CLSID_TestSingle : CLSID_TestMulti, &factory, CLSCTX_LOCAL_SERVER,
                                     single ? REGCLS_SINGLEUSE : REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) {
    Note("failed");
    return 1;
  }
  Note("start");
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  CoRevokeClassObject(cookie);
  Note("end");
  return 0;
}

int Client() {
  CoInitialize();
  ComPtr<IUnknown> unk;
  if (FAILED(GetActiveObject(CLSID_TestMulti, nullptr, unk.Out()))) return 2;
  ComPtr<ITestObj> obj;
  ComPtr<IConnectionPointContainer> cpc;
  ComPtr<IConnectionPoint> cp;
  if (FAILED(unk.As(IID_ITestObj, &obj)) || FAILED(unk.As(IID_IConnectionPointContainer, &cpc)) ||
      FAILED(cpc->FindConnectionPoint(DIID_ITestEvents, cp.Out()))) {
    return 3;
  }
  auto* sink = new Sink;
  std::uint32_t cookie = 0;
  if (FAILED(cp->Advise(sink, &cookie))) return 4;
  ITestObj* mine = NewTestObj();
  if (FAILED(obj->SetPeer(mine))) return 5;
  std::printf("ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  return 0;
}
int Peer(const char* path) {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
  // A creation request on the root object.
  char frame[4 + 1 + 4 + 4 + 16 + 4 + 4] = {};
  const std::uint32_t len = sizeof frame - 4, call = 1, method = 1;
  std::memcpy(frame, &len, 4);
  frame[4] = 1;
  std::memcpy(frame + 5, &call, 4);
  std::memcpy(frame + 29, &method, 4);
  // The server may have closed already: a failed write counts as closed too.
  if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame)) {
    return errno == EPIPE || errno == ECONNRESET ? 0 : 4;
  }
  char c;
  const ssize_t r = ::read(fd, &c, 1);
  return r == 0 || (r < 0 && errno == ECONNRESET) ? 0 : 5;
}
}  // namespace

int main(int argc, char** argv) {
  RegisterTestInterfaces();
  // Fault reports of the stand-in go to a file beside the test's log.
  SetObjLinkLog([](unsigned type, const char* text) {
    if (const char* path = std::getenv("OBJLINK_TEST_LOG")) {
      std::ofstream(std::string(path) + ".faults", std::ios::app) << type << " " << text << "\n";
    }
  });
  if (argc > 1 && std::strcmp(argv[1], "/Embedding") == 0) return Serve();
  if (argc > 1 && std::strcmp(argv[1], "client") == 0) return Client();
  if (argc > 2 && std::strcmp(argv[1], "peer") == 0) return Peer(argv[2]);
  std::fprintf(stderr, "usage: %s /Embedding | client\n", argv[0]);
  return 2;
}
