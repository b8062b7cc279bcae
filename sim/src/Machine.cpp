/*
 * Simulates the copier's state: its jobs, trays, statuses, power and mode, with a scenario that
 * bends the behaviour. A change is made under lock_ and collected as events, which Emit hands to
 * the sink once lock_ is free. Requests take a job from preprocessing to scanning, and Tick
 * carries it on through marking to completion, a step at a time. Paper ties jobs to trays:
 * MarkOrHold holds a job when every tray is empty, and Fill sets held jobs marking again. Helpers
 * that take an Events& expect the caller to hold lock_.
 */
#include "sim/Machine.h"

#include <algorithm>
#include <utility>

namespace sim {

namespace {
Event MakeEvent(Event::Kind kind, int32_t state) {
  Event e;
  e.kind = kind;
  e.state = state;
  return e;
}

struct ScenarioText {
  Scenario scenario;
  const char* text;
};
// ParseScenario and ScenarioName both read this table, so a new scenario needs a row here: without
// one its text is refused and its name comes out as "?".
constexpr ScenarioText kScenarios[] = {
    {Scenario::Normal, "normal"},
    {Scenario::HeldForPaper, "held-for-paper"},
    {Scenario::RefusedCreate, "refused-create"},
    {Scenario::CompletedWithErrors, "completed-with-errors"},
    {Scenario::FallsAsleep, "falls-asleep"},
    {Scenario::LinkLoss, "link-loss"},
    {Scenario::ValidationError, "validation-error"},
    {Scenario::PinRequired, "pin-required"},
    {Scenario::BadNotifications, "bad-notifications"},
    {Scenario::SlowToWake, "slow-to-wake"},
};
}  // namespace

bool ParseScenario(const std::string& text, Scenario* scenario) {
  for (const ScenarioText& s : kScenarios) {
    if (text == s.text) {
      *scenario = s.scenario;
      return true;
    }
  }
  return false;
}

const char* ScenarioName(Scenario scenario) {
  for (const ScenarioText& s : kScenarios) {
    if (s.scenario == scenario) return s.text;
  }
  return "?";
}

bool ParseVariant(const std::string& text, Variant* variant) {
  static const std::pair<const char*, Variant> kVariants[] = {{"standard", Variant::Standard},
                                                              {"with-feeder", Variant::WithFeeder},
                                                              {"five-tray", Variant::FiveTray},
                                                              {"six-tray", Variant::SixTray}};
  for (const auto& [name, v] : kVariants) {
    if (text == name) {
      *variant = v;
      return true;
    }
  }
  return false;
}

Machine::Machine(Scenario scenario, Variant variant) : scenario_(scenario) {
  // Only held-for-paper starts with empty trays. Otherwise the engine below starts full, with 500
  // sheets of A4 and 500 / 2 = 250 of A3.
  const uint32_t sheets = scenario == Scenario::HeldForPaper ? 0 : 500;
  Module engine{1, 1, 1, "ENG0001", {{1, "A4", sheets, 500}, {2, "A3", sheets / 2, 250}}};
  Module outputTray{65, 2, 0, "OCT0001", {}};
  auto trays = [sheets](std::initializer_list<uint16_t> locations) {
    std::vector<Tray> out;
    // The medium follows the place in the list, not the location: {1, 2, 3, 4, 0} gives A4, A3,
    // A4, A3, A4.
    for (uint16_t l : locations) out.push_back({l, out.size() % 2 == 0 ? "A4" : "A3", sheets, 500});
    return out;
  };
  switch (variant) {
    case Variant::Standard:
      modules_ = {engine, outputTray};
      break;
    case Variant::WithFeeder:
      modules_ = {engine, {55, 2, 1, "FDR0001", trays({1, 2, 3, 4})}, {65, 3, 0, "OCT0001", {}}};
      break;
    case Variant::FiveTray:
      modules_ = {{67, 1, 1, "ENG0067", trays({1, 2, 3, 4, 0})}, outputTray};
      break;
    case Variant::SixTray:
      modules_ = {{177, 1, 1, "ENG0177", trays({1, 2, 3, 4, 0, 5})}, outputTray};
      break;
  }
  if (scenario == Scenario::PinRequired) accountingPolicy_ = kAuthRequired;
  if (scenario == Scenario::SlowToWake) {
    // This machine starts asleep. The status goes straight into the list, without the event that
    // Set would queue.
    powerSaver_ = true;
    statuses_.push_back(kStatusPowerSaver);
  }
}

void Machine::SetEventSink(std::function<void(const Event&)> sink) {
  std::lock_guard<std::mutex> l(lock_);
  sink_ = std::move(sink);
}

// Calls a copy of the sink with lock_ released, so the sink can call back into the machine without
// a deadlock. The callers hold order_ meanwhile.
void Machine::Emit(const Events& events) {
  std::function<void(const Event&)> sink;
  {
    std::lock_guard<std::mutex> l(lock_);
    sink = sink_;
  }
  if (!sink) return;
  for (const Event& e : events) sink(e);
}

bool Machine::PowerSaver() {
  std::lock_guard<std::mutex> l(lock_);
  return powerSaver_;
}

// Ends power saving, at once or, in the slow-to-wake scenario, after a delay. With a delay of 300
// ms, a first request at 0 sets wakeAt_ to 300 and returns with the machine asleep; another at 100
// doesn't move it; the first call at or after 300 wakes the machine and clears wakeAt_ for the
// next sleep.
void Machine::Wake(Events& out) {
  // Done even when awake, so a request that comes through here restarts the count of idle steps
  // towards sleep.
  idleTicks_ = 0;
  if (!powerSaver_) return;
  if (scenario_ == Scenario::SlowToWake) {
    // Awake only once the delay has passed since the first request to wake (at a step).
    const auto now = std::chrono::steady_clock::now();
    if (!wakeAt_) wakeAt_ = now + std::chrono::milliseconds(wakeDelayMs_);
    if (now < *wakeAt_) return;
    wakeAt_.reset();
  }
  powerSaver_ = false;
  out.push_back(MakeEvent(Event::kPowerSaver, 0));
  Set(kStatusPowerSaver, false, out);
}

void Machine::ExitPowerSaver() {
  // Held from the change until its events are delivered, so that changes made by two threads reach
  // the sink in the order they happened. It is recursive because a sink may make another change on
  // the same thread. It is taken before lock_; the other way round could deadlock.
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  {
    std::lock_guard<std::mutex> l(lock_);
    Wake(out);
  }
  Emit(out);
}

void Machine::WakeNow() {
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (powerSaver_) {
      // Moving the wake time to the present lets Wake pass its delay check right away in the
      // slow-to-wake scenario.
      wakeAt_ = std::chrono::steady_clock::now();
      Wake(out);
    }
  }
  Emit(out);
}

