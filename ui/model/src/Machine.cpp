/*
 * Answers what a connected copier can do and how it reacts to status codes, with one shared class
 * driven by a row of data per family. CreateMachine picks the family from the brand's first
 * letter, and each family's small class only binds its row of kFamilies. Size questions go through
 * Ranged, which may prefer what the copier reported over the fixed tables. ProcessStatusCode
 * writes the feeder and warning flags in the application data, and OffersOriginalInput later reads
 * the feeder ones, so status codes have to be processed before that answer reflects the copier.
 */
#include "ui/Machine.h"

#include <cstdio>

#include "common/Logger.h"
#include "ui/App.h"
#include "ui/MainDialog.h"
#include "ui/StatusMaps.h"
#include "ui/Views.h"

namespace ui {

// Returns the first match, so the earlier of two rows with the same code wins. The map must end
// with a row whose chain is -1, or the loop runs past it; a null map gives nullptr.
const CStatusMap* FindStatusMapEntry(const CStatusMap* map, int chain, int link, int extension) {
  for (; map && map->chain != -1; ++map)
    if (map->chain == chain && map->link == link && map->extension == extension) return map;
  return nullptr;
}

// The enum value is the index and is not checked, so the names must stay in the order of Family.
const char* FamilyName(Family f) {
  static const char* const names[] = {"Quarn", "Ferlo",  "Talmo",  "Drust", "Wexal",
                                      "Pradow", "Ostel", "Hembry", "Civra"};
  return names[static_cast<int>(f)];
}

namespace {

// A tray's limit: the value for forSubmit true, then for forSubmit false.
struct TrayLimit {
  // Where the two values differ, the one for entry is the looser: a maximum of 297 for submitting
  // is 298 for entry, and a minimum of 140 is 139.
  int tray, submit, entry;
};
using Limits = std::vector<TrayLimit>;

// Trays are found by number, not by position, so the entries may stand in any order. The caller
// chooses what a tray without an entry gives.
int LookUpLimit(const Limits& limits, int tray, bool forSubmit, int absent) {
  for (const auto& l : limits)
    if (l.tray == tray) return forSubmit ? l.submit : l.entry;
  return absent;
}

// The four size tables of a family with fixed limits.
struct SizeTables {
  Limits maxFeed, maxCross, minFeed, minCross;
};

// Drust uses these tables too, so a change here affects both families.
const SizeTables kQuarnSizes{
    {{1, 432, 432}, {2, 432, 432}, {5, 432, 432}},
    {{1, 297, 298}, {2, 297, 298}, {5, 297, 298}},
    {{1, 140, 139}, {2, 140, 139}, {5, 140, 139}},
    {{1, 180, 179}, {2, 180, 179}, {5, 105, 104}}};
const SizeTables kFerloSizes{
    {{1, 432, 432}, {2, 432, 432}, {3, 432, 432}, {4, 432, 432}, {5, 457, 458}},
    {{1, 305, 305}, {2, 305, 305}, {3, 305, 305}, {4, 305, 305}, {5, 305, 305}},
    {{1, 203, 203}, {2, 203, 203}, {3, 203, 203}, {4, 203, 203}, {5, 139, 139}},
    {{1, 133, 132}, {2, 133, 132}, {3, 133, 132}, {4, 133, 132}, {5, 102, 101}}};
const SizeTables kTalmoSizes{
    {{1, 432, 432}, {2, 432, 432}, {5, 483, 483}},
    {{1, 297, 298}, {2, 297, 298}, {5, 320, 321}},
    {{1, 210, 209}, {2, 210, 209}, {5, 98, 98}},
    {{1, 148, 147}, {2, 148, 147}, {5, 98, 98}}};
// Wexal, Pradow and Hembry.
const SizeTables kWexalSizes{
    {{1, 432, 432}, {2, 432, 432}, {5, 432, 432}, {8, 432, 432}},
    {{1, 297, 298}, {2, 297, 298}, {5, 297, 298}, {8, 297, 298}},
    {{1, 140, 139}, {2, 140, 139}, {5, 140, 139}, {8, 180, 179}},
    {{1, 180, 179}, {2, 180, 179}, {8, 180, 179}, {5, 105, 104}}};
// The bypass tray is 4 in this family, which is why tray 4 and not 5 has the narrow cross-feed
// minimum of 105.
const SizeTables kOstelSizes{
    {{1, 432, 432}, {2, 432, 432}, {4, 432, 432}, {6, 432, 432}},
    {{1, 297, 298}, {2, 297, 298}, {4, 297, 298}, {6, 297, 298}},
    {{1, 140, 139}, {2, 140, 139}, {4, 140, 139}, {6, 180, 179}},
    {{1, 180, 179}, {2, 180, 179}, {6, 180, 179}, {4, 105, 104}}};
const SizeTables kCivraSizes{
    {{1, 432, 432}, {2, 432, 432}, {5, 432, 432}, {8, 432, 432}},
    {{1, 297, 298}, {2, 297, 298}, {5, 297, 298}, {8, 297, 298}},
    {{1, 140, 139}, {2, 140, 139}, {5, 140, 139}},
    {{1, 180, 179}, {2, 180, 179}, {5, 105, 104}}};

struct TypeEntry {
  int code, langId;
};
using TypeList = std::vector<TypeEntry>;
// GetPaperTypes keeps this order, which is neither by code nor strictly tied to it; the numbers on
// the right are language string ids.
const TypeList kCommonTypes{{0, 10078},  {1, 10080},  {4, 10081},  {5, 10082},  {14, 10083},
                            {7, 10087},  {12, 10088}, {6, 10089},  {13, 10090}, {39, 10091},
                            {3, 10092},  {15, 10094}, {16, 10095}, {17, 10096}, {19, 10097},
                            {20, 10098}, {21, 10099}, {22, 10100}, {9, 10101}};
const TypeList kFerloTypes{{0, 10078},  {1, 10079},  {4, 10081},  {5, 10082},  {14, 10083},
                           {12, 10088}, {7, 10087},  {6, 10089},  {13, 10090}, {15, 10094},
                           {16, 10095}, {17, 10096}, {19, 10097}, {20, 10098}, {21, 10099},
                           {22, 10100}, {9, 10101}};
// Codes 42, 14, 43 and 44 each stand here twice with different strings, so a code alone does not
// identify one row.
const TypeList kTalmoTypes{{0, 10078},  {1, 10079},  {4, 10081},  {5, 10082},  {42, 10083},
                           {14, 10084}, {43, 10085}, {44, 10086}, {7, 10087},  {12, 10088},
                           {6, 10089},  {13, 10090}, {39, 10091}, {3, 10092},  {41, 10093},
                           {15, 10094}, {16, 10095}, {17, 10096}, {19, 10097}, {20, 10098},
                           {21, 10099}, {22, 10100}, {9, 10101},  {42, 10102}, {14, 10103},
                           {43, 10104}, {44, 10105}};
// Language string of the closing entry, the one with code -1.
constexpr int kTypeListEnd = 10106;

// Paper types allowed in any tray (1) and only in the bypass tray (5).
struct TypeTrays {
  // The 1 and 5 are the marks that IsPaperTypeAllowed works with, not tray numbers to compare: the
  // bypass tray of Ostel is 4, and type 6 is allowed there.
  std::vector<int> anyTray, bypassOnly;
};
const TypeTrays kCommonTypeTrays{{0, 1, 3, 4, 5, 7, 9, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22, 39}, {6}};
// With no bypass-only types, every listed type is allowed in every tray of this family.
const TypeTrays kFerloTypeTrays{{0, 1, 4, 5, 6, 7, 9, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22}, {}};
const TypeTrays kTalmoTypeTrays{{0, 1, 4, 5, 7, 9, 12, 13, 15, 16, 17, 19, 20, 21, 22},
                                {3, 6, 14, 41, 42, 43, 44, 45, 46, 47, 48}};

// Status-code reactions of a family (-1: the family has no such link).
struct StatusRules {
  // Links on chain 5 that set the feeder flag, set the feeder override, and clear the feeder flag.
  int feederLink, overrideLink, resetLink;
  // Whether the family reacts to chain 10 link 505, whether it reacts to code 22-511-4, and
  // whether rows without a reaction are logged.
  bool warningLink, resourcesCode, logMissing;
  int clearHeldLink;     // chain 5 link whose clear waits for the job's end; -1 none
  bool traceProcess;     // trace line at every ProcessStatusCode
  bool traceGetMap;      // trace line at every GetStatusMap
};

// One family: its constants, tables and status rules.
struct FamilyData {
  Family family;
  int modelIndex;
  int bypassTray;
  bool bypassOnlyTray;  // IsBypassTray is "tray == bypass" (else always true)
  int minDualStapleWidth;
  bool reportsRequired, imagedDividers, bypassReportsSize;
  int inserterTray;
  // Set when sizes reported by the copier come before the table. It also decides what a tray
  // without any limit gives: 0 when set, -1 when not.
  bool runtimeRanges;
  // These point at the shared tables above, so several families can use the same one.
  const SizeTables* sizes;
  const TypeList* types;
  const TypeTrays* typeTrays;
  const CStatusMap* map;
  StatusRules rules;
};

// CMachine classes index this array by the value of Family, so the rows must stay in enum order; a
// row out of place would give a family another one's limits and status rules.
const FamilyData kFamilies[] = {
    {Family::Quarn, 0, 5, true, 278, true, true, true, 6, false, &kQuarnSizes, &kCommonTypes,
     &kCommonTypeTrays, kStatusMapQuarn, {530, 536, -1, true, false, true, 530, false, false}},
    {Family::Ferlo, 1, 5, false, 215, false, false, true, 6, false, &kFerloSizes, &kFerloTypes,
     &kFerloTypeTrays, kStatusMapFerlo, {535, 512, -1, true, true, false, 535, false, false}},
    {Family::Talmo, 2, 5, false, 216, false, false, false, 8, false, &kTalmoSizes, &kTalmoTypes,
     &kTalmoTypeTrays, kStatusMapTalmo, {535, 512, 525, true, true, false, 535, false, false}},
    {Family::Drust, 3, 5, true, 278, true, true, true, 6, false, &kQuarnSizes, &kCommonTypes,
     &kCommonTypeTrays, kStatusMapDrust, {530, 536, -1, true, false, false, 530, false, false}},
    {Family::Wexal, 4, 5, true, 278, true, false, false, 8, false, &kWexalSizes, &kCommonTypes,
     &kCommonTypeTrays, kStatusMapWexal, {535, -1, 525, true, true, false, -1, true, true}},
    {Family::Pradow, 5, 5, true, 278, true, false, false, 8, false, &kWexalSizes, &kCommonTypes,
     &kCommonTypeTrays, kStatusMapPradow, {535, -1, 525, true, true, false, -1, true, true}},
    {Family::Ostel, 6, 4, true, 278, true, false, false, 6, true, &kOstelSizes, &kCommonTypes,
     &kCommonTypeTrays, kStatusMapOstel, {535, -1, 525, false, true, false, -1, true, true}},
    {Family::Hembry, 7, 5, true, 278, true, false, false, 8, true, &kWexalSizes, &kCommonTypes,
     &kCommonTypeTrays, kStatusMapHembry, {535, 501, 525, true, true, false, -1, true, true}},
    {Family::Civra, 8, 5, true, 278, true, false, false, 8, true, &kCivraSizes, &kCommonTypes,
     &kCommonTypeTrays, kStatusMapCivra, {535, 501, -1, true, false, false, 535, false, true}},
};

bool Contains(const std::vector<int>& list, int v) {
  for (int x : list)
    if (x == v) return true;
  return false;
}

// The families share one body, driven by their data; each is still its own class.
class CMachineTable : public CMachine {
 public:
  // Keeps a reference to the row, which therefore has to outlive the machine; the rows of
  // kFamilies are static.
  CMachineTable(CTolviAppData& app, const FamilyData& d) : CMachine(app), d_(d) {}

