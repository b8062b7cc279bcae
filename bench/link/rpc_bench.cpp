// RPC calls through the PC's stack and the copier double's stack over the in-memory link (no wire
// delay): one call at a time, each waited for. Counters: calls per second (real time) and
// process CPU microseconds and thread sleeps (voluntary context switches) per call.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "LinkHarness.h"
#include "link/Rpc.h"
#include "link/RpcMessages.h"

using namespace devlink;
using namespace devlink::test;

namespace {

constexpr uint32_t kProgram = 0x20000001;

struct Waiter {
  static void Deliver(void* context, void*, RpcNotify* n) {
    auto* w = static_cast<Waiter*>(context);
    bool ok = n->m_eNotifyState == eDataIsValid;
    delete n;
    std::lock_guard<std::mutex> l(w->lock);
    w->done = true;
    w->ok = ok;
    w->cv.notify_one();
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(lock);
    cv.wait(l, [this] { return done; });
    done = false;
    return ok;
  }

  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
};

// Times a thread of the process went to sleep (each is a thread hand-off waited for).
double ProcessSleeps() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw);
}

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void RunCalls(benchmark::State& state, size_t argumentBytes) {
  LinkPair link;
  FakeHost host;
  PeerDevice device(link.peer);
  InstallTestCodecs();
  host.Add({"Blob", kProgram, 1, 6, "TestBlob", "TestLong"});
  device.Serve(kProgram, 1, [](const PeerDevice::Call&) {
    PeerDevice::Answer a;
    a.results = {0, 0, 0, 1};
    return a;
  });
  RpcLayer layer;
  layer.Initialize();
  layer.SetTransport(&link.pc.transport);
  layer.SetHost(&host);
  layer.ClntCreate(NET_ADDR_COPY_CONTROLLER, kProgram, 1, "Bench");
  // Arguments as encoded bytes (a 2 KB argument is beyond the 1024-byte encoding buffer).
  Bytes encoded(4 + argumentBytes, 0x5A);
  PutBE32(encoded.data(), static_cast<uint32_t>(argumentBytes));
  Waiter waiter;
  auto call = [&] {
    auto* n = new RpcNotify(&waiter, &Waiter::Deliver, static_cast<void*>(nullptr));
    layer.Call("Blob", n, encoded.data(), static_cast<uint32_t>(encoded.size()), RpcNoSerialize);
    return waiter.Wait();
  };
  if (!call()) state.SkipWithError("first call failed");  // binds the port
  double cpu0 = ProcessCpuSeconds();
  double sleeps0 = ProcessSleeps();
  int64_t failures = 0;
  for (auto _ : state) {
    if (!call()) ++failures;
  }
  double cpu = ProcessCpuSeconds() - cpu0;
  double sleeps = ProcessSleeps() - sleeps0;
  state.SetItemsProcessed(state.iterations());
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_call"] = cpu * 1e6 / static_cast<double>(state.iterations());
  state.counters["sleeps_per_call"] = sleeps / static_cast<double>(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
  layer.Shutdown();
}

// The same exchange with every thread hand-off removed: both stacks joined by a link that delivers
// frames and transmit statuses synchronously, the copier answering inside the delivery, all on the
// benchmark's thread. What remains is the stacks' own work per call: call header and arguments,
// transport and network headers both ways, reassembly for the 2 KB case, reply header and decoding.
struct SyncLink : NetworkDriver {
  explicit SyncLink(NetworkDriverList* list) : NetworkDriver("KivoDriver", 600, 1, list) {}
  void Send(NetworkDataPacket* p) override {
    Bytes frame(p->networkHeader, p->networkHeader + p->networkHeaderLength);
    frame.insert(frame.end(), p->transportHeader, p->transportHeader + p->transportHeaderLength);
    if (p->payloadLength != 0) frame.insert(frame.end(), p->payload, p->payload + p->payloadLength);
    peer->network->Notify(NetworkDataPacket::FromBlock(frame.data(), frame.size()));
    p->status = 1;
    network->Status(p);
  }
  void SetNetwork(Network* n) override { network = n; }
  Network* network = nullptr;
  SyncLink* peer = nullptr;
};

struct SyncSide : TransportUser {
  SyncSide(uint16_t address, uint16_t route)
      : network(address, &drivers), transport(&network), link(&drivers) {
    network.SetTransport(&transport);
    link.SetNetwork(&network);
    network.AddRoute(route, 1);
    endpoint = transport.CreateEndpoint(this, kEndpointClassHadraV2, 5000, 30);
    port = transport.Bind(endpoint, 0);
  }
  bool TransportNotify(NetworkDataPacket* p) override {
    received.assign(p->payload, p->payload + p->payloadLength);
    from = p->sourcePort;
    delete p;
    if (answer) answer();
    return true;
  }
  bool TransportStatus(NetworkDataPacket* p) override {
    delete p;
    return true;
  }
  void Send(const Bytes& b, uint16_t address, uint16_t to) {
    endpoint->Send(new NetworkDataPacket(address, port, to, b.data(), static_cast<uint16_t>(b.size())));
  }
  NetworkDriverList drivers;
  KorvinNetwork network;
  HadraTransport transport;
  SyncLink link;
  TransportEndpoint* endpoint;
  uint16_t port;
  Bytes received;
  uint16_t from = 0;
  std::function<void()> answer;
};

void RunSync(benchmark::State& state, size_t argumentBytes) {
  InstallTestCodecs();
  SyncSide pc(NET_ADDR_PC, NET_ADDR_COPY_CONTROLLER), copier(NET_ADDR_COPY_CONTROLLER, NET_ADDR_PC);
  pc.link.peer = &copier.link;
  copier.link.peer = &pc.link;
  copier.answer = [&] {
    RpcCallHeader h;
    if (!DecodeCallHeader(copier.received.data(), copier.received.size(), &h)) return;
    uint8_t result[4] = {0, 0, 0, 1};
    copier.Send(BuildReply(h.xid, result, sizeof result), NET_ADDR_PC, copier.from);
  };
  Bytes encoded(4 + argumentBytes, 0x5A);
  PutBE32(encoded.data(), static_cast<uint32_t>(argumentBytes));
  uint32_t xid = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    RpcNotify n(nullptr, static_cast<RpcNotifyFunction>(nullptr), std::string("TestLong"));
    pc.Send(BuildCall(xid++, kProgram, 1, 6, encoded.data(), encoded.size()), NET_ADDR_COPY_CONTROLLER,
            copier.port);
    RpcReplyHeader h;
    if (!DecodeReplyHeader(pc.received.data(), pc.received.size(), &h)) ++failures;
    n.Deserialize(pc.received.data() + kRpcReplyHeaderSize,
                  static_cast<uint16_t>(pc.received.size() - kRpcReplyHeaderSize), 0);
    if (n.m_eNotifyState != eDataIsValid) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_RpcCall100B(benchmark::State& state) { RunCalls(state, 100); }
void BM_RpcCall2KB(benchmark::State& state) { RunCalls(state, 2048); }

BENCHMARK(BM_RpcCall100B)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_RpcCall2KB)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_StackWorkOnly100B(benchmark::State& state) { RunSync(state, 100); }
void BM_StackWorkOnly2KB(benchmark::State& state) { RunSync(state, 2048); }
BENCHMARK(BM_StackWorkOnly100B)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StackWorkOnly2KB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
