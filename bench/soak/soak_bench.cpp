// A soak of the whole system: Tolvi under Xvfb with the recording voice, over the chain to
// copier-sim, runs copy jobs typed at its keyboard (some from a tray other than the first) for a
// set time, while faults come from a seed it prints (Faults.h), each timed from copier-sim's state
// of the job (SoakFaults.cpp) so that about half of each kind's meet a job the copier is making,
// some two at once. After each cycle it checks what the user must meet: the
// job's end said in words the user heard, and those words true by copier-sim's record of that job
// (complete: made once, every copy, from the tray chosen; stopped or the copier's error: not
// completed there; an end not known: only where the copier was really lost, and what became of a
// job the copier still held told once it is back), the copier ready to copy again within a bound
// with every program of the chain running, no sanitizer report (each named to its cycle), the
// memory of each process bounded and a long-lived one's not growing; a killed Tolvi leaves no
// program of the chain running. At the end Tolvi is closed and no process may be left. It prints
// each fault and job with its time, every invariant broken with the logs kept for it, and the
// figures, with each kind's share of faults that met a job the copier was making.
//
//   soak_bench [--minutes M] [--seed N] [--link serial|usb] [--faults a,b|alive] [--bound S] [--out
//   DIR] (or SOAK_MINUTES, SOAK_SEED, SOAK_LINK, SOAK_FAULTS, SOAK_BOUND_S, SOAK_OUT; SOAK_TICK_MS
//   the copier's step, SOAK_RSS_SLACK_MB the memory bound's slack, SOAK_GROWTH_MB the growth bound)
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
#include <utility>
#include <vector>

#include "Soak.h"