  Family GetFamily() const override { return d_.family; }

  // Each test can only veto the announcement. A tray message stays silent while its tray's state
  // is not 0, and the held link stays silent while a job is active.
  bool ShouldAnnounceClear(const CStatusMessage& msg) override {
    // Messages without a tray carry -1, which must not index the table; they count as state 0 and
    // so are not held back by the tray tests.
    auto trayState = [&](int tray) { return tray >= 0 && tray < kTrayCount ? app_.m_trays[tray].state : 0; };
    if (msg.flags & kStatusConfirmTray) {
      char text[80];
      std::snprintf(text, sizeof text, "it's confirm tray, tray %d, state %d", msg.tray, trayState(msg.tray));
      PostLogMessage(LOG_TYPE_TRACE, text);
      if (trayState(msg.tray) != 0) return false;
    }
    if ((msg.flags & kStatusTrayText2117) && trayState(msg.tray) != 0) return false;
    if (d_.rules.clearHeldLink != -1 && app_.JobState() != 0 && msg.chain == 5 &&
        msg.link == d_.rules.clearHeldLink)
      return false;
    return true;
  }

  // At most one branch runs, so the order matters if two rules ever share a link. A rule link of
  // -1 switches its branch off, as long as no chain 5 row has link -1 itself.
  void ProcessStatusCode(const CStatusMap& row, bool set) override {
    const StatusRules& r = d_.rules;
    if (r.traceProcess)
      PostLogMessage(LOG_TYPE_TRACE, std::string(FamilyName(d_.family)) + "  inside  ProcessStatusCode fn. ");
    CTolviDlgModel* dlg = app_.m_pMainDlg;
    if (row.chain == 5 && row.link == r.feederLink) {
      // The flag is stored even without a main dialog, and before the window is called. The window
      // acts when this condition appears, while for the override below it acts when the condition
      // goes away.
      app_.m_bFeederFlag = set;
      if (set && dlg) dlg->Window().ApplyFeederLimits();
    } else if (row.chain == 5 && row.link == r.overrideLink) {
      app_.m_bFeederOverride = set;
      if (!set && dlg) dlg->Window().CheckOriginalInputForFeeder();
    } else if (row.chain == 5 && row.link == r.resetLink) {
      // Both the setting and the clearing of this code drop the feeder flag; the value of set is
      // not used.
      app_.m_bFeederFlag = false;
    } else if (r.warningLink && row.chain == 10 && row.link == 505) {
      app_.m_bStartJobWarning = set;
    } else if (r.resourcesCode && row.chain == 22 && row.link == 511 && row.extension == 4) {
      // Speaks only during a job and with a main dialog; otherwise the code is taken without
      // effect and is not logged.
      if (app_.JobState() != 0 && dlg) dlg->Window().SpeakMissingResources();
    } else if (r.logMissing) {
      // Reached only when no branch above matched. The row itself was found in the map; what is
      // missing is a reaction to it. Quarn is the one family that logs this.
      char text[64];
      std::snprintf(text, sizeof text, "Missing Chain and Link %d %d", row.chain, row.link);
      PostLogMessage(LOG_TYPE_TRACE, text);
    }
  }

