// One round trip of a call with a 1 KB text argument and a text result to another process,
// beside the floor: the same bytes echoed over a plain Unix socket by another process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_iface.h"

using namespace win;
using namespace testobj;

namespace {

constexpr std::size_t kTextBytes = 1024;

// One write may take only part of the bytes, so the pointer and count move on until all are out.
bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    // Zero means the other end has closed, which is how the echo process learns that it should
    // exit.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The echo process, forked before any thread exists: length-prefixed messages back as they came.
struct EchoPeer {
  // Stays -1 if the socket pair cannot be made; the first write then fails and the benchmark
  // reports an error.
  int fd = -1;
  pid_t pid = -1;
  EchoPeer() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(sv[0]);
      std::string buf;
      // The child never leaves this loop except through _exit, so it runs neither main nor the
      // exit handlers and static destructors it inherited.
      for (;;) {
        std::uint32_t len;
        if (!ReadAll(sv[1], reinterpret_cast<char*>(&len), 4)) ::_exit(0);
        buf.resize(len);
        if (!ReadAll(sv[1], buf.data(), len) || !WriteAll(sv[1], reinterpret_cast<char*>(&len), 4) ||
            !WriteAll(sv[1], buf.data(), len)) {
          ::_exit(0);
        }
      }
    }
    ::close(sv[1]);
    fd = sv[0];
  }
  ~EchoPeer() {
    // Closing comes before waiting: the child exits on end of file, so waiting first would block
    // forever.
    if (fd >= 0) ::close(fd);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};
// At namespace scope, so the fork happens during static initialization, before main.
EchoPeer g_echo;

void BM_UnixSocketEcho1K(benchmark::State& state) {
  const std::string text(kTextBytes, 'x');
  std::string frame(4, '\0');
  const auto len = static_cast<std::uint32_t>(text.size());
  std::memcpy(frame.data(), &len, 4);
  frame += text;
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    // The peer reads the whole 1028-byte frame (4 of length, 1024 of text) before it answers, so
    // writing everything first cannot deadlock.
    if (!WriteAll(g_echo.fd, frame.data(), frame.size()) || !ReadAll(g_echo.fd, back.data(), back.size())) {
      state.SkipWithError("echo peer gone");
      break;
    }
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, since this process's CPU time would miss the work done by the peer while it waits.
BENCHMARK(BM_UnixSocketEcho1K)->UseRealTime();

// A server of the test class in its own runtime folder.
struct Server {
  std::string dir;
  ComPtr<ITestObj> obj;
  int pid = 0;
  Server() {
    RegisterTestInterfaces();
    CoInitialize();
    char tmpl[] = "/tmp/olb-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    // Both environment variables are set before CoCreateInstance, so that the activation runs with
    // this folder and class table.
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const std::string table = dir + "/classes.tab";
    std::ofstream(table) << "Test.Multi " << GuidToString(CLSID_TestMulti) << " " << TEST_SERVER_PATH
                         << " multiple\n";
    setenv("OBJLINK_CLASS_TABLE", table.c_str(), 1);
    if (FAILED(CoCreateInstance(CLSID_TestMulti, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj, obj.OutVoid()))) return;
    std::int32_t p = 0;
    // Asked of the server itself, for the destructor's kill. It stays 0 when the start failed, and
    // the check there matters because kill with pid 0 would signal this whole process group.
    obj->GetPid(&p);
    pid = p;
  }
  ~Server() {
    obj.Reset();
    if (pid > 0) ::kill(pid, SIGKILL);
    std::filesystem::remove_all(dir);
  }
};

void BM_ObjLinkEcho1K(benchmark::State& state) {
  // Static because the library may call this function several times while choosing the iteration
  // count: one server serves them all, and its start lies outside the timed loop.
  static Server server;
  if (!server.obj) {
    state.SkipWithError("cannot start the test server");
    return;
  }
  const Bstr text(std::string(kTextBytes, 'x'));
  Bstr back;
  for (auto _ : state) {
    if (server.obj->Echo(text, &back) != S_OK) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObjLinkEcho1K)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
