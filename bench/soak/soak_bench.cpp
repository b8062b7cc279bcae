// A soak of the whole system: Tolvi under Xvfb with the recording voice, over the chain to
// copier-sim, runs copy jobs typed at its keyboard for a set time, while at random moments (from a
// seed it prints) a fault comes (Faults.h), the load's long job under a hog among them. After each fault it checks what the user must meet:
// the job ended in words Tolvi spoke (complete, stopped or failed, or "not responding" and then
// "ready"), the copier is ready to copy again within a bound with every program of the chain
// running, no sanitizer report was written, and the memory of each process stays bounded; a
// killed Tolvi leaves no program of the chain running. At the end Tolvi is closed and no process
// may be left. It prints each fault and job with its time, every invariant broken with the logs
// kept for it, and the figures.
//
//   soak_bench [--minutes M] [--seed N] [--link serial|usb] [--faults a,b] [--bound S] [--out DIR]
//   (or SOAK_MINUTES, SOAK_SEED, SOAK_LINK, SOAK_FAULTS, SOAK_BOUND_S, SOAK_OUT; SOAK_TICK_MS the
//   copier's step, SOAK_RSS_SLACK_MB the memory bound's slack)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Faults.h"
#include "Run.h"
#include "Watch.h"
#include "linkreturn.h"

namespace soak {

namespace {

namespace fs = std::filesystem;

volatile sig_atomic_t g_stop = 0;

constexpr const char* kSent = "The copy job is sent.";
// How long a bridge waits for its first UI before it ends (HalbrinClient's own limit).
constexpr int kBridgeUiWaitMs = 120000;
// What ends a job in Tolvi's words; "not responding" and then "ready" ends it too.
const char* const kJobEnds[] = {"The copy job is complete.", "The copy job finished with errors.",
                                "The copy job was stopped.", "The copy job was cancelled.", "The copy job has stopped.",
                                "was refused by the copier", "The copier refused the job"};
const char* const kLost[] = {"The copier is not responding.", "Not connected to the copier."};
const char* const kChain[] = {"HalbrinClient", "TarnelClientLib", "TarnelMachSvcs"};

template <size_t N>
bool Holds(const std::string& text, const char* const (&parts)[N]) {
  for (const char* p : parts)
    if (text.find(p) != std::string::npos) return true;
  return false;
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Every thread's stack of a running process (gdb), the system's and library frames left out.
std::string Threads(pid_t pid) {
  const std::string command = "gdb -p " + std::to_string(pid) +
                              " -batch -ex 'set pagination off' -ex 'thread apply all bt 30' 2>/dev/null | "
                              "grep -E '^Thread|^#' | grep -vE 'platform/thread|/usr/include|libstdc|start_thread|clone3|syscall' | "
                              "sed -E 's/ \\(.*\\) at / at /' | head -300";
  std::string text;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    ::pclose(out);
  }
  return text.empty() ? "gdb could not attach\n" : text;
}

struct Settings {
  int minutes = 5;
  unsigned long long seed = 0;
  chain::Link link = chain::Link::serial;
  int tickMs = 200;
  int boundS = 120;
  int rssSlackMb = 64;
  std::vector<Fault> faults;
  std::string out;
};

// A job typed at the keyboard: the utterance that said it was sent.
struct Job {
  int number;
  size_t sent;
  int copies;
  double at;
  int copierBefore;       // the copier's newest job before it was sent (0: none)
  bool copierRestarted = false;
  bool mustComplete = true;  // only faults that cut no link came
};

struct Injected {
  int number;
  double at;
  std::string what;
  bool second = false;    // it came while the chain may still have been coming back from another
  double recovered = -1;  // seconds from the lift to the job's end and "ready"; -1 when not
};

class Soak {
 public:
  explicit Soak(Settings s) : s_(std::move(s)), random_(s_.seed), watch_(s_.out + "/sanitizer"),
                              injector_(random_, watch_, [this](int ms) { Pause(ms); }) {}
  int Main();

 private:
  double Now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  std::string At(double t) const;
  void Pause(int ms);
  // Watches the run: its memory, and prints each job and connection word as Tolvi says it.
  void Sample();
  bool WaitFor(const std::function<bool()>& done, int limitMs);