  const CStatusMap* GetStatusMap() override {
    if (d_.rules.traceGetMap)
      PostLogMessage(LOG_TYPE_TRACE, std::string(" ") + FamilyName(d_.family) + "  inside  GetStatusMap fn. ");
    return d_.map;
  }

  int GetModelIndex() override { return d_.modelIndex; }
  int GetBypassTray() override { return d_.bypassTray; }
  // Without bypassOnlyTray, as for Ferlo and Talmo, both this and IsMainTray are true for every
  // tray, so the two are not opposites. For Quarn, tray 5 is bypass only and tray 1 is main only.
  bool IsBypassTray(int tray) override { return !d_.bypassOnlyTray || tray == d_.bypassTray; }
  bool IsMainTray(int tray) override { return !d_.bypassOnlyTray || tray != d_.bypassTray; }

  int GetMaxFeedSize(int tray, bool s) override {
    return Ranged(app_.m_maxRanges, tray, &CMediaSizeRange::feed, d_.sizes->maxFeed, s);
  }
  int GetMaxCrossFeedSize(int tray, bool s) override {
    return Ranged(app_.m_maxRanges, tray, &CMediaSizeRange::crossFeed, d_.sizes->maxCross, s);
  }
  int GetMinFeedSize(int tray, bool s) override {
    return Ranged(app_.m_minRanges, tray, &CMediaSizeRange::feed, d_.sizes->minFeed, s);
  }
  int GetMinCrossFeedSize(int tray, bool s) override {
    return Ranged(app_.m_minRanges, tray, &CMediaSizeRange::crossFeed, d_.sizes->minCross, s);
  }