bool ParseCallControl(const std::string& text, CallControls* controls, std::string* error) {
  // Text without "=" leaves the kind empty, which matches no branch and ends in the error below.
  size_t eq = text.find('=');
  std::string name = text.substr(0, eq), kind = eq == std::string::npos ? "" : text.substr(eq + 1);
  CallControls::Call call;
  if (kind == "drop") {
    call.fault = CallControls::kDrop;
  } else if (kind == "undecodable") {
    call.fault = CallControls::kUndecodable;
  } else if (kind == "answer") {
    call.fault = CallControls::kAnswer;
  } else if (kind == "lose-next") {
    call.fault = CallControls::kLoseNext;
  } else if (kind == "refuse") {
    call.fault = CallControls::kRefuse;
  } else if (kind.rfind("late:", 0) == 0 && kind.size() > 5 && kind.size() <= 11 &&
             kind.find_first_not_of("0123456789", 5) == std::string::npos) {
    call.fault = CallControls::kLate;
    // The length limits allow one to six digits, so the number fits: "late:1500" gives 1500, while
    // "late:" and "late:1000000" are refused.
    call.delayMs = static_cast<uint32_t>(std::stoul(kind.substr(5)));
  } else {
    *error =
        "bad call control " + text +
        " (NAME=drop, NAME=undecodable, NAME=late:MS, NAME=lose-next, NAME=refuse or NAME=answer)";
    return false;
  }
  if (name.empty()) {
    *error = "bad call control " + text + ": no call name";
    return false;
  }
  // Reached only by valid text, so an error leaves the controls as they were. A later control for
  // the same call replaces the earlier one.
  controls->calls[name] = call;
  return true;
}

