// The router under load beside a copy job: the whole chain on the serial link (bridge, router,
// machine services, copier-sim), a UI session running a copy job through the bridge, and beside it
// 8 more router clients (this program with --load-client) sending 60 requests each, all at once.
// Every request must be accounted for once: answered, or failed with an error answer; none lost,
// none answered twice; and the copy job must complete. Reported: requests answered and failed,
// the time from a request's send to its answer (median, p99, max), the copy job's time.
// Exit code 0 when 480 of 480 are accounted for and the job completed.
// With --clients N --requests M the load is N clients of M requests each; --job-after MS sends the
// job MS after the clients have started (their requests already waiting); --late MS has the copier
// answer each of their requests MS late (the copy job's own are answered at once); --load-only
// leaves out the slow client; --request-bytes B pads each of their requests to B bytes (those
// refused past machine services' bound per client are counted apart); --leave has the clients
// leave once the job has ended, their requests still waiting, and reports how many of their
// requests the copier got in the 25 s after and the router's and machine services' resident memory
// 15 s after, beside theirs at the start (exit code 0 when the job completed, both peaks stayed
// under 256 MB, both came back within 64 MB of their start and the copier got at most the one in
// the link then). Beside every load: the job's time alone (before the load), and the router's and
// machine services' peak memory.
// With --writer: instead, --clients clients (1 unless told) that write requests of --request-bytes
// (1 MiB unless told) and never read their sockets, beside a copy job, then leave; --late applies
// to their requests; reported: what they could write, the job's time, the memory figures of
// --leave (exit code 0 when the job completed and the memory goal was met).
// With --job-within MS the job must also complete within MS of its send (exit code 1 otherwise).
// Then a slow client: copy jobs of 3 and 12 copies alone, and again beside a router client
// (this program with --slow-client) registered for the job's notifications that takes 4 s to
// answer each, under the router's 5 s limit; reported: each job's time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Chain.h"
#include "ChainLoad.h"
#include "RouterClient.h"
#include "clientlib/TarnelClientLibP.h"
#include "raw_client.h"
#include "xmlutil/XmlScanner.h"

using namespace win;
using namespace tarnel;
using chainload::Fail;
using chainload::Memory;
using chainload::kJob;

namespace {

constexpr int kClients = 8;
constexpr int kRequests = 60;
int g_requests = kRequests;  // of each load client
std::size_t g_requestBytes = 0;  // each load request padded to at least this size
// How long anything is waited for.
constexpr int kLimitMs = 1800000;

double TimeJob(chain::UiSocket& ui, int copies) { return chainload::TimeJob(ui, copies, kLimitMs); }

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string LoadRequest(int client, int n) {
  std::string request =
      "<?xml version=\"1.0\"?>\n<TarnelDoc>\n\t<TarnelLvl1Info><ThreadID>0x" + std::to_string(100 + client) +
      "</ThreadID><transId>" + std::to_string(n) +
      "</transId></TarnelLvl1Info>\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>SMGetSWVersionV1</kivoreq:RequestType>\n"
      "\t\t<kivoreq:ParameterList></kivoreq:ParameterList>\n\t</TarnelRequest>\n</TarnelDoc>\n";
  // Padded with white space, which the request's schema allows there: it goes to the copier.
  if (request.size() < g_requestBytes)
    request.insert(request.find("</kivoreq:ParameterList>"), g_requestBytes - request.size(), '\n');
  return request;
}

// ---------------------------------------------------------------------------------------------
// A load client: sends its requests at once, then reports each one's fate on stdout as
// "<n> answered|failed <microseconds>" and a last line "end <unaccounted>".
// ---------------------------------------------------------------------------------------------

struct Tally {
  std::vector<std::int64_t> sent = std::vector<std::int64_t>(g_requests, 0);
  std::vector<int> answers = std::vector<int>(g_requests, 0);
  std::vector<std::string> lines;
  int accounted = 0;
};

class LoadSink final : public ComObject<IKivoXmlNotifyP, IID_IKivoXmlNotifyP> {
 public:
  explicit LoadSink(Tally& t) : t_(t) {}
  HRESULT XmlNotify(const Bstr& message, std::int32_t) override {
    const std::int64_t at = NowUs();
    if (!message || !XmlPathExists(message, "/TarnelDoc/TarnelRequest")) return S_OK;
    const Bstr trans = GetXmlPath(message, "/TarnelDoc/TarnelLvl1Info/transId/");
    const int n = trans ? std::atoi(trans->c_str()) : -1;
    if (n < 0 || n >= g_requests) return S_OK;
    if (t_.answers[n]++ == 0) ++t_.accounted;
    const bool refused = message->find("<number>9007</number>") != std::string::npos;
    const bool failed = message->find("<Errors") != std::string::npos;
    t_.lines.push_back(std::to_string(n) + (refused ? " refused " : failed ? " failed " : " answered ") +
                       std::to_string(at - t_.sent[n]));
    return S_OK;
  }

