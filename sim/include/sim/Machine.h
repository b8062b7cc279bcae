// The simulated copier's state: power saver, system mode, identity, modules and trays, statuses,
// accounting policy, and the copy jobs with their documents.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

enum class Scenario {
  Normal, HeldForPaper, RefusedCreate, CompletedWithErrors, FallsAsleep, LinkLoss, ValidationError, PinRequired,
  BadNotifications, SlowToWake
};

// "normal", "held-for-paper", "refused-create", "completed-with-errors", "falls-asleep", "link-loss",
// "validation-error", "pin-required", "bad-notifications", "slow-to-wake".
bool ParseScenario(const std::string& text, Scenario* scenario);
const char* ScenarioName(Scenario scenario);

// The machine's build: which modules hold its trays, as the copier families have them.
//   standard    engine (module type 1) at train 1, stack 1: trays at locations 1, 2
//   with-feeder the standard engine with a feeder module (type 55) at train 2: locations 1-4
//   five-tray   engine type 67: locations 1-4 and 0 (its fifth tray)
//   six-tray    engine type 177: locations 1-4, 0 and 5
enum class Variant { Standard, WithFeeder, FiveTray, SixTray };
bool ParseVariant(const std::string& text, Variant* variant);

// Job states as the device API numbers them.
enum JobStateCode : int32_t {
  kJobPreprocessing = 0,
  kJobPending = 1,
  kJobProcessing = 3,
  kJobPaused = 4,
  kJobCompleted = 7,
  kJobCancelled = 10,
  kJobHeld = 12,
};
// What a processing job is doing (JobProcessingState); kNoProcessingState outside processing.
enum ProcessingState : int32_t {
  kNoProcessingState = -1,
  kScanning = 0,
  kMarking = 1,
  kWaitingForInput = 11,  // JPSpaused: a platen job waits for its next original
};
enum CompletionReason : int32_t { kCompletedNormal = 0, kCompletedErrors = 1, kTerminated = 2, kDeleted = 3 };
inline constexpr int32_t kValidationStockCannotBeStapled = 1;  // the validation-error scenario's error
inline constexpr int32_t kAuthDisabled = 0, kAuthRequired = 1;   // the copy service's authorisation policy
inline constexpr int32_t kHeldForPaper = 3;       // the held reason reported while no tray has paper
inline constexpr int32_t kJobErrorMisfeed = 1;     // the error reason of a job completed with errors
inline constexpr int32_t kSystemModeNormal = 0;
inline constexpr int32_t kPowerSaverNormal = 0;  // PSaverMode while awake
inline constexpr int32_t kPowerSaverAsleep = 1;  // ... while in power saving (the first low-power mode)

struct SoftwareVersion {
  uint8_t aa = 1, bb = 2, xx = 40, yy = 32;
  uint16_t zzz = 7;
};

struct Tray {
  uint16_t location = 1;  // position inside its module, from 1
  std::string medium;     // "A4" or "A3"
  uint32_t sheets = 0;
  uint32_t capacity = 500;
};

// A machine status as the device API codes it: chain, link and extension, with how it is cleared
// and its priority. The status list holds the statuses that are set.
struct Status {
  uint32_t chain = 0, link = 0, extension = 0;
  int32_t clearance = 0;  // Clearance: 0 customer-clearable ... 3 neither
  uint32_t priority = 0;
  bool plain = false;     // reported as a plain status code, not the platform's extended one
  bool operator==(const Status& o) const { return chain == o.chain && link == o.link && extension == o.extension; }
};
inline constexpr Status kStatusOutOfPaper{7, 100, 0, 0, 2};   // a job waits for paper
inline constexpr Status kStatusPowerSaver{1, 500, 0, 3, 9, true};  // the machine is in power saving

struct Module {
  int32_t type = 0;  // device-API module type
  uint16_t trainPosition = 0;
  uint16_t stackPosition = 0;
  std::string serialNumber;
  std::vector<Tray> trays;
};

struct Job {
  uint32_t id = 0;
  int32_t state = kJobPreprocessing;
  int32_t processingState = kNoProcessingState;
  int32_t stateBeforePause = kJobPreprocessing;
  int32_t processingBeforePause = kNoProcessingState;
  int32_t completionReason = kCompletedNormal;
  std::vector<uint32_t> documents;
  std::map<uint32_t, uint32_t> attributes;  // attribute id -> numeric value
  uint32_t copiesRequested = 1;
  uint32_t copiesCompleted = 0;
  uint32_t scannedSheets = 0;
  bool platen = false;          // its originals come one input at a time
  bool outputSubmitted = false;
  bool released = false;        // promoted: marks once its originals are scanned
  // The tray the PC chose for it (module and tray counted from 0 in the machine's lists), -1 for
  // the copier's choice; and the tray its last copy came from, -1 before its first.
  int chosenModule = -1, chosenTray = -1;
  int usedModule = -1, usedTray = -1;
};