void Machine::SetControls(const CallControls& controls) {
  std::lock_guard<std::mutex> l(lock_);
  controls_ = controls;
}

// Checks the controls that were set before the names were known. The names are stored first and
// stay stored when a control turns out to name an unknown call.
bool Machine::SetCallNames(std::set<std::string> names, std::string* error) {
  std::lock_guard<std::mutex> l(lock_);
  callNames_ = std::move(names);
  for (const auto& [name, call] : controls_.calls) {
    if (callNames_.count(name) == 0) {
      *error = "bad call control " + name + ": the copier has no call " + name;
      return false;
    }
  }
  return true;
}

// Parses into a separate object first, so bad text doesn't touch the controls in use. Until
// SetCallNames has supplied names, any call name is accepted.
bool Machine::SetCallControl(const std::string& text, std::string* error) {
  CallControls parsed;
  if (!ParseCallControl(text, &parsed, error)) return false;
  std::lock_guard<std::mutex> l(lock_);
  for (const auto& [name, call] : parsed.calls) {
    if (!callNames_.empty() && callNames_.count(name) == 0) {
      *error = "bad call control " + text + ": the copier has no call " + name;
      return false;
    }
    controls_.calls[name] = call;
  }
  return true;
}

CallControls Machine::Controls() {
  std::lock_guard<std::mutex> l(lock_);
  return controls_;
}

CallControls::Call Machine::TakeCallControl(const std::string& name) {
  std::lock_guard<std::mutex> l(lock_);
  const auto found = controls_.calls.find(name);
  if (found == controls_.calls.end()) return {};
  const CallControls::Call call = found->second;
  // This fault works once: the stored entry goes back to the default, while the caller gets the
  // copy taken before. Other faults stay until they are replaced.
  if (call.fault == CallControls::kLoseNext) found->second = {};
  return call;
}

int32_t Machine::SystemMode() {
  std::lock_guard<std::mutex> l(lock_);
  return systemMode_;
}

void Machine::SetSystemMode(int32_t mode) {
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  {
    std::lock_guard<std::mutex> l(lock_);
    // A request to set the mode wakes the machine even when the mode stays the same; only a real
    // change is reported.
    Wake(out);
    if (mode != systemMode_) {
      systemMode_ = mode;
      out.push_back(MakeEvent(Event::kModeChanged, mode));
    }
  }
  Emit(out);
}

SoftwareVersion Machine::Version() {
  std::lock_guard<std::mutex> l(lock_);
  return version_;
}

std::string Machine::SerialNumber() {
  std::lock_guard<std::mutex> l(lock_);
  return serialNumber_;
}

std::vector<Module> Machine::Modules() {
  std::lock_guard<std::mutex> l(lock_);
  return modules_;
}

std::vector<Status> Machine::Statuses() {
  std::lock_guard<std::mutex> l(lock_);
  return statuses_;
}