 private:
  Tally& t_;
};

int LoadClient() {
  Tally tally;
  auto sink = ComPtr<LoadSink>::Adopt(new LoadSink(tally));
  benchclient::RouterClient client;
  if (!client.Attach(sink.get())) {
    std::printf("end %d no-router\n", g_requests);
    return 1;
  }
  // Told to go by a line on stdin, so that all start together.
  char go;
  if (::read(STDIN_FILENO, &go, 1) != 1) return 1;
  const int index = static_cast<int>(::getpid() % 1000);
  for (int n = 0; n < g_requests; ++n) {
    tally.sent[n] = NowUs();
    if (!client.Send(LoadRequest(index, n))) {
      tally.lines.push_back(std::to_string(n) + " unsent 0");
      ++tally.answers[n];
      ++tally.accounted;
    }
  }
  // Until every request is accounted for, or the bench closes stdin: the client leaves.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  bool left = false;
  while (tally.accounted < g_requests && !left && std::chrono::steady_clock::now() < end) {
    MsgWaitForMultipleObjects(0, nullptr, false, 200, QS_ALLINPUT);
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    pollfd in{STDIN_FILENO, POLLIN, 0};
    left = ::poll(&in, 1, 0) == 1 && ::read(STDIN_FILENO, &go, 1) <= 0;
  }
  // Late second answers would show here.
  const auto linger = std::chrono::steady_clock::now() + std::chrono::seconds(left ? 0 : 2);
  while (std::chrono::steady_clock::now() < linger) {
    MsgWaitForMultipleObjects(0, nullptr, false, 100, QS_ALLINPUT);
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  }
  int twice = 0;
  for (int a : tally.answers) twice += a > 1;
  for (const std::string& l : tally.lines) std::printf("%s\n", l.c_str());
  std::printf("end %d %d\n", g_requests - tally.accounted, twice);
  std::fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// A slow client: registered for the job's notifications, 4 s to answer each; says "registered"
// once both registrations are answered, ends when stdin closes.
// ---------------------------------------------------------------------------------------------

constexpr DWORD kSlowAnswerMs = 4000;

class SlowSink final : public ComObject<IKivoXmlNotifyP, IID_IKivoXmlNotifyP> {
 public:
  HRESULT XmlNotify(const Bstr& message, std::int32_t) override {
    if (!message) return S_OK;
    if (message->find("RegisterForNotifyResp") != std::string::npos) {
      if (++registered == 2) {
        std::printf("registered\n");
        std::fflush(stdout);
      }
      return S_OK;
    }
    Sleep(kSlowAnswerMs);
    return S_OK;
  }
  int registered = 0;
};

int SlowClient() {
  auto sink = ComPtr<SlowSink>::Adopt(new SlowSink);
  benchclient::RouterClient client;
  if (!client.Attach(sink.get())) {
    std::printf("no-router\n");
    return 1;
  }
  for (const char* type : {"CopyJobAttNotifyParams", "JobNotifyParams"}) {
    if (!client.Register(type)) return 1;
  }
  benchclient::RouterClient::ServeUntilStdinCloses();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// A client writing 1 MiB requests without reading, beside a copy job.
// ---------------------------------------------------------------------------------------------


// Clients writing requests of g_requestBytes (1 MiB unless told) without ever reading their sockets.
int WriterScenario(chain::Chain& c, chain::UiSocket& ui, int clients, int lateMs) {
  const std::vector<pid_t> routers = c.Alive("TarnelClientLib");
  if (routers.size() != 1) return Fail("no one router", c);
  const std::vector<pid_t> machines = c.Alive("TarnelMachSvcs");
  if (machines.size() != 1) return Fail("no one machine services", c);
  Memory memory;
  memory.Start(routers[0], machines[0]);
  if (lateMs > 0 && c.Sim("call SMGetSWVersionV1=late:" + std::to_string(lateMs)) != "ok")
    return Fail("copier-sim took no call control", c);
  const std::size_t bytes = g_requestBytes > 0 ? g_requestBytes : std::size_t{1} << 20;
  const std::string request =
      "<?xml "
      "version=\"1.0\"?>\n<TarnelDoc>\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>SMGetSWVersionV1"
      "</kivoreq:RequestType>\n\t\t<kivoreq:ParameterList>" +
      std::string(bytes, '\n') + "</kivoreq:ParameterList>\n\t</TarnelRequest>\n</TarnelDoc>\n";
  std::vector<std::unique_ptr<RawClient>> raws;
  for (int i = 0; i < clients; ++i) {
    raws.push_back(std::make_unique<RawClient>(c.RuntimeFolder() + "/copier/cls-" + GuidToString(CLSID_TarnelClientLibP)));
    if (raws.back()->channel() == 0) return Fail("a writing client could not attach", c);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::atomic<std::size_t> sent{0};
  std::vector<std::thread> writers;
  for (const auto& raw : raws) {
    writers.emplace_back([&, fd = raw->fd(), channel = raw->channel()] {
      const std::string frame =
          RawClient::Call(3, channel, IID_IKivoXmlNotifyP, 3, RawClient::NotifyArgs(request));
      std::size_t at = 0;
      while (!stop) {
        const ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (!stop) ++cut;
          break;
        }
        sent += static_cast<std::size_t>(n);
        at = (at + static_cast<std::size_t>(n)) % frame.size();
      }
    });
  }
  chain::WaitUntil([&] { return sent >= (std::size_t{8} << 20) * raws.size() || cut == clients; }, kLimitMs);
  const double jobSeconds = TimeJob(ui, 2);
  const bool completed = jobSeconds >= 0;
  const double writtenMb = static_cast<double>(sent) / (1 << 20);
  memory.Peaks();
  // They leave.
  stop = true;
  for (const auto& raw : raws) ::shutdown(raw->fd(), SHUT_RDWR);
  for (std::thread& w : writers) w.join();
  raws.clear();
  ::sleep(Memory::kAfterLeavingS);
  memory.Peaks();
  memory.After();
  std::printf("%d clients writing requests of %zu bytes without reading their sockets (answered %d ms late), "
              "beside a copy job, serial link\n", clients, bytes, lateMs);
  std::printf("  written: %.0f MiB by the job's end%s\n", writtenMb,
              cut > 0 ? (" (" + std::to_string(cut.load()) + " then cut off)").c_str() : "");
  std::printf("  copy job: %s in %.1f s from its send\n", completed ? "completed" : "NOT completed", jobSeconds);
  memory.Print(true);
  return completed && memory.PeaksMet() && memory.BackMet() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// The scenario.
// ---------------------------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string output;
};

// This program again in the given role (with arguments, or none), its stdin and stdout on pipes.
bool StartChild(Child& ch, char* self, const char* role, std::vector<char*>& env,
                const char* arg = nullptr, const char* arg2 = nullptr) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return false;
  ch.pid = ::fork();
  if (ch.pid == 0) {
    ::dup2(toChild[0], STDIN_FILENO);
    ::dup2(fromChild[1], STDOUT_FILENO);
    ::closefrom(3);
    char* args[] = {self, const_cast<char*>(role), const_cast<char*>(arg), const_cast<char*>(arg2), nullptr};
    ::execve("/proc/self/exe", args, env.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  ch.in = toChild[1];
  ch.out = fromChild[0];
  return true;
}

double Percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return static_cast<double>(v[i]) / 1000.0;
}

// Beside clients whose calls the copier leaves unanswered, the job's calls wait for the call then
// in the link, not for one of each of theirs: within the given time of its send (0: no goal).
bool JobWithin(double jobSeconds, int withinMs) {
  if (withinMs <= 0) return true;
  const bool met = jobSeconds * 1000 <= withinMs;
  std::printf("  goal (the job completed within %.0f s of its send): %s\n", withinMs / 1000.0, met ? "met" : "NOT met");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--load-client") == 0) {
    if (argc > 2) g_requests = std::max(1, std::atoi(argv[2]));
    if (argc > 3) g_requestBytes = static_cast<std::size_t>(std::max(0L, std::atol(argv[3])));
    return LoadClient();
  }
  if (argc > 1 && std::strcmp(argv[1], "--slow-client") == 0) return SlowClient();
  int clients = -1, jobAfterMs = 0, lateMs = 0, jobWithinMs = 0;
  bool loadOnly = false, writer = false, leave = false;
  for (int i = 1; i < argc; ++i) {
    const bool valued = i + 1 < argc;
    if (valued && std::strcmp(argv[i], "--clients") == 0) {
      clients = std::max(1, std::atoi(argv[++i]));
    } else if (valued && std::strcmp(argv[i], "--requests") == 0) {
      g_requests = std::max(1, std::atoi(argv[++i]));
    } else if (valued && std::strcmp(argv[i], "--job-after") == 0) {
      jobAfterMs = std::max(0, std::atoi(argv[++i]));
    } else if (valued && std::strcmp(argv[i], "--job-within") == 0) {
      jobWithinMs = std::max(0, std::atoi(argv[++i]));
    } else if (valued && std::strcmp(argv[i], "--late") == 0) {
      lateMs = std::max(0, std::atoi(argv[++i]));
    } else if (valued && std::strcmp(argv[i], "--request-bytes") == 0) {
      g_requestBytes = static_cast<std::size_t>(std::max(0L, std::atol(argv[++i])));
    } else if (std::strcmp(argv[i], "--load-only") == 0) {
      loadOnly = true;
    } else if (std::strcmp(argv[i], "--leave") == 0) {
      leave = true;
    } else if (std::strcmp(argv[i], "--writer") == 0) {
      writer = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--clients N] [--requests M] [--job-after MS] [--job-within MS] [--late MS] "
                   "[--request-bytes B] [--leave] [--load-only] [--writer]\n",
                   argv[0]);
      return 2;
    }
  }
  if (clients < 0) clients = writer ? 1 : kClients;
  const std::string requests = std::to_string(g_requests);
  chain::Chain c({.tickMs = 50, .logViewer = false});
  std::string error;
  if (!c.Start(&error)) return Fail(error.c_str(), c);
  chain::UiSocket ui;
  if (!ui.Connect(c.Port(), kLimitMs) || !ui.WaitCount("status='ready'", 1, kLimitMs))
    return Fail("the bridge never said ready", c);
  ui.Drain(1000);
  if (writer) return WriterScenario(c, ui, clients, lateMs);