// What the machine reports to the PC as it changes.
struct Event {
  enum Kind {
    kJobState, kScannedSheets, kSetCompleted, kValidationError, kTrayChanged, kStatusChanged, kModeChanged, kPowerSaver, kPolicyChanged
  } kind = kJobState;
  uint32_t job = 0;
  // Job state, scanned sheets, sets completed, validation error, sheets in the tray, 1 set / 0
  // cleared status, system mode, 1 asleep / 0 awake, or the authorisation policy.
  int32_t state = 0;
  int32_t processingState = kNoProcessingState;  // of a processing job
  int32_t reason = 0;  // completion reason, held reason, or the sets requested
  bool trayStateChanged = false;  // the tray became empty or ready
  // The tray's active state at a tray change: it holds paper and no job is printing from another
  // tray (a tray filled while a job prints from another is not the job's).
  bool trayActive = false;
  size_t module = 0, tray = 0;
  uint16_t trainPosition = 0, stackPosition = 0;  // the tray's module
  Tray trayData;                                  // the tray after the change
  Status status;
};

enum class Result { kOk, kRefused, kNoSuchJob, kNoSuchDocument, kBadState };

// How the copier treats particular calls of the PC, as a test chooses (copier-sim's options).
struct CallControls {
  // kLoseNext: the next such call never reaches the machine (neither carried out nor answered),
  // later ones are answered as any; kRefuse: not carried out, refused with SYSTEM_ERR.
  enum Fault { kAnswer, kDrop, kLate, kUndecodable, kLoseNext, kRefuse };
  struct Call {
    Fault fault = kAnswer;
    uint32_t delayMs = 0;  // kLate
  };
  std::map<std::string, Call> calls;  // by call name
  bool modeNotNormal = false;         // the system mode is never reported normal
  bool serialUnset = false;           // the serial number is reported as never set
  bool openRefused = false;           // DiagOpenSessionV1 answers a failed status
  bool modeRejected = false;          // DiagChangeSystemModeV1 answers "rejected"
  enum Callback { kCallbackSent, kCallbackAbsent, kCallbackOtherMode } modeCallback = kCallbackSent;
  std::string pin;                    // when set, DiagOpenSessionV1 with another PIN is refused
};
// "NAME=drop", "NAME=undecodable", "NAME=late:MS", "NAME=lose-next", "NAME=refuse" or "NAME=answer"
// (as any other call) added to the controls; false (with why) otherwise.
bool ParseCallControl(const std::string& text, CallControls* controls, std::string* error);

class Machine {
 public:
  static constexpr uint32_t kCopyServiceId = 3;
  static constexpr uint32_t kAttributeQuantity = 50;
  static constexpr int kIdleTicksBeforeSleep = 3;
  static constexpr int kHeldTicksBeforeFill = 3;  // held-for-paper: steps until the first tray is filled
  static constexpr int kDefaultLinkLossAfter = 3;

  explicit Machine(Scenario scenario = Scenario::Normal, Variant variant = Variant::Standard);

  Scenario GetScenario() const { return scenario_; }
  // Events are delivered on the thread that caused them, with no lock of the machine held.
  void SetEventSink(std::function<void(const Event&)> sink);

  // State.
  bool PowerSaver();
  void ExitPowerSaver();
  // Out of power saving at once, whatever kept it asleep (slow-to-wake's delay): reported as any
  // wake is. Nothing happens to an awake machine.
  void WakeNow();
  int32_t SystemMode();
  void SetSystemMode(int32_t mode);
  SoftwareVersion Version();
  std::string SerialNumber();
  std::vector<Module> Modules();
  std::vector<Status> Statuses();
  void SetStatus(const Status& status);
  void ClearStatus(const Status& status);
  int32_t AccountingPolicy();
  void SetAccountingPolicy(int32_t policy);

  // Jobs and documents.
  Result CreateJob(uint32_t* jobId);
  Result CreateDocument(uint32_t jobId, uint32_t* documentId);
  Result SetJobAttribute(uint32_t jobId, uint32_t attribute, uint32_t value);
  Result SubmitJob(uint32_t jobId);
  Result SubmitInput(uint32_t jobId, uint32_t documentId);
  Result SubmitOutput(uint32_t jobId);
  Result PromoteJob(uint32_t jobId);
  // The job's paper from the tray at that module position and location; kRefused for a tray the
  // machine does not have.
  Result ChooseTray(uint32_t jobId, uint16_t trainPosition, uint16_t stackPosition,
                    uint16_t location);
  Result CancelJob(uint32_t jobId);
  void PauseAll();
  void ResumeAll();
  std::optional<Job> GetJob(uint32_t jobId);
  std::optional<Job> NewestJob();