// Adds a status to the list or removes it; a real change is reported.
void Machine::Set(const Status& status, bool set, Events& out) {
  auto it = statuses_.begin();
  while (it != statuses_.end() && !(*it == status)) ++it;
  // The list already agrees with the request: present and wanted, or absent and unwanted. This
  // also keeps a status from being listed twice.
  if (set == (it != statuses_.end())) return;
  if (set) {
    statuses_.push_back(status);
  } else {
    statuses_.erase(it);
  }
  Event e = MakeEvent(Event::kStatusChanged, set ? 1 : 0);
  e.status = status;
  out.push_back(e);
}

void Machine::SetStatus(const Status& status) {
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  {
    std::lock_guard<std::mutex> l(lock_);
    Set(status, true, out);
  }
  Emit(out);
}

void Machine::ClearStatus(const Status& status) {
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  {
    std::lock_guard<std::mutex> l(lock_);
    Set(status, false, out);
  }
  Emit(out);
}

int32_t Machine::AccountingPolicy() {
  std::lock_guard<std::mutex> l(lock_);
  return accountingPolicy_;
}

void Machine::SetAccountingPolicy(int32_t policy) {
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (policy == accountingPolicy_) return;
    accountingPolicy_ = policy;
    out.push_back(MakeEvent(Event::kPolicyChanged, policy));
  }
  Emit(out);
}

Job* Machine::FindJob(uint32_t jobId) {
  auto it = jobs_.find(jobId);
  return it == jobs_.end() ? nullptr : &it->second;
}

// Changes a job's state and queues the event, unless nothing would change. A processing state
// exists only together with kJobProcessing, so it is dropped for the other states. The reason goes
// out with the event, but is kept in the job only on completion.
void Machine::SetState(Job& job, int32_t state, Events& out, int32_t reason, int32_t processingState) {
  if (state != kJobProcessing) processingState = kNoProcessingState;
  if (job.state == state && job.processingState == processingState) return;
  job.state = state;
  job.processingState = processingState;
  Event e;
  e.kind = Event::kJobState;
  e.job = job.id;
  e.state = state;
  e.processingState = processingState;
  e.reason = reason;
  if (state == kJobCompleted) job.completionReason = reason;
  out.push_back(e);
}

// Runs a change of one job under the lock and reports its events after it.
Result Machine::WithJob(uint32_t jobId, const std::function<Result(Job&, Events&)>& change) {
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  // Stands when the id is unknown, as the change is then not run.
  Result r = Result::kNoSuchJob;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (Job* job = FindJob(jobId)) r = change(*job, out);
  }
  Emit(out);
  return r;
}

Result Machine::CreateJob(uint32_t* jobId) {
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  Result r = Result::kOk;
  {
    std::lock_guard<std::mutex> l(lock_);
    Wake(out);
    if (scenario_ == Scenario::RefusedCreate) {
      // A refused job uses up no number and leaves *jobId unset, though the machine has been
      // woken.
      r = Result::kRefused;
    } else {
      Job job;
      job.id = nextJob_++;
      jobs_[job.id] = job;
      *jobId = job.id;
    }
  }
  Emit(out);
  return r;
}

namespace {
// A job takes documents and attributes until it is submitted; a platen job also while it waits
// for its next original.
bool TakesDocuments(const Job& job) {
  return job.state == kJobPreprocessing ||
         (job.state == kJobProcessing && job.processingState == kWaitingForInput && !job.outputSubmitted);
}
}  // namespace

Result Machine::CreateDocument(uint32_t jobId, uint32_t* documentId) {
  std::lock_guard<std::mutex> l(lock_);
  Job* job = FindJob(jobId);
  if (job == nullptr) return Result::kNoSuchJob;
  if (!TakesDocuments(*job)) return Result::kBadState;
  *documentId = nextDocument_++;
  // Document numbers come from one counter for all jobs, so a number belongs to one job;
  // SubmitInput checks this list before it scans.
  job->documents.push_back(*documentId);
  return Result::kOk;
}