  const double alone = TimeJob(ui, 2);
  if (alone < 0) return Fail("the copy job alone did not complete", c);
  // Late from here on: machine services' own configuration asks the same at the link's start.
  if (lateMs > 0 && c.Sim("call SMGetSWVersionV1=late:" + std::to_string(lateMs)) != "ok")
    return Fail("copier-sim took no call control", c);
  const std::vector<pid_t> routers = c.Alive("TarnelClientLib"), machines = c.Alive("TarnelMachSvcs");
  if (routers.size() != 1 || machines.size() != 1) return Fail("no one router and one machine services", c);
  Memory memory;
  memory.Start(routers[0], machines[0]);

  // The load clients attach to the chain's router.
  std::vector<char*> env;
  for (const std::string& e : c.Environment()) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const std::string requestBytes = std::to_string(g_requestBytes);
  std::vector<Child> children(clients);
  for (Child& ch : children) {
    if (!StartChild(ch, argv[0], "--load-client", env, requests.c_str(), requestBytes.c_str())) return Fail("pipe", c);
  }
  ::sleep(2);  // the clients attach

  const std::size_t completedBefore = chain::Count(ui.Received(), "status='completed'");
  if (jobAfterMs > 0) {
    for (Child& ch : children) (void)!::write(ch.in, "g", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(jobAfterMs));
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (!ui.SendBytes(std::string(kJob) + '\0', kLimitMs)) return Fail("the job could not be sent", c);
  if (jobAfterMs == 0) {
    for (Child& ch : children) (void)!::write(ch.in, "g", 1);
  }
  const std::size_t failedBefore = chain::Count(ui.Received(), "status='failed'");
  chain::WaitUntil(
      [&] {
        ui.Drain(20);
        return chain::Count(ui.Received(), "status='completed'") > completedBefore ||
               chain::Count(ui.Received(), "status='failed'") > failedBefore;
      },
      kLimitMs);
  const bool completed = chain::Count(ui.Received(), "status='completed'") > completedBefore;
  const double jobSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // Leaving, the clients' requests still wait: what of theirs the copier gets from then on.
  const std::string version = "name=\"SMGetSWVersionV1\"";
  std::size_t atLeaving = 0;
  if (leave) {
    for (Child& ch : children) ::close(ch.in);
  }
  std::vector<std::int64_t> latencies;
  int answered = 0, failed = 0, refused = 0, lost = 0, twice = 0;
  for (Child& ch : children) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(ch.out, buf, sizeof buf)) > 0) ch.output.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(ch.pid, &status, 0);
    std::size_t at = 0;
    bool ended = false;
    while (at < ch.output.size()) {
      const std::size_t nl = ch.output.find('\n', at);
      const std::string line = ch.output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? ch.output.size() : nl + 1;
      int req = 0, a = 0, b = 0;
      long long us = 0;
      char what[16] = {};
      if (std::sscanf(line.c_str(), "end %d %d", &a, &b) == 2) {
        lost += a;
        twice += b;
        ended = true;
      } else if (std::sscanf(line.c_str(), "%d %15s %lld", &req, what, &us) == 3) {
        (std::strcmp(what, "answered") == 0 ? answered : std::strcmp(what, "refused") == 0 ? refused : failed)++;
        latencies.push_back(us);
      }
    }
    if (!ended) lost += g_requests;
  }
  std::size_t afterLeaving = 0;
  if (leave) {
    // Gone: the call of theirs in the link then is answered or times out (10 s), and any next one
    // would go after it.
    atLeaving = chain::Count(c.SimRecord(), version);
    ::sleep(Memory::kAfterLeavingS);
    memory.After();
    ::sleep(25 - Memory::kAfterLeavingS);
    afterLeaving = chain::Count(c.SimRecord(), version) - atLeaving;
  }
  memory.Peaks();
  const int total = clients * g_requests;
  std::printf(
      "router load: %d clients x %d requests of %zu bytes (SMGetSWVersionV1, answered %d ms late) beside a "
      "copy job (sent %d ms after them), serial link\n",
      clients, g_requests, std::max(g_requestBytes, LoadRequest(0, 0).size()), lateMs, jobAfterMs);
  std::printf("  accounted for: %d of %d (answered %d, refused (9007) %d, failed %d); %s %d; answered twice %d\n",
              answered + refused + failed - twice, total, answered, refused, failed,
              leave ? "unanswered when they left" : "lost", lost, twice);
  std::printf("  request to answer: median %.1f ms, p99 %.1f ms, max %.1f ms\n", Percentile(latencies, 0.5),
              Percentile(latencies, 0.99), Percentile(latencies, 1.0));
  std::printf("  copy job: %s in %.1f s from its send (alone, before the load: %.1f s; %.1fx)\n",
              completed ? "completed" : "NOT completed (failed or no end)", jobSeconds, alone, jobSeconds / alone);
  memory.Print(leave);
  bool ok = completed && twice == 0;
  if (leave) {
    std::printf("  their requests the copier got in the 25 s after they left: %zu (one in the link then, at most)\n",
                afterLeaving);
    ok = ok && afterLeaving <= 1 && memory.PeaksMet() && memory.BackMet();
    std::printf("  goal (the job completed, the memory goal met, none of their requests to the copier after "
                "they left but the one in the link): %s\n",
                ok ? "met" : "NOT met");
    // Each of the job's calls to a program the load's calls hold waits for the one then in the link.
    std::printf("  the job within 5x its time alone: %s\n", jobSeconds <= 5 * alone ? "yes" : "no");
  } else {
    ok = ok && lost == 0 && answered + refused + failed == total;
    std::printf("  goal (%d of %d accounted for, the copy job completed): %s\n", total, total, ok ? "met" : "NOT met");
  }
  ok = JobWithin(jobSeconds, jobWithinMs) && ok;
  if (!ok && std::getenv("LOAD_BENCH_LOGS")) std::fprintf(stderr, "%s", c.Logs().c_str());
  if (loadOnly || leave) return ok ? 0 : 1;

  // A slow client beside copy jobs.
  const double alone3 = TimeJob(ui, 3), alone12 = TimeJob(ui, 12);
  Child slow;
  if (!StartChild(slow, argv[0], "--slow-client", env)) return Fail("pipe", c);
  char buf[64];
  const ssize_t said = ::read(slow.out, buf, sizeof buf - 1);
  if (said <= 0 || std::string(buf, static_cast<std::size_t>(said)).find("registered") == std::string::npos)
    return Fail("the slow client did not register", c);
  const double slow3 = TimeJob(ui, 3), slow12 = TimeJob(ui, 12);
  ::close(slow.in);
  ::kill(slow.pid, SIGTERM);
  ::waitpid(slow.pid, nullptr, 0);
  std::printf("slow client: copy jobs beside a router client that takes %u s to answer each notification\n",
              static_cast<unsigned>(kSlowAnswerMs / 1000));
  std::printf("  3 copies: %.1f s alone, %.1f s beside it\n", alone3, slow3);
  std::printf("  12 copies: %.1f s alone, %.1f s beside it\n", alone12, slow12);
  const bool slowOk = alone3 > 0 && alone12 > 0 && slow3 > 0 && slow12 > 0;
  return ok && slowOk ? 0 : 1;
}
