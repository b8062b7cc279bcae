// The faults of a cycle, timed on its job from copier-sim's own state: as it is sent, at its first
// count, at a count while it prints, at its last count, or between jobs; a second one after the
// first is lifted, or with it. Each strike holds the copier's steps, reads its job, and begins the
// fault before they go on: whether it met a job the copier was making is the copier's own answer.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "Soak.h"

namespace soak {

namespace {

// copier-sim's job states (`job state`): started and not ended is "making".
constexpr int kPreprocessing = 0, kPending = 1, kProcessing = 3, kPaused = 4, kCompleted = 7,
              kCancelled = 10, kHeld = 12;
constexpr int kMarking = 1;  // the processing state that makes copies
bool Making(const linkreturn::SimJob& j) {
  return j.state == kProcessing || j.state == kPaused || j.state == kHeld;
}

std::string Describe(const linkreturn::SimJob& j) {
  std::string state;
  switch (j.state) {
    case kPreprocessing:
      state = "being made";
      break;
    case kPending:
      state = "pending";
      break;
    case kProcessing:
      state = j.processing == kMarking ? "marking" : "scanning";
      break;
    case kPaused:
      state = "paused";
      break;
    case kCompleted:
      state = "completed";
      break;
    case kCancelled:
      state = "cancelled";
      break;
    case kHeld:
      state = "held";
      break;
    default:
      state = "in state " + std::to_string(j.state);
      break;
  }
  return "job " + std::to_string(j.id) + " " + state + ", " + std::to_string(j.made) + " of " +
         std::to_string(j.requested) + " made";
}

int MsUntil(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 3600000));
}

bool KillsTolvi(const Fault& f) {
  return f.kind == Kind::kill && std::string(f.program) == "Tolvi";
}
// A fault that acts on a program of the chain or on the copier: not a CPU hog, not the log viewer.
bool ActsOnChain(const Fault& f) {
  return f.kind != Kind::cpuHog && !(f.program != nullptr && std::string(f.program) == "logview");
}

}  // namespace

const char* Name(Aim aim) {
  switch (aim) {
    case Aim::sent:
      return "as it is sent";
    case Aim::firstCount:
      return "at its first count";
    case Aim::printing:
      return "while it prints";
    case Aim::lastCount:
      return "at its last count";
    case Aim::between:
      return "between jobs";
  }
  return "?";
}

bool Soak::CopierJob(linkreturn::SimJob* job) {
  if (!job_ || !run_) return false;
  linkreturn::SimJob newest;
  if (!linkreturn::ReadSimJob(run_->Chain().Sim("job state"), &newest)) return false;
  CopierRecord& c = job_->copier;
  if (newest.id <= c.before) return false;
  c.seen[newest.id] = newest;
  if (c.createdAt < 0) c.createdAt = Now();
  if (c.endedAt < 0 && newest.Ended()) c.endedAt = Now();
  *job = newest;
  return true;
}

Aim Soak::ChooseAim(const Fault& fault, bool second) {
  // The load is the job's own: from its first count to its end.
  if (fault.kind == Kind::load) return Aim::firstCount;
  // First faults by kind; second faults together (each kind comes second too seldom to be aimed by
  // its own share, and together they are judged).
  int injected = 0, met = 0;
  for (const Injected& f : injected_) {
    if (f.second != second || (!second && f.kind != fault.name)) continue;
    ++injected;
    met += f.met ? 1 : 0;
  }
  // Behind half: at a count of the job; ahead: off it; at half, either.
  const bool even = injector_.Uniform(0, 1) == 0;
  const int draw = injector_.Uniform(0, 2);
  if (2 * met < injected || (2 * met == injected && even))
    return draw == 0 ? Aim::firstCount : draw == 1 ? Aim::printing : Aim::lastCount;
  return second || draw == 0 ? Aim::between : draw == 1 ? Aim::sent : Aim::between;
}