namespace soak {

volatile sig_atomic_t g_stop = 0;

namespace {

// Every word the soak listens for, with what it claims (e2e/tests/jobwords.h, read from the Tolvi.ini
// beside the programs): the first an utterance holds decides. Empty, with `error` said, when that
// file cannot be read.
const std::vector<jobwords::Word>& Words(std::string* error = nullptr) {
  static std::string loadError;
  static const std::vector<jobwords::Word> words =
      jobwords::LoadWords(std::string(COPIER_BIN_DIR) + "/Tolvi.ini", &loadError);
  if (error) *error = loadError;
  return words;
}
// The words that choose a tray: Paper tray's name as its focus says it, and what F2 says of the
// automatic choice and of tray N ("Tray N: A4 portrait").
constexpr const char* kPaperTray = "list Alt-P Paper tray";
constexpr const char* kAutomaticTray = "Automatic tray";
constexpr const char* kTrayN = "Tray %d";
// Once a job's end was said not known, what became of it is told when the copier is back and still
// holds it; how long after "ready" that may take.
constexpr bool kToldWhenBack = true;
constexpr int kToldWhenBackMs = 30000;

Claim ClaimOf(const std::string& text) {
  const jobwords::Word* w = jobwords::WordOf(Words(), text);
  return w ? w->claim : Claim::none;
}

// How long a bridge waits for its first UI before it ends (HalbrinClient's own limit).
constexpr int kBridgeUiWaitMs = 120000;
// A loss that came this soon after the copier ended the job may still have cut off its news.
constexpr double kNewsMarginS = jobwords::kNewsLagS;
// While the copier makes the job, the longest the user may hear nothing, unless told that
// something does not answer.
constexpr double kSilenceS = 30.0;
// A word's time on the voice's clock, as the soak's clock sees it, is this near.
constexpr double kVoiceMarginS = 1.0;
const char* const kChain[] = {"HalbrinClient", "TarnelClientLib", "TarnelMachSvcs"};
// The trays a job may choose (0: the copier's choice) and the copier-sim tray each takes its
// copies from (MODULE.TRAY, the first tray with paper for the automatic choice).
const char* const kTrayUsed[] = {"0.0", "0.0", "0.1"};

// Every thread's stack of a running process (gdb), the system's and library frames left out.
std::string Threads(pid_t pid) {
  const std::string command =
      "gdb -p " + std::to_string(pid) +
      " -batch -ex 'set pagination off' -ex 'thread apply all bt 30' 2>/dev/null | "
      "grep -E '^Thread|^#' | grep -vE "
      "'platform/thread|/usr/include|libstdc|start_thread|clone3|syscall' | "
      "sed -E 's/ \\(.*\\) at / at /' | head -300";
  std::string text;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    ::pclose(out);
  }
  return text.empty() ? "gdb could not attach\n" : text;
}

// The tray chosen in Paper tray (0: automatic): "" once F2 says it, else what went wrong.
std::string ChooseTray(e2e::Run& run, int tray) {
  if (!run.Keys().Focus(run.Window())) return "the window took no focus";
  if (!linkreturn::KeysHeard(run, {"alt+1", "alt+p"}, kPaperTray))
    return "Paper tray took no focus";
  std::vector<std::string> keys{"Home"};
  for (int i = 0; i < tray; ++i) keys.emplace_back("Down");
  keys.emplace_back("F2");
  char name[32];
  std::snprintf(name, sizeof name, kTrayN, tray);
  if (!linkreturn::KeysHeard(run, keys, tray == 0 ? e2e::Phrase(kAutomaticTray) : e2e::TrayValue(name)))
    return std::string("the tray was not chosen: ") + (tray == 0 ? kAutomaticTray : name);
  return "";
}

}  // namespace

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
  PollCopier();
  const std::vector<e2e::Utterance>& all = run_->Utterances();
  for (; listened_ < all.size(); ++listened_) {
    // The voice's clock starts a little after Tolvi: where it starts on the soak's clock is seen
    // from the utterances read as soon as they were written.
    voice_.Saw(all[listened_].ended, Now());
    const std::string& plain = all[listened_].plain;
    const jobwords::Word* word = jobwords::WordAt(Words(), all, listened_);
    // A count alone, said at every copy, is judged, not printed.
    if (word != nullptr && word->claim != Claim::sent && word->id != jobwords::kBareCount) {
      std::printf("[%s]   heard \"%s\"%s\n", At(voice_.At(all[listened_].handed)).c_str(),
                  plain.c_str(), all[listened_].how == "purged" ? " (cut off)" : "");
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

void Soak::PollCopier(bool now) {
  if (!job_ || !run_ || (!now && Clock::now() - polled_ < std::chrono::milliseconds(500))) return;
  polled_ = Clock::now();
  CopierRecord& c = job_->copier;
  linkreturn::SimJob newest;
  if (!linkreturn::ReadSimJob(run_->Chain().Sim("job state"), &newest))
    return;  // none, or switched off
  // The newest few: one is expected.
  for (int id = std::max(c.before + 1, newest.id - 4); id <= newest.id; ++id) {
    jobwords::Reading r;
    r.asked = Now();
    const std::string answer = run_->Chain().Sim("job state " + std::to_string(id));
    r.answered = Now();
    if (!linkreturn::ReadSimJob(answer, &r.job)) continue;
    c.seen[id] = r.job;
    c.readings.push_back(r);
  }
  if (c.seen.empty()) return;
  if (c.createdAt < 0) c.createdAt = Now();
  if (c.endedAt < 0 && c.seen.rbegin()->second.Ended()) c.endedAt = Now();
}

void Soak::CopierGoesOff() {
  if (!job_) return;
  PollCopier(true);
  CopierRecord& c = job_->copier;
  // A job it had not ended ends with it.
  if (!c.seen.empty() && c.endedAt < 0) c.endedAt = Now();
  for (const auto& [id, job] : c.seen) c.off.push_back(job);
  if (!c.seen.empty()) {
    c.offReadings = std::move(c.readings);
    c.offAt = Now();
  }
  c.readings.clear();
  c.seen.clear();
  c.before = 0;  // the copier started again numbers its jobs from 1
}

bool Soak::JobOver() const {
  if (!job_) return true;  // none typed yet
  const CopierRecord& c = job_->copier;
  if (c.endedAt >= 0) return true;
  // Left in preprocessing by the session that made it, it never runs.
  if (!c.seen.empty() && c.seen.rbegin()->second.state != 0) return false;
  // Never made (or not yet), or left: over once its end was said.
  return jobwords::EndOf(JobWords()) != nullptr;
}

bool Soak::Held() const {
  return !job_->copier.seen.empty() && job_->copier.seen.rbegin()->second.state != 0;
}

int Soak::CopiesLeft() const {
  const CopierRecord& c = job_->copier;
  if (c.seen.empty()) return job_->copies;
  const linkreturn::SimJob& j = c.seen.rbegin()->second;
  return std::max(0, j.requested - j.made);
}

std::vector<Said> Soak::JobWords() const {
  std::vector<Said> words;
  if (!job_ || !run_) return words;
  const std::vector<e2e::Utterance>& all = run_->Utterances();
  for (size_t i = job_->sent + 1; i < all.size(); ++i) {
    const jobwords::Word* w = jobwords::WordAt(Words(), all, i);
    if (w == nullptr) continue;
    words.push_back({w, all[i].plain, all[i].how == "purged", voice_.At(all[i].handed)});
  }
  return words;
}

bool Soak::Ready() const {
  const std::vector<e2e::Utterance>& all = run_->Utterances();
  for (size_t i = all.size(); i-- > 0;) {
    const Claim claim = ClaimOf(all[i].plain);
    if (claim == Claim::ready) return true;
    if (claim == Claim::lost) return false;
  }
  return false;
}

std::string Soak::Missing() const {
  std::string missing;
  const std::vector<chain::RunProcess> running = run_->ChainProcesses();
  for (const char* program : kChain) {
    if (std::none_of(running.begin(), running.end(),
                     [&](const chain::RunProcess& p) { return p.program == program; }))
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
  for (const chain::RunProcess& p : run_->ChainProcesses())
    running += " " + p.program + " " + std::to_string(p.pid);
  return running;
}

std::string Soak::LastWords() const {
  const std::vector<e2e::Utterance>& all = run_->Utterances();
  std::string words;
  for (size_t i = all.size() > 3 ? all.size() - 3 : 0; i < all.size(); ++i)
    words += " \"" + all[i].plain + "\"";
  return words.empty() ? " nothing" : words;
}

bool Soak::LostWhileRunning(double at) const {
  const double ended = job_->copier.endedAt < 0 ? 1e18 : job_->copier.endedAt + kNewsMarginS;
  for (size_t i = cycleFaults_; i < injected_.size(); ++i) {
    const Injected& f = injected_[i];
    if (f.losesLink && f.at < ended && f.at <= at + kVoiceMarginS) return true;
  }
  return false;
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
  std::string faults;
  for (size_t i = cycleFaults_; i < injected_.size(); ++i)
    faults += (faults.empty() ? "" : ", ") + std::to_string(injected_[i].number) + " " +
              injected_[i].what;
  const std::string after = "cycle " + std::to_string(cycles_) +
                            (faults.empty() ? " (no fault)" : " (faults " + faults + ")");
  std::ofstream(dir + "/what.txt")
      << "seed " << s_.seed << ", at " << At(Now()) << ", " << after << ":\n"
      << what << "\n";
  brokenList_.push_back(At(Now()) + " " + after + ": " + what + "; logs in " + dir);
  Say("BROKEN %d, %s: %s; logs in %s", broken_, after.c_str(), what.c_str(), dir.c_str());
}

bool Soak::StartRun() {
  ++runs_;
  listened_ = 0;
  voice_ = {};
  run_ = std::make_unique<e2e::Run>(
      e2e::RunOptions{.link = s_.link, .tickMs = s_.tickMs, .simRecord = false});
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
    Broken("run " + std::to_string(runs_) + " was not ready to copy within " +
               std::to_string(s_.boundS) + " s; last words:" + LastWords(),
           {});
    EndRun(true);
    return false;
  }
  Say("run %d: ready to copy after %.1f s (%s)   [load %s]", runs_, Now() - started,
      run_->Chain().Folder().c_str(), LoadAverage().c_str());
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
  job_.reset();
  return kept;
}

void Soak::Cycle() {
  if (!run_ && !StartRun()) {
    Pause(10000);
    return;
  }
  ++cycles_;
  cycleFaults_ = injected_.size();
  watch_.SetCycle(cycles_);
  e2e::Run& run = *run_;
  const Marks marks = Mark(run.Chain().Folder());
  // Both of the engine's trays full: the tray a job is made from is the one it chose.
  run.Chain().Sim("tray fill 0 0");
  run.Chain().Sim("tray fill 0 1");
  // The cycle's faults, and a job long enough for them.
  const Plan plan = PlanFaults();
  const int drawn = Copies(plan);
  // One job in two from a tray the user chose, the second tray one time in two of those.
  const int tray = injector_.Uniform(0, 1) == 0 ? 0 : injector_.Uniform(1, 2);
  // A job from a chosen tray takes no more than the tray holds once filled (copier-sim's A3 tray
  // holds 250): past that the copier feeds from another tray, which is not the job's fault.
  constexpr int kSecondTraySheets = 250;
  const int copies = tray == 2 ? std::min(drawn, kSecondTraySheets) : drawn;
  const size_t before = run.Utterances().size();
  linkreturn::SimJob copierBefore;
  linkreturn::ReadSimJob(run.Chain().Sim("job state"), &copierBefore);
  std::string why = ChooseTray(run, tray);
  if (why.empty()) why = linkreturn::StartJob(run, std::to_string(copies));
  if (!why.empty()) {
    Broken("a job of " + std::to_string(copies) + " copies could not be started: " + why +
               "; last words:" + LastWords(),
           marks);
    EndRun(true);
    return;
  }
  size_t sent = before;
  const std::vector<e2e::Utterance>& all = run.Utterances();
  while (sent < all.size() && ClaimOf(all[sent].plain) != Claim::sent) ++sent;
  job_ = std::make_unique<Job>();
  job_->number = ++jobs_;
  job_->sent = sent;
  job_->copies = copies;
  job_->tray = tray;
  job_->at = Now();
  job_->copier.before = copierBefore.id;
  Say("job %d: %d copies from %s sent", job_->number, copies,
      tray == 0 ? "the automatic tray" : ("tray " + std::to_string(tray)).c_str());

  // A CPU hog beside some faults, until after the checks.
  if (plan.first != nullptr && plan.first->kind != Kind::cpuHog && injector_.Uniform(0, 4) == 0)
    Say("  beside: %s", injector_.StartHog().c_str());
  Clock::time_point lifted = Clock::now();
  std::string trouble;
  std::unique_ptr<Active> registration;
  const bool tolviGone = !Faults(plan, &registration, &lifted, &trouble);
  // The registration goes with the last of the cycle's faults: machine services' configuration
  // needs its tray registration answered, and a copier that never answers it is not ready.
  if (registration && !tolviGone) {
    injector_.Lift(*registration, run, &trouble);
    lifted = Clock::now();
  }
  for (const std::string& untrue : std::exchange(untrue_, {})) Broken(untrue, marks);
  if (!trouble.empty()) {
    Broken("the fault could not be injected or lifted: " + trouble, marks);
    EndRun(true);
  } else {
    Verify(tolviGone, marks, lifted);
  }
  injector_.EndHog();
  Reports(marks);
  job_.reset();
}

void Soak::Verify(bool tolviGone, const Marks& marks, Clock::time_point lifted) {
  const int boundMs = s_.boundS * 1000;
  if (const std::string flood = injector_.FloodAccounted(boundMs); !flood.empty())
    Broken(flood, marks);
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
      Broken("Tolvi was killed, and still running " + std::to_string(limitMs / 1000) +
                 " s later:" + StillRunning(),
             marks);
      run_.reset();  // what is left is ended by its id
      job_.reset();
      return;
    }
    EndRun(false);
    return;
  }
  // Utterances first; the processes, read from /proc, once those hold.
  const bool back =
      WaitFor([&] { return jobwords::EndOf(JobWords()) != nullptr && Ready() && ChainRunning(); }, boundMs);
  if (!back) {
    std::string what;
    if (jobwords::EndOf(JobWords()) == nullptr)
      what += "job " + std::to_string(job_->number) + " (" + std::to_string(job_->copies) +
              " copies, sent at " + At(job_->at) + ") was not heard to end" +
              (Ready() ? ", though Tolvi was ready again" : "") + "; ";
    if (!Ready()) what += "Tolvi was not ready to copy again; ";
    if (const std::string missing = Missing(); !missing.empty())
      what += "not running: " + missing + "; ";
    if (const std::string ended = run_->TolviEnded(); !ended.empty())
      what += ended.substr(0, ended.find(';')) + "; ";
    Broken(what + "within " + std::to_string(s_.boundS) +
               " s of the fault's lift; last words:" + LastWords(),
           marks);
    // Where machine services stands: its threads.
    for (const chain::RunProcess& p : run_->ChainProcesses())
      if (p.program == "TarnelMachSvcs")
        std::ofstream(s_.out + "/broken-" + std::to_string(broken_) + "/threads-" +
                      std::to_string(p.pid) + ".txt")
            << Threads(p.pid);
    EndRun(true);
    return;
  }
  const double recovered = std::chrono::duration<double>(Clock::now() - lifted).count();
  if (cycleFaults_ < injected_.size()) injected_.back().recovered = recovered;
  // A loss the fault caused may be heard a little later: ready again before the next job.
  Pause(3000);
  if (!WaitFor([&] { return Ready() && ChainRunning(); }, boundMs)) {
    Broken("not ready to copy " + std::to_string(s_.boundS) +
               " s after a late loss; last words:" + LastWords(),
           marks);
    EndRun(true);
    return;
  }
  // The end said not known, of a job the copier running now holds or one Tolvi still follows (a
  // program of the PC stalled, the copier not lost): what became of it is told, once the copier
  // has made it or left it.
  const jobwords::Word* said = jobwords::EndOf(JobWords())->word;
  if (kToldWhenBack && said->claim == Claim::unknown && (Held() || said->id == jobwords::kProgramLost)) {
    jobwords::ToldWhenBack back(kToldWhenBackMs);
    WaitFor(
        [&] {
          return back.Over(jobwords::EndOf(JobWords())->word->claim != Claim::unknown,
                           Held() && job_->copier.endedAt < 0);
        },
        std::min(boundMs, CopiesLeft() * s_.tickMs * 2 + 20000) + kToldWhenBackMs);
  }
  // The copier's job ends before it is judged (a job said stopped must not go on there).
  WaitFor([&] { return JobOver() || !Held(); },
          std::min(boundMs, CopiesLeft() * s_.tickMs * 2 + 20000));
  PollCopier(true);
  if (const std::string wrong = Judge(); !wrong.empty()) Broken(wrong, marks);
  for (const std::string& over : watch_.OverBound(s_.rssSlackMb)) Broken("memory: " + over, marks);
  for (const std::string& grown : watch_.Growing(s_.growthMb))
    Broken("memory growing: " + grown, marks);
  Say("  job %d ended (\"%s\"), the chain ready %.1f s after the lift", job_->number,
      jobwords::EndOf(JobWords())->plain.c_str(), recovered);
}