Result Machine::SetJobAttribute(uint32_t jobId, uint32_t attribute, uint32_t value) {
  std::lock_guard<std::mutex> l(lock_);
  Job* job = FindJob(jobId);
  if (job == nullptr) return Result::kNoSuchJob;
  if (!TakesDocuments(*job)) return Result::kBadState;
  job->attributes[attribute] = value;
  // A quantity of 0 counts as 1, so the number of copies reported with a completed set is at least
  // 1. The attribute itself keeps the value as given.
  if (attribute == kAttributeQuantity) job->copiesRequested = value == 0 ? 1 : value;
  return Result::kOk;
}

// The validation-error scenario refuses every job as it is submitted: the error is reported and
// the job ends terminated.
bool Machine::Validate(Job& job, Events& out) {
  if (scenario_ != Scenario::ValidationError) return true;
  Event e = MakeEvent(Event::kValidationError, kValidationStockCannotBeStapled);
  e.job = job.id;
  out.push_back(e);
  SetState(job, kJobCompleted, out, kTerminated);
  return false;
}

Result Machine::SubmitJob(uint32_t jobId) {
  return WithJob(jobId, [this](Job& job, Events& out) {
    if (job.state != kJobPreprocessing) return Result::kBadState;
    // A job that fails validation still gets kOk here: the refusal is told by the events, and the
    // job has already completed.
    if (Validate(job, out)) SetState(job, kJobPending, out);
    return Result::kOk;
  });
}

// Input from the platen: the original is scanned at once; the job marks once it was promoted
// with its output submitted, else it waits for the next original.
Result Machine::SubmitInput(uint32_t jobId, uint32_t documentId) {
  return WithJob(jobId, [this, documentId](Job& job, Events& out) {
    if (std::find(job.documents.begin(), job.documents.end(), documentId) == job.documents.end())
      return Result::kNoSuchDocument;
    if (!TakesDocuments(job)) return Result::kBadState;
    Wake(out);
    // Read before Scan changes the state. Only the first original is validated; later ones arrive
    // while the job is processing and waiting for input.
    const bool first = job.state == kJobPreprocessing;
    job.platen = true;
    if (!first || Validate(job, out)) Scan(job, out);
    return Result::kOk;
  });
}

// Marking a platen job needs both its release and its submitted output, in either order. If the
// job is waiting for input when the second of them arrives, that call starts the marking; if a
// scan is still under way, ScanDone does it.
Result Machine::SubmitOutput(uint32_t jobId) {
  return WithJob(jobId, [this](Job& job, Events& out) {
    if (job.state == kJobCompleted || job.state == kJobCancelled) return Result::kBadState;
    job.outputSubmitted = true;
    if (job.released && job.processingState == kWaitingForInput) MarkOrHold(job, out);
    return Result::kOk;
  });
}

Tray* Machine::TrayWithPaper() {
  for (Module& m : modules_) {
    for (Tray& t : m.trays) {
      if (t.sheets > 0) return &t;
    }
  }
  return nullptr;
}

// Prefers the chosen tray while it has paper, then takes the first tray with any, in module order.
// The two indexes are written only when a tray is found, so on null they keep their former values.
Tray* Machine::TrayFor(const Job& job, int* module, int* tray) {
  if (job.chosenModule >= 0) {
    Tray& chosen =
        modules_[static_cast<size_t>(job.chosenModule)].trays[static_cast<size_t>(job.chosenTray)];
    if (chosen.sheets > 0) {
      *module = job.chosenModule;
      *tray = job.chosenTray;
      return &chosen;
    }
  }
  for (size_t m = 0; m < modules_.size(); ++m) {
    for (size_t t = 0; t < modules_[m].trays.size(); ++t) {
      if (modules_[m].trays[t].sheets == 0) continue;
      *module = static_cast<int>(m);
      *tray = static_cast<int>(t);
      return &modules_[m].trays[t];
    }
  }
  return nullptr;
}