  bool StartRun();
  // Closes Tolvi (or, when it is gone, waits for the chain to end by itself); what was left running.
  std::string EndRun(bool close);
  void Cycle();
  // After the fault is lifted: the job's end, the chain ready, no report, memory bounded.
  void Verify(const Job& job, Injected& fault, bool tolviGone, const Marks& marks, Clock::time_point lifted);
  void Broken(const std::string& what, const Marks& marks);

  // The words that ended the job sent at that utterance: "" while none.
  std::string JobEnd(size_t sent) const;
  bool Ready() const;
  std::string Missing() const;  // the programs of the chain not running
  bool ChainRunning();          // Missing() is empty, read at most every 500 ms
  std::string StillRunning() const;
  std::string LastWords() const;
  // The copier's newest job (id 0 when none), and whether it was made once, as Tolvi said.
  linkreturn::SimJob CopierJob();
  std::string CopierAgrees(const Job& job);

  Settings s_;
  std::mt19937_64 random_;
  Watch watch_;
  Injector injector_;
  std::unique_ptr<e2e::Run> run_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point checked_{};
  size_t listened_ = 0;  // the utterances printed from
  double voiceStart_ = 0;  // the voice's clock's start on the soak's
  bool running_ = false;
  int runs_ = 0, jobs_ = 0, broken_ = 0;
  std::vector<Injected> injected_;
  std::vector<std::string> brokenList_;
};

void Soak::Say(const char* format, ...) {
  std::printf("[%s] ", At(Now()).c_str());
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

std::string Soak::At(double t) const {
  const long tenths = std::lround(t * 10);
  char text[32];
  std::snprintf(text, sizeof text, "%3ld:%02ld.%ld", tenths / 600, tenths % 600 / 10, tenths % 10);
  return text;
}

void Soak::Sample() {
  if (!run_) return;
  watch_.Sample(run_->Chain().RuntimeFolder());
  const std::vector<e2e::Utterance>& all = run_->Utterances();
  for (; listened_ < all.size(); ++listened_) {
    // The voice's clock starts a little after Tolvi: where it starts on the soak's clock is seen
    // from the utterances read as soon as they were written.
    voiceStart_ = std::min(voiceStart_, Now() - static_cast<double>(all[listened_].ended) / 1000);
    const std::string& plain = all[listened_].plain;
    if (Holds(plain, kJobEnds) || Holds(plain, kLost) || plain.find(linkreturn::kReady) != std::string::npos) {
      std::printf("[%s]   heard \"%s\"\n", At(voiceStart_ + static_cast<double>(all[listened_].handed) / 1000).c_str(),
                  plain.c_str());
      std::fflush(stdout);
    }
  }
}

void Soak::Pause(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end && !g_stop) {
    Sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100, ms)));
  }
}

bool Soak::WaitFor(const std::function<bool()>& done, int limitMs) {
  return run_->WaitFor(
      [&] {
        Sample();
        return done();
      },
      limitMs);
}

std::string Soak::JobEnd(size_t sent) const {
  const std::vector<e2e::Utterance>& all = run_->Utterances();
  std::string lost;
  for (size_t i = sent + 1; i < all.size(); ++i) {
    if (Holds(all[i].plain, kJobEnds)) return "\"" + all[i].plain + "\"";
    if (lost.empty() && Holds(all[i].plain, kLost)) lost = "\"" + all[i].plain + "\"";
    if (!lost.empty() && all[i].plain.find(linkreturn::kReady) != std::string::npos) return lost + " ... \"" + all[i].plain + "\"";
  }
  return "";
}

bool Soak::Ready() const {
  const std::vector<e2e::Utterance>& all = run_->Utterances();
  for (size_t i = all.size(); i-- > 0;) {
    if (all[i].plain.find(linkreturn::kReady) != std::string::npos) return true;
    if (Holds(all[i].plain, kLost)) return false;
  }
  return false;
}

std::string Soak::Missing() const {
  std::string missing;
  const std::vector<chain::RunProcess> running = run_->ChainProcesses();
  for (const char* program : kChain) {
    if (std::none_of(running.begin(), running.end(), [&](const chain::RunProcess& p) { return p.program == program; }))
      missing += std::string(missing.empty() ? "" : ", ") + program;
  }
  return missing;
}