std::string Soak::Judge() {
  const Job& job = *job_;
  const std::string where =
      "job " + std::to_string(job.number) + " (" + std::to_string(job.copies) + " copies, " +
      (job.tray == 0 ? std::string("automatic tray") : "tray " + std::to_string(job.tray)) + "): ";
  const std::vector<Said> words = JobWords();
  const Said* end = jobwords::EndOf(words);
  const std::vector<linkreturn::SimJob> made = job.copier.All();
  const linkreturn::SimJob* last = made.empty() ? nullptr : &made.back();
  const std::string copier =
      last == nullptr
          ? std::string("the copier has no job of it")
          : "the copier's job " + std::to_string(last->id) + " is \"" +
                std::to_string(last->state) + " " + std::to_string(last->processing) + " " +
                std::to_string(last->made) + " " + std::to_string(last->requested) + " " +
                std::to_string(last->reason) + " " + last->tray + "\"" +
                (job.copier.seen.empty() ? " (as the copier was switched off)" : "");
  // A job completes unless a fault that cuts a link struck before its end was heard: one that
  // came after (between jobs) is no excuse.
  bool cutsNothing = true;
  for (size_t i = cycleFaults_; i < injected_.size(); ++i)
    if (end == nullptr || injected_[i].at <= end->at + kVoiceMarginS)
      cutsNothing = cutsNothing && injected_[i].cutsNothing;
  jobwords::Facts facts;
  facts.copies = job.copies;
  facts.tray = kTrayUsed[job.tray];
  facts.made = made;
  facts.held = Held();
  facts.running = Held() && !job.copier.seen.rbegin()->second.Ended();
  facts.lostWhileRunning = [this](double at) { return LostWhileRunning(at); };
  facts.mustComplete = cutsNothing;
  // The counts against the readings of the copier's job they speak of (the last it made of it).
  const bool onNow = !job.copier.seen.empty();
  const int id = last == nullptr ? 0 : last->id;
  for (const jobwords::Reading& r : onNow ? job.copier.readings : job.copier.offReadings)
    if (r.job.id == id) facts.readings.push_back(r);
  facts.offAt = onNow ? -1 : job.copier.offAt;
  // The cycle's faults that cut the chain's news, each from its strike to its lift.
  for (size_t i = cycleFaults_; i < injected_.size(); ++i) {
    const Injected& f = injected_[i];
    if (f.cuts) facts.losses.push_back({f.at, f.lifted >= 0 ? f.lifted : Now(), f.blocks});
  }
  std::string wrong = jobwords::Judge(facts, words);
  // Every utterance since the job was sent, against the stretches the copier made it.
  std::vector<jobwords::Spoken> spoken;
  const std::vector<e2e::Utterance>& all = run_->Utterances();
  for (size_t i = job.sent; i < all.size(); ++i) {
    const jobwords::Word* w = jobwords::WordAt(Words(), all, i);
    spoken.push_back({voice_.At(all[i].handed), voice_.At(all[i].ended), w ? w->id : 0});
  }
  if (const std::string silent = jobwords::Silences(facts.readings, spoken, kSilenceS, Now());
      !silent.empty())
    wrong += (wrong.empty() ? "" : "; ") + silent;
  return wrong.empty() ? "" : where + wrong + "; " + copier;
}

