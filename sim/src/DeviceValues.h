// copier-sim's machine values as the copier's calls and notifications carry them.
#pragma once

#include <string>
#include <vector>

#include "apixdr/XdrTypes.h"
#include "common/Logger.h"
#include "link/RpcNotify.h"
#include "sim/Device.h"

namespace sim::detail {
constexpr uint32_t kRpcbindNull = 0;
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusFailed = 1;
constexpr uint32_t kCopyJobStateAttribute = 13;
constexpr uint32_t kPaperSelectionAttribute = 280;                  // a copy document's paper
constexpr int32_t kSpecifiedTray = 2, kSpecifiedTrayAndMedium = 3;  // PaperSelectionType
constexpr int32_t kDiagAccept = 1;
constexpr int32_t kDiagReject = 2;
constexpr int32_t kDiagRemoteClient = 4;  // DiagClientType of a remote session
constexpr int32_t kSystemModeNotNormal = 1;  // a mode the copier reports while it is not normal

inline void Log(const std::string& text, const std::string& detail = std::string()) {
  PostLogMessage(LOG_TYPE_ERROR, "copier-sim : " + text, detail);
}

// A decoded request value, freed with its codec.
class Decoded {
 public:
  // The null context and null function leave the RpcNotify nobody to report to; it is used here
  // only as the codec for typeName.
  explicit Decoded(const std::string& typeName)
      : notify_(nullptr, static_cast<devlink::RpcNotifyFunction>(nullptr), typeName) {}
  // Deserialize takes a 16-bit length, so anything above 65535 bytes is refused first; the bare
  // cast would turn 65540 into 4 and decode only the start. Success is read from the state that
  // Deserialize leaves in the notify.
  bool Decode(const uint8_t* bytes, size_t length, uint32_t procedure) {
    if (length > UINT16_MAX) return false;
    notify_.Deserialize(bytes, static_cast<uint16_t>(length), procedure);
    return notify_.m_eNotifyState == devlink::eDataIsValid;
  }
  // Points at the object notify_ holds, so it must not be used after this Decoded is gone, nor
  // before Decode has returned true.
  const void* Value() const { return notify_.m_replyObject; }
  std::string Xml() const { return notify_.GetResultXml(); }