bool Soak::ChainRunning() {
  if (Clock::now() - checked_ >= std::chrono::milliseconds(500)) {
    running_ = Missing().empty();
    checked_ = Clock::now();
  }
  return running_;
}

std::string Soak::StillRunning() const {
  std::string running;
  for (const chain::RunProcess& p : run_->ChainProcesses()) running += " " + p.program + " " + std::to_string(p.pid);
  return running;
}

std::string Soak::LastWords() const {
  const std::vector<e2e::Utterance>& all = run_->Utterances();
  std::string words;
  for (size_t i = all.size() > 3 ? all.size() - 3 : 0; i < all.size(); ++i) words += " \"" + all[i].plain + "\"";
  return words.empty() ? " nothing" : words;
}

linkreturn::SimJob Soak::CopierJob() {
  linkreturn::SimJob job;
  if (!linkreturn::ReadSimJob(run_->Chain().Sim("job state"), &job)) job = linkreturn::SimJob{};
  return job;
}

std::string Soak::CopierAgrees(const Job& job) {
  if (job.copierRestarted) return "";  // its jobs are numbered again
  const linkreturn::SimJob now = CopierJob();
  const std::string where = "job " + std::to_string(job.number) + " (" + std::to_string(job.copies) + " copies): ";
  if (now.id > job.copierBefore + 1)
    return where + "the copier made " + std::to_string(now.id - job.copierBefore) + " jobs of it (ids " +
           std::to_string(job.copierBefore + 1) + " to " + std::to_string(now.id) + ")";
  const bool complete = JobEnd(job.sent) == "\"The copy job is complete.\"";
  if (job.mustComplete && !complete)
    return where + "ended " + JobEnd(job.sent) + " though no fault of its cycle cut a link";
  if (complete &&
      (now.id != job.copierBefore + 1 || now.state != 7 || now.made != job.copies || now.requested != job.copies))
    return where + "heard complete, but the copier's newest job is \"" + run_->Chain().Sim("job state") + "\"";
  return "";
}

void Soak::Broken(const std::string& what, const Marks& marks) {
  ++broken_;
  const std::string dir = s_.out + "/broken-" + std::to_string(broken_);
  if (run_) {
    Keep(run_->Chain().Folder(), marks, dir);
    std::ofstream processes(dir + "/processes.txt");
    for (const chain::RunProcess& p : chain::ProcessesOf(run_->Chain().RuntimeFolder()))
      processes << p.pid << " " << p.parent << " " << p.program << "\n";
  }
  const std::string after = injected_.empty() ? "before any fault"
                                              : "after fault " + std::to_string(injected_.back().number) + " (" +
                                                    injected_.back().what + ")";
  std::ofstream(dir + "/what.txt") << "seed " << s_.seed << ", at " << At(Now()) << ", " << after << ":\n" << what << "\n";
  brokenList_.push_back(At(Now()) + " " + after + ": " + what + "; logs in " + dir);
  Say("BROKEN %d, %s: %s; logs in %s", broken_, after.c_str(), what.c_str(), dir.c_str());
}

bool Soak::StartRun() {
  ++runs_;
  listened_ = 0;
  voiceStart_ = 1e9;
  run_ = std::make_unique<e2e::Run>(e2e::RunOptions{.link = s_.link, .tickMs = s_.tickMs, .simRecord = false});
  const double started = Now();
  std::string error;
  if (!run_->Start(&error)) {
    Broken("run " + std::to_string(runs_) + " did not start: " + error, {});
    run_.reset();
    return false;
  }
  watch_.Name(run_->TolviPid(), "Tolvi");
  watch_.Name(run_->Chain().SimPid(), "copier-sim");
  if (!WaitFor([&] { return Ready(); }, s_.boundS * 1000)) {
    Broken("run " + std::to_string(runs_) + " was not ready to copy within " + std::to_string(s_.boundS) +
               " s; last words:" + LastWords(),
           {});
    EndRun(true);
    return false;
  }
  Say("run %d: ready to copy after %.1f s (%s)   [load %s]", runs_, Now() - started, run_->Chain().Folder().c_str(),
      Load().c_str());
  return true;
}