  // Trays: refills a tray to its capacity (or to the given count) and releases jobs held for paper.
  bool FillTray(size_t module, size_t tray, std::optional<uint32_t> sheets = std::nullopt);
  // Loads another medium ("A4" or "A3") into a tray.
  bool SetTrayMedium(size_t module, size_t tray, const std::string& medium);

  // One step of the machine: a scanning job scans its original, a marking job makes one copy; an
  // idle machine may fall asleep.
  void Tick();
  // While held, a step changes nothing (jobs stand still; nothing falls asleep, wakes at a step or
  // is filled by a scenario); requests are answered as ever.
  void HoldSteps(bool held);
  // While lost, the notifications the machine's changes make never reach the PC (as when they are
  // lost on the way); requests are answered as ever.
  void LoseNotifications(bool lost) { notificationsLost_ = lost; }
  bool NotificationsLost() const { return notificationsLost_.load(); }

  void SetControls(const CallControls& controls);
  // The calls the copier has (its catalogue's names); until set, a control may name any. False, with
  // the reason, when a control already set names another call (kept as set: nothing is served yet).
  bool SetCallNames(std::set<std::string> names, std::string* error);
  // One call's control while the machine runs ("NAME=drop" ..., as ParseCallControl reads it); a
  // call the copier does not have is refused, the controls left as they were.
  bool SetCallControl(const std::string& text, std::string* error);
  CallControls Controls();
  // The control of one call as it arrives: a lose-next is used up by it.
  CallControls::Call TakeCallControl(const std::string& name);

  // Counts a request from the PC; true for the one request at which the link-loss scenario closes
  // the link.
  bool NoteRequest();
  void SetLinkLossAfter(int requests) { linkLossAfter_ = requests; }
  // slow-to-wake: how long the machine stays asleep after the first request that wakes it.
  static constexpr int kDefaultWakeDelayMs = 3000;
  void SetWakeDelayMs(int ms) { wakeDelayMs_ = ms; }

 private:
  using Events = std::vector<Event>;
  Job* FindJob(uint32_t jobId);
  Result WithJob(uint32_t jobId, const std::function<Result(Job&, Events&)>& change);
  void SetState(Job& job, int32_t state, Events& out, int32_t reason = 0,
                int32_t processingState = kNoProcessingState);
  void Scan(Job& job, Events& out);  // from preprocessing through pending
  void ScanDone(Job& job, Events& out);
  void MarkOrHold(Job& job, Events& out);
  bool Validate(Job& job, Events& out);
  Tray* TrayWithPaper();
  // The chosen tray while it has paper, else the first with paper; its indexes in the lists.
  Tray* TrayFor(const Job& job, int* module, int* tray);
  void Wake(Events& out);
  void Emit(const Events& events);
  void Set(const Status& status, bool set, Events& out);
  void TrayChanged(const Tray& tray, Events& out, bool stateChanged);
  void Fill(Tray& tray, uint32_t sheets, Events& out);

  const Scenario scenario_;
  std::mutex lock_;
  // Held from making events to handing them on: the events of two threads (a call's, the tick's)
  // go out in the order they were made.
  std::recursive_mutex order_;
  std::function<void(const Event&)> sink_;
  bool powerSaver_ = false;
  int32_t systemMode_ = kSystemModeNormal;
  SoftwareVersion version_;
  std::string serialNumber_ = "SIM0000001";
  std::vector<Module> modules_;
  std::vector<Status> statuses_;
  int32_t accountingPolicy_ = 0;
  std::map<uint32_t, Job> jobs_;
  uint32_t nextJob_ = 1;
  uint32_t nextDocument_ = 1;
  bool stepsHeld_ = false;
  std::atomic<bool> notificationsLost_{false};
  int idleTicks_ = 0;
  int heldTicks_ = 0;
  int requests_ = 0;
  int linkLossAfter_ = kDefaultLinkLossAfter;
  int wakeDelayMs_ = kDefaultWakeDelayMs;
  std::optional<std::chrono::steady_clock::time_point> wakeAt_;  // slow-to-wake: asked to wake, not yet awake
  CallControls controls_;
  std::set<std::string> callNames_;
};

}  // namespace sim
