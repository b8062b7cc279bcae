// The router's and machine services' memory beside many local router clients, a copy job through
// the whole chain (serial link) beside them. Each row starts a chain of its own:
//   --writers K N   K clients each writing N requests of 1 MiB (a request of a type no schema
//                   names, its value 1 MiB) on raw connections as fast as the router takes them,
//                   a sink advised, never reading an answer or a delivery;
//   --small N       N clients (processes of 250, a thread each) each sending 4 requests of 8 KiB of
//                   such a type, whose answers (the request back with its error) their sinks take
//                   4 s each to accept: each keeps deliveries near its share of the router's bound;
//   --late N        N such clients each sending 8 requests of 16 KiB that the copier answers a
//                   minute late ("RegListAllSEV1", a program the job does not use);
//   --frames N      N raw clients answering the router's call of their sink with a reply that
//                   announces 16 MiB, and N sending a release that announces 16 MiB, each stalling
//                   before the frame's last byte.
// Without a row, the five of the goal: --writers 32 30, --writers 64 20, --small 1000, --late 1000,
// --frames 64. Per row: both programs' peaks (VmHWM) and their resident memory at the start and 15 s
// after the clients left, the router's CPU over the row, the job's time. Exit code 0 when every row
// met the goal: the job completed, both peaks under 256 MB, both back within 64 MB of their start;
// beside late clients also the job within 5 s and the router's CPU within 30 s.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Chain.h"
#include "ChainLoad.h"
#include "RouterClient.h"
#include "clientlib/TarnelClientLibP.h"
#include "raw_client.h"

using namespace win;
using namespace tarnel;
using chainload::Fail;
using chainload::Memory;

