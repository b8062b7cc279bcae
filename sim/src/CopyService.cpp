// The services a copy job asks beside the copy service: image processing attributes, the
// accounting service's policy and the account lookup by PIN.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apixdr/XdrTypes.h"
#include "sim/Device.h"

namespace sim {

namespace {

constexpr uint32_t kRotationForAps = 177, kRotationForAutoRe = 178;
constexpr uint32_t kServicePolicy = 254;
constexpr int32_t kCopyServiceType = 0;  // TripleAServices: copy
constexpr int32_t kTripleASuccess = 0, kTripleAAccountNotFound = 1;
constexpr int32_t kUserAccountObject = 0;
constexpr int32_t kSetCompletedEvent = 1;  // JobSetCompletedMarkingEvent
constexpr int32_t kJobValidationErrorEvent = 28;
constexpr uint32_t kScannedSheetsAttribute = 236;
constexpr uint32_t kTrayMediumSize = 125;
constexpr uint32_t kResourcesProvided = 491;
constexpr uint32_t kJobStateAttribute = 13;
constexpr uint32_t kSetsCompletedAttribute = 192;
constexpr int32_t kResourcePaper = 0;        // MarkResourceType mrtPaperSelection
constexpr int32_t kSpecifiedTrayAndMedium = 3;  // PaperSelectionType SpecifiedTrayAndMedium
constexpr int32_t kResourceAvailable = 1, kResourceEmpty = 2;
constexpr int32_t kReturnOk = 0, kReturnFailed = 1;

// The media the trays can hold, by size as the PC gives it.
const char* MediumOfSize(const apixdr::MediumSize& size) {
  if (size.feedDirection == 210 && size.crossFeedDirection == 297) return "A4";
  if (size.feedDirection == 420 && size.crossFeedDirection == 297) return "A3";
  return nullptr;
}

template <class T>
apixdr::XdrSeq<T> Seq(std::vector<T>& v) {
  return {static_cast<uint16_t>(v.size()), v.data()};
}

// Attribute 254 with the copy service's authorisation policy; policy holds its one list entry.
apixdr::TripleAServiceUnion PolicyValue(int32_t authPolicy, apixdr::TripleAServicePolicyUnion* policy) {
  *policy = {};
  policy->serviceType = kCopyServiceType;
  policy->u.copyPolicy.authPolicy = authPolicy;
  apixdr::TripleAServiceUnion v{};
  v.attribute = kServicePolicy;
  v.u.servicePolicy = {1, policy};
  return v;
}

}  // namespace

const std::map<std::string, uint32_t>& Device::Accounts() {
  static const std::map<std::string, uint32_t> accounts = {{"1111", 11}, {"2468", 12}, {"13579", 13}};
  return accounts;
}

void Device::InstallCopyServiceHandlers() {
  auto& h = handlers_;
  // Job events are registered for one event at a time; the job-state calls keep their own flag.
  Handler jobEvents = h["ENSRegForAllJobsEventV1"];
  h["ENSRegForAllJobsEventV1"] = [this, jobEvents](const void* request, const devlink::CallRow& row) {
    {
      std::lock_guard<std::mutex> l(lock_);
      allJobsEvents_.insert(static_cast<const apixdr::RegForAllJobsEventParams*>(request)->event);
    }
    return jobEvents(request, row);
  };
  h["ENSUnregForAllJobEventV1"] = [this](const void* request, const devlink::CallRow& row) {
    {
      std::lock_guard<std::mutex> l(lock_);
      allJobsEvents_.erase(static_cast<const apixdr::UnregAllJobEventParams*>(request)->event);
    }
    return Status(row, 0);
  };
  // Both rotations are enabled; other attributes are left out of the answer.
  h["IPServiceLOAValuesV1"] = [this](const void* request, const devlink::CallRow& row) {
    const auto& asked = *static_cast<const apixdr::AttributeSeq*>(request);
    std::vector<apixdr::IPServiceUnion> values;
    for (uint16_t i = 0; i < asked.count; ++i) {
      apixdr::IPServiceUnion v{};
      v.attribute = asked.elements[i];
      if (v.attribute == kRotationForAps) {
        v.u.rotationEnabledForAPS = 1;
      } else if (v.attribute == kRotationForAutoRe) {
        v.u.rotationEnabledForAutoRE = 1;
      } else {
        continue;
      }
      values.push_back(v);
    }
    apixdr::IPServiceAVPSeq seq = Seq(values);
    return Encoded(row, &seq);
  };
  // The copy service's authorisation policy is the machine's accounting policy.
  h["TripleAServiceLOAValuesV1"] = [this](const void* request, const devlink::CallRow& row) {
    const auto& asked = *static_cast<const apixdr::AttributeSeq*>(request);
    apixdr::TripleAServicePolicyUnion policy;
    const apixdr::TripleAServiceUnion value = PolicyValue(machine_.AccountingPolicy(), &policy);
    std::vector<apixdr::TripleAServiceUnion> values;
    for (uint16_t i = 0; i < asked.count; ++i) {
      if (asked.elements[i] == kServicePolicy) values.push_back(value);
    }
    apixdr::TripleAServiceAVPSeq seq = Seq(values);
    return Encoded(row, &seq);
  };
  // The PC confirms a tray's medium: a size the trays can hold is loaded (and notified as a tray
  // change); colour and type are taken as they come.
  h["MarkTraySOAValuesV1"] = [this](const void* request, const devlink::CallRow& row) {
    const auto& p = *static_cast<const apixdr::MarkTraySOAParameters*>(request);
    apixdr::SOAStatus answer{kReturnFailed, {0, nullptr}};
    std::vector<Module> modules = machine_.Modules();
    for (size_t m = 0; m < modules.size(); ++m) {
      if (modules[m].trainPosition != p.trayId.mId.trainPosition ||
          modules[m].stackPosition != p.trayId.mId.stackPosition)
        continue;
      for (size_t t = 0; t < modules[m].trays.size(); ++t) {
        if (modules[m].trays[t].location != p.trayId.tLocation) continue;
        answer.returnStatus = kReturnOk;
        for (uint16_t i = 0; i < p.aValues.count; ++i) {
          if (p.aValues.elements[i].attribute != kTrayMediumSize) continue;
          const char* medium = MediumOfSize(p.aValues.elements[i].u.mediumSize);
          if (medium == nullptr || !machine_.SetTrayMedium(m, t, medium)) answer.returnStatus = kReturnFailed;
        }
      }
    }
    return Encoded(row, &answer);
  };
  // A job's resources (each tray and the medium it holds as a paper resource, empty while the
  // tray has no sheets), its state and its copies made; nothing for a job the copier does not know.
  h["CopyJobLOAValuesV1"] = [this](const void* request, const devlink::CallRow& row) {
    const auto& p = *static_cast<const apixdr::JobLOAParameters*>(request);
    std::vector<apixdr::MarkResourceRequiredStruct> resources;
    for (const Module& module : machine_.Modules()) {
      for (const Tray& tray : module.trays) {
        apixdr::MarkResourceRequiredStruct r{};
        r.resource.markResourceType = kResourcePaper;
        r.resource.u.paperSelection.paperSelectionType = kSpecifiedTrayAndMedium;
        r.resource.u.paperSelection.u.trayAndMedium = {{{module.trainPosition, module.stackPosition}, tray.location},
                                                       SelectionOf(tray)};
        r.resourceState = tray.sheets == 0 ? kResourceEmpty : kResourceAvailable;
        resources.push_back(r);
      }
    }
    std::vector<apixdr::CopyJobUnion> values;
    const std::optional<Job> job = machine_.GetJob(p.jobId.job);
    apixdr::JobHeldReason held = 0;
    for (uint16_t i = 0; job && i < p.attributes.count; ++i) {
      apixdr::CopyJobUnion v{};
      v.attribute = p.attributes.elements[i];
      if (v.attribute == kResourcesProvided) {
        v.u.markResourcesProvided = Seq(resources);
      } else if (v.attribute == kJobStateAttribute) {
        // The machine holds a job for paper alone.
        const int32_t reason = job->state == kJobHeld ? kHeldForPaper : job->completionReason;
        FillJobState(job->state, job->processingState, reason, &held, &v.u.jobState);
      } else if (v.attribute == kSetsCompletedAttribute) {
        v.u.setscompleted = {job->copiesCompleted, job->copiesRequested};
      } else {
        continue;
      }
      values.push_back(v);
    }
    std::vector<apixdr::CopyJobAVP> pairs;
    for (const apixdr::CopyJobUnion& v : values) pairs.push_back({v.attribute, v});
    apixdr::CopyJobAVPSeq seq = Seq(pairs);
    return Encoded(row, &seq);
  };
  h["TripleAGetAccountV1"] = [this](const void* request, const devlink::CallRow& row) {
    const char* pin = *static_cast<const apixdr::PINNumber*>(request);
    apixdr::TripleAAccountReturn answer{};
    auto account = Accounts().find(pin != nullptr ? pin : "");
    answer.status = account != Accounts().end() ? kTripleASuccess : kTripleAAccountNotFound;
    answer.tripleAAccount = {kUserAccountObject,
                             static_cast<apixdr::Natural>(account != Accounts().end() ? account->second : 0)};
    return Encoded(row, &answer);
  };
}

// Each set made (completed so far, requested), once the PC asked for the sets-completed event.
void Device::NotifySetCompleted(const Event& event) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (allJobsEvents_.count(kSetCompletedEvent) == 0) return;
  }
  apixdr::JobNotifyParams value{};
  value.Job = {Machine::kCopyServiceId, event.job};
  value.eventData.event = kSetCompletedEvent;
  value.eventData.u.copiesCompleted = {static_cast<uint32_t>(event.state), static_cast<uint32_t>(event.reason)};
  Notify("JobNotifyParams", &value);
}

void Device::NotifyScannedSheets(const Event& event) {
  if (!Registered(&Device::jobEvents_)) return;
  apixdr::CopyJobAttNotifyParams value{};
  value.job = {Machine::kCopyServiceId, event.job};
  value.eventData.attribute = kScannedSheetsAttribute;
  value.eventData.u.numberOfScannedSheets = static_cast<uint32_t>(event.state);
  Notify("CopyJobAttNotifyParams", &value);
}

void Device::NotifyValidationError(const Event& event) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (allJobsEvents_.count(kJobValidationErrorEvent) == 0) return;
  }
  apixdr::JobNotifyParams value{};
  value.Job = {Machine::kCopyServiceId, event.job};
  value.eventData.event = kJobValidationErrorEvent;
  value.eventData.u.error = event.state;
  Notify("JobNotifyParams", &value);
}

void Device::NotifyPolicy(const Event& event) {
  if (!Registered(&Device::policyEvents_)) return;
  apixdr::TripleAServicePolicyUnion policy;
  apixdr::TripleAServiceUnion value = PolicyValue(event.state, &policy);
  Notify("TripleAServiceUnion", &value);
}

}  // namespace sim
