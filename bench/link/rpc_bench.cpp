// RPC calls through the PC's stack and the copier double's stack over the in-memory link (no wire
// delay). Counters: calls per second (real time), and process CPU microseconds and thread sleeps
// (voluntary context switches) per call. BM_HandOffRing gives what one thread hand-off costs here,
// BM_StackWorkOnly what the stacks' own work costs without any.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "LinkHarness.h"
#include "link/Rpc.h"
#include "link/RpcMessages.h"
#include "platform/thread.h"

using namespace devlink;
using namespace devlink::test;

namespace {

constexpr uint32_t kProgram = 0x20000001;

// Calls kept in flight on several programs at once: each program has one call outstanding (the
// client sends one at a time), and each reply's delivery places that program's next call until the
// batch is done. With callerWaits, one call at a time instead, placed by the benchmark's thread
// after it was woken by the previous reply's delivery (one more hand-off per call).
struct Pipeline {
  struct Lane {
    Pipeline* pipeline;
    std::string name;
  };

  Pipeline(RpcLayer& layer, const Bytes& encoded, int programs, bool callerWaits)
      : layer(layer), encoded(encoded), callerWaits(callerWaits) {
    for (int i = 0; i < programs; ++i) lanes.push_back({this, "Blob" + std::to_string(i)});
    done = win::CreateEvent(false, false);
  }
  ~Pipeline() { win::CloseHandle(done); }

  static void Deliver(void* context, void*, RpcNotify* n) {
    auto* lane = static_cast<Lane*>(context);
    Pipeline* p = lane->pipeline;
    if (n->m_eNotifyState != eDataIsValid) p->failures.fetch_add(1);
    delete n;
    if (p->callerWaits) {
      win::SetEvent(p->done);
    } else if (p->remaining.fetch_sub(1) > 0) {
      p->Place(*lane);
    } else if (p->inFlight.fetch_sub(1) == 1) {
      win::SetEvent(p->done);
    }
  }
  void Place(Lane& lane) {
    auto* n = new RpcNotify(&lane, &Pipeline::Deliver, static_cast<void*>(nullptr));
    layer.Call(lane.name.c_str(), n, encoded.data(), static_cast<uint32_t>(encoded.size()), RpcNoSerialize);
  }
  // Makes calls in all, spread over the lanes, and waits for the last reply.
  void Run(int64_t calls) {
    if (callerWaits) {
      for (int64_t i = 0; i < calls; ++i) {
        Place(lanes[static_cast<size_t>(i) % lanes.size()]);
        win::WaitForSingleObject(done, win::INFINITE);
      }
      return;
    }
    const auto width = std::min<int64_t>(calls, static_cast<int64_t>(lanes.size()));
    remaining = calls - width;
    inFlight = static_cast<int>(width);
    for (int64_t i = 0; i < width; ++i) Place(lanes[static_cast<size_t>(i)]);
    win::WaitForSingleObject(done, win::INFINITE);
  }

  RpcLayer& layer;
  const Bytes& encoded;
  const bool callerWaits;
  std::vector<Lane> lanes;
  std::atomic<int64_t> remaining{0};
  std::atomic<int> inFlight{0};
  std::atomic<int64_t> failures{0};
  win::HANDLE done;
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

// state.range(0): argument bytes; state.range(1): programs with a call in flight, 0 for one call at
// a time placed by the benchmark's thread.
void BM_RpcCall(benchmark::State& state) {
  const auto argumentBytes = static_cast<size_t>(state.range(0));
  const bool callerWaits = state.range(1) == 0;
  const int programs = callerWaits ? 1 : static_cast<int>(state.range(1));
  LinkPair link;
  FakeHost host;
  PeerDevice device(link.peer);
  InstallTestCodecs();
  RpcLayer layer;
  layer.Initialize();
  layer.SetTransport(&link.pc.transport);
  layer.SetHost(&host);
  for (int i = 0; i < programs; ++i) {
    const uint32_t program = kProgram + static_cast<uint32_t>(i);
    host.Add({"Blob" + std::to_string(i), program, 1, 6, "TestBlob", "TestLong"});
    device.Serve(program, 1, [](const PeerDevice::Call&) {
      PeerDevice::Answer a;
      a.results = {0, 0, 0, 1};
      return a;
    });
    layer.ClntCreate(NET_ADDR_COPY_CONTROLLER, program, 1, "Bench");
  }
  // Arguments as encoded bytes (a 2 KB argument is beyond the 1024-byte encoding buffer).
  Bytes encoded(4 + argumentBytes, 0x5A);
  PutBE32(encoded.data(), static_cast<uint32_t>(argumentBytes));
  Pipeline pipeline(layer, encoded, programs, callerWaits);
  pipeline.Run(programs);  // binds every program's port
  if (pipeline.failures != 0) state.SkipWithError("first calls failed");
  pipeline.failures = 0;
  constexpr int64_t kBatch = 64;
  double cpu0 = ProcessCpuSeconds();
  double sleeps0 = ProcessSleeps();
  for (auto _ : state) pipeline.Run(kBatch);
  double cpu = ProcessCpuSeconds() - cpu0;
  double sleeps = ProcessSleeps() - sleeps0;
  const auto calls = static_cast<double>(state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["calls_per_s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_call"] = cpu * 1e6 / calls;
  state.counters["sleeps_per_call"] = sleeps / calls;
  state.counters["failures"] = static_cast<double>(pipeline.failures.load());
  layer.Shutdown();
}

// What one hand-off between threads costs on this machine: a token passed round a ring of threads,
// each waiting on its own event (the same waits the stacks' threads use). A call one at a time
// through both stacks has about six such hand-offs; compare its CPU per call with Ring/6.
void BM_HandOffRing(benchmark::State& state) {
  const auto threads = static_cast<int>(state.range(0));
  std::vector<win::HANDLE> events;
  for (int i = 0; i < threads; ++i) events.push_back(win::CreateEvent(false, false));
  std::atomic<bool> stop{false};
  std::vector<std::thread> ring;
  for (int i = 1; i < threads; ++i) {
    ring.emplace_back([&, i] {
      for (;;) {
        win::WaitForSingleObject(events[static_cast<size_t>(i)], win::INFINITE);
        if (stop) return;
        win::SetEvent(events[static_cast<size_t>((i + 1) % threads)]);
      }
    });
  }
  double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    win::SetEvent(events[1 % threads]);
    win::WaitForSingleObject(events[0], win::INFINITE);
  }
  double cpu = ProcessCpuSeconds() - cpu0;
  stop = true;
  for (int i = 1; i < threads; ++i) win::SetEvent(events[static_cast<size_t>(i)]);
  for (auto& t : ring) t.join();
  for (auto e : events) win::CloseHandle(e);
  state.counters["trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_trip"] = cpu * 1e6 / static_cast<double>(state.iterations());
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

BENCHMARK(BM_RpcCall)
    ->ArgNames({"bytes", "programs"})
    ->Args({100, 0})
    ->Args({2048, 0})
    ->Args({100, 1})
    ->Args({2048, 1})
    ->Args({100, 4})
    ->Args({2048, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);
BENCHMARK(BM_HandOffRing)->Arg(2)->Arg(6)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StackWorkOnly100B(benchmark::State& state) { RunSync(state, 100); }
void BM_StackWorkOnly2KB(benchmark::State& state) { RunSync(state, 2048); }
BENCHMARK(BM_StackWorkOnly100B)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StackWorkOnly2KB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