  int GetMinDualStapleWidth() override { return d_.minDualStapleWidth; }

  bool IsOriginalInputAllowed() override {
    // Without a main dialog the selection is -1, which Ferlo allows only through one of its feeder
    // flags.
    return OffersOriginalInput(app_.m_pMainDlg ? app_.m_pMainDlg->Window().OriginalInputSelection() : -1);
  }

  // Only Ferlo restricts the choice: item 1 is open at any time, the others need the feeder flag
  // or the override.
  bool OffersOriginalInput(int item) override {
    if (d_.family != Family::Ferlo) return true;
    return item == 1 || app_.m_bFeederFlag || app_.m_bFeederOverride;
  }

  // Type 6 on Quarn gets 5, so tray 5 takes it and tray 1 does not. A code in neither list gets 0
  // and is refused everywhere, the bypass tray included.
  bool IsPaperTypeAllowed(int tray, int code) override {
    int entry = Contains(d_.typeTrays->anyTray, code) ? 1 : Contains(d_.typeTrays->bypassOnly, code) ? 5 : 0;
    return tray == d_.bypassTray ? entry != 0 : entry == 1;
  }

  const std::vector<CPaperType>& GetPaperTypes() override {
    // Filled on the first call and kept, so texts are looked up once per machine. The closing
    // entry keeps the list from being empty afterwards. Callers hold a reference to a member and
    // must not use it once the machine is gone.
    if (types_.empty()) {
      for (const auto& t : *d_.types) types_.push_back({t.code, app_.Texts().LoadLanguageString(t.langId)});
      types_.push_back({-1, app_.Texts().LoadLanguageString(kTypeListEnd)});
    }
    return types_;
  }