namespace {

constexpr int kJobLimitMs = 600000;
// Router clients of one swarm process: within the share of connections the router serves one
// process.
constexpr int kClientsPerProcess = 250;
// Beside late clients: the job's time, and the router's CPU over the row (their 8000 requests and
// refusals, the job, and the 15 s after they left).
constexpr double kLateJobGoalS = 5, kLateCpuGoalS = 30;
const char* const kUnknownType = "BenchNoSuchRequestV1";
const char* const kLateType = "RegListAllSEV1";

// A request of `type` of at least `bytes`: the unknown type's value is letters, the late one's
// padding white space in its parameter list (which its schema takes, so that it goes to the copier).
std::string Request(const char* type, std::size_t bytes) {
  const bool unknown = std::strcmp(type, kUnknownType) == 0;
  std::string r = std::string("<?xml version=\"1.0\"?>\n<TarnelDoc>\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>") + type +
                  "</kivoreq:RequestType>\n\t\t<kivoreq:ParameterList>" + (unknown ? "<value></value>" : "") +
                  "</kivoreq:ParameterList>\n\t</TarnelRequest>\n</TarnelDoc>\n";
  if (r.size() >= bytes) return r;
  r.insert(r.find(unknown ? "</value>" : "</kivoreq:ParameterList>"), bytes - r.size(), unknown ? 'x' : '\n');
  return r;
}

// Frames on a raw client's socket, for a sink of its own advised there.
bool ReadFrame(int fd, std::string* body) {
  std::uint32_t len = 0;
  const auto read = [fd](char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  };
  if (!read(reinterpret_cast<char*>(&len), 4) || len == 0 || len > (16u << 20)) return false;
  body->resize(len);
  return read(body->data(), len);
}

// The answer to call `id`, answering the router's calls (S_OK, nothing out) meanwhile.
bool AnswerOf(int fd, std::uint32_t id, std::string* answer) {
  for (std::string body; ReadFrame(fd, &body);) {
    if (body.size() < 5) return false;
    std::uint32_t call;
    std::memcpy(&call, body.data() + 1, 4);
    if (body[0] == 1) {
      std::string reply(1, '\x02');
      reply.append(reinterpret_cast<const char*>(&call), 4);
      reply.append(8, '\0');  // S_OK, no values
      const auto n = static_cast<std::uint32_t>(reply.size());
      reply.insert(0, reinterpret_cast<const char*>(&n), 4);
      if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return false;
    } else if (body[0] == 2 && call == id) {
      *answer = std::move(body);
      return true;
    }
  }
  return false;
}

// Advises a sink (this end's object 1) on a raw client's channel: the router's deliveries then go
// to its socket, which the client never reads.
bool AdviseRawSink(int fd, std::uint32_t channel) {
  const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const std::string iid = GuidToString(IID_IKivoXmlNotifyP);
  // FindConnectionPoint(the interface's id as text) on the channel.
  const std::string find = RawClient::Call(10, channel, IID_IConnectionPointContainer, 4,
                                           u32(1) + '\x08' + '\0' + u32(static_cast<std::uint32_t>(iid.size())) + iid);
  std::string answer;
  if (::write(fd, find.data(), find.size()) != static_cast<ssize_t>(find.size()) || !AnswerOf(fd, 10, &answer) ||
      answer.size() != 1u + 4 + 4 + 4 + 1 + 1 + 4 + 16)
    return false;
  std::uint32_t point;
  std::memcpy(&point, answer.data() + 15, 4);
  // Advise(object 1 of this end).
  const std::string advise =
      RawClient::Call(11, point, IID_IConnectionPoint, 5,
                      u32(1) + '\x0d' + '\x01' + u32(1) +
                          std::string(reinterpret_cast<const char*>(&IID_IKivoXmlNotifyP), sizeof(GUID)));
  if (::write(fd, advise.data(), advise.size()) != static_cast<ssize_t>(advise.size()) || !AnswerOf(fd, 11, &answer))
    return false;
  std::uint32_t hr = 1;
  if (answer.size() >= 9) std::memcpy(&hr, answer.data() + 5, 4);
  return hr == 0;
}

// ---------------------------------------------------------------------------------------------
// The swarm: N router clients in this one process, a thread and a connection each. Each sends M
// requests of B bytes of a type once told to ("g" on stdin); its sink takes SINK ms to accept each
// text. Says "attached <n>" once all have tried; ends at once when stdin closes.
// ---------------------------------------------------------------------------------------------

class SlowSink final : public ComObject<IKivoXmlNotifyP, IID_IKivoXmlNotifyP> {
 public:
  explicit SlowSink(DWORD ms) : ms_(ms) {}
  HRESULT XmlNotify(const Bstr&, std::int32_t) override {
    if (ms_ > 0) Sleep(ms_);
    return S_OK;
  }

 private:
  DWORD ms_;
};

int Swarm(int clients, int requests, std::size_t bytes, const char* type, DWORD sinkMs) {
  std::mutex lock;
  std::condition_variable changed;
  int tried = 0, attached = 0;
  bool go = false;
  const std::string request = Request(type, bytes);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      auto sink = ComPtr<SlowSink>::Adopt(new SlowSink(sinkMs));
      auto* client = new benchclient::RouterClient;  // never destroyed: the process ends at once
      const bool ok = client->Attach(sink.get());
      std::unique_lock<std::mutex> hold(lock);
      ++tried;
      attached += ok;
      changed.notify_all();
      if (!ok) return;
      changed.wait(hold, [&] { return go; });
      hold.unlock();
      for (int n = 0; n < requests; ++n) client->Send(request);
      MSG m;
      while (GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
    });
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return tried == clients; });
    std::printf("attached %d\n", attached);
    std::fflush(stdout);
  }
  char c;
  if (::read(STDIN_FILENO, &c, 1) == 1) {
    std::lock_guard<std::mutex> hold(lock);
    go = true;
    changed.notify_all();
  }
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  // They leave all at once, as clients that end.
  ::_exit(0);
}

