/*
 * Names trays, paper sizes, colours and types, and fills the lists from which they are chosen.
 * Measured sides in millimetres are matched against one table of sizes, either exactly or within a
 * few millimetres, and the wording comes from the ini and language texts. Tray data comes from a
 * tray table indexed by tray number. The lists store a tray number, table row or code as item
 * data, so a selection can be read back without parsing its text.
 */
#include "ui/Trays.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/Logger.h"
#include "ui/App.h"
#include "ui/TextFormat.h"
#include "ui/Views.h"

namespace ui {

namespace {

// Long side, short side and name, the sides in millimetres. The order matters: searches take the
// first row that fits, and list entries store the row index. The last row lies outside
// kPaperSizeCount and stands for no size.
const CPaperSize kPaperSizes[kPaperSizeCount + 1] = {
    {279, 216, "(8.5x11)"},  {356, 216, "(8.5x14)"}, {432, 279, "(11x17)"},   {216, 140, "(5.5x8.5)"},
    {297, 210, "A4"},        {420, 297, "A3"},       {210, 148, "A5"},        {330, 216, "(8.5x13)"},
    {297, 223, "A4 Oversized"}, {297, 225, "A4 Tab"}, {148, 105, "A6"},       {353, 250, "B4"},
    {250, 176, "B5"},        {176, 125, "B6"},       {364, 257, "JIS B4"},    {257, 182, "JIS B5"},
    {182, 128, "JIS B6"},    {152, 102, "EU Postcard"}, {450, 320, "SRA3"},   {127, 76, "(3x5)"},
    {127, 89, "Photo L"},    {178, 127, "(5x7)"},    {178, 140, "(5.5x7)"},   {267, 184, "Executive"},
    {254, 203, "(8x10)"},    {267, 203, "(8x10.5)"}, {279, 229, "(9x11)"},    {381, 279, "(11x15)"},
    {457, 305, "(12x18)"},   {483, 305, "(12x19)"},  {483, 330, "(13x19)"},   {-1, -1, nullptr},
};

// Language strings of the lists.
constexpr int kLangLandscape = 10107, kLangPortrait = 10108, kLangInches = 10147,
              kLangNoSuchTray = 10148, kLangAutoTray = 10149, kLangOtherSize = 10150;

std::string Ini(CTolviAppData& app, int id) { return app.Texts().IniString(id); }
FormatArg M(const std::string& s) { return FormatArg::Markup(s); }

void LowerFirst(std::string& s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
}

// Trays 6-9 numbered one less where the bypass tray 5 is not counted.
int SpokenTrayNumber(CTolviAppData& app, int tray) {
  int model = app.Machine().GetModelIndex();
  return ((model == 0 || model == 8) && tray >= 6 && tray <= 9) ? tray - 1 : tray;
}

// The model index picks the source of the name. One group has a text per tray at listBase + tray,
// two models have a bypass tray named by bypassId, and the remaining cases get text 2109 with the
// tray number.
void TrayNameWith(CTolviAppData& app, int tray, std::string& text, bool lowerFirst, int listBase,
                  int bypassId) {
  if (tray == kAutoTray) {
    text = Ini(app, 2100);
  } else {
    int model = app.Machine().GetModelIndex();
    auto numbered = [&](int number) { return FormatText("%s %d", {M(Ini(app, 2109)), number}); };
    if (model == 0 || model == 2 || model == 3 || model == 4 || model == 5 || model == 8) {
      // Not reported when absent, since a numbered name replaces it: tray 7 on model 0 without its
      // own text is called number 6.
      if (!app.Texts().LoadIniString(listBase + tray, text, false)) text = numbered(SpokenTrayNumber(app, tray));
    } else if ((model == 6 && tray == 4) || (model == 7 && tray == 5)) {
      text = Ini(app, bypassId);
    } else {
      text = numbered(tray);
    }
  }
  if (lowerFirst) LowerFirst(text);
}

int Dist(int a, int b) { return std::abs(a - b); }

}  // namespace

// A row out of range gives the closing entry, so the reference is valid in any case. Its name is
// null and must be checked before use.
const CPaperSize& GetPaperSize(int row) {
  return kPaperSizes[(row >= 0 && row < kPaperSizeCount) ? row : kPaperSizeCount];
}

// Paper colour codes with their language strings, in the order the colour list shows them. The -1
// row closes the table and is not listed.
const CPaperColor kPaperColors[kPaperColorCount + 1] = {
    {0, 10126},  {5, 10127},  {3, 10128},  {1, 10129},  {6, 10130},  {7, 10131},  {8, 10132},
    {9, 10133},  {2, 10134},  {4, 10135},  {10, 10136}, {11, 10137}, {13, 10138}, {14, 10139},
    {15, 10140}, {17, 10141}, {18, 10142}, {19, 10143}, {20, 10144}, {12, 10145}, {-1, 10146}};

// Translates the bits of a status row into the tray's own bits. They are only added, so flags from
// several rows build up; a tray number out of range is ignored.
void ApplyStatusFlags(CTrayTable& table, int tray, int rowFlags) {
  if (tray < 0 || tray >= kTrayCount) return;
  int& f = table[static_cast<size_t>(tray)].flags;
  if (rowFlags & kStatusTrayText2116) f |= kTrayText2116;
  if (rowFlags & kStatusConfirmTray) f |= kTrayConfirm;
  if (rowFlags & kStatusBlocksTray) f |= kTrayBlocked;
  if (rowFlags & kStatusTrayText2117) f |= kTrayText2117;
}

// The smallest priority number wins and a tie goes to the lower tray: priorities 2, 1, 1 give tray
// 1. The result is -1 when no tray is present.
int GetPreferredTray(const CTrayTable& table) {
  int best = -1;
  for (int t = 0; t < kTrayCount; ++t) {
    if (!table[t].Present()) continue;
    if (best == -1 || table[t].priority < table[best].priority) best = t;
  }
  return best;
}

void CopyTrayTable(CTrayTable& dest, const CTrayTable& src) { dest = src; }

// Touches the id alone; sizes, flags and priority keep their old values.
void ResetTrayTable(CTrayTable& table) {
  for (auto& t : table) t.id = -1;
}

// Leaves width and height unset when it returns false.
bool GetTraySize(const CTrayTable& table, int tray, int& width, int& height) {
  if (tray < 0 || tray >= kTrayCount || !table[tray].Present()) return false;
  width = table[tray].width;
  height = table[tray].height;
  return true;
}

bool IsSameSize(const CTrayTable& table, int a, int b) {
  int wa, ha, wb, hb;
  // The two reads must come first in the chain, because the four variables have values only after
  // both succeed. An absent tray is thus not the same size even as itself.
  return GetTraySize(table, a, wa, ha) && GetTraySize(table, b, wb, hb) && wa == wb && ha == hb;
}

// With both flags set, 2116 wins. The text is untouched when neither is.
bool GetTrayFlagText(CTolviAppData& app, const CTrayTable& table, int tray, std::string& text) {
  if (tray < 0 || tray >= kTrayCount) return false;
  if (table[tray].flags & kTrayText2116) {
    text = Ini(app, 2116);
    return true;
  }
  if (table[tray].flags & kTrayText2117) {
    text = Ini(app, 2117);
    return true;
  }
  return false;
}

void DumpMediaSizeRanges(CTolviAppData& app) {
  std::string text;
  char line[96];
  for (int t = 0; t < kTrayCount; ++t) {
    if (const auto& r = app.m_maxRanges[t]) {
      std::snprintf(line, sizeof line, "trayNumber[%d], max: feed[%d], cross[%d]\n", t, r->feed, r->crossFeed);
      text += line;
    }
    if (const auto& r = app.m_minRanges[t]) {
      std::snprintf(line, sizeof line, "trayNumber[%d], min: feed[%d], cross[%d]\n", t, r->feed, r->crossFeed);
      text += line;
    }
  }
  PostLogMessage(LOG_TYPE_TRACE, "CMediaSizeRange Dump", text);
}

// Compares sides a and b with a row's w and l, as given and turned, and returns the better fit,
// measured by its worse side. For 297 and 210 against w 210 and l 297, natural is 87 and turned is
// 0, so the result is 0 with rotated set. A side of -1 is unknown and left out; a tie counts as
// not rotated.
int SizeMatchDistance(int a, int b, int w, int l, bool& rotated) {
  int natural, turned;
  if (a == -1) {
    natural = Dist(l, b);
    turned = Dist(w, b);
  } else if (b == -1) {
    natural = Dist(w, a);
    turned = Dist(l, a);
  } else {
    natural = std::max(Dist(w, a), Dist(l, b));
    turned = std::max(Dist(l, a), Dist(w, b));
  }
  rotated = natural > turned;
  return rotated ? turned : natural;
}

// Orders the sides, then takes the row with the smallest sum of both differences. 280 by 215 gives
// the row 279 by 216 with both differences 1. There is no limit on the distance, so the caller has
// to judge the differences.
int FindNearestPaperSize(int x, int y, int& lengthDiff, int& widthDiff, bool& flag) {
  flag = true;
  if (x > y) std::swap(x, y);
  int best = -1, bestSum = 0;
  for (int r = 0; r < kPaperSizeCount; ++r) {
    int sum = Dist(x, kPaperSizes[r].width) + Dist(y, kPaperSizes[r].length);
    if (best == -1 || sum < bestSum) {
      best = r;
      bestSum = sum;
    }
  }
  if (best != -1) {
    lengthDiff = Dist(y, kPaperSizes[best].length);
    widthDiff = Dist(x, kPaperSizes[best].width);
  }
  return best;
}

namespace {
// Shared by the tolerant and the exact lookup, which differ only in match. A square counts as not
// portrait. Sides that fit no row are given in inches, short side first: 100 by 200 mm passes
// about 3.94 and 7.87.
template <typename Match>
std::string SizeName(CTolviAppData& app, int width, int height, bool& portrait, Match match) {
  portrait = width < height;
  int small = std::min(width, height), large = std::max(width, height);
  for (int r = 0; r < kPaperSizeCount; ++r)
    if (match(small, large, kPaperSizes[r])) return kPaperSizes[r].name;
  return app.Texts().FormatLanguageString(kLangInches, {small / 25.4, large / 25.4});
}
}  // namespace

// Allows 5 mm on the worse side and takes the first such row. 297 by 225 is therefore "A4
// Oversized" here, 2 mm off, while GetPaperSizeNameExact finds "A4 Tab".
std::string FormatPaperSize(CTolviAppData& app, int width, int height, bool& portrait) {
  return SizeName(app, width, height, portrait, [](int s, int l, const CPaperSize& row) {
    bool rotated;
    return SizeMatchDistance(s, l, row.width, row.length, rotated) < 6;
  });
}

std::string GetPaperSizeNameExact(CTolviAppData& app, int width, int height, bool& portrait) {
  return SizeName(app, width, height, portrait,
                  [](int s, int l, const CPaperSize& row) { return s == row.width && l == row.length; });
}

// Returns false for a colour without a text; it is reported and the missing-text wording is put in
// its place.
bool GetPaperColorName(CTolviAppData& app, int colour, std::string& text) {
  return app.Texts().LoadIniString(2300 + colour, text, true);
}

// Type 4 has a plural text of its own, 2499, and type 3 gets an "s". Other types read the same in
// the plural.
void GetPaperTypeName(CTolviAppData& app, int type, std::string& text, bool lowerCase, bool plural) {
  text = Ini(app, plural && type == 4 ? 2499 : 2400 + type);
  if (plural && type == 3) text += "s";
  if (lowerCase)
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The bypass text 2165 is also the list's entry for tray 5, as 2160 + 5. The sentence forms below
// are laid out the same way from 2180.
void GetTrayName(CTolviAppData& app, int tray, std::string& text, bool lowerFirst) {
  TrayNameWith(app, tray, text, lowerFirst, 2160, 2165);
}

void GetTrayNameForSentence(CTolviAppData& app, int tray, std::string& text, bool lowerFirst) {
  TrayNameWith(app, tray, text, lowerFirst, 2180, 2185);
}

// An absent tray gets its own message instead of a size. Paper type 4 has a separate format, 2108,
// which takes the same three values as 2107.
void GetTrayValueText(CTolviAppData& app, int tray, std::string& text) {
  if (tray == kAutoTray) {
    text = Ini(app, 2100);
    return;
  }
  std::string name;
  GetTrayName(app, tray, name, false);
  const CTrayTable& table = app.m_trays;
  if (tray < 0 || tray >= kTrayCount || !table[tray].Present()) {
    text = app.Texts().LoadLanguageString(kLangNoSuchTray);
    return;
  }
  if (table[tray].flags & kTrayText2116) name += Ini(app, 2116);
  else if (table[tray].flags & kTrayText2117) name += Ini(app, 2117);
  bool portrait;
  std::string size = GetPaperSizeNameExact(app, table[tray].width, table[tray].height, portrait);
  text = app.Texts().FormatString(table[tray].paperType == 4 ? 2108 : 2107,
                                  {M(name), M(size), M(Ini(app, portrait ? 2105 : 2106))});
}

// Mode 2 gives a description to be set inside another text. Modes 0 and 1 differ in the wording
// put around the size. Paper type 4 uses shorter formats without colour and type.
void GetTrayDescription(CTolviAppData& app, int tray, std::string& text, int mode) {
  if (tray == kAutoTray) {
    text = Ini(app, 2102);
    return;
  }
  const CTrayTable& table = app.m_trays;
  if (tray < 0 || tray >= kTrayCount || !table[tray].Present()) {
    text = app.Texts().LoadLanguageString(kLangNoSuchTray);
    return;
  }
  const CTray& t = table[tray];
  bool portrait;
  std::string size = GetPaperSizeNameExact(app, t.width, t.height, portrait);
  std::string orientation = Ini(app, portrait ? 2105 : 2106);
  std::string name;
  GetTrayNameForSentence(app, tray, name, false);
  std::string colour = Ini(app, 2300 + t.paperColor);
  std::string type = Ini(app, 2400 + t.paperType);
  if (mode == 2) {
    text = t.paperType == 4
               ? app.Texts().FormatString(2115, {M(size), M(orientation), M(name)})
               : app.Texts().FormatString(2114, {M(type), M(colour), M(size), M(orientation), M(name)});
    // Returned without Sentence, so this form keeps the case its format gives it.
    return;
  }
  // Said alone, a description begins as a sentence, whatever case the tray's name has.
  std::string partA, partB;
  if (mode == 0) {
    std::string flagText;
    // A flagged tray is described by its flag text alone; paper and size are left out.
    if (GetTrayFlagText(app, table, tray, flagText)) {
      text = Sentence(name + flagText);
      return;
    }
    partA = Ini(app, 2110);
    partB = Ini(app, portrait ? 2112 : 2113);
  } else if (mode == 1) {
    // partB stays empty in this mode but is still passed, since the format has a placeholder for
    // it.
    partA = Ini(app, 2111);
  }
  text = Sentence(t.paperType == 4
                      ? app.Texts().FormatString(2104, {M(name), M(partA), M(size), M(orientation), M(partB)})
                      : app.Texts().FormatString(
                            2103, {M(name), M(partA), M(colour), M(type), M(size), M(orientation), M(partB)}));
}

// The result is false only when the earlier selection was to be kept but its tray is no longer
// listed; the default is then selected.
bool FillTrayCombo(CTolviAppData& app, IComboBox& combo, const CTrayTable& table, bool keepSelection,
                   int flags) {
  combo.SetTrayFlags(flags);
  int cur = combo.GetCurSel();
  // Must be read before ResetContent, which empties the list. The tray number is remembered
  // because the index may change with the filters.
  int remembered = cur >= 0 ? combo.GetItemData(cur) : -1;
  combo.ResetContent();
  int autoIndex = -1;
  if (flags & kFillAutoTray) {
    autoIndex = combo.AddString(app.Texts().LoadLanguageString(kLangAutoTray));
    combo.SetItemData(autoIndex, kAutoTray);
  }
  CMachine& m = app.Machine();
  int defIndex = -1, defPriority = 0;
  // plainForm forces the wording with size and orientation, whatever the name-only option and the
  // tray's flags say.
  auto add = [&](int tray, bool plainForm) {
    const CTray& t = table[tray];
    std::string name, text;
    GetTrayName(app, tray, name, false);
    if (!plainForm && (flags & kFillNameOnly)) {
      text = name;
    } else if (!plainForm && (t.flags & kTrayText2116)) {
      text = name + Ini(app, 2116);
    } else if (!plainForm && (t.flags & kTrayText2117)) {
      text = name + Ini(app, 2117);
    } else {
      bool portrait;
      std::string size = GetPaperSizeNameExact(app, t.width, t.height, portrait);
      text = FormatText("%s %s %s%s", {M(name), M(size),
                                       M(app.Texts().LoadLanguageString(portrait ? kLangPortrait : kLangLandscape)),
                                       M(t.paperType == 4 ? " Tr" : "")});
    }
    int i = combo.AddString(text);
    combo.SetItemData(i, tray);
    // Among the listed trays the smallest priority number becomes the default, the first one on a
    // tie.
    if (defIndex == -1 || t.priority < defPriority) {
      defIndex = i;
      defPriority = t.priority;
    }
  };
  for (int tray = 0; tray < kTrayCount; ++tray) {
    const CTray& t = table[tray];
    if (!t.Present()) continue;
    // The filters add up: a tray is listed when it passes each one that is switched on.
    if ((flags & kFillNoInserter) && tray == m.GetInserterTray()) continue;
    if ((flags & kFillConfirmOnly) && !(t.flags & kTrayConfirm)) continue;
    if ((flags & kFillTransparencyOnly) && t.paperType != 4) continue;
    if ((flags & kFillMainOnly) && !m.IsMainTray(tray)) continue;
    add(tray, false);
  }
  // No listed tray holds paper type 4, so the bypass trays that are present are offered instead,
  // in the plain form.
  if ((flags & kFillTransparencyOnly) && defIndex == -1)
    for (int tray = 0; tray < kTrayCount; ++tray)
      if (table[tray].Present() && m.IsBypassTray(tray)) add(tray, true);
  // The automatic entry takes precedence over tray priority as the default.
  if (autoIndex != -1) defIndex = autoIndex;
  if (keepSelection) {
    for (int i = 0; i < combo.GetCount(); ++i)
      if (combo.GetItemData(i) == remembered) {
        combo.SetCurSel(i);
        return true;
      }
  }
  combo.SetCurSel(defIndex);
  return !keepSelection;
}

// Lists the sizes within 5 mm of the measured one, turned or not, after a first entry for another
// size. A side of -1 is unknown. Height 279 and width 218 select the 279 by 216 row, 2 mm off, and
// exact stays false.
int PopulateSizeList(CTolviAppData& app, IComboBox& combo, int height, int width, bool& exact) {
  combo.ResetContent();
  combo.SetItemData(combo.AddString(app.Texts().LoadLanguageString(kLangOtherSize)), -1);
  char line[128];
  std::snprintf(line, sizeof line, "Populate size list called, height %d, width %d", height, width);
  PostLogMessage(LOG_TYPE_TRACE, line);
  // Index 0 belongs to the other-size entry, so best == 0 can also mean that no row has matched
  // yet. This depends on that entry being added first.
  int best = 0, bestDist = 0;
  exact = false;
  for (int r = 0; r < kPaperSizeCount; ++r) {
    const CPaperSize& row = kPaperSizes[r];
    bool rotated;
    int d = SizeMatchDistance(width, height, row.width, row.length, rotated);
    if (d > 5) continue;
    // With the width unknown there are no two sides to compare, so the height is checked against
    // the row's long side.
    std::string orientation =
        width == -1 ? Ini(app, height == row.length ? 2105 : 2106)
                    : app.Texts().LoadLanguageString(height > width ? kLangPortrait : kLangLandscape);
    int i = combo.AddString(FormatText("%s %s", {M(row.name), M(orientation)}));
    combo.SetItemData(i, r);
    std::snprintf(line, sizeof line, "Populate size list, adding %d x %d, %d, ", row.width, row.length,
                  rotated ? 1 : 0);
    PostLogMessage(LOG_TYPE_TRACE, line + orientation);
    if (best == 0 || d < bestDist) {
      best = i;
      bestDist = d;
    }
  }
  exact = best != 0 && bestDist == 0;
  combo.SetCurSel(best);
  return best;
}

// Offers each size in both orientations, as far as the height of the entry is within largestSide.
// With a limit of 300, A3 appears only as landscape, 297 high and 420 wide.
int PopulateSizeListBothOrientations(CTolviAppData& app, IComboBox& combo, int height, int width,
                                     int largestSide) {
  combo.ResetContent();
  combo.SetItemData(combo.AddString(app.Texts().LoadLanguageString(kLangOtherSize)), -1);
  char line[128];
  std::snprintf(line, sizeof line, "Populate size list called, height %d, width %d", height, width);
  PostLogMessage(LOG_TYPE_TRACE, line);
  // Compares without turning the row, because the turned form is an entry of its own.
  auto distance = [](int rowHeight, int rowWidth, int h, int w) {
    if (w == -1) return Dist(rowHeight, h);
    if (h == -1) return Dist(rowWidth, w);
    return std::max(Dist(rowHeight, h), Dist(rowWidth, w));
  };
  int best = -1, bestDist = 0;
  auto add = [&](int r, int rowHeight, int rowWidth, int orientationId) {
    const std::string orientation = Ini(app, orientationId);
    int i = combo.AddString(FormatText("%s %s", {M(kPaperSizes[r].name), M(orientation)}));
    combo.SetItemData(i, r);
    std::snprintf(line, sizeof line, "Populate size list, adding %d x %d, ", rowWidth, rowHeight);
    PostLogMessage(LOG_TYPE_TRACE, line + orientation);
    int d = distance(rowHeight, rowWidth, height, width);
    if (best == -1 || d < bestDist) {
      best = i;
      bestDist = d;
    }
  };
  for (int r = 0; r < kPaperSizeCount; ++r) {
    const CPaperSize& row = kPaperSizes[r];
    if (row.length <= largestSide) add(r, row.length, row.width, 2105);
    if (row.length != row.width && row.width <= largestSide) add(r, row.width, row.length, 2106);
  }
  // Only an exact fit is selected; a near one falls back to the other-size entry at index 0.
  int sel = (best != -1 && bestDist == 0) ? best : 0;
  combo.SetCurSel(sel);
  return sel;
}

void FillPaperColorCombo(CTolviAppData& app, IComboBox& combo, int colour) {
  combo.ResetContent();
  for (int i = 0; i < kPaperColorCount; ++i) {
    int at = combo.AddString(app.Texts().LoadLanguageString(kPaperColors[i].langId));
    combo.SetItemData(at, kPaperColors[i].code);
    // A colour code that is not in the table leaves the selection unset here.
    if (kPaperColors[i].code == colour) combo.SetCurSel(at);
  }
}

// The machine's types are read up to the one with code -1. The given type is selected only if the
// tray allows it, since others are not listed.
void FillPaperTypeCombo(CTolviAppData& app, IComboBox& combo, int type, int tray) {
  combo.ResetContent();
  for (const auto& t : app.Machine().GetPaperTypes()) {
    if (t.code == -1) break;
    if (!app.Machine().IsPaperTypeAllowed(tray, t.code)) continue;
    int at = combo.AddString(t.name);
    combo.SetItemData(at, t.code);
    if (t.code == type) combo.SetCurSel(at);
  }
}

}  // namespace ui
