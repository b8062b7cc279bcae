// Fan-out of notifications: this process attaches to the router as a machine and sends
// notifications of one type registered by 1 and by 8 client processes (this program again, run
// with --fanout-client). Each client writes "<seq> <monotonic ns>" per notification on its stdout.
// Reported per client count: the cost of one notification to its last delivery, one at a time
// (median, p95), and notifications per second in a burst of them all (send of the first to the
// last delivery of the last); the 8-client row also gives 8:1 of both.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RouterClient.h"
#include "clientlib/TarnelClientLibP.h"
#include "xmlutil/XmlScanner.h"

using namespace win;
using namespace tarnel;

namespace {

constexpr int kNotifications = 2000;  // one at a time, then as many in a burst
// Numbers 1 to 2000 go out one at a time and 2001 to 4000 in the burst, so a number also tells
// which phase a notification belongs to.
constexpr int kLastSeq = 2 * kNotifications;
constexpr const char* kType = "FanOutBenchStatus";
const std::string kBin = COPIER_BIN_DIR;

// The clients' stamps are subtracted from the bench's own, which works only because the steady
// clock reads the same in each process of one machine.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes straight to the descriptor, as a buffered stream would hold lines back while the bench
// waits for them. A short write goes on from where it stopped.
void WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// ---------------------------------------------------------------------------------------------
// The client role.
// ---------------------------------------------------------------------------------------------

class ClientSink final : public ComObject<IKivoXmlNotifyP, IID_IKivoXmlNotifyP> {
 public:
  HRESULT XmlNotify(const Bstr& message, std::int32_t) override {
    // Taken before the message is looked at, so that the parsing and the pipe do not count as
    // delivery time.
    const std::int64_t at = NowNs();
    if (!message) return S_OK;
    // The answer to the registration comes through the same sink as the notifications. "refused"
    // fits neither form that Clients::Read takes, so such a client stays unregistered and
    // Problem() shows it.
    if (message->find("RegisterForNotifyResp") != std::string::npos) {
      WriteLine(message->find("<Status>Ok</Status>") != std::string::npos ? "registered" : "refused");
      return S_OK;
    }
    const Bstr seq = GetXmlPath(message, "/TarnelDoc/TarnelNotifyResponse/kivores:ReturnValueList/seq/");
    if (seq) WriteLine(*seq + " " + std::to_string(at));
    return S_OK;
  }
};

int FanOutClient() {
  // Declared before the client so that it is destroyed after it: the client's destructor still
  // uses the sink.
  auto sink = ComPtr<ClientSink>::Adopt(new ClientSink);
  benchclient::RouterClient client;
  if (!client.Attach(sink.get())) {
    std::fprintf(stderr, "fan-out client: the router's objects are not there\n");
    return 1;
  }
  if (!client.Register(kType)) return 1;
  // Ends when the bench closes stdin.
  benchclient::RouterClient::ServeUntilStdinCloses();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The bench: the machine and the clients' reports.
// ---------------------------------------------------------------------------------------------

// The router in a private folder.
struct Setting {
  // The environment set here must be in place before the router is created and the clients are
  // forked: they inherit it and so look for the router in the same folder.
  std::string dir;
  bool ok = false;
  Setting() {
    char pattern[] = "/tmp/clientlib-fanout-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    std::ofstream(dir + "/classes.tab") << kServiceProgId << " {51D3ACCF-659B-4BFB-AB34-3F5FEE0DC902} " << kBin
                                        << "/TarnelClientLib multiple\n";
    ::setenv("OBJLINK_CLASS_TABLE", (dir + "/classes.tab").c_str(), 1);
    ok = true;
  }
  ~Setting() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One client process and what it reported: the time each notification arrived.
struct Client {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string partial;
  bool registered = false;
  // Indexed by the notification's number, hence the extra slot for the unused 0; a time of 0 means
  // not seen yet.
  std::vector<std::int64_t> arrived = std::vector<std::int64_t>(kLastSeq + 1, 0);
  int count = 0;  // notifications seen
};

// Runs the client processes and gathers their reports. A reader thread turns their output into
// arrival times under lock_ and signals changed_; the bench's thread checks those times in WaitFor
// while it goes on dispatching its own messages.
class Clients {
 public:
  explicit Clients(int n) : changed_(CreateEvent(false, false)), clients_(static_cast<std::size_t>(n)) {}
  ~Clients() {
    Stop();
    CloseHandle(changed_);
  }

  bool Start(const std::string& self) {
    for (Client& c : clients_) {
      int toChild[2], fromChild[2];
      if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return false;
      // The child keeps only its own two pipe ends, as stdin and stdout. If it also held the write
      // end of a sibling's stdin, that sibling would not see its stdin close in Stop().
      c.pid = ::fork();
      if (c.pid == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::closefrom(3);
        ::execl(self.c_str(), self.c_str(), "--fanout-client", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(toChild[0]);
      ::close(fromChild[1]);
      c.in = toChild[1];
      c.out = fromChild[0];
      if (c.pid < 0) return false;
    }
    // Started after the last fork. From here until Stop() has joined it, the reader alone uses the
    // out descriptors.
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  // The order matters: closing stdin makes a client end, its end closes its stdout, and only when
  // all of those are closed does the reader return and can be joined. The fields are reset, so the
  // destructor's second call finds nothing left to do.
  void Stop() {
    for (Client& c : clients_) {
      if (c.in >= 0) ::close(c.in);
      c.in = -1;
    }
    if (reader_.joinable()) reader_.join();
    for (Client& c : clients_) {
      if (c.pid > 0) {
        int status;
        ::waitpid(c.pid, &status, 0);
      }
      c.pid = -1;
      if (c.out >= 0) ::close(c.out);
      c.out = -1;
    }
  }

  // Waits, serving calls into this thread, until cond holds (under the lock) or the guard ends.
  bool WaitFor(const std::function<bool(const std::vector<Client>&)>& cond, int seconds = 120) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      {
        // Held for the check only: the reader needs the lock to record arrivals while this thread
        // waits or dispatches.
        std::lock_guard<std::mutex> hold(lock_);
        if (cond(clients_)) return true;
        // Checked after cond, so that reports which came just before the clients ended still
        // count.
        if (ended_) return false;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      // A report recorded between the check and this wait leaves the event set, so the wait
      // returns at once. The 1000 ms only bound how late the time limit is noticed.
      MsgWaitForMultipleObjects(1, &changed_, false, 1000, QS_ALLINPUT);
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    }
  }

  static bool AllRegistered(const std::vector<Client>& cs) {
    return std::all_of(cs.begin(), cs.end(), [](const Client& c) { return c.registered; });
  }

  // The last delivery of notification seq, 0 while a client has yet to see it.
  static std::int64_t LastDelivery(const std::vector<Client>& cs, int seq) {
    // With arrivals 500, 700 and 0 the result is 0; once the third client reports 600 it is 700.
    std::int64_t last = 0;
    for (const Client& c : cs) {
      if (c.arrived[static_cast<std::size_t>(seq)] == 0) return 0;
      last = std::max(last, c.arrived[static_cast<std::size_t>(seq)]);
    }
    return last;
  }

  // Takes lock_ itself, so it must not be called from a cond of WaitFor, which already holds it.
  std::string Problem() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string why = "notifications seen per client:";
    for (const Client& c : clients_) {
      why += ' ';
      why += std::to_string(c.count);
      if (!c.registered) why += "(unregistered)";
    }
    return why;
  }

 private:
  void Read() {
    for (;;) {
      std::vector<pollfd> fds;
      // Built anew each round, with one entry per client so that fds[i] belongs to clients_[i]. A
      // closed client has the descriptor -1, which poll skips.
      for (Client& c : clients_) fds.push_back({c.out, POLLIN, 0});
      // After EINTR the entries still have revents 0, so the open clients are counted as open and
      // the loop goes round again.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      int open = 0;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        Client& c = clients_[i];
        if (c.out < 0) continue;
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          ++open;
          continue;
        }
        char buf[4096];
        const ssize_t n = ::read(c.out, buf, sizeof buf);
        if (n <= 0) {
          ::close(c.out);
          c.out = -1;
          continue;
        }
        ++open;
        std::lock_guard<std::mutex> hold(lock_);
        c.partial.append(buf, static_cast<std::size_t>(n));
        // A read may end in the middle of a line; the rest stays in partial until its newline
        // comes. The erase is the loop's step, so it also runs on continue.
        for (std::size_t nl; (nl = c.partial.find('\n')) != std::string::npos; c.partial.erase(0, nl + 1)) {
          const std::string line = c.partial.substr(0, nl);
          if (line == "registered") {
            c.registered = true;
            continue;
          }
          long long seq = 0, at = 0;
          // The range check keeps seq a valid index into arrived.
          if (std::sscanf(line.c_str(), "%lld %lld", &seq, &at) == 2 && seq > 0 && seq <= kLastSeq) {
            c.arrived[static_cast<std::size_t>(seq)] = at;
            ++c.count;
          }
        }
      }
      SetEvent(changed_);
      if (open == 0) break;
    }
    std::lock_guard<std::mutex> hold(lock_);
    // Lets WaitFor give up at once when all clients are gone, instead of waiting out its limit.
    ended_ = true;
    SetEvent(changed_);
  }

  HANDLE changed_;
  std::vector<Client> clients_;
  std::thread reader_;
  // Guards registered, arrived, count and ended_.
  std::mutex lock_;
  bool ended_ = false;
};

// The channel is advised with a sink as a client's is, but the bench needs nothing sent to the
// machine, so calls are accepted and dropped.
class MachineSink final : public ComObject<IKivoXmlNotifyP, IID_IKivoXmlNotifyP> {
 public:
  HRESULT XmlNotify(const Bstr&, std::int32_t) override { return S_OK; }
};

// The response type must be the one the clients registered for, and seq must stand where
// ClientSink looks for it.
std::string Notification(int seq) {
  return std::string("<?xml version=\"1.0\"?>\n<TarnelDoc>\n\t<TarnelNotifyResponse ver=\"1.0\">\n\t\t<kivores:ResponseType>") +
         kType + "</kivores:ResponseType>\n\t\t<kivores:ReturnValueList><seq>" + std::to_string(seq) +
         "</seq><value>1</value></kivores:ReturnValueList>\n\t</TarnelNotifyResponse>\n</TarnelDoc>\n";
}

// Sorts its own copy. For 2000 samples and p 0.5 the index is 1000; the cap keeps p 1.0 inside the
// vector.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string g_self;
double g_oneMedianUs = 0, g_onePerSecond = 0;  // the one-client row, for 8:1

void BM_FanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Setting s;
  if (!s.ok) {
    state.SkipWithError("no private folder");
    return;
  }
  CoInitialize();
  RegisterTarnelInterfaces();
  ComPtr<IUnknown> unk, channel;
  ComPtr<IKivoXmlServiceP> service;
  ComPtr<IKivoXmlNotifyP> send;
  auto sink = ComPtr<MachineSink>::Adopt(new MachineSink);
  std::uint32_t cookie = 0;
  // Creates the router if need be. This has to come before the clients start, since they attach
  // only to a running one through GetActiveObject.
  if (FAILED(CoCreateInstance(CLSID_TarnelClientLibP, nullptr, CLSCTX_ALL, IID_IUnknown, unk.OutVoid())) ||
      FAILED(unk.As(IID_IKivoXmlServiceP, &service)) || FAILED(service->GetMachineInterface(channel.Out())) ||
      FAILED(channel.As(IID_IKivoXmlNotifyP, &send)) ||
      !AfxConnectionAdvise(channel.get(), IID_IKivoXmlNotifyP, sink.get(), true, &cookie)) {
    state.SkipWithError("the router's machine channel is not there");
    return;
  }
  std::vector<double> latencyUs;
  double perSecond = 0;
  std::string error;
  {
    Clients clients(n);
    if (!clients.Start(g_self) || !clients.WaitFor(Clients::AllRegistered)) {
      // Failures from here on are kept in error instead of returning, so that the clients are
      // stopped and the sink is unadvised first.
      error = "the clients did not register: " + clients.Problem();
    }
    for (auto _ : state) {
      if (!error.empty()) break;
      // One at a time: each to its last delivery before the next.
      for (int seq = 1; seq <= kNotifications && error.empty(); ++seq) {
        const std::int64_t sent = NowNs();
        std::int64_t last = 0;
        // The condition leaves the last arrival in last, so the latency uses the clients' stamps
        // and not the moment this thread woke up.
        if (FAILED(send->XmlNotify(Bstr(Notification(seq)), static_cast<std::int32_t>(cookie))) ||
            !clients.WaitFor([&](const std::vector<Client>& cs) { return (last = Clients::LastDelivery(cs, seq)) != 0; })) {
          error = "notification " + std::to_string(seq) + " not delivered: " + clients.Problem();
          break;
        }
        latencyUs.push_back(static_cast<double>(last - sent) / 1e3);
      }
      if (!error.empty()) break;
      // A burst of as many.
      const int first = kNotifications + 1;
      const std::int64_t start = NowNs();
      for (int seq = first; seq <= kLastSeq; ++seq) {
        if (FAILED(send->XmlNotify(Bstr(Notification(seq)), static_cast<std::int32_t>(cookie)))) {
          error = "notification " + std::to_string(seq) + " refused";
          break;
        }
      }
      std::int64_t end = 0;
      const auto allSeen = [&](const std::vector<Client>& cs) {
        // Reset on each check, as an earlier one may have stopped at a missing notification with
        // only part of the maximum.
        end = 0;
        for (int seq = first; seq <= kLastSeq; ++seq) {
          const std::int64_t t = Clients::LastDelivery(cs, seq);
          if (t == 0) return false;
          end = std::max(end, t);
        }
        return true;
      };
      if (error.empty() && !clients.WaitFor(allSeen)) error = "the burst was not delivered: " + clients.Problem();
      // 2000 notifications over 500,000,000 ns, for example, give 4000 per second.
      if (error.empty()) perSecond = kNotifications / (static_cast<double>(end - start) / 1e9);
    }
    clients.Stop();
  }
  AfxConnectionUnadvise(channel.get(), IID_IKivoXmlNotifyP, sink.get(), true, cookie);
  send.Reset();
  channel.Reset();
  service.Reset();
  unk.Reset();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double median = Percentile(latencyUs, 0.5);
  state.counters["clients"] = n;
  state.counters["median_us"] = median;
  state.counters["p95_us"] = Percentile(latencyUs, 0.95);
  state.counters["per_second"] = perSecond;
  if (n == 1) {
    g_oneMedianUs = median;
    g_onePerSecond = perSecond;
  } else if (g_oneMedianUs > 0 && perSecond > 0) {
    state.counters["median_to_1"] = median / g_oneMedianUs;
    state.counters["rate_1_to_this"] = g_onePerSecond / perSecond;
  }
}
// Arg(1) must come first, as the 8-client row divides by its results. One iteration only: a second
// would reuse the same numbers and find them already marked as arrived.
BENCHMARK(BM_FanOut)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Decided before the benchmark library sees the arguments, as the client role is not a benchmark
  // run.
  if (argc > 1 && std::strcmp(argv[1], "--fanout-client") == 0) return FanOutClient();
  ::signal(SIGPIPE, SIG_IGN);
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
