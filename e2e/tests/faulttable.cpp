#include "faulttable.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "jobwords.h"
#include "linkreturn.h"

namespace faulttable {

namespace {

using chain::SimJob;
using jobwords::Claim;
using Clock = std::chrono::steady_clock;

constexpr int kTickMs = 200;
// How long the chain may take to be back and a job's end to be heard once a fault is lifted (a
// guard against a hang: machine services waits 60 s for an answer, the bridge asks a silent job's
// state after 30 s).
constexpr int kBoundMs = 150000;
// Once a job's end was said not known, what became of it is told after the copier is back and
// still holds it; how long after "ready" that may take.
constexpr int kToldWhenBackMs = 30000;
// A late answer comes past the bridge's 20 s command wait.
constexpr const char* kLate = "late:25000";

struct Settings {
  int copies, tray;
};
// The settings of a cell's jobs in turn, each different from the one before: the first job long
// enough for its moments, the next ones changed by their Alt chords.
Settings JobSettings(size_t n) {
  if (n == 0) return {30, 1};
  return n % 2 == 1 ? Settings{2, 2} : Settings{3, 1};
}
// The copier's tray (MODULE.TRAY) a chosen tray takes its copies from.
const char* TrayUsed(int tray) { return tray == 2 ? "0.1" : "0.0"; }

const std::vector<jobwords::Word>& Words(std::string* error) {
  static std::string loadError;
  static const std::vector<jobwords::Word> words = [] {
    std::vector<jobwords::Word> w = jobwords::LoadWords(std::string(COPIER_BIN_DIR) + "/Tolvi.ini", &loadError);
    return w;
  }();
  *error = loadError;
  return words;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

std::string Describe(const SimJob& j) {
  return "job " + std::to_string(j.id) + ": state " + std::to_string(j.state) + ", " + std::to_string(j.made) +
         " of " + std::to_string(j.requested) + " made" +
         (j.reason >= 0 ? ", reason " + std::to_string(j.reason) : "") + ", tray " + j.tray;
}

// A job of the cell, typed at the keyboard.
struct Job {
  Settings s{};
  size_t first = 0;                     // the first utterance after its keys began
  size_t sent = 0;                      // "The copy job is sent."
  size_t last = static_cast<size_t>(-1);  // its words end before this one (the next job's keys)
  bool typed = false;                   // F10 was heard as sent
  int before = 0;                       // the copier's newest job before it (0: none)
  std::map<int, SimJob> seen;           // by id, on the copier running now
  std::vector<SimJob> off;              // on a copier switched off since, as it stood
  // Each reading of its jobs on the copier running now, and on the one switched off that had one
  // (the last taken with its steps held, just before `offAt`).
  std::vector<jobwords::Reading> readings, offReadings;
  double offAt = -1;
  bool ended = false;                   // the copier has ended it (or was switched off with it)
  bool lostWhileRunning = false;        // a fault that loses the copier came while it was on its way or running
  bool mustComplete = true;             // no fault met it, or the fault cuts nothing
  std::vector<SimJob> All() const {
    std::vector<SimJob> all = off;
    for (const auto& [id, job] : seen) all.push_back(job);
    return all;
  }
  // The copier running now holds it past its making (a job left in preprocessing never runs).
  bool Held() const { return !seen.empty() && seen.rbegin()->second.state != 0; }
};

class Runner {
 public:
  Runner(e2e::Run& run, const Cell& cell) : run_(run), cell_(cell), f_(*cell.fault) {}
  ~Runner() { Restore(); }
  CellResult Go();

 private:
  bool Steps();
  bool TypeJob();
  std::string Keys(const Settings& s, size_t* sent);
  bool ReachCopy(int target);
  bool Begin();
  bool Lift();
  // Waits for the job's end in words and Tolvi ready again, then for the copier's end of it.
  bool WaitEnd(size_t k);
  bool BackAgain();
  void Restore();

  void Poll(bool now = false);
  // Reads copier-sim's state of the job, noted as a reading of it.
  bool Read(Job& job, int id);
  double Now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  bool Wait(const std::function<bool()>& done, int limitMs);
  void Pause(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    Wait([&] { return Clock::now() >= end; }, ms + 60000);
  }
  void CopierGoesOff();
  size_t Calls() const { return chain::Count(run_.Chain().SimRecord(), std::string("name=\"") + f_.call + "\""); }
  pid_t Pid(const char* program) const;

  std::vector<jobwords::Heard> JobWords(const Job& job) const;
  bool Ready() const;
  bool ChainRunning();
  std::string Judge(const Job& job) const;

  e2e::Run& run_;
  Cell cell_;
  const Fault& f_;
  std::vector<jobwords::Word> words_;
  std::vector<Job> jobs_;
  std::vector<std::string> findings_;
  std::string trouble_, what_;
  int faultsJob_ = -1;        // the job the fault met
  size_t faultAt_ = 0;        // the utterances heard when it began
  Clock::time_point began_{}, lifted_{};
  double endAfterLift_ = -1;  // when the fault's job's end was heard, from the lift
  bool held_ = false;         // copier-sim's steps held
  pid_t stopped_ = 0;
  bool callArmed_ = false, notifyLost_ = false;
  size_t callsBefore_ = 0;
  Clock::time_point polled_{}, checked_{};
  bool running_ = false;
  const Clock::time_point start_ = Clock::now();
  jobwords::VoiceClock voice_;  // the voice's clock on Now()'s
  size_t voiceSeen_ = 0;        // the utterances it has seen
};

std::vector<jobwords::Heard> Runner::JobWords(const Job& job) const {
  std::vector<jobwords::Heard> words;
  const std::vector<e2e::Utterance>& all = run_.Utterances();
  for (size_t i = job.sent + 1; i < all.size() && i < job.last; ++i)
    if (const jobwords::Word* w = jobwords::WordAt(words_, all, i))
      words.push_back({w, all[i].plain, all[i].how == "purged", voice_.At(all[i].handed)});
  return words;
}

bool Runner::Ready() const {
  const std::vector<e2e::Utterance>& all = run_.Utterances();
  for (size_t i = all.size(); i-- > 0;) {
    const jobwords::Word* w = jobwords::WordOf(words_, all[i].plain);
    if (w && w->claim == Claim::ready) return true;
    if (w && w->claim == Claim::lost) return false;
  }
  return false;
}

bool Runner::ChainRunning() {
  if (Clock::now() - checked_ >= std::chrono::milliseconds(500)) {
    checked_ = Clock::now();
    int found = 0;
    const std::vector<chain::RunProcess> running = run_.ChainProcesses();
    for (const char* program : {"HalbrinClient", "TarnelClientLib", "TarnelMachSvcs"})
      found += std::any_of(running.begin(), running.end(), [&](const chain::RunProcess& p) { return p.program == program; });
    running_ = found == 3;
  }
  return running_;
}

pid_t Runner::Pid(const char* program) const {
  for (const chain::RunProcess& p : run_.ChainProcesses())
    if (p.program == program) return p.pid;
  return 0;
}

bool Runner::Read(Job& job, int id) {
  jobwords::Reading r;
  r.asked = Now();
  const std::string answer = run_.Chain().Sim("job state " + std::to_string(id));
  r.answered = Now();
  if (!linkreturn::ReadSimJob(answer, &r.job)) return false;
  job.seen[id] = r.job;
  job.readings.push_back(r);
  return true;
}

void Runner::Poll(bool now) {
  const std::vector<e2e::Utterance>& all = run_.Utterances();
  for (; voiceSeen_ < all.size(); ++voiceSeen_) voice_.Saw(all[voiceSeen_].ended, Now());
  if (!now && Clock::now() - polled_ < std::chrono::milliseconds(200)) return;
  polled_ = Clock::now();
  if (!jobs_.empty() && jobs_.back().typed) {
    Job& job = jobs_.back();
    SimJob newest;
    if (linkreturn::ReadSimJob(run_.Chain().Sim("job state"), &newest)) {
      for (int id = std::max(job.before + 1, newest.id - 4); id <= newest.id; ++id) Read(job, id);
      if (!job.seen.empty() && job.seen.rbegin()->second.Ended()) job.ended = true;
    }
  }
  // A call fault takes one call: answered as any once the copier has had it.
  if (callArmed_ && Calls() > callsBefore_) {
    if (faultsJob_ < 0) faultsJob_ = static_cast<int>(jobs_.size()) - 1;
    if (std::string(f_.how) != "lose-next") run_.Chain().Sim(std::string("call ") + f_.call + "=answer");
    callArmed_ = false;
    lifted_ = Clock::now();
    what_ += "; the copier had the call " + Seconds(std::chrono::duration<double>(Clock::now() - began_).count()) +
             " after (job " + std::to_string(faultsJob_ + 1) + ")";
  }
  // Notifications come again once the copier has ended the job that met their loss.
  if (notifyLost_ && faultsJob_ >= 0 && jobs_[static_cast<size_t>(faultsJob_)].ended) {
    run_.Chain().Sim("notify send");
    notifyLost_ = false;
    lifted_ = Clock::now();
    what_ += "; sent again " + Seconds(std::chrono::duration<double>(Clock::now() - began_).count()) +
             " after, the copier having ended the job";
  }
}

bool Runner::Wait(const std::function<bool()>& done, int limitMs) {
  return run_.WaitFor(
      [&] {
        Poll();
        return done();
      },
      limitMs);
}

void Runner::CopierGoesOff() {
  Poll(true);
  if (jobs_.empty()) return;
  Job& job = jobs_.back();
  if (!job.seen.empty()) job.ended = true;  // a job it had not ended ends with it
  for (const auto& [id, j] : job.seen) job.off.push_back(j);
  if (!job.seen.empty()) {
    job.offReadings = std::move(job.readings);
    job.offAt = Now();
  }
  job.readings.clear();
  job.seen.clear();
  job.before = 0;  // the copier started again numbers its jobs from 1
}

std::string Runner::Keys(const Settings& s, size_t* sent) {
  // Without a window manager the X focus can fall back to the root while Tolvi redraws.
  if (!run_.Keys().Focus(run_.Window())) return "the window took no focus";
  // Quantity and Paper tray by their Alt chords, from wherever the job before left the user.
  std::vector<std::string> keys{"alt+q", "BackSpace", "BackSpace", "BackSpace", "BackSpace"};
  for (char digit : std::to_string(s.copies)) keys.emplace_back(1, digit);
  keys.emplace_back("F2");
  if (!linkreturn::ValueHeard(run_, keys, std::to_string(s.copies)))
    return "Alt+Q, " + std::to_string(s.copies) + " and F2: the quantity was not said back";
  keys = {"alt+p", "Home"};
  for (int i = 0; i < s.tray; ++i) keys.emplace_back("Down");
  keys.emplace_back("F2");
  const std::string tray = "Tray " + std::to_string(s.tray);
  if (!linkreturn::KeysHeard(run_, keys, e2e::TrayValue(tray)))
    return "Alt+P, Down and F2: \"" + tray + "\" was not said";
  // The originals on the glass (the list's second entry).
  if (!linkreturn::KeysHeard(run_, {"alt+2", "alt+o", "Home", "Down"}, "Glass, size chosen"))
    return "the glass was not chosen";
  const size_t before = run_.Utterances().size();
  if (!run_.Keys().Type({"F10"})) return "F10 was not typed";
  const std::string sentWord = jobwords::Text(words_, jobwords::kSent);
  const int at = run_.WaitUtterance(sentWord, before, kBoundMs);
  if (at < 0) return "F10: \"" + sentWord + "\" was not said";
  *sent = static_cast<size_t>(at);
  return "";
}

bool Runner::TypeJob() {
  Job job;
  job.s = JobSettings(jobs_.size());
  job.first = run_.Utterances().size();
  if (!jobs_.empty()) jobs_.back().last = job.first;
  SimJob newest;
  if (linkreturn::ReadSimJob(run_.Chain().Sim("job state"), &newest)) job.before = newest.id;
  // Both trays full: the tray a job is made from is the one it chose.
  run_.Chain().Sim("tray fill 0 0");
  run_.Chain().Sim("tray fill 0 1");
  jobs_.push_back(job);
  const std::string why = Keys(job.s, &jobs_.back().sent);
  if (!why.empty()) {
    trouble_ = "job " + std::to_string(jobs_.size()) + "'s keys: " + why;
    return false;
  }
  jobs_.back().typed = true;
  return true;
}

bool Runner::ReachCopy(int target) {
  const Job& job = jobs_.back();
  SimJob j;
  const auto read = [&] {
    SimJob n;
    if (!linkreturn::ReadSimJob(run_.Chain().Sim("job state"), &n) || n.id <= job.before) return false;
    j = n;
    return n.Ended() || n.made >= target;
  };
  if (!run_.WaitFor(read, kBoundMs)) {
    trouble_ = "the copier did not reach copy " + std::to_string(target) + " of job 1";
    return false;
  }
  // Held there while the fault begins.
  run_.Chain().Sim("steps hold");
  held_ = true;
  linkreturn::ReadSimJob(run_.Chain().Sim("job state"), &j);
  const bool met = cell_.moment == Moment::lastCopy ? j.made == target && !j.Ended() : j.Marking();
  if (!met) {
    trouble_ = "the moment was missed: the copier's " + Describe(j) + " when its steps were held";
    return false;
  }
  what_ += " at copy " + std::to_string(j.made) + " of " + std::to_string(j.requested) + " (copier job " +
           std::to_string(j.id) + ")";
  return true;
}

bool Runner::Begin() {
  began_ = Clock::now();
  faultAt_ = run_.Utterances().size();
  chain::Chain& chain = run_.Chain();
  // The job on its way or running when a fault that loses the copier comes: its end may be said
  // not known.
  if (f_.kind != Kind::call && f_.kind != Kind::notifyLost && cell_.moment != Moment::betweenJobs) {
    faultsJob_ = static_cast<int>(jobs_.size()) - 1;
    jobs_.back().lostWhileRunning = f_.losesCopier;
  }
  if (cell_.moment == Moment::afterF10) {
    SimJob j;
    const bool has = linkreturn::ReadSimJob(chain.Sim("job state"), &j) && j.id > jobs_.back().before;
    what_ += has ? " (the copier's " + Describe(j) + ")" : " (the copier had no job of it yet)";
  }
  bool ok = true;
  switch (f_.kind) {
    case Kind::copierOff: {
      if (!held_) chain.Sim("steps hold");
      CopierGoesOff();
      std::string error;
      ok = chain.KillSim(&error);
      if (!ok) trouble_ = "copier-sim could not be switched off: " + error;
      held_ = false;
      break;
    }
    case Kind::kill:
    case Kind::stop: {
      const pid_t pid = Pid(f_.program);
      ok = pid > 0 && ::kill(pid, f_.kind == Kind::kill ? SIGKILL : SIGSTOP) == 0;
      if (!ok) trouble_ = std::string(f_.program) + " was not running";
      if (ok && f_.kind == Kind::stop) stopped_ = pid;
      break;
    }
    case Kind::linkLost: {
      const std::string answer = chain.Sim("link down");
      ok = answer == "ok";
      if (!ok) trouble_ = "link down: \"" + answer + "\"";
      break;
    }
    case Kind::notifyLost:
      ok = chain.Sim("notify lose") == "ok";
      notifyLost_ = ok;
      if (!ok) trouble_ = "notify lose refused";
      if (cell_.moment != Moment::betweenJobs) faultsJob_ = static_cast<int>(jobs_.size()) - 1;
      break;
    case Kind::call: {
      callsBefore_ = Calls();
      const std::string command = std::string("call ") + f_.call + "=" + f_.how;
      ok = chain.Sim(command) == "ok";
      callArmed_ = ok;
      if (!ok) trouble_ = command + " refused";
      break;
    }
  }
  if (held_) {
    chain.Sim("steps go");
    held_ = false;
  }
  return ok;
}

bool Runner::Lift() {
  switch (f_.kind) {
    case Kind::copierOff:
    case Kind::linkLost:
    case Kind::kill: {
      // The user hears the copier lost; the copier comes back (the killed program is started
      // again by the chain) once that was heard.
      const bool heard = Wait(
          [&] {
            const std::vector<e2e::Utterance>& all = run_.Utterances();
            for (size_t i = faultAt_; i < all.size(); ++i) {
              const jobwords::Word* w = jobwords::WordOf(words_, all[i].plain);
              if (w && w->claim == Claim::lost) return true;
            }
            return false;
          },
          kBoundMs);
      const double after = std::chrono::duration<double>(Clock::now() - began_).count();
      if (!heard) findings_.push_back("the copier's loss was not heard within " + Seconds(after));
      if (f_.kind == Kind::copierOff) {
        std::string error;
        if (!run_.Chain().StartSim(&error)) {
          trouble_ = "copier-sim did not start again: " + error;
          return false;
        }
        what_ += "; on again " + Seconds(after) + " later";
      } else if (f_.kind == Kind::linkLost) {
        const std::string up = run_.Chain().Sim("link up");
        if (up.rfind("ok", 0) != 0) {
          trouble_ = "link up: \"" + up + "\"";
          return false;
        }
        what_ += "; back " + Seconds(after) + " later";
      }
      if (heard) what_ += std::string(f_.kind == Kind::kill ? "; " : ", once ") + "the loss was heard" +
                          (f_.kind == Kind::kill ? " " + Seconds(after) + " after" : "");
      return true;
    }
    case Kind::stop:
      Pause(f_.stopMs);
      ::kill(stopped_, SIGCONT);
      stopped_ = 0;
      return true;
    default:
      return true;
  }
}

bool Runner::WaitEnd(size_t k) {
  Job& job = jobs_[k];
  const bool back = Wait([&] { return jobwords::EndOf(JobWords(job)) != nullptr && Ready() && ChainRunning(); }, kBoundMs);
  const auto told = [&] {
    if (static_cast<int>(k) == faultsJob_)
      endAfterLift_ = std::max(0.0, std::chrono::duration<double>(Clock::now() - lifted_).count());
  };
  if (!back) {
    if (!Ready()) trouble_ = "Tolvi was not ready to copy again within " + Seconds(kBoundMs / 1000.0);
    else if (!ChainRunning()) trouble_ = "the chain was not running again";
    // A job never heard to end is judged so; the next jobs are still typed while Tolvi is ready.
    return trouble_.empty();
  }
  told();
  // The end said not known of a job the copier still holds, or of one Tolvi still follows (a
  // program of the PC stalled, the copier not lost): what became of it is told after.
  int left = job.s.copies;
  if (!job.seen.empty()) left = std::max(0, job.seen.rbegin()->second.requested - job.seen.rbegin()->second.made);
  const auto known = [&] { return jobwords::EndOf(JobWords(job))->word->claim != Claim::unknown; };
  const jobwords::Word* end = jobwords::EndOf(JobWords(job))->word;
  if (end->claim == Claim::unknown && (job.Held() || end->id == jobwords::kProgramLost)) {
    jobwords::ToldWhenBack back(kToldWhenBackMs);
    Wait([&] { return back.Over(known(), job.Held() && !job.ended); }, left * kTickMs * 2 + 20000 + kToldWhenBackMs);
    if (known()) told();
  }
  // The copier's job ends before it is judged (a job said stopped must not go on there).
  Wait([&] { return job.ended || !job.Held(); }, left * kTickMs * 2 + 20000);
  Poll(true);
  return true;
}

bool Runner::BackAgain() {
  // A loss the fault caused may be heard a little after: ready again before the next job.
  for (int i = 0; i < 2; ++i) {
    if (!Wait([&] { return Ready() && ChainRunning(); }, kBoundMs)) {
      trouble_ = "Tolvi was not ready to copy again within " + Seconds(kBoundMs / 1000.0);
      return false;
    }
    if (i == 0) Pause(2000);
  }
  return true;
}

bool Runner::Steps() {
  if (!TypeJob()) return false;
  switch (cell_.moment) {
    case Moment::betweenJobs:
      if (!WaitEnd(0) || !BackAgain()) return false;
      break;
    case Moment::afterF10:
      break;
    case Moment::midCopies:
      if (!ReachCopy(1)) return false;
      break;
    case Moment::lastCopy:
      if (!ReachCopy(jobs_[0].s.copies - 1)) return false;
      break;
  }
  if (!Begin() || !Lift()) return false;
  lifted_ = Clock::now();
  if (f_.kind == Kind::call || f_.kind == Kind::notifyLost) {
    // A call fault meets the next call of its name, which may come with the next job; lost
    // notifications meet the next job when they were lost between jobs.
    if (f_.kind == Kind::call && cell_.moment != Moment::betweenJobs) {
      if (!WaitEnd(0)) return false;
      Poll(true);
    }
    if (faultsJob_ < 0) {
      if (cell_.moment != Moment::betweenJobs && !BackAgain()) return false;
      if (!TypeJob()) return false;
      if (f_.kind == Kind::notifyLost) faultsJob_ = 1;
      Wait([&] { return faultsJob_ >= 0 || jobwords::EndOf(JobWords(jobs_.back())) != nullptr; }, kBoundMs);
      if (faultsJob_ < 0) {
        trouble_ = std::string("the copier never had the call ") + f_.call;
        return false;
      }
    }
  }
  // Every job so far to its end: the fault's own and those before it.
  for (size_t k = 0; k < jobs_.size(); ++k) {
    jobs_[k].mustComplete = static_cast<int>(k) != faultsJob_ || f_.cutsNothing;
    if ((cell_.moment != Moment::betweenJobs || k > 0) && !WaitEnd(k)) return false;
  }
  if (notifyLost_) {
    run_.Chain().Sim("notify send");
    notifyLost_ = false;
  }
  // Two jobs after it, their settings changed first, each to its end.
  for (int n = 0; n < 2; ++n) {
    if (!BackAgain() || !TypeJob() || !WaitEnd(jobs_.size() - 1)) return false;
  }
  return true;
}

std::string Runner::Judge(const Job& job) const {
  jobwords::Facts facts;
  facts.copies = job.s.copies;
  facts.tray = TrayUsed(job.s.tray);
  facts.made = job.All();
  facts.held = job.Held();
  facts.running = job.Held() && !job.seen.rbegin()->second.Ended();
  facts.lostWhileRunning = [&](double) { return job.lostWhileRunning; };
  facts.mustComplete = job.mustComplete;
  // The counts against the readings of the copier's job they speak of (the last it made of it).
  const bool onNow = !job.seen.empty();
  const int id = onNow ? job.seen.rbegin()->first : job.off.empty() ? 0 : job.off.back().id;
  for (const jobwords::Reading& r : onNow ? job.readings : job.offReadings)
    if (r.job.id == id) facts.readings.push_back(r);
  facts.offAt = onNow ? -1 : job.offAt;
  // The cell's fault, from its strike to its lift; nothing of the copier's passes while the copier
  // is off, the link down or a program stopped.
  if (began_ != Clock::time_point{}) {
    const auto at = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start_).count(); };
    const bool blocks = f_.kind == Kind::copierOff || f_.kind == Kind::linkLost || f_.kind == Kind::stop;
    facts.losses.push_back({at(began_), lifted_ > began_ ? at(lifted_) : at(began_), blocks});
  }
  return jobwords::Judge(facts, JobWords(job));
}

void Runner::Restore() {
  if (stopped_ > 0) ::kill(stopped_, SIGCONT);
  stopped_ = 0;
  if (run_.Chain().SimPid() <= 0) return;
  if (held_) run_.Chain().Sim("steps go");
  if (callArmed_) run_.Chain().Sim(std::string("call ") + f_.call + "=answer");
  if (notifyLost_) run_.Chain().Sim("notify send");
  held_ = callArmed_ = notifyLost_ = false;
}

CellResult Runner::Go() {
  const auto start = Clock::now();
  CellResult r;
  r.cell = cell_.Name();
  std::string error;
  words_ = Words(&error);
  what_ = f_.name + " " + Name(cell_.moment);
  if (words_.empty()) {
    trouble_ = error;
  } else if (!Wait([&] { return Ready(); }, kBoundMs)) {
    trouble_ = "Tolvi was not ready to copy at the start";
  } else {
    Steps();
  }
  Restore();
  // Every job judged by what the copier holds of it at the cell's end: a job said stopped or not
  // started must not have been made since.
  for (Job& job : jobs_) {
    std::vector<int> ids;
    for (const auto& [id, j] : job.seen) ids.push_back(id);
    for (int id : ids) Read(job, id);
  }
  if (endAfterLift_ >= 0) what_ += "; the fault's job's end told, Tolvi ready, " + Seconds(endAfterLift_) + " after the lift";
  r.fault = what_;
  r.endAfterLift = endAfterLift_;
  r.trouble = trouble_;
  for (size_t k = 0; k < jobs_.size(); ++k) {
    const Job& job = jobs_[k];
    JobResult j;
    j.copies = job.s.copies;
    j.tray = job.s.tray;
    // The jobs after the fault's (after the job before, for a fault between jobs) are the next ones.
    const int after = static_cast<int>(k) - std::max(faultsJob_, 0);
    j.role = static_cast<int>(k) == faultsJob_ ? "the fault's job"
             : after > 0                        ? "next job " + std::to_string(after)
                                                : "the job before";
    if (job.typed) {
      for (const jobwords::Heard& w : JobWords(job)) j.heard.push_back(w.plain + (w.purged ? " (cut off)" : ""));
      for (const SimJob& s : job.All()) j.copier += (j.copier.empty() ? "" : "; ") + Describe(s);
      if (!job.off.empty()) j.copier += " (as switched off)";
      if (j.copier.empty()) j.copier = "no job of it";
      j.wrong = Judge(job);
    } else {
      j.copier = "not sent";
      j.wrong = "its keys were not all heard, so it was not sent";
    }
    r.jobs.push_back(j);
  }
  int nextJobs = 0;
  for (const JobResult& j : r.jobs) nextJobs += j.role.rfind("next job", 0) == 0 && j.wrong.empty() && !j.heard.empty();
  r.passed = trouble_.empty() && findings_.empty() && nextJobs == 2 &&
             std::all_of(r.jobs.begin(), r.jobs.end(), [](const JobResult& j) { return j.wrong.empty(); });
  for (const std::string& f : findings_) r.trouble += (r.trouble.empty() ? "" : "; ") + f;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

}  // namespace

const char* Name(Moment moment) {
  switch (moment) {
    case Moment::betweenJobs: return "between jobs";
    case Moment::afterF10: return "just after F10";
    case Moment::midCopies: return "mid-copies";
    case Moment::lastCopy: return "at the last copy";
  }
  return "?";
}

const char* Key(Moment moment) {
  switch (moment) {
    case Moment::betweenJobs: return "between";
    case Moment::afterF10: return "after-f10";
    case Moment::midCopies: return "mid-copies";
    case Moment::lastCopy: return "last-copy";
  }
  return "?";
}

const std::vector<Fault>& Faults() {
  static const std::vector<Fault> all = [] {
    std::vector<Fault> f{
        {"copier-off", Kind::copierOff, nullptr, 0, nullptr, nullptr, true},
        {"router-restart", Kind::kill, "TarnelClientLib", 0, nullptr, nullptr, true},
        {"link-lost", Kind::linkLost, nullptr, 0, nullptr, nullptr, true},
        {"stop-machsvcs-5s", Kind::stop, "TarnelMachSvcs", 5000},
        {"stop-machsvcs-25s", Kind::stop, "TarnelMachSvcs", 25000},
        {"stop-router-5s", Kind::stop, "TarnelClientLib", 5000},
        {"stop-router-25s", Kind::stop, "TarnelClientLib", 25000},
        {"stop-machsvcs-90s", Kind::stop, "TarnelMachSvcs", 90000},
        {"stop-router-90s", Kind::stop, "TarnelClientLib", 90000},
        {"notify-lost", Kind::notifyLost, nullptr, 0, nullptr, nullptr, false, true},
    };
    // Each call of the job's start lost on its way (neither carried out nor answered), its answer
    // lost (carried out), or answered late.
    static const char* const kCalls[][2] = {
        {"creation", "CopyCreateJobV1"}, {"submission", "CopySubmitJobV1"}, {"promotion", "CopyPromoteJobNextV1"}};
    static const char* const kHow[][2] = {{"lost", "lose-next"}, {"unanswered", "drop"}, {"late", kLate}};
    for (const auto& call : kCalls)
      for (const auto& how : kHow) f.push_back({std::string(call[0]) + "-" + how[0], Kind::call, nullptr, 0, call[1], how[1]});
    return f;
  }();
  return all;
}

std::string Cell::Name() const { return fault->name + "@" + Key(moment); }

std::vector<Cell> AllCells() {
  std::vector<Cell> cells;
  for (const Fault& f : Faults())
    for (Moment m : kMoments) cells.push_back({&f, m});
  return cells;
}

Cell FindCell(const std::string& name) {
  for (const Cell& c : AllCells())
    if (c.Name() == name) return c;
  return {nullptr, Moment::betweenJobs};
}

e2e::RunOptions Options() { return {.tickMs = kTickMs}; }

std::string CellResult::Why() const {
  if (passed) return "";
  std::string why = trouble;
  for (const JobResult& j : jobs)
    if (!j.wrong.empty()) why += (why.empty() ? "" : "; ") + j.role + ": " + j.wrong;
  if (why.empty()) why = "the next jobs were not both made";
  return why;
}

std::string CellResult::Report() const {
  std::string r = cell + ": " + (passed ? "true" : "FALSE") + " in " + Seconds(seconds) + "\n  fault: " + fault + "\n";
  for (const JobResult& j : jobs) {
    r += "  " + j.role + ": " + std::to_string(j.copies) + " copies from tray " + std::to_string(j.tray) + "\n";
    std::string heard;
    for (const std::string& h : j.heard) heard += (heard.empty() ? "\"" : " | \"") + h + "\"";
    r += "    heard: " + (heard.empty() ? std::string("nothing of it") : heard) + "\n";
    r += "    copier: " + j.copier + "\n";
    const bool next = j.role.rfind("next job", 0) == 0;
    r += "    " + std::string(j.wrong.empty() ? "true" : "FALSE: " + j.wrong) +
         (next ? std::string(j.wrong.empty() ? "; made as typed" : "") : "") + "\n";
  }
  if (!trouble.empty()) r += "  trouble: " + trouble + "\n";
  return r;
}

CellResult RunCell(e2e::Run& run, const Cell& cell) { return Runner(run, cell).Go(); }

}  // namespace faulttable