void Soak::Reports(const Marks& marks) {
  // A process that ended in the cycle may still be writing its report.
  const auto start = Clock::now();
  while (watch_.ReportPending() && Clock::now() - start < std::chrono::seconds(15)) Pause(500);
  for (const std::string& report : watch_.NewReports())
    Broken("sanitizer report: " + report, marks);
}

int Soak::Main() {
  std::printf(
      "soak: seed %llu, %d min, %s link, copier step %d ms, bound %d s, %zu faults, logs in %s   "
      "[load %s]\n",
      s_.seed, s_.minutes, s_.link == chain::Link::usb ? "usb" : "serial", s_.tickMs, s_.boundS,
      s_.faults.size(), s_.out.c_str(), LoadAverage().c_str());
  std::fflush(stdout);
  const auto end = start_ + std::chrono::minutes(s_.minutes);
  while (Clock::now() < end && !g_stop) Cycle();
  if (run_) EndRun(true);
  // The reports of the processes that ended last.
  Reports({});

  std::printf("\nsoak: seed %llu, %.1f min, %d runs, %d jobs, %zu faults   [load %s]\n", s_.seed,
              Now() / 60, runs_, jobs_, injected_.size(), LoadAverage().c_str());
  const std::vector<std::string> short_ = FaultFigures();
  std::printf("memory (RSS):\n%s", watch_.Figures().c_str());
  std::printf("invariants broken: %d\n", broken_);
  for (const std::string& b : brokenList_) std::printf("  %s\n", b.c_str());
  std::printf("kinds short of a third on a job the copier was making: %zu\n", short_.size());
  for (const std::string& s : short_) std::printf("  %s\n", s.c_str());
  return broken_ != 0 ? 1 : !short_.empty() ? 3 : 0;
}