// ---------------------------------------------------------------------------------------------
// A row.
// ---------------------------------------------------------------------------------------------

struct Row {
  std::string name;
  Memory memory;
  bool completed = false;
  double jobSeconds = -1;
  std::string note;
  // Goals of the row's own beside the memory's (< 0: none): the job's time and the router's CPU.
  double jobGoalS = -1, cpuGoalS = -1;
  bool GoalsMet() const {
    return (jobGoalS < 0 || (completed && jobSeconds <= jobGoalS)) &&
           (cpuGoalS < 0 || (memory.routerCpu >= 0 && memory.routerCpu <= cpuGoalS));
  }
};

// The chain of a row, up to the bridge's "ready"; its router and machine services measured from here.
struct RowChain {
  chain::Chain chain{{.tickMs = 50, .logViewer = false}};
  chain::UiSocket ui;
  bool Start(Row& row, std::string* error) {
    if (!chain.Start(error)) return false;
    if (!ui.Connect(chain.Port(), kJobLimitMs) || !ui.WaitCount("status='ready'", 1, kJobLimitMs)) {
      *error = "the bridge never said ready";
      return false;
    }
    ui.Drain(1000);
    const std::vector<pid_t> routers = chain.Alive("TarnelClientLib"), machines = chain.Alive("TarnelMachSvcs");
    if (routers.size() != 1 || machines.size() != 1) {
      *error = "no one router and one machine services";
      return false;
    }
    row.memory.Start(routers[0], machines[0]);
    return true;
  }
};

// Raw clients writing from `threads`: once all is written (`allWritten`) or they are held (nothing
// more taken for 10 s), the peaks; then they leave, and 15 s after, the peaks and memory again.
void LeaveOnceHeld(Row& row, std::vector<std::unique_ptr<RawClient>>& raws, std::vector<std::thread>& threads,
                   std::atomic<bool>& stop, const std::atomic<std::size_t>& written,
                   const std::function<bool()>& allWritten) {
  std::size_t last = written;
  auto still = std::chrono::steady_clock::now();
  chain::WaitUntil(
      [&] {
        if (allWritten()) return true;
        if (written != last) {
          last = written;
          still = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - still > std::chrono::seconds(10);
      },
      kJobLimitMs);
  row.memory.Peaks();
  stop = true;
  for (const auto& raw : raws) ::shutdown(raw->fd(), SHUT_RDWR);
  for (std::thread& t : threads) t.join();
  raws.clear();
  ::sleep(Memory::kAfterLeavingS);
  row.memory.Peaks();
  row.memory.After();
}

// K raw clients each writing N requests of 1 MiB without ever reading.
bool WritersRow(Row& row, int writers, int requests) {
  RowChain rc;
  std::string error;
  if (!rc.Start(row, &error)) return Fail(error.c_str(), rc.chain), false;
  const std::string args = RawClient::NotifyArgs(Request(kUnknownType, std::size_t{1} << 20));
  std::vector<std::unique_ptr<RawClient>> raws;
  for (int i = 0; i < writers; ++i) {
    raws.push_back(std::make_unique<RawClient>(rc.chain.RuntimeFolder() + "/copier/cls-" + GuidToString(CLSID_TarnelClientLibP)));
    if (raws.back()->channel() == 0 || !AdviseRawSink(raws.back()->fd(), raws.back()->channel()))
      return Fail("a writing client could not attach", rc.chain), false;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> done{0}, cut{0};
  std::atomic<std::size_t> written{0};
  std::vector<std::thread> threads;
  for (const auto& raw : raws) {
    threads.emplace_back([&, fd = raw->fd(), channel = raw->channel()] {
      const std::string f = RawClient::Call(3, channel, IID_IKivoXmlNotifyP, 3, args);
      std::size_t sent = 0;
      const std::size_t total = f.size() * static_cast<std::size_t>(requests);
      while (!stop && sent < total) {
        const std::size_t at = sent % f.size();
        const ssize_t n = ::send(fd, f.data() + at, f.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          written += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 200);
          continue;
        }
        ++cut;
        break;
      }
      ++done;
    });
  }
  // The job once they have written some of their load.
  chain::WaitUntil([&] { return written >= (std::size_t{4} << 20) * raws.size() || done == writers; }, 60000);
  row.jobSeconds = chainload::TimeJob(rc.ui, 2, kJobLimitMs);
  row.completed = row.jobSeconds >= 0;
  LeaveOnceHeld(row, raws, threads, stop, written, [&] { return done == writers; });
  char note[160];
  std::snprintf(note, sizeof note, "%.0f of %.0f MiB written, %d cut off", static_cast<double>(written) / (1 << 20),
                static_cast<double>(args.size()) * writers * requests / (1 << 20), cut.load());
  row.note = note;
  return true;
}

// Writes `head`, then zeros, until `total` bytes are written, a write fails or `stop`; a write that
// would block waits for room. True when the connection took no more (a failed write).
bool Pour(int fd, const std::string& head, std::size_t total, const std::atomic<bool>& stop,
          std::atomic<std::size_t>& written) {
  static const std::string zeros(64 * 1024, '\0');
  std::size_t sent = 0;
  while (!stop && sent < total) {
    const char* p = sent < head.size() ? head.data() + sent : zeros.data();
    const std::size_t n = sent < head.size() ? head.size() - sent : std::min(zeros.size(), total - sent);
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      sent += static_cast<std::size_t>(w);
      written += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 200);
      continue;
    }
    return true;
  }
  return false;
}

