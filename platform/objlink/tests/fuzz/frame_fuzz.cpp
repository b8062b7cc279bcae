// Bytes from a peer on a served channel: whatever they are, the process answers or closes the
// channel; nothing else happens.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "test_iface.h"

using namespace win;
using namespace testobj;

namespace {

// Feeds each fuzz input to a served class over a socket pair and runs until the served end closes.
// The far end is named in OBJLINK_CHANNEL_FD before the class is registered; the input is then
// written and the near end shut for writing, so the reader sees end of stream. One thread then
// alternates between dispatching messages and draining answers.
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
  // Fixed counts: the factory is a function static, so no Release may destroy it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown*, REFIID iid, void** out) override {
    ITestObj* obj = NewTestObj();
    HRESULT hr = obj->QueryInterface(iid, out);
    // Drops the creation reference; if QueryInterface failed, nothing else holds the object.
    obj->Release();
    return hr;
  }
  HRESULT LockServer(bool) override { return S_OK; }
};

bool Setup() {
  RegisterTestInterfaces();
  CoInitialize();
  SetObjLinkLog([](unsigned, const char*) {});
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = Setup();
  (void)ready;
  static Factory factory;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  setenv("OBJLINK_CHANNEL_FD", std::to_string(sv[1]).c_str(), 1);
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(CLSID_TestSingle, &factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie))) {
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
  }
  for (std::size_t off = 0; off < size;) {
    // MSG_NOSIGNAL turns a channel closed mid-input into an error that ends the loop, where
    // SIGPIPE would kill the process.
    const ssize_t w = ::send(sv[0], data + off, size - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  ::shutdown(sv[0], SHUT_WR);
  // Answers are read and dropped; calls for objects run here, on their apartment.
  for (;;) {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    pollfd p{sv[0], POLLIN, 0};
    // The 5 ms limit returns to the message pump even when no answer has come.
    if (::poll(&p, 1, 5) <= 0) continue;
    char buf[4096];
    const ssize_t r = ::read(sv[0], buf, sizeof buf);
    if (r <= 0) break;
  }
  // Runs what was posted after the loop's last pump, before the class is revoked.
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  CoRevokeClassObject(cookie);
  ::close(sv[0]);
  return 0;
}
