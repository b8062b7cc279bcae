// Objects across processes, against the test server program (objlink_test_server).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/call_screen.h"
#include "platform/test_descriptors.h"
#include "platform/test_files.h"
#include "remote_fixture.h"

extern char** environ;

using namespace win;
using namespace testobj;

namespace {

TEST_F(RemoteTest, ActivationStartsTheServerOnceAndReusesIt) {
  ComPtr<ITestObj> a = Create(CLSID_TestMulti);
  ASSERT_TRUE(a);
  ComPtr<ITestObj> b = Create(CLSID_TestMulti);
  ASSERT_TRUE(b);
  const int pid = PidOf(a.get());
  EXPECT_NE(pid, static_cast<int>(::getpid()));
  EXPECT_EQ(PidOf(b.get()), pid);
  EXPECT_EQ(Pids("start").size(), 1u);
  std::int32_t sum = 0;
  ASSERT_EQ(a->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
  // Texts: null and empty stay apart, bytes pass unchanged.
  bool isNull = false;
  ASSERT_EQ(a->IsNull(Bstr(), &isNull), S_OK);
  EXPECT_TRUE(isNull);
  ASSERT_EQ(a->IsNull(Bstr(""), &isNull), S_OK);
  EXPECT_FALSE(isNull);
  const Bstr bytes(std::string("\x00\xff<x/>\n", 7));
  Bstr back;
  ASSERT_EQ(a->Echo(bytes, &back), S_OK);
  EXPECT_EQ(back, bytes);
}

TEST_F(RemoteTest, TwoClientsActivatingAtOnceGetOneServer) {
  int pids[2] = {0, 0};
  std::thread clients[2];
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    clients[i] = std::thread([&, i] {
      CoInitialize();
      ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
      if (obj) pids[i] = PidOf(obj.get());
      // Both objects live until both are known (the server ends with its last object).
      ++done;
      while (done.load() < 2) Sleep(1);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_NE(pids[0], 0);
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_EQ(Pids("start").size(), 1u);
}

TEST_F(RemoteTest, SingleUseStartsOneProcessPerCreation) {
  ComPtr<ITestObj> a = Create(CLSID_TestSingle);
  ComPtr<ITestObj> b = Create(CLSID_TestSingle);
  ASSERT_TRUE(a && b);
  EXPECT_NE(PidOf(a.get()), PidOf(b.get()));
  EXPECT_EQ(Pids("start").size(), 2u);
  // Each proxy names the process that serves it (not this one, which made the socket pair).
  EXPECT_EQ(ObjectPeerPid(a.get()), PidOf(a.get()));
  EXPECT_EQ(ObjectPeerPid(b.get()), PidOf(b.get()));
}

// A server started for one creation whose creator went before asking for the object has
// nothing to serve and ends.
TEST_F(RemoteTest, ASingleUseServerWhoseCreatorWentFirstEnds) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 100);
  posix_spawn_file_actions_adddup2(&actions, 100, 3);
  posix_spawn_file_actions_addclose(&actions, 100);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("OBJLINK_CHANNEL_FD=3");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string server = TestDir() + "/objlink_test_server", embedding = "/Embedding";
  char* argv[] = {server.data(), embedding.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, server.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  extra_.push_back(pid);
  ::close(sv[1]);
  ASSERT_TRUE(PumpUntil([&] { return !Pids("start").empty(); }));
  ::close(sv[0]);
  int status = -1;
  ASSERT_TRUE(PumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << "the server still runs";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Pids("end"), std::vector<int>{pid});
}

TEST_F(RemoteTest, ServerEndsWhenItsLastObjectIsReleased) {
  ComPtr<ITestObj> a = Create(CLSID_TestMulti);
  ComPtr<ITestObj> b = Create(CLSID_TestMulti);
  const int pid = PidOf(a.get());
  a.Reset();
  Sleep(100);
  EXPECT_TRUE(Alive(pid));
  b.Reset();
  EXPECT_TRUE(WaitGone(pid));
  EXPECT_EQ(Pids("end"), std::vector<int>{pid});
  // The next creation starts a new server.
  ComPtr<ITestObj> c = Create(CLSID_TestMulti);
  ASSERT_TRUE(c);
  EXPECT_NE(PidOf(c.get()), pid);
}

std::mutex g_closeLogLock;
std::string g_closeLog;

// The connection's end is recorded with its cause.
TEST_F(RemoteTest, CallsToAKilledServerAreDisconnected) {
  ComPtr<ITestObj> a = Create(CLSID_TestMulti);
  const int pid = PidOf(a.get());
  SetObjLinkLog([](unsigned, const char* text) {
    std::lock_guard<std::mutex> hold(g_closeLogLock);
    g_closeLog += std::string(text) + "\n";
  });
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(WaitGone(pid));
  // The connection's reader sees the end (a call written first would fail its write instead).
  EXPECT_TRUE(PumpUntil([&] { return !IsObjectConnected(a.get()); }));
  std::int32_t sum = 0;
  EXPECT_EQ(a->Add(1, 1, &sum), RPC_E_DISCONNECTED);
  // Written by the connection's reader as it closes it, maybe just after the call failed.
  const std::string record =
      "connection to process " + std::to_string(pid) + " closed: closed by the peer";
  const auto recorded = [&] {
    std::lock_guard<std::mutex> hold(g_closeLogLock);
    return g_closeLog.find(record) != std::string::npos;
  };
  win::TestWaitUntil(recorded, 10000, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
  SetObjLinkLog(nullptr);
  std::lock_guard<std::mutex> hold(g_closeLogLock);
  EXPECT_NE(g_closeLog.find(record), std::string::npos) << g_closeLog;
  // The class's socket is stale now: a new creation starts a new server.
  ComPtr<ITestObj> b = Create(CLSID_TestMulti);
  ASSERT_TRUE(b);
  EXPECT_NE(PidOf(b.get()), pid);
}

// A creation handed to the class's apartment, which then ends without reading it, is answered
// by the server that lives on: the creator is told to ask anew, not left waiting for the server's
// end. Asked again, the same class (its home gone) refuses it the same way.
TEST_F(RemoteTest, ACreationItsApartmentEndsWithoutReadingIsRefusedNotLeftWaiting) {
  const std::string mode = dir_ + "/log.home-ends";  // servers started while it exists serve so
  std::ofstream(mode).put('\n');
  std::atomic<bool> done{false};
  HRESULT hr = S_OK;
  std::thread creator([&] {
    CoInitialize();
    ComPtr<ITestObj> obj;
    hr = CoCreateInstance(CLSID_TestMulti, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj,
                          obj.OutVoid());
    done = true;
  });
  win::TestWaitUntil([&]() -> bool { return done; }, 60000, [] { Sleep(10); });
  const bool answered = done;
  // A creator still waiting is let go by its server's end, and the next server serves.
  std::filesystem::remove(mode);
  const std::vector<int> servers = Pids("start");
  for (int pid : servers) SignalIfStillOurs(pid, SIGKILL, RuntimeEntry());
  creator.join();
  ASSERT_TRUE(answered) << "the creation was not answered while its server lived";
  EXPECT_EQ(hr, RPC_E_DISCONNECTED);
  EXPECT_EQ(servers.size(), 1u);
  EXPECT_EQ(Pids("unread").size(), 1u);
}

// A stopped server holds a call made under a time limit only that long, whether it does not
// answer or does not even take the call's frame: it is cut off, and the limit goes with its scope.
TEST_F(RemoteTest, AStoppedPeerIsCutOffAfterTheCallTimeLimit) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{8} << 20}) {
    ComPtr<ITestObj> a = Create(CLSID_TestSingle);
    const int pid = PidOf(a.get());
    extra_.push_back(pid);
    ::kill(pid, SIGSTOP);
    {
      const CallTimeLimit limit(300);
      EXPECT_EQ(CallTimeLimit::Current(), 300u);
      Bstr out;
      EXPECT_EQ(a->Echo(Bstr(std::string(size, 'e')), &out), RPC_E_DISCONNECTED) << size;
    }
    EXPECT_EQ(CallTimeLimit::Current(), INFINITE);
    EXPECT_FALSE(IsObjectConnected(a.get())) << size;
    ::kill(pid, SIGCONT);
  }
  // Others are not touched.
  ComPtr<ITestObj> b = Create(CLSID_TestMulti);
  std::int32_t sum = 0;
  EXPECT_EQ(b->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
}

// A peer still at work on a call when its time limit runs out (its thread running, as a starved
// one's waits for a CPU) is slow, not hung: it is waited for up to four limits in all, and only
// past them cut off as a stopped one is.
TEST_F(RemoteTest, APeerBusyPastTheCallTimeLimitIsWaitedForWithinItsLimits) {
  constexpr std::int32_t kLimitMs = 200;
  struct Case {
    std::int32_t busyMs;
    HRESULT hr;
  };
  for (const Case c : {Case{kLimitMs * 5 / 2, S_OK}, Case{kLimitMs * 20, RPC_E_DISCONNECTED}}) {
    ComPtr<ITestObj> a = Create(CLSID_TestSingle);
    ASSERT_TRUE(a);
    extra_.push_back(PidOf(a.get()));
    const CallTimeLimit limit(kLimitMs);
    EXPECT_EQ(a->Busy(c.busyMs), c.hr) << c.busyMs;
    EXPECT_EQ(IsObjectConnected(a.get()), c.hr == S_OK) << c.busyMs;
  }
}

// A release to a peer that stops reading, behind a write it holds up: made under a time limit, it
// waits no longer than that; the peer is cut off, and the held write with it.
TEST_F(RemoteTest, AReleaseToAPeerThatStopsReadingIsBoundedByTheCallTimeLimit) {
  ComPtr<ITestObj> a = Create(CLSID_TestSingle);
  const int pid = PidOf(a.get());
  extra_.push_back(pid);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(a->QueryInterface(IID_IConnectionPointContainer, cpc.OutVoid()), S_OK);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(DIID_ITestEvents, cp.Out()), S_OK);
  ::kill(pid, SIGSTOP);
  // A call without a limit, its frame larger than the socket takes: it holds the connection's
  // writing until the peer reads again, or is cut off.
  std::atomic<pid_t> writer{0};
  std::thread big([&] {
    writer = ::gettid();
    Bstr out;
    a->Echo(Bstr(std::string(std::size_t{8} << 20, 'e')), &out);
  });
  ASSERT_TRUE(PumpUntil([&] { return writer != 0 && ThreadState(writer) == 'S'; }));
  std::atomic<bool> released{false};
  std::thread release([&] {
    const CallTimeLimit limit(300);
    cp.Reset();
    cpc.Reset();
    released = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return released.load(); }));
  EXPECT_FALSE(IsObjectConnected(a.get()));
  ::kill(pid, SIGCONT);  // lets a hung release and the held write end, to clean up
  release.join();
  big.join();
}