Plan Soak::PlanFaults() {
  // Among the kinds that fit, one of those struck fewest times so far (first and second faults
  // apart): every kind comes about as often, so that each has enough strikes to be judged.
  const auto pick = [&](bool second, const std::function<bool(const Fault&)>& fits) {
    std::map<std::string, int> struck;
    for (const Injected& f : injected_)
      if (f.second == second) ++struck[f.kind];
    int fewest = std::numeric_limits<int>::max();
    for (const Fault& f : s_.faults)
      if (fits(f)) fewest = std::min(fewest, struck[f.name]);
    std::vector<const Fault*> fit;
    for (const Fault& f : s_.faults)
      if (fits(f) && struck[f.name] == fewest) fit.push_back(&f);
    return fit.empty()
               ? nullptr
               : fit[static_cast<size_t>(injector_.Uniform(0, static_cast<int>(fit.size()) - 1))];
  };
  Plan plan;
  plan.first = pick(false, [](const Fault&) { return true; });
  // A registration the copier fails goes with another fault: struck with it, lifted with the last.
  if (plan.first->kind == Kind::registration) {
    plan.registration = plan.first;
    plan.first = pick(false, [](const Fault& f) { return f.kind != Kind::registration; });
    if (plan.first == nullptr) {
      plan.firstAim = ChooseAim(*plan.registration, false);
      return plan;
    }
  }
  plan.firstAim = ChooseAim(*plan.first, false);
  // One time in three a second: never after Tolvi is killed or beside the load.
  if (KillsTolvi(*plan.first) || plan.first->kind == Kind::load || injector_.Uniform(0, 2) != 0)
    return plan;
  plan.combined = plan.first->maxMs > 0 && injector_.Uniform(0, 1) == 0;
  // Neither a registration (a whole cycle's) nor the load (a job's whole length); with the first,
  // one that acts on the chain too, and not two that need copier-sim's control.
  const auto sim = [](const Fault& f) {
    return f.kind == Kind::copierOff || f.kind == Kind::linkDown;
  };
  plan.second = pick(true, [&](const Fault& f) {
    return f.kind != Kind::registration && f.kind != Kind::load &&
           !(plan.combined && (!ActsOnChain(f) || (sim(*plan.first) && sim(f))));
  });
  if (plan.second == nullptr) {
    plan.combined = false;
    return plan;
  }
  plan.secondAim = ChooseAim(*plan.second, true);
  // A second aimed at the job meets it only if the first left it early and under way: at its
  // first count (as it is sent, a freeze would keep the copier from ever starting it).
  if (OnJob(plan.secondAim)) plan.firstAim = Aim::firstCount;
  return plan;
}

int Soak::Copies(const Plan& plan) {
  constexpr int kMostCopies = 400;
  // The load's job is long: it runs on the held CPUs for minutes.
  if (plan.first != nullptr && plan.first->kind == Kind::load) return injector_.Uniform(100, 400);
  // A second aimed at the job: the copier still makes it once the first's longest time is over.
  if (plan.second != nullptr && OnJob(plan.secondAim)) {
    const int least = std::min(kMostCopies - 100, plan.first->maxMs / s_.tickMs + 50);
    return injector_.Uniform(least, least + 100);
  }
  return injector_.Uniform(0, 2) == 0 ? injector_.Uniform(40, 200) : injector_.Uniform(1, 40);
}

