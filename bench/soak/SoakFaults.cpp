// The faults of a cycle, timed on its job: at its start, while the copier makes it, or after its
// end; a second one after the first is lifted, or with it.
#include "Soak.h"

namespace soak {

// The moments of a fault.
enum Moments { kAtStart, kWhileRunning, kAfterEnd };

void Soak::Moment(int kind) {
  const int tick = s_.tickMs;
  if (kind == kAtStart) return;
  if (kind == kWhileRunning) {
    // Within the copies still to make, while the copier makes them.
    WaitFor([&] { return JobOver() || !job_->copier.seen.empty(); }, 60000);
    if (JobRunning()) Pause(injector_.Uniform(0, std::max(0, CopiesLeft() * tick * 4 / 5)));
    return;
  }
  WaitFor([&] { return JobOver(); }, job_->copies * tick * 2 + 60000);
  Pause(injector_.Uniform(0, 4000));
}

std::unique_ptr<Active> Soak::Begin(const Fault& fault, bool second, bool combined,
                                    std::string* trouble) {
  Injected injected;
  injected.number = static_cast<int>(injected_.size()) + 1;
  injected.cycle = cycles_;
  injected.at = Now();
  injected.second = second;
  injected.combined = combined;
  const bool running = JobRunning();
  std::unique_ptr<Active> active = injector_.Begin(fault, *run_, trouble);
  // A registration the copier fails is in effect from before the job to the lift of the cycle's
  // other fault; a fault that found no program to signal did nothing.
  injected.hit = active->done && (fault.kind == Kind::registration || running);
  injected.losesLink = active->done && fault.losesLink;
  injected.cutsNothing = fault.cutsNothing;
  injected.what = (combined ? "with it " : second ? "then " : "") + active->what;
  injected_.push_back(injected);
  Say("fault %d at %s: %s, %s   [load %s]", injected.number, At(injected.at).c_str(),
      injected.what.c_str(),
      !job_          ? "from before the job"
      : injected.hit ? "on the running job"
                     : "after the job's end",
      LoadAverage().c_str());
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
}

bool Soak::Faults(const Fault* first, Clock::time_point* lifted, std::string* trouble) {
  // A second fault: neither a registration (a whole cycle's) nor the load (a job's whole length);
  // with one that switches the copier off, none that needs its control.
  const auto pick = [&](bool combined) -> const Fault* {
    const auto sim = [](const Fault* f) {
      return f->kind == Kind::copierOff || f->kind == Kind::linkDown;
    };
    std::vector<const Fault*> fit;
    for (const Fault& f : s_.faults)
      if (f.kind != Kind::registration && f.kind != Kind::load &&
          !(combined && sim(first) && sim(&f)))
        fit.push_back(&f);
    return fit.empty()
               ? nullptr
               : fit[static_cast<size_t>(injector_.Uniform(0, static_cast<int>(fit.size()) - 1))];
  };
  const auto killsTolvi = [](const Fault* f) {
    return f->kind == Kind::kill && std::string(f->program) == "Tolvi";
  };
  bool tolviGone = false;
  // One time in six at the job's start, two in six while it runs, else after its end; the load
  // from its first seconds.
  const int roll = injector_.Uniform(0, 5);
  if (first->kind == Kind::load) {
    Pause(injector_.Uniform(0, 3000));
  } else {
    Moment(roll == 0 ? kAtStart : roll <= 2 ? kWhileRunning : kAfterEnd);
  }
  std::unique_ptr<Active> a = Begin(*first, false, false, trouble);
  tolviGone = killsTolvi(first);
  const bool second = !tolviGone && injector_.Uniform(0, 2) == 0;
  const bool combined = second && a->ms > 0 && injector_.Uniform(0, 1) == 0;
  const Fault* next = second ? pick(combined) : nullptr;
  const auto started = Clock::now();
  if (next != nullptr && combined) {
    // Two at once: the second within the first's time, each lifted at its own end.
    Pause(injector_.Uniform(0, a->ms));
    std::unique_ptr<Active> b = Begin(*next, true, true, trouble);
    tolviGone = killsTolvi(next);
    const auto bEnds = Clock::now() + std::chrono::milliseconds(b->ms);
    const auto aEnds = started + std::chrono::milliseconds(a->ms);
    Active& firstLifted = bEnds < aEnds ? *b : *a;
    Active& lastLifted = bEnds < aEnds ? *a : *b;
    const auto pauseUntil = [&](Clock::time_point t) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
      if (ms > 0) Pause(static_cast<int>(ms));
    };
    pauseUntil(std::min(aEnds, bEnds));
    Lift(firstLifted, trouble);
    pauseUntil(std::max(aEnds, bEnds));
    Lift(lastLifted, trouble);
    *lifted = Clock::now();
    return !tolviGone;
  }
  Pause(a->ms);
  Lift(*a, trouble);
  *lifted = Clock::now();
  if (next == nullptr || !trouble->empty()) return !tolviGone;
  // Then a second, while the chain may still be coming back: on the job while it still runs one
  // time in two, else after its end.
  if (injector_.Uniform(0, 1) == 0 && JobRunning()) {
    Pause(injector_.Uniform(0, std::min(15000, std::max(0, CopiesLeft() * s_.tickMs * 4 / 5))));
  } else {
    WaitFor([&] { return JobOver(); }, job_->copies * s_.tickMs * 2 + 60000);
    Pause(injector_.Uniform(0, 15000));
  }
  std::unique_ptr<Active> b = Begin(*next, true, false, trouble);
  Pause(b->ms);
  Lift(*b, trouble);
  *lifted = Clock::now();
  return !killsTolvi(next);
}

}  // namespace soak