// Calls in flight on several threads when their server is cut off: each gets its own answer or
// RPC_E_DISCONNECTED. A caller's thread reads the others' answers too, so answers are being
// handled while the cut-off fails the calls still waiting (ThreadSanitizer checks that the two do
// not write one call's answer at once).
TEST_F(RemoteTest, CallsInFlightAsTheirServerIsCutOffGetOneAnswerEach) {
  for (int round = 0; round < 10; ++round) {
    ComPtr<ITestObj> a = Create(CLSID_TestSingle);
    ASSERT_TRUE(a);
    extra_.push_back(PidOf(a.get()));
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        CoInitialize();
        for (int i = 0;; ++i) {
          std::int32_t sum = -1;
          const HRESULT hr = a->Add(t, i, &sum);
          if (hr != S_OK) {
            wrong += hr != RPC_E_DISCONNECTED;
            break;
          }
          ++(sum == t + i ? answered : wrong);
        }
        CoUninitialize();
      });
    }
    PumpUntil([&] { return answered.load() >= 100; });
    EXPECT_TRUE(CutOffPeer(a.get(), "test"));
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0) << round;
  }
}

// A sink on this thread hears events in order; calls back into this process run while this
// thread waits for its own call.
TEST_F(RemoteTest, EventsReachAdvisedSinksInOrderAndCallsComeBack) {
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
  ComPtr<Sink> sink = ComPtr<Sink>::Adopt(new Sink);
  std::uint32_t cookie = 0;
  ComPtr<IConnectionPoint> cp = AdviseEvents(obj.get(), sink.get(), &cookie);
  ASSERT_TRUE(cp);
  for (const char* t : {"one", "two", "three"}) ASSERT_EQ(obj->Fire(Bstr(t)), S_OK);
  EXPECT_EQ(sink->texts, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(static_cast<DWORD>(sink->threadOfLastCall.load()), GetCurrentThreadId());

  // The server calls an object of this process in the middle of our call.
  ComPtr<ITestObj> mine = ComPtr<ITestObj>::Adopt(NewTestObj());
  ASSERT_EQ(obj->SetPeer(mine.get()), S_OK);
  Bstr out;
  ASSERT_EQ(obj->CallPeer(Bstr("round"), &out), S_OK);
  EXPECT_EQ(out, Bstr("round"));
  // The server waits for our object, which calls the server back in the middle.
  ASSERT_EQ(mine->SetPeer(obj.get()), S_OK);
  ASSERT_EQ(obj->CallPeerPeer(Bstr("nested"), &out), S_OK);
  EXPECT_EQ(out, Bstr("nested"));
  ASSERT_EQ(mine->SetPeer(nullptr), S_OK);
  ASSERT_EQ(obj->SetPeer(nullptr), S_OK);

  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
  EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(obj->Fire(Bstr("four")), S_OK);
  EXPECT_EQ(sink->texts.size(), 3u);
}

// Drops the texts that begin with "quiet" without being called.
class ScreeningSink : public Sink, public CallScreen {
 public:
  bool DoesNothing(REFIID, std::uint32_t method, const Args& in) const override {
    return method == kInvokeMethod && in.size() == 2 && in[1].vt == VT_BSTR && in[1].bstrVal &&
           in[1].bstrVal->starts_with("quiet");
  }
};

TEST_F(RemoteTest, CallsAScreenPassesOverNeverReachTheObject) {
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
  ComPtr<ScreeningSink> sink = ComPtr<ScreeningSink>::Adopt(new ScreeningSink);
  std::uint32_t cookie = 0;
  ComPtr<IConnectionPoint> cp = AdviseEvents(obj.get(), sink.get(), &cookie);
  ASSERT_TRUE(cp);
  for (const char* t : {"one", "quiet two", "three", "quiet four"}) ASSERT_EQ(obj->Fire(Bstr(t)), S_OK);
  EXPECT_EQ(sink->texts, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(static_cast<DWORD>(sink->threadOfLastCall.load()), GetCurrentThreadId());

  // Passed over on the link's thread: answered while the sink's apartment is busy elsewhere.
  std::atomic<bool> answered{false};
  std::thread firing([&] {
    EXPECT_EQ(obj->Fire(Bstr("quiet five")), S_OK);
    answered = true;
  });
  // Not pumping: the apartment cannot run a call.
  win::TestWaitUntil([&] { return answered.load(); }, 20000, [] { Sleep(1); });
  EXPECT_TRUE(answered.load());
  PumpUntil([&] { return answered.load(); });
  firing.join();
  EXPECT_EQ(sink->texts, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
}

TEST_F(RemoteTest, AKilledClientsReferencesAndSinksAreReleased) {
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);  // the server's running object
  const int server = PidOf(obj.get());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string exe = TestDir() + "/objlink_test_server", arg = "client";
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t client = -1;
  ASSERT_EQ(posix_spawn(&client, exe.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  extra_.push_back(client);
  ::close(out[1]);
  char ready[6] = {};
  ASSERT_EQ(::read(out[0], ready, 5), 5);
  ::close(out[0]);
  EXPECT_STREQ(ready, "ready");

  std::int32_t sinks = 0;
  ASSERT_EQ(obj->SinkCount(&sinks), S_OK);
  EXPECT_EQ(sinks, 1);
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  // The dead client's sink is skipped and dropped; its object is unreachable.
  ASSERT_TRUE(PumpUntil([&] {
    Bstr out;
    return obj->Fire(Bstr("x")) == S_OK && obj->SinkCount(&sinks) == S_OK && sinks == 0 &&
           obj->CallPeer(Bstr("y"), &out) == RPC_E_DISCONNECTED;
  }));
  ASSERT_EQ(obj->SetPeer(nullptr), S_OK);
  // The client's reference to the object went with it: ours is the last.
  obj.Reset();
  EXPECT_TRUE(WaitGone(server));
}

TEST_F(RemoteTest, BadFramesCloseOnlyTheirOwnConnection) {
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
  const std::string path = dir_ + "/copier/cls-" + GuidToString(CLSID_TestMulti);
  struct Case {
    const char* name;
    std::string bytes;
    bool thenEnd;  // the sender stops sending after the bytes
  };
  std::uint32_t huge = kMaxFrameBytes + 1;
  const Case cases[] = {
      {"unknown kind", Frame("\x63garbage"), false},
      {"short request", Frame(std::string("\x01\x07\x00", 3)), false},
      {"oversized", std::string(reinterpret_cast<char*>(&huge), 4), false},
      {"empty frame", Frame(""), false},
      {"argument count beyond the frame", Request(1, IID_ITestObj, 4).replace(4 + 1 + 28, 4, "\xff\xff\x00\x00", 4),
       false},
      {"bad text null flag", Frame(std::string("\x01\x07\x00\x00\x00\x00\x00\x00\x00", 9) + std::string(20, '\0') +
                                   std::string("\x01\x00\x00\x00\x08\x05\x00\x00\x00\x00", 10)),
       false},
      {"frame cut off by the end of the stream", Request(0, IID_ITestObj, 1).substr(0, 20), true},
  };
  for (const Case& c : cases) {
    int fd = RawConnect(path);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size())) << c.name;
    if (c.thenEnd) ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ClosedByPeer(fd)) << c.name;
    ::close(fd);
  }
  // Well-formed calls that are refused get an error result; the connection stays.
  int fd = RawConnect(path);
  ASSERT_GE(fd, 0);
  const std::string unknownObject = Request(987654, IID_ITestObj, 4);
  ASSERT_EQ(::write(fd, unknownObject.data(), unknownObject.size()), static_cast<ssize_t>(unknownObject.size()));
  EXPECT_EQ(ReadReply(fd), RPC_E_INVALID_OBJECT);
  const std::string unknownRoot = Request(0, IID_IUnknown, 77);
  ASSERT_EQ(::write(fd, unknownRoot.data(), unknownRoot.size()), static_cast<ssize_t>(unknownRoot.size()));
  EXPECT_EQ(ReadReply(fd), E_NOTIMPL);
  ::close(fd);
  // Everybody else is undisturbed.
  std::int32_t sum = 0;
  EXPECT_EQ(obj->Add(20, 22, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  ComPtr<ITestObj> other = Create(CLSID_TestMulti);
  ASSERT_TRUE(other);
  EXPECT_EQ(PidOf(other.get()), PidOf(obj.get()));
  // Each refusal left an error record.
  std::ifstream faults(dir_ + "/log.faults");
  std::stringstream all;
  all << faults.rdbuf();
  const std::string text = all.str();
  for (const char* expected :
       {"malformed frame", "bad frame length", "refused", "unknown object", "unknown root call", "truncated frame"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text;
  }
}

TEST_F(RemoteTest, UnknownMethodsAndBadArgumentsAreRefused) {
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
  ComPtr<IUnknown> unk;
  EXPECT_EQ(obj.As(IID_IDispatch, &unk), E_NOINTERFACE);  // an interface the object lacks

  // On a raw connection: create an object, then call it wrongly.
  int fd = RawConnect(dir_ + "/copier/cls-" + GuidToString(CLSID_TestMulti));
  ASSERT_GE(fd, 0);
  const std::string create = Request(0, IID_ITestObj, 1);
  ASSERT_EQ(::write(fd, create.data(), create.size()), static_cast<ssize_t>(create.size()));
  std::uint32_t len = 0;
  ASSERT_TRUE(ReadExactly(fd, reinterpret_cast<char*>(&len), 4));
  std::string body(len, '\0');
  ASSERT_TRUE(ReadExactly(fd, body.data(), len));
  // kind, call, result, count, then the object: type, kind, id, interface.
  ASSERT_EQ(len, 1u + 4 + 4 + 4 + 1 + 1 + 4 + 16);
  std::uint32_t id;
  std::memcpy(&id, body.data() + 15, 4);
  struct Case {
    std::uint32_t method;
    HRESULT expected;
  };
  for (const Case& c : {Case{99, E_NOTIMPL}, Case{4, DISP_E_TYPEMISMATCH}, Case{5, S_OK}}) {
    const std::string call = Request(id, IID_ITestObj, c.method);
    ASSERT_EQ(::write(fd, call.data(), call.size()), static_cast<ssize_t>(call.size()));
    EXPECT_EQ(ReadReply(fd), c.expected) << c.method;
  }
  const std::string other = Request(id, MakeGuid("{11111111-2222-3333-4444-555555555555}"), 3);
  ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
  EXPECT_EQ(ReadReply(fd), E_NOINTERFACE);
  ::close(fd);
  std::int32_t sum = 0;
  EXPECT_EQ(obj->Add(1, 2, &sum), S_OK);
}

TEST_F(RemoteTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
  const std::string folder = dir_ + "/copier";
  const std::string path = folder + "/cls-" + GuidToString(CLSID_TestMulti);
  // Let the other user reach the socket, so that only the peer check stands in its way.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  ::chmod(path.c_str(), 0666);
  std::string exe = TestDir() + "/objlink_test_server", arg = "peer", where = path;
  char* argv[] = {exe.data(), arg.data(), where.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  extra_.push_back(child);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(folder.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch to uid 65534 here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::int32_t sum = 0;
  EXPECT_EQ(obj->Add(1, 2, &sum), S_OK);
}

TEST_F(RemoteTest, RunningObjectTable) {
  IUnknown* none = nullptr;
  EXPECT_EQ(GetActiveObject(CLSID_TestMulti, nullptr, &none), MK_E_UNAVAILABLE);
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);  // the server registers its first object
  ComPtr<IUnknown> active;
  ASSERT_EQ(GetActiveObject(CLSID_TestMulti, nullptr, active.Out()), S_OK);
  ComPtr<ITestObj> same;
  ASSERT_EQ(active.As(IID_ITestObj, &same), S_OK);
  EXPECT_EQ(PidOf(same.get()), PidOf(obj.get()));
  // A stale entry (its server killed) is removed and reported as unavailable.
  const int pid = PidOf(obj.get());
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(WaitGone(pid));
  active.Reset();
  EXPECT_EQ(GetActiveObject(CLSID_TestMulti, nullptr, active.Out()), MK_E_UNAVAILABLE);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/copier/rot-" + GuidToString(CLSID_TestMulti)));
}

// A running object whose server takes no connections (stopped) and has its queue of them full, as a
// log viewer stopped while programs start: a look-up under a time limit is given up with it as a
// call the server does not answer, not left connecting for as long as the server stays stopped.
TEST_F(RemoteTest, ALookUpOfAServerWithItsConnectionQueueFullKeepsToTheCallTimeLimit) {
  const std::string path = dir_ + "/copier/rot-" + GuidToString(CLSID_TestMulti);
  std::filesystem::create_directories(dir_ + "/copier");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  // Connections nobody takes, until the queue refuses more.
  std::vector<int> queued;
  for (int n = 0; n < 1000; ++n) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      break;
    }
    queued.push_back(c);
  }
  ASSERT_FALSE(queued.empty());
  std::atomic<bool> done{false};
  HRESULT hr = S_OK;
  std::thread lookUp([&] {
    const CallTimeLimit limit(300);
    ComPtr<IUnknown> active;
    hr = GetActiveObject(CLSID_TestMulti, nullptr, active.Out());
    done = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  ::close(server);  // lets a look-up still connecting end
  lookUp.join();
  EXPECT_EQ(hr, RPC_E_DISCONNECTED);
  for (const int c : queued) ::close(c);
}

// A runtime folder too deep for a socket's path (108 bytes) serves as a short one does: the server
// is started once and found again, its running object too.
TEST_F(RemoteTest, RuntimeFolderDeeperThanASocketPath) {
  std::string deep = dir_;
  while (deep.size() < 300) deep += "/a-runtime-folder-of-a-long-name";
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
  ASSERT_TRUE(obj);
  ComPtr<ITestObj> again = Create(CLSID_TestMulti);
  ASSERT_TRUE(again);
  EXPECT_EQ(PidOf(again.get()), PidOf(obj.get()));
  EXPECT_EQ(Pids("start").size(), 1u);
  ComPtr<IUnknown> active;
  ASSERT_EQ(GetActiveObject(CLSID_TestMulti, nullptr, active.Out()), S_OK);
  ComPtr<ITestObj> same;
  ASSERT_EQ(active.As(IID_ITestObj, &same), S_OK);
  EXPECT_EQ(PidOf(same.get()), PidOf(obj.get()));
  EXPECT_TRUE(std::filesystem::exists(deep + "/copier/rot-" + GuidToString(CLSID_TestMulti)));
}

TEST_F(RemoteTest, ClassesThatCannotBeServed) {
  ComPtr<ITestObj> obj;
  EXPECT_EQ(CoCreateInstance(MakeGuid("{11111111-2222-3333-4444-555555555555}"), nullptr, CLSCTX_LOCAL_SERVER,
                             IID_ITestObj, obj.OutVoid()),
            REGDB_E_CLASSNOTREG);
  // A server that cannot be started, or ends without offering its class.
  const std::string table = dir_ + "/broken.tab";
  std::ofstream(table) << "Test.Missing " << GuidToString(CLSID_TestMulti) << " /nonexistent/server multiple\n"
                       << "Test.Quitter " << GuidToString(CLSID_TestSingle) << " /bin/true multiple\n";
  setenv("OBJLINK_CLASS_TABLE", table.c_str(), 1);
  EXPECT_EQ(CoCreateInstance(CLSID_TestMulti, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj, obj.OutVoid()),
            CO_E_SERVER_EXEC_FAILURE);
  EXPECT_EQ(CoCreateInstance(CLSID_TestSingle, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj, obj.OutVoid()),
            CO_E_SERVER_EXEC_FAILURE);
  ComPtr<IUnknown> outer = ComPtr<IUnknown>::Adopt(NewTestObj());
  EXPECT_EQ(CoCreateInstance(CLSID_TestMulti, outer.get(), CLSCTX_LOCAL_SERVER, IID_ITestObj, obj.OutVoid()),
            CLASS_E_NOAGGREGATION);
}

std::vector<std::string> g_objLinkLog;

// Why an activation failed is told to its caller, naming the class table, the class, its program
// and what became of it; a call that succeeds tells nothing.
TEST_F(RemoteTest, AFailedActivationSaysWhy) {
  const std::string multi = GuidToString(CLSID_TestMulti), single = GuidToString(CLSID_TestSingle);
  const std::string table = dir_ + "/why.tab", folder = dir_ + "/folder.tab";
  std::filesystem::create_directory(folder);
  const struct {
    const char* name;
    std::string tableFile, text;
    bool byProgId;  // CLSIDFromProgID("Test.Multi"), else CoCreateInstance of one of the classes
    REFCLSID clsid;
    HRESULT result;
    std::string problem;
  } cases[] = {
      {"an empty table", table, "", false, CLSID_TestMulti, REGDB_E_CLASSNOTREG,
       "the class table " + table + " has no line for class " + multi},
      {"garbage", table, "\x01\xfe zz {not-a-guid} x y\nTest.Multi " + multi + "\n", true, CLSID_TestMulti,
       CO_E_CLASSSTRING, "the class table " + table + " has no line for Test.Multi (2 of its lines could not be read)"},
      {"a table that cannot be read", folder, "", true, CLSID_TestMulti, CO_E_CLASSSTRING,
       "the class table " + folder + " cannot be read (Is a directory)"},
      {"a program that is missing", table, "Test.Multi " + multi + " /nonexistent/server multiple\n", false,
       CLSID_TestMulti, CO_E_SERVER_EXEC_FAILURE, "cannot start /nonexistent/server: No such file or directory"},
      {"a server that ends at once", table, "Test.Multi " + multi + " /bin/false multiple\n", false, CLSID_TestMulti,
       CO_E_SERVER_EXEC_FAILURE, ") ended (exit status 1) before it offered its class Test.Multi " + multi},
      {"a single-use server that ends at once", table, "Test.Single " + single + " /bin/true single\n", false,
       CLSID_TestSingle, RPC_E_DISCONNECTED, "the server of Test.Single " + single + " (process "},
  };
  for (const auto& c : cases) {
    if (c.tableFile == table) std::ofstream(table, std::ios::trunc) << c.text;
    setenv("OBJLINK_CLASS_TABLE", c.tableFile.c_str(), 1);
    ComPtr<ITestObj> obj;
    CLSID found{};
    const HRESULT hr =
        c.byProgId ? CLSIDFromProgID("Test.Multi", &found)
                   : CoCreateInstance(c.clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj, obj.OutVoid());
    EXPECT_EQ(hr, c.result) << c.name;
    EXPECT_NE(ActivationProblem().find(c.problem), std::string::npos) << c.name << ": " << ActivationProblem();
  }
  setenv("OBJLINK_CLASS_TABLE", (dir_ + "/classes.tab").c_str(), 1);
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
  EXPECT_EQ(ActivationProblem(), "");
}

// A server with no descriptor left takes each connection waiting and closes it at once, with a
// record: its client hears the refusal rather than waiting for ever.
class NoObjects : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = iid == IID_IUnknown || iid == IID_IClassFactory ? static_cast<IClassFactory*>(this) : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown*, REFIID, void**) override { return E_OUTOFMEMORY; }
  HRESULT LockServer(bool) override { return S_OK; }
};

std::mutex g_recordsLock;
std::vector<std::string> g_records;

TEST_F(RemoteTest, AServerWithoutADescriptorLeftRefusesEachConnectionAtOnce) {
  static NoObjects factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestMulti, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  g_records.clear();
  SetObjLinkLog([](unsigned, const char* text) {
    std::lock_guard<std::mutex> hold(g_recordsLock);
    g_records.push_back(text);
  });
  const std::string path = dir_ + "/copier/cls-" + GuidToString(CLSID_TestMulti);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The second time, with the descriptor the first refusal used in reserve again.
  for (int round = 0; round < 2; ++round) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval guard{30, 0};  // only stops a hung run
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    int connected = -1;
    ssize_t got = -1;
    {
      NoDescriptorsLeft none;
      connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      char c;
      if (connected == 0) got = ::read(fd, &c, 1);
    }
    ::close(fd);
    EXPECT_EQ(connected, 0) << "round " << round;
    EXPECT_EQ(got, 0) << "round " << round << ": the connection was left waiting";
  }
  // The accept thread closes a refused connection before it writes its record.
  const std::string refused = "a connection to " + path + " refused: Too many open files";
  const auto refusals = [&] {
    std::lock_guard<std::mutex> hold(g_recordsLock);
    return std::count(g_records.begin(), g_records.end(), refused);
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       refusals() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(refusals(), 2);
  SetObjLinkLog(nullptr);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// A folder in the class table's place opens but cannot be read: no class, and a log record.
TEST_F(RemoteTest, UnreadableClassTableRegistersNothing) {
  const std::string table = dir_ + "/folder.tab";
  std::filesystem::create_directory(table);
  setenv("OBJLINK_CLASS_TABLE", table.c_str(), 1);
  g_objLinkLog.clear();
  SetObjLinkLog([](unsigned, const char* text) { g_objLinkLog.push_back(text); });
  ComPtr<ITestObj> obj;
  EXPECT_EQ(CoCreateInstance(CLSID_TestMulti, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestObj, obj.OutVoid()),
            REGDB_E_CLASSNOTREG);
  SetObjLinkLog(nullptr);
  ASSERT_FALSE(g_objLinkLog.empty());
  EXPECT_NE(g_objLinkLog[0].find("folder.tab: cannot read: Is a directory"), std::string::npos) << g_objLinkLog[0];
}

}  // namespace