std::string Soak::EndRun(bool close) {
  std::string left;
  if (close) {
    std::string error;
    if (!run_->CloseTolvi(&error)) left = "Tolvi could not be closed: " + error + "\n";
    if (run_->WaitTolvi(s_.boundS * 1000) < 0) left += "Tolvi did not end\n";
  }
  std::string stillRunning;
  if (!run_->CheckEnd(&stillRunning, s_.boundS * 1000)) left += stillRunning;
  // A runtime folder's socket that a killed program left is no fault: its next start replaces it.
  std::string kept;
  std::istringstream lines(left);
  for (std::string line; std::getline(lines, line);)
    if (line.find("a socket nobody answers") == std::string::npos) kept += line + "\n";
  if (!kept.empty()) Broken((close ? "at Tolvi's close: " : "with Tolvi gone: ") + kept, {});
  run_.reset();
  return kept;
}

void Soak::Cycle() {
  if (!run_ && !StartRun()) {
    Pause(10000);
    return;
  }
  e2e::Run& run = *run_;
  const Marks marks = Mark(run.Chain().Folder());
  run.Chain().Sim("tray fill 0 0");
  const Fault* fault = &s_.faults[static_cast<size_t>(injector_.Uniform(0, static_cast<int>(s_.faults.size()) - 1))];
  // The load's job is long: it runs on the held CPUs for minutes.
  const int copies = fault->kind == Kind::load ? injector_.Uniform(100, 400) : injector_.Uniform(1, 20);
  const size_t before = run.Utterances().size();
  const linkreturn::SimJob copierBefore = CopierJob();
  if (const std::string why = linkreturn::StartJob(run, std::to_string(copies)); !why.empty()) {
    Broken("a job of " + std::to_string(copies) + " copies could not be started: " + why + "; last words:" + LastWords(),
           marks);
    EndRun(true);
    return;
  }
  size_t sent = before;
  const std::vector<e2e::Utterance>& all = run.Utterances();
  while (sent < all.size() && all[sent].plain.find(kSent) == std::string::npos) ++sent;
  Job job{++jobs_, sent, copies, Now(), copierBefore.id};
  Say("job %d: %d copies sent", job.number, copies);

  // A moment of the job, or (about one time in two) after it; one time in three a second fault
  // comes 0-15 s after the first is lifted, while the chain may still be coming back.
  Pause(fault->kind == Kind::load ? injector_.Uniform(0, 3000) : injector_.Uniform(0, 2 * copies * s_.tickMs + 6000));
  const auto jobOver = [&] {
    const linkreturn::SimJob now = CopierJob();
    return now.id != copierBefore.id && now.Ended();
  };
  // A CPU hog beside some faults, until after the checks.
  const std::string hog =
      fault->kind != Kind::cpuHog && injector_.Uniform(0, 4) == 0 ? ", beside " + injector_.StartHog() : "";
  bool tolviGone = false, second = false;
  Clock::time_point lifted;
  std::string trouble;
  for (int n = 0; n < 2 && trouble.empty() && !tolviGone; ++n) {
    if (n == 1) {
      if (injector_.Uniform(0, 2) != 0) break;
      Pause(injector_.Uniform(0, 15000));
      fault = &s_.faults[static_cast<size_t>(injector_.Uniform(0, static_cast<int>(s_.faults.size()) - 1))];
      second = true;
    }
    Injected injected{static_cast<int>(injected_.size()) + 1, Now(), "", second};
    job.copierRestarted = job.copierRestarted || fault->kind == Kind::copierOff;
    job.mustComplete = job.mustComplete && fault->cutsNothing;
    tolviGone = fault->kind == Kind::kill && std::string(fault->program) == "Tolvi";
    injected.what = (second ? "then " : "") + injector_.Inject(*fault, run, jobOver, &trouble) + (n == 0 ? hog : "");
    lifted = Clock::now();
    injected_.push_back(injected);
    Say("fault %d at %s: %s   [load %s]", injected.number, At(injected.at).c_str(), injected.what.c_str(),
        Load().c_str());
  }
  if (!trouble.empty()) {
    Broken("the fault could not be injected or lifted: " + trouble, marks);
    EndRun(true);
  } else {
    Verify(job, injected_.back(), tolviGone, marks, lifted);
  }
  injector_.EndHog();
}