namespace {

// --name value or the environment's SOAK_NAME.
using benchsettings::Setting;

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
  std::string wordsError;
  if (Words(&wordsError).empty()) {
    std::printf("soak_bench: %s\n", wordsError.c_str());
    return 2;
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
  s.growthMb = number("growth", "SOAK_GROWTH_MB", 4);
  const std::string seed = Setting(argc, argv, "seed", "SOAK_SEED");
  s.seed = seed.empty() ? std::random_device{}() : std::strtoull(seed.c_str(), nullptr, 10);
  s.link =
      Setting(argc, argv, "link", "SOAK_LINK") == "usb" ? chain::Link::usb : chain::Link::serial;
  const std::string only = Setting(argc, argv, "faults", "SOAK_FAULTS");
  std::istringstream names(only);
  std::vector<std::string> chosen;
  for (std::string name; std::getline(names, name, ',');) chosen.push_back(name);
  // "alive": the faults that leave every program of the chain running, so that each lives long.
  for (const Fault& f : AllFaults())
    if (only.empty() || std::find(chosen.begin(), chosen.end(), f.name) != chosen.end() ||
        (only == "alive" && LeavesTheChain(f)))
      s.faults.push_back(f);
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
    const std::string options =
        std::string(v ? v : "") + (v && *v ? ":" : "") + "log_path=" + s.out + "/sanitizer/report";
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