  bool ReportsRequiredResources() override { return d_.reportsRequired; }
  bool SupportsImagedDividers() override { return d_.imagedDividers; }
  bool BypassReportsSize() override { return d_.bypassReportsSize; }
  int GetCustomSizeTray() override { return d_.bypassTray; }
  int GetInserterTray() override { return d_.inserterTray; }

 private:
  // A reported size is returned as it is, whatever forSubmit says; the split between submit and
  // entry exists only in the table. If Ostel's tray 1 reports a maximum feed of 0, the table
  // answers 432. The tray's range is checked before indexing, and a tray that has reported nothing
  // has a null pointer.
  int Ranged(const std::array<std::unique_ptr<CMediaSizeRange>, kTrayCount>& ranges, int tray,
             int CMediaSizeRange::*size, const Limits& table, bool forSubmit) {
    if (d_.runtimeRanges && tray >= 0 && tray < kTrayCount && ranges[tray]) {
      int v = (*ranges[tray]).*size;
      // Neither 0 nor -1 is a reported size.
      if (v != 0 && v != -1) return v;
    }
    return LookUpLimit(table, tray, forSubmit, d_.runtimeRanges ? 0 : -1);
  }

  const FamilyData& d_;
  std::vector<CPaperType> types_;
};

// Name must be an enumerator of Family as well as the class suffix, since it also selects the row.
#define COPIER_FAMILY_CLASS(Name)                                                   \
  class CMachine##Name final : public CMachineTable {                               \
   public:                                                                          \
    explicit CMachine##Name(CTolviAppData& app)                                     \
        : CMachineTable(app, kFamilies[static_cast<int>(Family::Name)]) {}          \
  };
COPIER_FAMILY_CLASS(Quarn)
COPIER_FAMILY_CLASS(Ferlo)
COPIER_FAMILY_CLASS(Talmo)
COPIER_FAMILY_CLASS(Drust)
COPIER_FAMILY_CLASS(Wexal)
COPIER_FAMILY_CLASS(Pradow)
COPIER_FAMILY_CLASS(Ostel)
COPIER_FAMILY_CLASS(Hembry)
COPIER_FAMILY_CLASS(Civra)
#undef COPIER_FAMILY_CLASS

}  // namespace

std::unique_ptr<CMachine> CreateMachine(const std::string& brand, CTolviAppData& app) {
  const char c = brand.empty() ? 'B' : brand[0];
  switch (c) {
    case 'L': return std::make_unique<CMachineFerlo>(app);
    case 'S': return std::make_unique<CMachineTalmo>(app);
    case 'A': return std::make_unique<CMachineDrust>(app);
    case 'P': return std::make_unique<CMachineWexal>(app);
    case 'X': return std::make_unique<CMachinePradow>(app);
    case 'J': return std::make_unique<CMachineOstel>(app);
    case 'N': return std::make_unique<CMachineHembry>(app);
    case 'M': return std::make_unique<CMachineCivra>(app);
    default: return std::make_unique<CMachineQuarn>(app);
  }
}

}  // namespace ui