void Soak::Verify(const Job& job, Injected& fault, bool tolviGone, const Marks& marks, Clock::time_point lifted) {
  const int boundMs = s_.boundS * 1000;
  if (const std::string flood = injector_.FloodAccounted(boundMs); !flood.empty()) Broken(flood, marks);
  if (tolviGone) {
    // The user's session is gone with it: every program of the chain ends by itself, a bridge
    // that Tolvi started and never reached once its wait for a UI has passed.
    const int limitMs = boundMs + kBridgeUiWaitMs;
    const bool ended = chain::WaitUntil(
        [&] {
          Sample();
          return run_->ChainProcesses().empty();
        },
        limitMs);
    if (!ended) {
      Broken("Tolvi was killed, and still running " + std::to_string(limitMs / 1000) + " s later:" + StillRunning(), marks);
      run_.reset();  // what is left is ended by its id
      return;
    }
    EndRun(false);
    return;
  }
  // Utterances first; the processes, read from /proc, once those hold.
  const bool back = WaitFor([&] { return !JobEnd(job.sent).empty() && Ready() && ChainRunning(); }, boundMs);
  if (!back) {
    std::string what;
    if (JobEnd(job.sent).empty())
      what += "job " + std::to_string(job.number) + " (" + std::to_string(job.copies) + " copies, sent at " +
              At(job.at) + ") was not heard to end; ";
    if (!Ready()) what += "Tolvi was not ready to copy again; ";
    if (const std::string missing = Missing(); !missing.empty()) what += "not running: " + missing + "; ";
    if (const std::string ended = run_->TolviEnded(); !ended.empty()) what += ended.substr(0, ended.find(';')) + "; ";
    Broken(what + "within " + std::to_string(s_.boundS) + " s of the fault's lift; last words:" + LastWords(), marks);
    // Where machine services stands: its threads.
    for (const chain::RunProcess& p : run_->ChainProcesses())
      if (p.program == "TarnelMachSvcs") std::ofstream(s_.out + "/broken-" + std::to_string(broken_) + "/threads-" + std::to_string(p.pid) + ".txt") << Threads(p.pid);
    EndRun(true);
    return;
  }
  fault.recovered = std::chrono::duration<double>(Clock::now() - lifted).count();
  // A loss the fault caused may be heard a little later: ready again before the next job.
  Pause(3000);
  if (!WaitFor([&] { return Ready() && ChainRunning(); }, boundMs)) {
    Broken("not ready to copy " + std::to_string(s_.boundS) + " s after a late loss; last words:" + LastWords(), marks);
    EndRun(true);
    return;
  }
  if (const std::string differs = CopierAgrees(job); !differs.empty()) Broken(differs, marks);
  for (const std::string& report : watch_.NewReports()) Broken("sanitizer report: " + report, marks);
  for (const std::string& over : watch_.OverBound(s_.rssSlackMb)) Broken("memory: " + over, marks);
  Say("  job %d ended (%s), the chain ready %.1f s after the lift", job.number, JobEnd(job.sent).c_str(), fault.recovered);
}

