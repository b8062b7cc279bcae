// A long copy job through the whole chain (bridge, router, machine services, copier-sim) while a
// CPU hog keeps the chain's CPUs busy: the job must go on being reported to its end, or the
// chain must say not-responding and come back. Prints the copies reported over time, and for a
// job that stops being reported, the threads of machine services (gdb) and the logs' tails.
//
// Settings (environment): LOAD_LINK usb|serial (usb), LOAD_COPIES (9999), LOAD_TICK_MS (2 on USB,
// 100 on serial: faster steps make more notifications than the line carries on a loaded machine,
// copier-sim's own queue of 100 overflows and drops some, the job's end among them),
// LOAD_HOG stress-ng CPU workers (8; 0 none), LOAD_CPUS the CPUs the chain and the hog share
// ("0,1"; empty: wherever the system puts them), LOAD_STALL_S seconds without a job status that
// count as a stall (60), LOAD_LIMIT_S the whole run's bound (1800).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Chain.h"
#include "ReferenceJob.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// "0,1,4-5" onto the calling process (and what it starts from then on).
bool PlaceOn(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(cpus);
  std::string part;
  while (std::getline(in, part, ',')) {
    const size_t dash = part.find('-');
    const int from = std::atoi(part.c_str());
    const int to = dash == std::string::npos ? from : std::atoi(part.c_str() + dash + 1);
    for (int c = from; c <= to; ++c) CPU_SET(c, &set);
  }
  return CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

pid_t StartHog(int workers) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string n = std::to_string(workers);
    execlp("stress-ng", "stress-ng", "--cpu", n.c_str(), "--quiet", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void StopHog(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The highest quantity-completed the UI has heard.
long CopiesHeard(const std::string& text) {
  long best = -1;
  const std::string mark = "quantity-completed='";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    best = std::max(best, std::strtol(text.c_str() + at + mark.size(), nullptr, 10));
  }
  return best;
}

std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at);
}

void DumpThreads(pid_t pid) {
  const std::string command = "gdb -p " + std::to_string(pid) +
                              " -batch -ex 'set pagination off' -ex 'thread apply all bt 30' 2>/dev/null | "
                              "grep -E '^Thread|^#' | grep -vE 'platform/thread|/usr/include|libstdc|start_thread|clone3|syscall' | "
                              "sed -E 's/ \\(.*\\) at / at /' | head -300";
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) std::printf("  (gdb could not attach)\n");
}

}  // namespace

int main() {
  const std::string linkName = Env("LOAD_LINK", "usb");
  const int copies = std::atoi(Env("LOAD_COPIES", "9999").c_str());
  const int tickMs = std::atoi(Env("LOAD_TICK_MS", linkName == "serial" ? "100" : "2").c_str());
  const int hog = std::atoi(Env("LOAD_HOG", "8").c_str());
  const std::string cpus = Env("LOAD_CPUS", "0,1");
  const int stallS = std::atoi(Env("LOAD_STALL_S", "60").c_str());
  const int limitS = std::atoi(Env("LOAD_LIMIT_S", "1800").c_str());

  if (!cpus.empty() && !PlaceOn(cpus)) std::printf("could not place the run on CPUs %s\n", cpus.c_str());
  const pid_t hogPid = hog > 0 ? StartHog(hog) : -1;
  std::printf("a %d-copy job over %s, copier steps of %d ms, %d hog workers on CPUs %s; load %s\n", copies,
              linkName.c_str(), tickMs, hog, cpus.empty() ? "(any)" : cpus.c_str(), Load().c_str());
  std::fflush(stdout);

  chain::Chain c({.link = linkName == "serial" ? chain::Link::serial : chain::Link::usb, .tickMs = tickMs,
                  .simRecord = false});
  std::string error;
  int result = 1;
  chain::UiSocket ui;
  const auto start = Clock::now();
  if (!c.Start(&error)) {
    std::printf("the chain did not start: %s\n", error.c_str());
  } else if (!ui.Connect(c.Port(), 120000) || !ui.WaitCount("status='ready'", 1, 300000)) {
    std::printf("the bridge never said ready\n%s", Tail(c.Logs(), 80).c_str());
  } else if (c.Sim("tray fill 0 0").rfind("ok", 0) != 0 || c.Sim("tray fill 0 1").rfind("ok", 0) != 0) {
    std::printf("copier-sim would not fill its trays\n");
  } else if (!ui.SendBytes(BasicJobRequest(copies) + '\0', 60000)) {
    std::printf("the job request could not be sent\n");
  } else {
    size_t seen = ui.Received().size();
    auto lastNews = Clock::now();
    auto lastPrint = Clock::now();
    auto lastFill = Clock::now();
    bool stalled = false;
    for (;;) {
      ui.Drain(500);
      const std::string& got = ui.Received();
      const auto now = Clock::now();
      if (got.size() != seen) {
        seen = got.size();
        lastNews = now;
      }
      const double t = std::chrono::duration<double>(now - start).count();
      // The trays hold 500 sheets: filled again as the job goes (each fill is a tray change the
      // copier reports, as a user's would be).
      if (now - lastFill >= std::chrono::seconds(2)) {
        lastFill = now;
        c.Sim("tray fill 0 0");
        c.Sim("tray fill 0 1");
      }
      if (got.find("status='completed'") != std::string::npos) {
        std::printf("%7.1f s  completed, %ld copies heard; load %s\n", t, CopiesHeard(got), Load().c_str());
        result = 0;
        break;
      }
      if (got.find("not-responding") != std::string::npos && !stalled) {
        std::printf("%7.1f s  not-responding heard after %ld copies\n", t, CopiesHeard(got));
      }
      if (now - lastPrint >= std::chrono::seconds(10)) {
        lastPrint = now;
        std::printf("%7.1f s  %ld copies heard; load %s\n", t, CopiesHeard(got), Load().c_str());
        std::fflush(stdout);
      }
      if (!stalled && now - lastNews >= std::chrono::seconds(stallS)) {
        stalled = true;
        std::printf("%7.1f s  STALL: nothing heard for %d s after %ld copies\n", t, stallS, CopiesHeard(got));
        for (pid_t pid : c.Alive("TarnelMachSvcs")) {
          std::printf("---- machine services %d ----\n", static_cast<int>(pid));
          DumpThreads(pid);
        }
        std::printf("---- records (tail) ----\n%s\n", Tail(c.Records(), 60).c_str());
        std::printf("---- copier-sim log (tail) ----\n%s\n", Tail(chain::ReadFile(c.Folder() + "/sim.log"), 30).c_str());
        std::printf("---- UI (tail) ----\n%s\n", Tail(got, 10).c_str());
        std::fflush(stdout);
        if (std::getenv("LOAD_KEEP_STALLED") == nullptr) break;
      }
      if (now - start >= std::chrono::seconds(limitS)) {
        std::printf("%7.1f s  the run's limit passed after %ld copies\n", t, CopiesHeard(got));
        break;
      }
    }
  }
  StopHog(hogPid);
  c.Stop();
  std::printf("load %s\n", Load().c_str());
  return result;
}
