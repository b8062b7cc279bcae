// The services a copy job asks beside the copy service: image processing attributes, the
// accounting service's policy and the account lookup by PIN.
#include <map>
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

template <class T>
apixdr::XdrSeq<T> Seq(std::vector<T>& v) {
  return {static_cast<uint16_t>(v.size()), v.data()};
}

}  // namespace

const std::map<std::string, uint32_t>& Device::Accounts() {
  static const std::map<std::string, uint32_t> accounts = {{"1111", 11}, {"2468", 12}, {"13579", 13}};
  return accounts;
}

void Device::InstallCopyServiceHandlers() {
  auto& h = handlers_;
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
    apixdr::TripleAServicePolicyUnion policy{};
    policy.serviceType = kCopyServiceType;
    policy.u.copyPolicy.authPolicy = machine_.AccountingPolicy();
    std::vector<apixdr::TripleAServiceUnion> values;
    for (uint16_t i = 0; i < asked.count; ++i) {
      if (asked.elements[i] != kServicePolicy) continue;
      apixdr::TripleAServiceUnion v{};
      v.attribute = kServicePolicy;
      v.u.servicePolicy = {1, &policy};
      values.push_back(v);
    }
    apixdr::TripleAServiceAVPSeq seq = Seq(values);
    return Encoded(row, &seq);
  };
  h["TripleAGetAccountV1"] = [this](const void* request, const devlink::CallRow& row) {
    const char* pin = *static_cast<const apixdr::PINNumber*>(request);
    apixdr::TripleAAccountReturn answer{};
    auto account = Accounts().find(pin != nullptr ? pin : "");
    answer.status = account != Accounts().end() ? kTripleASuccess : kTripleAAccountNotFound;
    answer.tripleAAccount = {kUserAccountObject, account != Accounts().end() ? account->second : 0};
    return Encoded(row, &answer);
  };
}

}  // namespace sim