// The train and stack positions pick the module and the location picks the tray in it. The tray
// may be empty: the choice is a preference, and TrayFor falls back to another. When nothing
// matches, an earlier choice stays.
Result Machine::ChooseTray(uint32_t jobId, uint16_t trainPosition, uint16_t stackPosition,
                           uint16_t location) {
  std::lock_guard<std::mutex> l(lock_);
  Job* job = FindJob(jobId);
  if (job == nullptr) return Result::kNoSuchJob;
  for (size_t m = 0; m < modules_.size(); ++m) {
    if (modules_[m].trainPosition != trainPosition || modules_[m].stackPosition != stackPosition)
      continue;
    for (size_t t = 0; t < modules_[m].trays.size(); ++t) {
      if (modules_[m].trays[t].location != location) continue;
      job->chosenModule = static_cast<int>(m);
      job->chosenTray = static_cast<int>(t);
      return Result::kOk;
    }
  }
  return Result::kRefused;
}

void Machine::Scan(Job& job, Events& out) {
  // A platen job comes here straight from preprocessing. Passing through pending gives the sink
  // the same order of states as for a submitted job.
  if (job.state == kJobPreprocessing) SetState(job, kJobPending, out);
  SetState(job, kJobProcessing, out, 0, kScanning);
}

// Ends the scan that Scan began. A job that isn't from the platen goes on to marking once
// released; a platen job also needs its output submitted, and otherwise waits for another
// original.
void Machine::ScanDone(Job& job, Events& out) {
  ++job.scannedSheets;
  Event e = MakeEvent(Event::kScannedSheets, static_cast<int32_t>(job.scannedSheets));
  e.job = job.id;
  out.push_back(e);
  if (job.released && (!job.platen || job.outputSubmitted)) {
    MarkOrHold(job, out);
  } else {
    SetState(job, kJobProcessing, out, 0, kWaitingForInput);
  }
}

// Looks for paper in any tray, not just the chosen one, as TrayFor would use any. With none, the
// job is held and the machine reports that it is out of paper; Fill undoes both.
void Machine::MarkOrHold(Job& job, Events& out) {
  if (TrayWithPaper() == nullptr) {
    SetState(job, kJobHeld, out, kHeldForPaper);
    Set(kStatusOutOfPaper, true, out);
  } else {
    SetState(job, kJobProcessing, out, 0, kMarking);
  }
}

// Releases a job once; a second call gets kBadState. A pending job starts to scan. A platen job
// has been scanning already, so it only goes on to marking here if it is waiting with its output
// submitted.
Result Machine::PromoteJob(uint32_t jobId) {
  return WithJob(jobId, [this](Job& job, Events& out) {
    Wake(out);
    if (job.state == kJobPending && !job.released) {
      job.released = true;
      Scan(job, out);
    } else if (job.platen && job.state == kJobProcessing && !job.released) {
      job.released = true;
      if (job.processingState == kWaitingForInput && job.outputSubmitted) MarkOrHold(job, out);
    } else {
      return Result::kBadState;
    }
    return Result::kOk;
  });
}

// A deleted job completes with the reason "deleted".
Result Machine::CancelJob(uint32_t jobId) {
  return WithJob(jobId, [this](Job& job, Events& out) {
    if (job.state == kJobCompleted || job.state == kJobCancelled) return Result::kBadState;
    SetState(job, kJobCompleted, out, kDeleted);
    return Result::kOk;
  });
}

void Machine::PauseAll() {
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  {
    std::lock_guard<std::mutex> l(lock_);
    for (auto& [id, job] : jobs_) {
      if (job.state == kJobProcessing || job.state == kJobPending || job.state == kJobHeld) {
        // Saved before SetState, which clears the processing state. Jobs already paused are passed
        // over, so a second pause doesn't overwrite what ResumeAll needs.
        job.stateBeforePause = job.state;
        job.processingBeforePause = job.processingState;
        SetState(job, kJobPaused, out);
      }
    }
  }
  Emit(out);
}