int Soak::Main() {
  std::printf("soak: seed %llu, %d min, %s link, copier step %d ms, bound %d s, %zu faults, logs in %s   [load %s]\n",
              s_.seed, s_.minutes, s_.link == chain::Link::usb ? "usb" : "serial", s_.tickMs, s_.boundS,
              s_.faults.size(), s_.out.c_str(), Load().c_str());
  std::fflush(stdout);
  const auto end = start_ + std::chrono::minutes(s_.minutes);
  while (Clock::now() < end && !g_stop) Cycle();
  if (run_) EndRun(true);
  // The reports of the processes that ended last.
  Pause(1000);
  for (const std::string& report : watch_.NewReports()) Broken("sanitizer report: " + report, {});

  std::printf("\nsoak: seed %llu, %.1f min, %d runs, %d jobs, %zu faults   [load %s]\n", s_.seed, Now() / 60, runs_,
              jobs_, injected_.size(), Load().c_str());
  std::map<std::string, std::vector<double>> byKind;
  for (const Injected& f : injected_) {
    std::printf("  fault %3d at %s: %s", f.number, At(f.at).c_str(), f.what.c_str());
    if (f.recovered >= 0) std::printf("; back in %.1f s", f.recovered);
    std::printf("\n");
    if (f.recovered >= 0) byKind[f.second ? "a second fault" : f.what.substr(0, f.what.find_first_of(" :("))].push_back(f.recovered);
  }
  std::printf("the job's end and \"ready\" after the lift, by fault (median, highest; count):\n");
  for (auto& [kind, seconds] : byKind) {
    std::sort(seconds.begin(), seconds.end());
    std::printf("  %-14s %6.1f s %6.1f s  (%zu)\n", kind.c_str(), seconds[seconds.size() / 2], seconds.back(),
                seconds.size());
  }
  std::printf("memory (RSS):\n%s", watch_.Figures().c_str());
  std::printf("invariants broken: %d\n", broken_);
  for (const std::string& b : brokenList_) std::printf("  %s\n", b.c_str());
  return broken_ == 0 ? 0 : 1;
}

// --name value or the environment's SOAK_NAME.
std::string Setting(int argc, char** argv, const std::string& name, const char* variable) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "--" + name) return argv[i + 1];
  const char* v = std::getenv(variable);
  return v ? v : "";
}

}  // namespace

}  // namespace soak

int main(int argc, char** argv) {
  using namespace soak;
  for (const char* program : {"Xvfb", "xdotool"}) {
    if (e2e::FindProgram(program).empty()) {
      std::printf("soak_bench: %s is not installed; nothing run\n", program);
      return 0;
    }
  }
  Settings s;
  const auto number = [&](const char* name, const char* variable, int fallback) {
    const std::string v = Setting(argc, argv, name, variable);
    return v.empty() ? fallback : std::max(1, std::atoi(v.c_str()));
  };
  s.minutes = number("minutes", "SOAK_MINUTES", 5);
  s.tickMs = number("tick-ms", "SOAK_TICK_MS", 200);
  s.boundS = number("bound", "SOAK_BOUND_S", 120);
  s.rssSlackMb = number("rss-slack", "SOAK_RSS_SLACK_MB", 64);
  const std::string seed = Setting(argc, argv, "seed", "SOAK_SEED");
  s.seed = seed.empty() ? std::random_device{}() : std::strtoull(seed.c_str(), nullptr, 10);
  s.link = Setting(argc, argv, "link", "SOAK_LINK") == "usb" ? chain::Link::usb : chain::Link::serial;
  const std::string only = Setting(argc, argv, "faults", "SOAK_FAULTS");
  std::istringstream names(only);
  std::vector<std::string> chosen;
  for (std::string name; std::getline(names, name, ',');) chosen.push_back(name);
  for (const Fault& f : AllFaults())
    if (only.empty() || std::find(chosen.begin(), chosen.end(), f.name) != chosen.end()) s.faults.push_back(f);
  if (s.faults.empty()) {
    std::printf("soak_bench: no fault is named %s; the faults:", only.c_str());
    for (const Fault& f : AllFaults()) std::printf(" %s", f.name);
    std::printf("\n");
    return 2;
  }
  s.out = Setting(argc, argv, "out", "SOAK_OUT");
  if (s.out.empty()) {
    std::string dir = "/tmp/soak-" + std::to_string(s.seed) + "-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return 2;
    s.out = dir;
  }
  std::filesystem::create_directories(s.out + "/sanitizer");
  // Each sanitizer report to a file of its own in the soak's folder, whoever's output it was.
  for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* v = std::getenv(variable);
    const std::string options = std::string(v ? v : "") + (v && *v ? ":" : "") + "log_path=" + s.out + "/sanitizer/report";
    ::setenv(variable, options.c_str(), 1);
  }
  // A helper that ended early closes its pipe: the write to it fails, the soak goes on.
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = [](int) { g_stop = 1; };
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  return Soak(std::move(s)).Main();
}
