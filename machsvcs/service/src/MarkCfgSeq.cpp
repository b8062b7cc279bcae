/*
 * Reads the copier's configuration over RPC, one call at a time, into an XML document. RunStep
 * sends the call of the current state, OnResult files the reply and Advance moves to the next
 * state, so the run is driven by the replies. States 5 and 7 send one call per module or tray
 * before they move on. The order matters: state 4 fills moduleList_, which state 5 goes through to
 * fill in the details of moduleTable_, and state 7 takes its trays from those.
 */
#include <initializer_list>

#include "apixdr/XdrTypes.h"
#include "common/Logger.h"
#include "link/Rpc.h"
#include "service/CfgSeq.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

using devlink::RpcNotify;

namespace {

constexpr int32_t kModuleKind = 4;

enum class TrayModuleKind { kNone, kEngine, kSecond, kThird, kOther };

bool In(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Limits are inclusive. A type in none of these lists counts as kNone, 226 for example, and
// FindNextTrayModule passes over it, so a new module type has to be entered here before
// GetTrayInfo reads its trays.
TrayModuleKind KindOf(int32_t t) {
  if (In(t, 1, 3) || t == 5 || t == 11 || t == 12 || In(t, 15, 18) || In(t, 67, 69) || In(t, 177, 182) ||
      In(t, 197, 203) || In(t, 210, 212) || In(t, 215, 218) || t == 229 || t == 241 || In(t, 273, 275) ||
      In(t, 277, 283))
    return TrayModuleKind::kEngine;
  if (t == 55 || t == 57 || t == 58 || t == 60 || t == 61 || In(t, 221, 225)) return TrayModuleKind::kSecond;
  if (In(t, 183, 189) || t == 227 || t == 228) return TrayModuleKind::kThird;
  if (t == 66 || t == 173 || t == 174 || t == 176 || In(t, 191, 196) || In(t, 204, 209) || t == 213 || t == 214 ||
      t == 219 || In(t, 231, 237) || t == 251 || t == 252)
    return TrayModuleKind::kOther;
  return TrayModuleKind::kNone;
}

constexpr uint16_t kTrayAttributes[] = {110, 125, 61, 126, 63, 119, 102};
constexpr uint16_t kNewTrayAttributes[] = {110, 61, 63, 125, 575, 126, 119, 102, 489, 121, 122, 124, 185, 120, 1091, 288};

}  // namespace

// The flag goes to the document as well as to newReading_, so both work with the same way of
// reading trays.
CMarkCfgSeq::CMarkCfgSeq(uint8_t retryCount, Post post, CCfgSeq::Completion report, uintptr_t wParam, bool newTrayReading)
    : CCfgSeq("CMarkCfgSeq", retryCount, std::move(post), std::move(report), wParam),
      doc_(newTrayReading),
      newReading_(newTrayReading) {}

CModuleConfig* CMarkCfgSeq::FindModule(int32_t kind, uint16_t train, uint16_t stack) {
  for (CModuleConfig& m : moduleTable_) {
    if (m.objectKind == kind && m.trainPosition == train && m.stackPosition == stack) return &m;
  }
  return nullptr;
}

void CMarkCfgSeq::Prepare() {
  PostLogMessage(LOG_TYPE_TRACE, "CMarkCfgSeq : Execute : entered");
  moduleListCursor_ = 0;
  trayIndex_ = 1;
  traysOfModule_ = 0;
  // No state has this number, so the first RunStep takes a fresh mark instead of cutting the
  // document back to an old one.
  markedState_ = -1;
  doc_.BeginDocument();
  doc_.AddLine("<SoftwareVersion>");
  doc_.AppendText(swVersion_.empty() ? "\t\t<value>\r\n\t\t\t<aa>0</aa>\r\n\t\t\t<bb>0</bb>\r\n\t\t\t<xx>0</xx>\r\n"
                                       "\t\t\t<yy>0</yy>\r\n\t\t\t<zzz>0</zzz>\r\n\t\t</value>\r\n"
                                     : swVersion_);
  doc_.AddLine("</SoftwareVersion>");
}

void CMarkCfgSeq::Finish() {
  PostLogMessage(LOG_TYPE_TRACE, "***CMarkCfgSeq : NextSequence : posting");
  doc_.WriteDocument();
  if (end_ == 8) doc_.CreateXMLTraySection();
}

// A section must be closed before this is called: RunStep takes the document's length as the
// restart point of the next step.
void CMarkCfgSeq::Advance(int32_t state) {
  state_ = state;
  NextSequence();
}

void CMarkCfgSeq::Attributes(const char* call, uint32_t message, std::initializer_list<uint16_t> ids) {
  // The sequence only points into this list, which ends with the method, so the ids must be used
  // up by the time MakeCall returns.
  std::vector<apixdr::AttributeId> list(ids.begin(), ids.end());
  apixdr::AttributeSeq seq{static_cast<uint16_t>(list.size()), list.data()};
  MakeCall(call, message, &seq);
}

void CMarkCfgSeq::Close(RpcNotify* notify, const char* endTag) {
  doc_.AppendText(notify->GetResultXml());
  doc_.AddLine(endTag);
}

void CMarkCfgSeq::RunStep() {
  // A step run again after a failure starts its section again.
  if (markedState_ != state_) {
    // If step 1 first runs with the document at length 500, a repeat cuts it back to 500, which
    // removes the Platforms start tag and what followed, before the tag is written again.
    markedState_ = state_;
    mark_ = doc_.Length();
  } else {
    doc_.Truncate(mark_);
  }
  switch (state_) {
    case 0:
      doc_.AddLine("<SMServiceLOAValues>");
      Attributes("SMServiceLOAValuesV1", WM_MARKCFG_SM_LOA, {141, 142, 299, 136});
      break;
    case 1:
      doc_.AddLine("<Platforms>");
      MakeCall("SMListPlatformIdsV1", WM_MARKCFG_LIST_PLATFORMS, nullptr);
      break;
    case 2:
      Attributes("DCPlatformManagerLOAValuesV1", WM_MARKCFG_DCPM_LOA, {295, 294, 7});
      break;
    case 3:
      doc_.AddLine("<Services>");
      MakeCall("RegListAllSEV1", WM_MARKCFG_REG_SERVICE, nullptr);
      break;
    case 4:
      doc_.AddLine("<MarkServiceLOAValues>");
      Attributes("MarkServiceLOAValuesV1", WM_MARKCFG_MARK_SERVICE, {2, 97, 19, 488});
      break;
    case 5:
      // MarkModuleLOA reads entry 0 straight away, so an empty list skips the step and its
      // section.
      if (moduleList_.empty()) {
        PostLogMessage(LOG_TYPE_ERROR, "***CMarkCfgSeq : MarkModuleLOA : no module reported");
        Advance(6);
        return;
      }
      MarkModuleLOA(0);
      break;
    case 6:
      RegisterForTrayPaperChangeInfo();
      break;
    case 7:
      moduleListCursor_ = 0;
      // Index 1 over a count of 0 makes GetTrayInfo look for a module at once; GetTrayInfo2 sets
      // its own start.
      trayIndex_ = 1;
      traysOfModule_ = 0;
      // A repeat has cut the start tag out of the document, so AskTray must write it again.
      traySectionOpen_ = false;
      newReading_ ? GetTrayInfo2(true) : GetTrayInfo(true);
      break;
    default:
      break;
  }
}

void CMarkCfgSeq::OnResult(uint32_t message, RpcNotify* notify) {
  if (!Valid(notify)) {
    PostLogMessage(LOG_TYPE_ERROR, "***CMarkCfgSeq : RequestNotify [!ok] " + std::to_string(message));
    if (message == WM_MARKCFG_REG_TRAY_CHANGE && retriesLeft_ <= 1) {
      // Copying needs no news of tray changes: the configuration goes on without them, and the
      // steps after have their own retries.
      PostLogMessage(LOG_TYPE_ERROR,
                     "***CMarkCfgSeq : the copier did not take the tray change registration after " +
                         std::to_string(retryCount_) + " tries: tray changes are not followed in this session");
      ++call_;
      retriesLeft_ = retryCount_;
      return Advance(7);
    }
    return FailureHandler();
  }
  switch (message) {
    case WM_MARKCFG_SM_LOA:
      Close(notify, "</SMServiceLOAValues>");
      return Advance(1);
    case WM_MARKCFG_LIST_PLATFORMS:
      Close(notify, "</Platforms>");
      return Advance(2);
    case WM_MARKCFG_DCPM_LOA:
      return OnDCPMLoaNotify(notify);
    case WM_MARKCFG_REG_SERVICE:
      Close(notify, "</Services>");
      return Advance(4);
    case WM_MARKCFG_MARK_SERVICE:
      return OnMarkServiceNotify(notify);
    case WM_MARKCFG_MARK_MODULE_LOA:
      return OnMarkModuleLOANotify(notify);
    case WM_MARKCFG_REG_TRAY_CHANGE:
      return Advance(7);
    case WM_MARKCFG_TRAY_INFO:
      doc_.AppendText(notify->GetResultXml());
      // Moves on only after a valid reply, so a failed tray is not skipped. The index counts from
      // 1 in GetTrayInfo and from 0 in GetTrayInfo2.
      ++trayIndex_;
      return newReading_ ? GetTrayInfo2(false) : GetTrayInfo(false);
    default:
      FailureHandler();
  }
}

// Files the board type alone, not the whole reply. With no type found the section is still
// written, but empty.
void CMarkCfgSeq::OnDCPMLoaNotify(RpcNotify* notify) {
  const std::string reply = notify->GetResultXml();
  PostLogMessage(LOG_TYPE_TRACE, "***CMarkCfgSeq : OnDCPMLoaNotify info", reply.c_str());
  auto* seq = static_cast<const apixdr::DCPlatformManagerAVPSeq*>(notify->m_replyObject);
  std::string boardType;
  for (uint16_t i = 0; i < seq->count; ++i) {
    if (seq->elements[i].id != 295) continue;
    Bstr root = std::string("<root>\n</root>\n");
    // The reply is put under a root of its own so that GetRootChildren can split it into values.
    if (!InsertXmlAtPathInPlace(root, reply, "/root/^")) continue;
    std::vector<Bstr> children;
    GetRootChildren(root, children);
    if (children.empty()) continue;
    Bstr type = GetXmlPath(children[0], "/value/value/DCPlatformManagerUnionUnion/detectedConfig/torvinType");
    boardType = type ? *type : std::string();
  }
  doc_.AddLine("<DCPlatformLOAValues>");
  doc_.AppendText(boardType);
  doc_.AddLine("</DCPlatformLOAValues>");
  Advance(3);
}

void CMarkCfgSeq::OnMarkServiceNotify(RpcNotify* notify) {
  auto* seq = static_cast<const apixdr::MarkServiceAVPSeq*>(notify->m_replyObject);
  for (uint16_t i = 0; i < seq->count; ++i) {
    const apixdr::MarkServiceUnion& pair = seq->elements[i];
    if (pair.attribute != 97) continue;
    moduleList_.clear();
    for (uint16_t m = 0; m < pair.u.moduleSeq.count; ++m) {
      const apixdr::ModuleDescription& d = pair.u.moduleSeq.elements[m];
      // The list keeps the copier's order for the steps to come; the table entry made below starts
      // with position and type and gets its counts in step 5.
      moduleList_.push_back({d.moduleType, d.moduleId.trainPosition, d.moduleId.stackPosition});
      CModuleConfig module;
      module.objectKind = kModuleKind;
      module.trainPosition = d.moduleId.trainPosition;
      module.stackPosition = d.moduleId.stackPosition;
      module.moduleType = d.moduleType;
      moduleTable_.push_back(module);
    }
  }
  Close(notify, "</MarkServiceLOAValues>");
  Advance(5);
}

void CMarkCfgSeq::MarkModuleLOA(size_t index) {
  moduleCursor_ = index;
  // 138 has to be asked for: it brings back the module id by which OnMarkModuleLOANotify finds the
  // table entry. The tray ids of 186 are what GetTrayInfo2 works from.
  std::vector<apixdr::AttributeId> ids = {138, 136, 139, 158, 159, 160, 161, 162};
  if (newReading_) ids.push_back(186);
  apixdr::MarkModuleLOAParameters params{};
  params.clientId = static_cast<apixdr::ServiceId>(clientId_);
  params.moduleId.trainPosition = moduleList_[index].trainPosition;
  params.moduleId.stackPosition = moduleList_[index].stackPosition;
  params.attributes = apixdr::AttributeSeq{static_cast<uint16_t>(ids.size()), ids.data()};
  // One section holds the replies for the whole list: opened for the first module, closed by the
  // reply handler after the last.
  if (index == 0) doc_.AddLine("<MarkModuleLOAValues>");
  // Every module's reply is decoded into its own type: nothing is read into a fixed buffer.
  MakeCall("MarkModuleLOAValuesV1", WM_MARKCFG_MARK_MODULE_LOA, &params);
}

void CMarkCfgSeq::OnMarkModuleLOANotify(RpcNotify* notify) {
  auto* seq = static_cast<const apixdr::MarkModuleAVPSeq*>(notify->m_replyObject);
  if (seq->count == 0) {
    PostLogMessage(LOG_TYPE_ERROR, "***CMarkCfgSeq : OnMarkModuleLOANotify [no data]");
    return FailureHandler();
  }
  PostLogMessage(LOG_TYPE_TRACE, "***CMarkCfgSeq : OnMarkModuleLOANotify [ok]");
  doc_.AppendText(notify->GetResultXml());
  CModuleConfig* module = nullptr;
  // A pass of its own, because the module id may come after the values that belong to it. If the
  // id is missing or unknown, module stays null: the reply is in the document but nothing goes
  // into the table.
  for (uint16_t i = 0; i < seq->count; ++i) {
    if (seq->elements[i].attribute == 138)
      module = FindModule(kModuleKind, seq->elements[i].u.moduleId.trainPosition, seq->elements[i].u.moduleId.stackPosition);
  }
  for (uint16_t i = 0; module != nullptr && i < seq->count; ++i) {
    const apixdr::MarkModuleUnion& p = seq->elements[i];
    switch (p.attribute) {
      case 136:
        // An empty number does not overwrite one already known.
        if (p.u.serialNumber.serialNumber != nullptr && p.u.serialNumber.serialNumber[0] != '\0')
          module->serialNumber = p.u.serialNumber.serialNumber;
        break;
      case 139:
        PostLogMessage(LOG_TYPE_TRACE, "***OnMarkModuleLOANotify : NUMBEROFTTRAYS");
        module->numberOfTrays = p.u.numberOfTrays;
        break;
      case 158: module->numberOfCRUs = p.u.numberOfCRUs; break;
      case 159: module->numberOfOutputBins = p.u.numberOfOutputBins; break;
      case 160: module->numberOfNVMIndexes = static_cast<uint16_t>(p.u.numberOfNVMIndexes); break;
      case 161: module->numberOfTags = static_cast<uint16_t>(p.u.numberOfTags); break;
      case 186:
        // Clearing first keeps a repeated read from listing a tray twice.
        module->trayIds.clear();
        for (uint16_t t = 0; t < p.u.trayIds.count; ++t) {
          const apixdr::TrayId& id = p.u.trayIds.elements[t];
          module->trayIds.push_back({static_cast<uint16_t>(id.mId.trainPosition), static_cast<uint16_t>(id.mId.stackPosition),
                                     static_cast<uint16_t>(id.tLocation)});
        }
        break;
      default:
        break;
    }
  }
  // With three modules the cursor goes 0, 1, 2; the reply for 2 finds no next entry, closes the
  // section and moves on.
  if (moduleCursor_ + 1 < moduleList_.size()) return MarkModuleLOA(moduleCursor_ + 1);
  doc_.AddLine("</MarkModuleLOAValues>");
  Advance(6);
}

void CMarkCfgSeq::RegisterForTrayPaperChangeInfo() {
  PostLogMessage(LOG_TYPE_TRACE, "***CMarkCfgSeq : RegisterForTrayPaperChangeInfo");
  std::string host = kNotifyHostName;
  apixdr::RegForSrvObjAttChngEventParams params{};
  params.client = static_cast<apixdr::ServiceId>(clientId_);
  params.service.seType = 2;  // BJService
  params.service.id = 4;
  params.clientNotify.hostName = host.data();
  // News of changes comes to this program number, so SetOwnProgram has to come before the run;
  // CRPCApmt registers its notification handler for the same number.
  params.clientNotify.programNumber = ownProgram_;
  params.clientNotify.versionNumber = 1;
  params.clientNotify.notifyProcedureNumber = 0;
  params.event = 6;  // BJSObjectAttributeChangedEvent
  params.attribute = 101;
  params.obj = 0;  // tray
  MakeCall("ENSRegForSrvObjAttChngEventV1", WM_MARKCFG_REG_TRAY_CHANGE, &params);
}

// Resumes where the last find left off. It also tells the document the module type; GetTrayInfo2
// doesn't come through here, so that reading makes none of these calls.
bool CMarkCfgSeq::FindNextTrayModule() {
  for (size_t i = moduleListCursor_; i < moduleList_.size(); ++i) {
    TrayModuleKind kind = KindOf(moduleList_[i].type);
    if (kind == TrayModuleKind::kNone) continue;
    trayModule_ = moduleList_[i];
    moduleListCursor_ = i + 1;
    if (kind == TrayModuleKind::kEngine) doc_.SetEngineModuleType(trayModule_.type);
    if (kind == TrayModuleKind::kSecond) doc_.SetSecondModuleType(trayModule_.type);
    if (kind == TrayModuleKind::kThird) doc_.SetThirdModuleType(trayModule_.type);
    return true;
  }
  return false;
}

void CMarkCfgSeq::GetTrayInfo(bool first) {
  // Runs on until a module with trays is found. With modules of 0 and 4 trays, index 1 exceeds 0
  // and takes the first, exceeds its 0 and takes the second, then asks for tray 1; after tray 4,
  // index 5 exceeds 4 and the search goes on. A module missing from the table counts as having 0
  // trays.
  while (trayIndex_ > static_cast<size_t>(traysOfModule_)) {
    trayIndex_ = 1;
    if (!FindNextTrayModule()) {
      PostLogMessage(LOG_TYPE_TRACE, "CMarkCfgSeq-Completed Tray Read Config");
      return FinishTrays(first);
    }
    CModuleConfig* m = FindModule(kModuleKind, trayModule_.trainPosition, trayModule_.stackPosition);
    traysOfModule_ = m != nullptr ? m->numberOfTrays : 0;
    PostLogMessage(LOG_TYPE_TRACE, "CMarkCfgSeq::GetTrayInfo # Trays in Config=" + std::to_string(traysOfModule_));
  }
  uint16_t location = static_cast<uint16_t>(trayIndex_);
  const int32_t type = trayModule_.type;
  // These trays go by location 0 in the request: the fifth of types 67 and 68, the sixth of 177 to
  // 182. Only the location sent changes; trayIndex_ stays 5 or 6, so the count goes on.
  if ((location == 5 && (type == 67 || type == 68)) || (location == 6 && In(type, 177, 182))) location = 0;
  AskTray({trayModule_.trainPosition, trayModule_.stackPosition, location},
          std::vector<uint16_t>(std::begin(kTrayAttributes), std::end(kTrayAttributes)));
}

void CMarkCfgSeq::AskTray(const CModuleConfig::TrayId& id, const std::vector<uint16_t>& attributes) {
  std::vector<apixdr::AttributeId> ids(attributes.begin(), attributes.end());
  apixdr::MarkTrayLOAParameters params{};
  params.trayId.mId.trainPosition = id.trainPosition;
  params.trayId.mId.stackPosition = id.stackPosition;
  params.trayId.tLocation = id.tLocation;
  params.attributes = apixdr::AttributeSeq{static_cast<uint16_t>(ids.size()), ids.data()};
  // Opened with the first tray asked for, so a machine without trays gets no section.
  if (!traySectionOpen_) {
    doc_.AddLine("<MarkTrayLOAValues>");
    traySectionOpen_ = true;
  }
  MakeCall("MarkTrayLOAValuesV1", WM_MARKCFG_TRAY_INFO, &params);
}

void CMarkCfgSeq::GetTrayInfo2(bool first) {
  if (first) {
    // Lines up the ids of the whole table so that a single index can go through them. The module
    // replies must be in by then, which is why this waits for step 7.
    trayIds_.clear();
    for (const CModuleConfig& m : moduleTable_) trayIds_.insert(trayIds_.end(), m.trayIds.begin(), m.trayIds.end());
    trayIndex_ = 0;
  }
  if (trayIndex_ >= trayIds_.size()) return FinishTrays(first);
  AskTray(trayIds_[trayIndex_], std::vector<uint16_t>(std::begin(kNewTrayAttributes), std::end(kNewTrayAttributes)));
}

// Closes the section only if AskTray opened it; otherwise there would be an end tag without its
// start.
void CMarkCfgSeq::FinishTrays(bool) {
  if (traySectionOpen_) {
    doc_.AddLine("</MarkTrayLOAValues>");
    PostLogMessage(LOG_TYPE_TRACE, "Adding </MarkTrayLOAValues> to config doc");
  }
  Advance(8);
}