bool Soak::WaitMoment(const Fault& fault, Aim aim, bool fromNow, Clock::time_point limit,
                      int betweenMs) {
  if (aim == Aim::sent) return true;
  // copier-sim read every 20 ms until `done` holds of the cycle's job (nullptr: it has none).
  const auto watch = [&](const std::function<bool(const linkreturn::SimJob*)>& done) {
    while (!g_stop && Clock::now() < limit) {
      Sample();
      linkreturn::SimJob j;
      const bool has = CopierJob(&j);
      if (done(has ? &j : nullptr)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  if (aim == Aim::between) {
    // Once the copier has ended it (or never makes it: left unsubmitted, its end said).
    if (!watch([&](const linkreturn::SimJob*) { return JobOver(); })) return false;
    Pause(injector_.Uniform(0, std::min(betweenMs, MsUntil(limit))));
    while (!injector_.Ready(fault, *run_) && Clock::now() < limit && !g_stop) Pause(250);
    return true;
  }
  // The counts the copier can reach before the limit, a count a step.
  int last = std::max(0, job_->copies - 1);
  int from = std::min(1, last);
  if (fromNow) {
    linkreturn::SimJob now;
    from = std::min(last, CopierJob(&now) ? now.made + 1 : from);
  }
  last = std::max(from, std::min(last, from + MsUntil(limit) / s_.tickMs * 4 / 5));
  const int target = aim == Aim::firstCount  ? from
                     : aim == Aim::lastCount ? last
                                             : injector_.Uniform(from, last);
  bool reached = false;
  Clock::time_point asked{};
  watch([&](const linkreturn::SimJob* j) {
    // Never made and its end said, or the copier switched off with it: the moment is gone.
    if (j == nullptr) return JobOver();
    if (j->Ended()) return true;
    // The count reached while it is made (a job of one copy: while its copy is made), and the
    // program to kill or stop running (the chain started again after a loss), asked every 250 ms.
    if (!Making(*j) || j->made < target || (target == 0 && j->processing != kMarking)) return false;
    if (Clock::now() - asked < std::chrono::milliseconds(250)) return false;
    asked = Clock::now();
    reached = injector_.Ready(fault, *run_);
    return reached;
  });
  return reached;
}

Struck Soak::Hold(const Fault& fault) {
  // What a kill or stop signals is found first: the steps are held only for the act.
  injector_.Locate(fault, *run_);
  Struck struck;
  e2e::Run& run = *run_;
  struck.held = run.Chain().Sim("steps hold").rfind("ok", 0) == 0;
  if (!struck.held) {
    struck.state = "the copier off, or not answering";
    return struck;
  }
  linkreturn::SimJob j;
  if (!CopierJob(&j)) {
    struck.state = "no job of it on the copier";
    return struck;
  }
  struck.making = Making(j);
  struck.state = Describe(j);
  return struck;
}

void Soak::Go(const Struck& struck, const Fault& last, std::string* trouble) {
  if (!struck.held || last.kind == Kind::copierOff) return;
  const std::string answer = run_->Chain().Sim("steps go");
  if (answer.rfind("ok", 0) != 0) *trouble += "steps go: \"" + answer + "\"; ";
}

std::unique_ptr<Active> Soak::Begin(const Fault& fault, Aim aim, bool second, const Fault* with,
                                    const Struck& struck, std::string* trouble) {
  Injected injected;
  injected.number = static_cast<int>(injected_.size()) + 1;
  injected.cycle = cycles_;
  injected.at = Now();
  injected.kind = fault.name;
  injected.aim = aim;
  injected.second = second;
  injected.combined = with != nullptr;
  if (with != nullptr) injected.with = with->name;
  std::unique_ptr<Active> active = injector_.Begin(fault, *run_, trouble);
  // A fault that found no program to signal (or no client a router) did nothing.
  injected.met = active->done && struck.making;
  injected.copier = struck.state;
  injected.losesLink = active->done && fault.losesLink;
  injected.cutsNothing = fault.cutsNothing;
  injected.cuts = active->done && !fault.cutsNothing;
  injected.blocks = injected.cuts && (fault.kind == Kind::copierOff || fault.kind == Kind::linkDown ||
                                      fault.kind == Kind::stop);
  if (active->ms == 0) injected.lifted = injected.at;  // a kill, a flood: at once
  active->number = injected.number;
  injected.what = (injected.combined ? "with it " : second ? "then " : "") + active->what;
  injected_.push_back(injected);
  Say("fault %d at %s: %s, aimed %s: %s (%s)   [load %s]", injected.number, At(injected.at).c_str(),
      injected.what.c_str(), Name(aim),
      injected.met ? "met the job the copier was making" : "met no job the copier was making",
      struck.state.c_str(), LoadAverage().c_str());
  return active;
}

void Soak::Lift(Active& active, std::string* trouble) {
  if (active.fault->kind == Kind::load) {
    // Until the copier's job ends (or a guard against a job that never does: the bound then finds
    // what is wrong).
    const auto start = Clock::now();
    while (!JobOver() && Clock::now() - start < std::chrono::minutes(10) && !g_stop) Pause(1000);
    char took[32];
    std::snprintf(took, sizeof took, ", %.1f s",
                  std::chrono::duration<double>(Clock::now() - start).count());
    injected_.back().what += took;
  }
  injector_.Lift(active, *run_, trouble);
  if (active.number <= 0) return;
  Injected& f = injected_[static_cast<size_t>(active.number - 1)];
  f.lifted = Now();
  // A stop lasted as long as it is recorded: found stopped at every sample of its time.
  if (active.fault->kind == Kind::stop && active.done) {
    const auto at = [&](double t) {
      return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    };
    if (const std::string ran = watch_.StoppedThrough(active.pid, at(f.at), at(f.lifted)); !ran.empty())
      untrue_.push_back("fault " + std::to_string(f.number) + " (" + f.what + "): " + ran +
                        ", though the soak records it stopped throughout");
  }
}

bool Soak::Faults(const Plan& plan, std::unique_ptr<Active>* registration,
                  Clock::time_point* lifted, std::string* trouble) {
  // A guard for waits on the copier's job, not its moment: the job's time twice, and a minute.
  const auto jobLimit = [&] {
    return Clock::now() + std::chrono::milliseconds(job_->copies * s_.tickMs * 2 + 60000);
  };
  const auto pauseUntil = [&](Clock::time_point t) { Pause(MsUntil(t)); };
  const Fault& lead = plan.first != nullptr ? *plan.first : *plan.registration;
  injector_.Prepare(lead, *run_);
  WaitMoment(lead, plan.firstAim, false, jobLimit(), 4000);
  const Struck struck = Hold(lead);
  if (plan.registration != nullptr)
    *registration = Begin(*plan.registration, plan.firstAim, false, nullptr, struck, trouble);
  std::unique_ptr<Active> a =
      plan.first != nullptr ? Begin(*plan.first, plan.firstAim, false, nullptr, struck, trouble)
                            : nullptr;
  Go(struck, lead, trouble);
  if (a == nullptr) {
    // A registration alone: in effect until the job's end.
    WaitFor([&] { return JobOver(); }, job_->copies * s_.tickMs * 2 + 60000);
    *lifted = Clock::now();
    return true;
  }
  const auto started = Clock::now();
  const bool tolviGone = KillsTolvi(*plan.first);
  const Fault* next = plan.second;
  if (next != nullptr && plan.combined) {
    // Two at once: the second within the first's time, each lifted at its own end; at its aim's
    // moment of the copier's job when that comes in time, else at a random point of it.
    const auto aEnds = started + std::chrono::milliseconds(a->ms);
    injector_.Prepare(*next, *run_);
    if (!WaitMoment(*next, plan.secondAim, true, aEnds - std::chrono::milliseconds(500), 4000))
      Pause(injector_.Uniform(0, MsUntil(aEnds)));
    const Struck struck2 = Hold(*next);
    std::unique_ptr<Active> b = Begin(*next, plan.secondAim, true, plan.first, struck2, trouble);
    Go(struck2, *next, trouble);
    const auto bEnds = Clock::now() + std::chrono::milliseconds(b->ms);
    Active& firstLifted = bEnds < aEnds ? *b : *a;
    Active& lastLifted = bEnds < aEnds ? *a : *b;
    pauseUntil(std::min(aEnds, bEnds));
    Lift(firstLifted, trouble);
    pauseUntil(std::max(aEnds, bEnds));
    Lift(lastLifted, trouble);
    *lifted = Clock::now();
    return !tolviGone && !KillsTolvi(*next);
  }
  Pause(a->ms);
  Lift(*a, trouble);
  *lifted = Clock::now();
  if (next == nullptr || !trouble->empty()) return !tolviGone;
  // Then a second, while the chain may still be coming back: at its aim's moment of the job the
  // copier still makes (counted from its count now), or up to 15 s after the job's end.
  injector_.Prepare(*next, *run_);
  WaitMoment(*next, plan.secondAim, true, jobLimit(), 15000);
  const Struck struck2 = Hold(*next);
  std::unique_ptr<Active> b = Begin(*next, plan.secondAim, true, nullptr, struck2, trouble);
  Go(struck2, *next, trouble);
  Pause(b->ms);
  Lift(*b, trouble);
  *lifted = Clock::now();
  return !KillsTolvi(*next);
}

std::vector<std::string> Soak::FaultFigures() {
  // A kind struck this often must have met a job the copier was making at least a third of times.
  constexpr int kJudgedFrom = 6;
  struct Share {
    int injected = 0, met = 0;
  };
  std::map<std::string, Share> firsts, seconds, combinations;
  Share allFirsts, allSeconds;
  std::map<std::string, std::vector<double>> back;
  for (const Injected& f : injected_) {
    std::printf("  fault %3d at %s (cycle %d): %s, aimed %s: %s (%s)", f.number, At(f.at).c_str(),
                f.cycle, f.what.c_str(), Name(f.aim), f.met ? "met" : "not met", f.copier.c_str());
    if (f.recovered >= 0) std::printf("; back in %.1f s", f.recovered);
    std::printf("\n");
    for (Share* s : {&(f.second ? seconds : firsts)[f.kind], f.second ? &allSeconds : &allFirsts}) {
      ++s->injected;
      s->met += f.met ? 1 : 0;
    }
    if (f.combined) {
      Share& c = combinations[f.with + " with " + f.kind];
      ++c.injected;
      c.met += f.met ? 1 : 0;
    }
    if (f.recovered >= 0) back[f.second ? "a second fault" : f.kind].push_back(f.recovered);
  }
  std::vector<std::string> short_;
  const auto judge = [&](const std::string& what, const Share& s) {
    if (s.injected >= kJudgedFrom && 3 * s.met < s.injected)
      short_.push_back(what + ": " + std::to_string(s.met) + " of " + std::to_string(s.injected));
  };
  std::printf("met a job the copier was making (copier-sim's state at the strike), by kind:\n");
  std::printf("  %-18s %-14s %s\n", "", "first faults", "second faults");
  std::set<std::string> kinds;
  for (const auto& [kind, s] : firsts) kinds.insert(kind);
  for (const auto& [kind, s] : seconds) kinds.insert(kind);
  const auto cell = [](const Share& s) {
    return s.injected == 0 ? std::string("-")
                           : std::to_string(s.met) + " of " + std::to_string(s.injected);
  };
  for (const std::string& kind : kinds) {
    std::printf("  %-18s %-14s %s\n", kind.c_str(), cell(firsts[kind]).c_str(),
                cell(seconds[kind]).c_str());
    judge(kind + " (first)", firsts[kind]);
    judge(kind + " (second)", seconds[kind]);
  }
  std::printf("  %-18s %-14s %s\n", "all", cell(allFirsts).c_str(), cell(allSeconds).c_str());
  judge("second faults together", allSeconds);
  std::printf("two at once (the second within the first's time), met by the second:\n");
  if (combinations.empty()) std::printf("  none\n");
  for (const auto& [pair, s] : combinations)
    std::printf("  %-40s %s\n", pair.c_str(), cell(s).c_str());
  std::printf("the job's end and \"ready\" after the lift, by fault (median, highest; count):\n");
  for (auto& [kind, times] : back) {
    std::sort(times.begin(), times.end());
    std::printf("  %-16s %6.1f s %6.1f s  (%zu)\n", kind.c_str(), times[times.size() / 2],
                times.back(), times.size());
  }
  return short_;
}

}  // namespace soak
