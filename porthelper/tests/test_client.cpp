// A client of "ZindleP.Application" for the process tests and the benchmark.
//   porthelper_test_client hold          creates an object, initialises and enumerates; prints
//                                        "ready <helper pid>" and holds it until stdin closes
//   porthelper_test_client watch PATH    the same, then asks USBDeviceAvailable(PATH) without pause
//                                        and prints "<0|1> <monotonic ns>" at each change
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "porthelper/ZindleP.h"

using namespace win;

namespace {

long long Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool StdinClosed(int timeoutMs) {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  return read(0, &c, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool watch = std::strcmp(argv[1], "watch") == 0 && argc == 3;
  CoInitialize();
  RegisterZindleInterfaces();
  ComPtr<IDispatch> zindle;
  if (FAILED(CoCreateInstance(CLSID_ZindleP, nullptr, CLSCTX_LOCAL_SERVER, DIID_IZindleP, zindle.OutVoid()))) return 3;
  DISPPARAMS none;
  VARIANT r;
  if (FAILED(zindle->Invoke(DISPID_InitializeServer, DISPATCH_METHOD, &none, &r)) || !r.boolVal) return 4;
  if (FAILED(zindle->Invoke(DISPID_EnumCommunicationPorts, DISPATCH_METHOD, &none, &r))) return 5;
  std::printf("ready %d\n", ObjectPeerPid(zindle.get()));
  std::fflush(stdout);
  if (!watch) {
    while (!StdinClosed(-1)) {
    }
    return 0;
  }
  DISPPARAMS path{{VARIANT::Text(argv[2])}};
  int last = -1;
  for (;;) {
    if (FAILED(zindle->Invoke(DISPID_USBDeviceAvailable, DISPATCH_METHOD, &path, &r))) return 6;
    const int now = r.boolVal ? 1 : 0;
    if (now != last) {
      std::printf("%d %lld\n", now, Now());
      std::fflush(stdout);
      last = now;
    }
    if (StdinClosed(0)) return 0;
  }
}