 private:
  devlink::RpcNotify notify_;
};

// An unchecked cast: T has to be the type that was named when the value was decoded, since nothing
// here would notice a mismatch.
template <class T>
const T& As(const void* request) {
  return *static_cast<const T*>(request);
}

// The sequence borrows the vector's storage, so the vector must stay alive and unresized until the
// value has been encoded. The non-const reference refuses a temporary, so callers such as
// NotifyPlatformModes have to name their vector first. The count is cut to 16 bits: 65536 elements
// would be announced as 0.
template <class T>
apixdr::XdrSeq<T> SeqOf(std::vector<T>& v) {
  return {static_cast<uint16_t>(v.size()), v.data()};
}

// Device-API numbers the answers use.
constexpr int32_t kPlatformDigitalCopier = 0, kPlatformEss = 1, kPlatformUserInterface = 2;
constexpr int32_t kServiceNormal = 6;          // ServiceOverallState svcNormal
constexpr int32_t kInstallComplete = 4;        // InstallPhase IPinstallComplete
constexpr int32_t kTorvinGold = 1;             // TorvinType ATtorvinGold
constexpr int32_t kSEBJService = 2, kSEInfrastructure = 3;
constexpr uint32_t kMarkServiceId = 4, kSystemManagerServiceId = 16;
constexpr int32_t kObjectAttributeChangedEvent = 6, kStatusChangedEvent = 27;
constexpr int32_t kObjectTray = 0;
constexpr int32_t kErrorStatusCode = 1, kErrorStatusCodeExt = 6;  // ErrorType ETstatusCode, ETstatusCodeExt
constexpr uint32_t kTripleAServiceId = 23;
constexpr int32_t kSystemMgmtAttributeChangedEvent = 17, kTripleASrvAttributeChangedEvent = 32;
constexpr int32_t kObjectStateTransitionEvent = 7;
constexpr uint32_t kPlatformModesAttribute = 484, kServicePolicyAttribute = 254, kTrayStateAttribute = 121;

// Active and ready are both 0, so a zeroed value already reads as an active, ready tray; the
// opposite states have to be written out.
constexpr int32_t kTrayActive = 0, kTrayUnused = 1;
constexpr int32_t kTrayReady = 0, kTrayOutOfConsumables = 4;  // TrayState
constexpr int32_t kTrayBasic = 2;              // TrayType basicTray
constexpr int32_t kDirectAndAuto = 1;          // TraySelectionType
constexpr int32_t kTransferOk = 0, kTransferIncomplete = 3;
constexpr uint32_t kMediumWeight = 80;
constexpr uint16_t kMaxStatusesPerBlock = 25;

inline apixdr::MediumSize SizeOf(const std::string& medium) {
  return medium == "A3" ? apixdr::MediumSize{420, 297} : apixdr::MediumSize{210, 297};
}

// Every platform is in the system's mode.
inline std::vector<apixdr::PlatformMode> PlatformModes(int32_t mode) {
  return {{kPlatformDigitalCopier, mode}, {kPlatformEss, mode}, {kPlatformUserInterface, mode}};
}

// Multiplies before dividing to keep the fraction: 120 of 500 sheets gives 12000 / 500 = 24. The
// result is rounded down, so 4 of 500 reports 0 although the tray is not empty. A zero capacity
// reports 0 instead of dividing by it.
inline uint32_t PercentFull(const Tray& tray) { return tray.capacity == 0 ? 0 : tray.sheets * 100 / tray.capacity; }
inline int32_t ActiveStateOf(const Tray& tray) { return tray.sheets == 0 ? kTrayUnused : kTrayActive; }

// One tray attribute as MarkTrayLOAValuesV1 answers it; false for attributes without a model.
// sizes holds the one-element medium size list.
inline bool TrayAttribute(uint32_t attribute, const Tray& tray, const apixdr::TrayId& id, apixdr::MediumSize* sizes,
                   apixdr::MarkTrayUnion* u) {
  *u = {};
  u->attribute = attribute;
  const apixdr::MediumSize size = SizeOf(tray.medium);
  switch (attribute) {
    // The cases that only break still return true: their answer is the zero left by the reset of
    // *u.
    case 61: case 63: break;  // white, standard
    case 101: u->u.mediumSelection = SelectionOf(tray); break;
    case 102: u->u.trayPriority = static_cast<uint8_t>(tray.location); break;
    case 110: u->u.trayId = id; break;
    case 119: break;  // fixed assignment
    case 120: u->u.trayEmpty = tray.sheets == 0; break;
    case 121: u->u.trayState = tray.sheets == 0 ? kTrayOutOfConsumables : kTrayReady; break;
    case 122: u->u.trayActiveState = ActiveStateOf(tray); break;
    case 124: u->u.acceptableRange = {{210, 297}, {420, 297}}; break;
    case 125: u->u.mediumSize = size; break;
    case 126: u->u.mediumWeight = kMediumWeight; break;
    case 184: u->u.trayPercentFull = PercentFull(tray); break;
    case 185: u->u.currentSizeRange = {size, size}; break;
    case 288: u->u.trayType = kTrayBasic; break;
    case 489: u->u.traySelectionType = kDirectAndAuto; break;
    case 575: break;  // no modulus
    case 1007:
      // The list points into the caller's sizes, which needs room for one element and must outlive
      // the encoding of *u.
      sizes[0] = size;
      u->u.mediumSizeList = {1, sizes};
      break;
    case 1091: u->u.trayLocation = tray.location; break;
    // By now *u has been reset and carries the attribute number, so the caller has to go by the
    // return value and not send it.
    default: return false;
  }
  return true;
}

// One changed tray attribute as the tray notification reports it; false without a model.
// active: the tray's active state as the machine reports it at the change.
inline bool TrayChange(uint32_t attribute, const Tray& tray, bool active, apixdr::MediumSize* sizes,
                       apixdr::MarkServiceTrayUnion* u) {
  *u = {};
  u->attribute = attribute;
  switch (attribute) {
    case 101: u->u.medium = SelectionOf(tray); break;
    case 102: u->u.trayPriority = static_cast<uint8_t>(tray.location); break;
    // Uses the flag the event carried rather than ActiveStateOf, so the report can differ from a
    // TrayAttribute answer, which looks at the sheet count alone.
    case 122: u->u.activeState = active ? kTrayActive : kTrayUnused; break;
    case 184: u->u.percentFull = PercentFull(tray); break;
    case 1007:
      sizes[0] = SizeOf(tray.medium);
      u->u.mediumSizeCandidates = {1, sizes};
      break;
    default: return false;
  }
  return true;
}

inline apixdr::StatusCode CodeOf(const Status& status, bool set) {
  apixdr::StatusCode c{};
  // errorType tells which arm of the union is filled, so the two must be set together; the
  // extended arm also names the platform.
  if (status.plain) {
    c.statusId.errorType = kErrorStatusCode;
    c.statusId.u.statusId = {status.chain, status.link, status.extension};
  } else {
    c.statusId.errorType = kErrorStatusCodeExt;
    c.statusId.u.statusIdExt.status = {status.chain, status.link, status.extension};
    c.statusId.u.statusIdExt.platform = kPlatformDigitalCopier;
  }
  c.clearance = status.clearance;
  c.priority = status.priority;
  c.state = set ? 1 : 0;
  return c;
}

}  // namespace sim::detail