void Machine::ResumeAll() {
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  {
    std::lock_guard<std::mutex> l(lock_);
    for (auto& [id, job] : jobs_) {
      if (job.state != kJobPaused) continue;
      if (job.stateBeforePause == kJobHeld ||
          (job.stateBeforePause == kJobProcessing && job.processingBeforePause == kMarking)) {
        // Paper may have come or gone during the pause, so these jobs are judged anew. Fill
        // restarts only jobs in the held state, so a job paused while held would miss a refill
        // without this.
        MarkOrHold(job, out);
      } else {
        SetState(job, job.stateBeforePause, out, 0, job.processingBeforePause);
      }
    }
  }
  Emit(out);
}

std::optional<Job> Machine::GetJob(uint32_t jobId) {
  std::lock_guard<std::mutex> l(lock_);
  Job* job = FindJob(jobId);
  if (job == nullptr) return std::nullopt;
  return *job;
}

std::optional<Job> Machine::NewestJob() {
  std::lock_guard<std::mutex> l(lock_);
  if (jobs_.empty()) return std::nullopt;
  // Numbers are handed out in rising order and the map is sorted by them, so the last entry is the
  // newest.
  return jobs_.rbegin()->second;
}

// Queues the event for a tray found by its address, so the argument must be the element inside
// modules_ and not a copy. With a job marking from module 0, tray 1, a change to tray 0 is
// reported as not active, and one to tray 1 as active while it has sheets.
void Machine::TrayChanged(const Tray& tray, Events& out, bool stateChanged) {
  for (size_t m = 0; m < modules_.size(); ++m) {
    for (size_t t = 0; t < modules_[m].trays.size(); ++t) {
      if (&modules_[m].trays[t] != &tray) continue;
      Event e;
      e.kind = Event::kTrayChanged;
      e.module = m;
      e.tray = t;
      e.trainPosition = modules_[m].trainPosition;
      e.stackPosition = modules_[m].stackPosition;
      e.trayData = tray;
      e.state = static_cast<int32_t>(tray.sheets);
      e.trayStateChanged = stateChanged;
      e.trayActive = tray.sheets != 0;
      for (const auto& [id, job] : jobs_) {
        const bool printing = job.state == kJobProcessing && job.processingState == kMarking && job.usedModule >= 0;
        if (printing && (job.usedModule != static_cast<int>(m) || job.usedTray != static_cast<int>(t)))
          e.trayActive = false;
      }
      out.push_back(e);
    }
  }
}

bool Machine::FillTray(size_t module, size_t tray, std::optional<uint32_t> sheets) {
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (module >= modules_.size() || tray >= modules_[module].trays.size()) return false;
    Tray& t = modules_[module].trays[tray];
    Fill(t, sheets.value_or(t.capacity), out);
  }
  Emit(out);
  return true;
}

// Sets the number of sheets, cut to the capacity: 600 in a tray for 500 gives 500. The state
// counts as changed only between empty and not empty, so 0 to 500 does and 500 to 200 doesn't.
// Emptying a tray ends after its event; paper clears the out-of-paper status and sets all held
// jobs marking.
void Machine::Fill(Tray& tray, uint32_t sheets, Events& out) {
  const bool wasEmpty = tray.sheets == 0;
  tray.sheets = sheets > tray.capacity ? tray.capacity : sheets;
  TrayChanged(tray, out, wasEmpty != (tray.sheets == 0));
  if (tray.sheets == 0) return;
  Set(kStatusOutOfPaper, false, out);
  for (auto& [id, job] : jobs_) {
    if (job.state == kJobHeld) SetState(job, kJobProcessing, out, 0, kMarking);
  }
}