// N raw clients whose sinks the router calls (with the answer to a request of theirs), each
// answering with a reply announcing 16 MiB and stalling before its last byte; and N raw clients
// each sending a release announcing 16 MiB, stalling the same.
bool FramesRow(Row& row, int n) {
  RowChain rc;
  std::string error;
  if (!rc.Start(row, &error)) return Fail(error.c_str(), rc.chain), false;
  const std::string path = rc.chain.RuntimeFolder() + "/copier/cls-" + GuidToString(CLSID_TarnelClientLibP);
  const std::string args = RawClient::NotifyArgs(Request(kUnknownType, 1024));
  const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  constexpr std::uint32_t kAnnounced = 16u << 20;
  std::vector<std::unique_ptr<RawClient>> raws;
  std::vector<std::string> heads;
  for (int i = 0; i < 2 * n; ++i) {
    raws.push_back(std::make_unique<RawClient>(path));
    RawClient& raw = *raws.back();
    if (raw.channel() == 0) return Fail("a client could not attach", rc.chain), false;
    if (i >= n) {
      heads.push_back(u32(kAnnounced) + '\x03' + u32(1));  // a release of object 1
      continue;
    }
    const std::string request = RawClient::Call(12, raw.channel(), IID_IKivoXmlNotifyP, 3, args);
    if (!AdviseRawSink(raw.fd(), raw.channel()) ||
        ::write(raw.fd(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return Fail("a replying client could not send its request", rc.chain), false;
    // The router's call of the sink with the answer; its reply is the one that stalls.
    std::string body;
    while (ReadFrame(raw.fd(), &body) && !(body.size() >= 5 && body[0] == 1)) {
    }
    if (body.size() < 5 || body[0] != 1) return Fail("no delivery to a client's sink", rc.chain), false;
    std::uint32_t call;
    std::memcpy(&call, body.data() + 1, 4);
    heads.push_back(u32(kAnnounced) + '\x02' + u32(call));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::atomic<std::size_t> written{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < raws.size(); ++i) {
    threads.emplace_back([&, fd = raws[i]->fd(), head = heads[i]] {
      if (Pour(fd, head, 4 + std::size_t{kAnnounced} - 1, stop, written)) ++cut;
    });
  }
  row.jobSeconds = chainload::TimeJob(rc.ui, 2, kJobLimitMs);
  row.completed = row.jobSeconds >= 0;
  LeaveOnceHeld(row, raws, threads, stop, written, [] { return false; });
  char note[160];
  std::snprintf(note, sizeof note, "%.0f of %.0f MiB written, %d refused or cut off",
                static_cast<double>(written) / (1 << 20), 2.0 * n * (kAnnounced >> 20), cut.load());
  row.note = note;
  return true;
}

// N clients of the swarm, each sending `requests` of `bytes` of `type`, beside the job.
bool SwarmRow(Row& row, char* self, int clients, int requests, std::size_t bytes, const char* type, DWORD sinkMs,
              int lateMs) {
  RowChain rc;
  std::string error;
  if (!rc.Start(row, &error)) return Fail(error.c_str(), rc.chain), false;
  if (lateMs > 0 && rc.chain.Sim(std::string("call ") + type + "=late:" + std::to_string(lateMs)) != "ok")
    return Fail("copier-sim took no call control", rc.chain), false;
  std::vector<std::string> envText = rc.chain.Environment();
  std::vector<char*> env;
  for (std::string& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  // Processes of at most kClientsPerProcess clients each: the router serves no more connections of
  // one process than its share.
  struct Swarmer {
    pid_t pid;
    int to, from;
  };
  std::vector<Swarmer> swarm;
  for (int left = clients; left > 0; left -= kClientsPerProcess) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return Fail("pipe", rc.chain), false;
    const std::string n = std::to_string(std::min(left, kClientsPerProcess)), m = std::to_string(requests),
                      b = std::to_string(bytes), s = std::to_string(sinkMs);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      ::closefrom(3);
      char* args[] = {self,
                      const_cast<char*>("--swarm"),
                      const_cast<char*>(n.c_str()),
                      const_cast<char*>(m.c_str()),
                      const_cast<char*>(b.c_str()),
                      const_cast<char*>(type),
                      const_cast<char*>(s.c_str()),
                      nullptr};
      ::execve("/proc/self/exe", args, env.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    swarm.push_back({pid, toChild[1], fromChild[0]});
  }
  int attached = 0;
  for (const Swarmer& w : swarm) {
    std::string said;
    char buf[128];
    for (ssize_t got; said.find('\n') == std::string::npos && (got = ::read(w.from, buf, sizeof buf)) > 0;)
      said.append(buf, static_cast<std::size_t>(got));
    int one = 0;
    std::sscanf(said.c_str(), "attached %d", &one);
    attached += one;
  }
  for (const Swarmer& w : swarm) (void)!::write(w.to, "g", 1);
  ::sleep(5);  // their requests on their way
  row.jobSeconds = chainload::TimeJob(rc.ui, 2, kJobLimitMs);
  row.completed = row.jobSeconds >= 0;
  ::sleep(5);
  row.memory.Peaks();
  for (const Swarmer& w : swarm) ::close(w.to);
  for (const Swarmer& w : swarm) {
    ::waitpid(w.pid, nullptr, 0);
    ::close(w.from);
  }
  ::sleep(Memory::kAfterLeavingS);
  row.memory.Peaks();
  row.memory.After();
  row.note = std::to_string(attached) + " of " + std::to_string(clients) + " attached in " +
             std::to_string(swarm.size()) + (swarm.size() == 1 ? " process" : " processes");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--swarm") == 0)
    return Swarm(std::atoi(argv[2]), std::atoi(argv[3]), static_cast<std::size_t>(std::atol(argv[4])), argv[5],
                 static_cast<DWORD>(std::atol(argv[6])));
  struct Wanted {
    enum { kWriters, kSmall, kLate, kFrames } kind;
    int a, b;
  };
  std::vector<Wanted> wanted;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--writers") == 0 && i + 2 < argc) {
      wanted.push_back({Wanted::kWriters, std::atoi(argv[i + 1]), std::atoi(argv[i + 2])});
      i += 2;
    } else if (std::strcmp(argv[i], "--small") == 0 && i + 1 < argc) {
      wanted.push_back({Wanted::kSmall, std::atoi(argv[++i]), 0});
    } else if (std::strcmp(argv[i], "--late") == 0 && i + 1 < argc) {
      wanted.push_back({Wanted::kLate, std::atoi(argv[++i]), 0});
    } else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      wanted.push_back({Wanted::kFrames, std::atoi(argv[++i]), 0});
    } else {
      std::fprintf(stderr, "usage: %s [--writers K N] [--small N] [--late N] [--frames N]...\n", argv[0]);
      return 2;
    }
  }
  if (wanted.empty())
    wanted = {{Wanted::kWriters, 32, 30}, {Wanted::kWriters, 64, 20}, {Wanted::kSmall, 1000, 0}, {Wanted::kLate, 1000, 0},
              {Wanted::kFrames, 64, 0}};
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<Row> rows;
  bool ok = true;
  for (const Wanted& w : wanted) {
    Row row;
    bool ran = false;
    switch (w.kind) {
      case Wanted::kWriters:
        row.name = std::to_string(w.a) + " writers x " + std::to_string(w.b);
        ran = WritersRow(row, w.a, w.b);
        break;
      case Wanted::kSmall:
        row.name = std::to_string(w.a) + " clients near their share";
        ran = SwarmRow(row, argv[0], w.a, 4, 8 * 1024, kUnknownType, 4000, 0);
        break;
      case Wanted::kLate:
        row.name = std::to_string(w.a) + " clients answered late";
        row.jobGoalS = kLateJobGoalS;
        row.cpuGoalS = kLateCpuGoalS;
        ran = SwarmRow(row, argv[0], w.a, 8, 16 * 1024, kLateType, 0, 60000);
        break;
      case Wanted::kFrames:
        row.name = std::to_string(w.a) + " replies and " + std::to_string(w.a) + " releases of 16 MiB stalled";
        ran = FramesRow(row, w.a);
        break;
    }
    const bool met = ran && row.completed && row.memory.PeaksMet() && row.memory.BackMet() && row.GoalsMet();
    ok = ok && met;
    std::printf("%s (%s): router peak %ld MB, %ld -> %ld MB, CPU %.1f s; machine services peak %ld MB, %ld -> %ld MB; "
                "job %s %.1f s; %s\n",
                row.name.c_str(), row.note.c_str(), row.memory.routerPeak, row.memory.routerStart, row.memory.routerAfter,
                row.memory.routerCpu, row.memory.machinePeak, row.memory.machineStart, row.memory.machineAfter,
                row.completed ? "completed in" : "NOT completed,", row.jobSeconds, met ? "met" : "NOT met");
    std::fflush(stdout);
    rows.push_back(std::move(row));
  }
  std::printf("\n| load | router peak | router start -> 15 s after | router CPU | machine services peak | start -> 15 s after | job |\n"
              "|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    char job[32] = "NOT completed";
    if (r.completed) std::snprintf(job, sizeof job, "%.1f s", r.jobSeconds);
    std::printf("| %s | %ld MB | %ld -> %ld MB | %.1f s | %ld MB | %ld -> %ld MB | %s |\n", r.name.c_str(),
                r.memory.routerPeak, r.memory.routerStart, r.memory.routerAfter, r.memory.routerCpu, r.memory.machinePeak,
                r.memory.machineStart, r.memory.machineAfter, job);
  }
  std::printf("goal (each row: the job completed, both peaks under %ld MB, both back within %ld MB of their start; beside "
              "late clients the job within %.0f s and the router's CPU within %.0f s): %s\n",
              Memory::kPeakGoalMb, Memory::kBackGoalMb, kLateJobGoalS, kLateCpuGoalS, ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