bool Machine::SetTrayMedium(size_t module, size_t tray, const std::string& medium) {
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (module >= modules_.size() || tray >= modules_[module].trays.size()) return false;
    Tray& t = modules_[module].trays[tray];
    // The same medium again is a success without an event.
    if (t.medium == medium) return true;
    t.medium = medium;
    TrayChanged(t, out, false);
  }
  Emit(out);
  return true;
}

void Machine::HoldSteps(bool held) {
  std::lock_guard<std::mutex> l(lock_);
  stepsHeld_ = held;
}

// Moves every processing job on by one step: a scan ends in one, and marking makes one copy from
// one sheet. A job for two copies, just promoted, ends its scan at the first step, makes a copy at
// the second, and makes the other and completes at the third, if there is paper.
void Machine::Tick() {
  const std::lock_guard<std::recursive_mutex> inOrder(order_);
  Events out;
  {
    std::lock_guard<std::mutex> l(lock_);
    // Holding the steps also stops the counts of held and idle steps and a delayed wake.
    if (stepsHeld_) return;
    bool busy = false;
    for (auto& [id, job] : jobs_) {
      // Taken before the job moves on, so the step that completes a job still counts as busy. A
      // job in preprocessing doesn't keep the machine awake.
      busy = busy || job.state == kJobProcessing || job.state == kJobPending || job.state == kJobHeld ||
             job.state == kJobPaused;
      if (job.state != kJobProcessing) continue;
      if (job.processingState == kScanning) {
        ScanDone(job, out);
        continue;
      }
      if (job.processingState != kMarking) continue;
      // Chosen anew for each copy, so a job continues from another tray when its own runs out.
      Tray* tray = TrayFor(job, &job.usedModule, &job.usedTray);
      if (tray == nullptr) {
        MarkOrHold(job, out);
        continue;
      }
      --tray->sheets;
      // Only the last sheet is reported; other sheets leave without a tray event.
      if (tray->sheets == 0) TrayChanged(*tray, out, true);
      ++job.copiesCompleted;
      Event set = MakeEvent(Event::kSetCompleted, static_cast<int32_t>(job.copiesCompleted));
      set.job = job.id;
      // The event carries the copies made as its state and the copies wanted as its reason, such
      // as 1 and 2.
      set.reason = static_cast<int32_t>(job.copiesRequested);
      out.push_back(set);
      if (job.copiesCompleted >= job.copiesRequested) {
        SetState(job, kJobCompleted, out,
                 scenario_ == Scenario::CompletedWithErrors ? kCompletedErrors : kCompletedNormal);
      }
    }
    // The held-for-paper scenario: someone fills the first tray after a job waited a while.
    bool held = false;
    for (auto& [id, job] : jobs_) held = held || job.state == kJobHeld;
    // Counts steps in a row with some job held, and starts over as soon as none is.
    heldTicks_ = held ? heldTicks_ + 1 : 0;
    if (scenario_ == Scenario::HeldForPaper && heldTicks_ >= kHeldTicksBeforeFill) {
      heldTicks_ = 0;
      Fill(modules_[0].trays[0], modules_[0].trays[0].capacity, out);
    }
    // Retries a wake that waits for its delay; without this the slow-to-wake machine would sleep
    // on until another request came.
    if (wakeAt_) Wake(out);
    if (busy) {
      idleTicks_ = 0;
    } else if (scenario_ == Scenario::FallsAsleep && !powerSaver_ && ++idleTicks_ >= kIdleTicksBeforeSleep) {
      // The idle count rises only in the falls-asleep scenario while awake, as the increment
      // stands last in the condition.
      powerSaver_ = true;
      out.push_back(MakeEvent(Event::kPowerSaver, 1));
      Set(kStatusPowerSaver, true, out);
    }
  }
  Emit(out);
}

bool Machine::NoteRequest() {
  std::lock_guard<std::mutex> l(lock_);
  ++requests_;
  // Once: a link brought back afterwards stays up.
  return scenario_ == Scenario::LinkLoss && requests_ == linkLossAfter_;
}

}  // namespace sim
