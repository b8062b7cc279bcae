// Machine profiles, status maps and the paper and tray catalogue.
#include "UiFixture.h"
#include "ui/StatusMaps.h"
#include "ui/Trays.h"

using namespace uitest;
using ui::Family;

// Builds the UI for a machine brand and checks what its profile and the catalogue functions
// answer: tray roles, size limits, paper types, reactions to status codes, and the names and lists
// shown for trays and sizes. Build(brand) picks the profile; a test then writes the state it needs
// straight into app_, model_ or window_ and asks again. Machine() is fetched anew after a Build,
// because the profile follows the brand. Expected texts such as <2109> show the id of the chosen
// string instead of its wording, so a test can tell which string was picked.
class MachineTest : public UiFixture {};

TEST_F(MachineTest, BrandLetterChoosesFamily) {
  // "Z" and the empty string stand for letters without a family of their own; both must fall back
  // to Quarn, the family of "B" and "R".
  const std::pair<const char*, Family> cases[] = {
      {"B", Family::Quarn}, {"R", Family::Quarn}, {"L", Family::Ferlo}, {"S", Family::Talmo},
      {"A", Family::Drust}, {"P", Family::Wexal}, {"X", Family::Pradow}, {"J", Family::Ostel},
      {"N", Family::Hembry}, {"M", Family::Civra}, {"Z", Family::Quarn}, {"", Family::Quarn}};
  for (auto& [brand, family] : cases) {
    Build(brand);
    EXPECT_EQ(app_.Machine().GetFamily(), family) << brand;
    // The model index is the enum value itself, so reordering Family changes the index too.
    EXPECT_EQ(app_.Machine().GetModelIndex(), static_cast<int>(family)) << brand;
  }
}

TEST_F(MachineTest, ConstantOperationsPerFamily) {
  struct Row {
    const char* brand;
    int bypass, staple;
    // bypassOnly tells whether the two tray roles are kept apart. In the rows where it is false,
    // "L" and "S", tray 1 also counts as a bypass tray and the bypass tray also counts as a main
    // tray.
    bool bypassOnly, reports, imaged, reportsSize;
    int inserter;
  } rows[] = {
      {"B", 5, 278, true, true, true, true, 6},    {"L", 5, 215, false, false, false, true, 6},
      {"S", 5, 216, false, false, false, false, 8}, {"A", 5, 278, true, true, true, true, 6},
      {"P", 5, 278, true, true, false, false, 8},  {"X", 5, 278, true, true, false, false, 8},
      {"J", 4, 278, true, true, false, false, 6},  {"N", 5, 278, true, true, false, false, 8},
      {"M", 5, 278, true, true, false, false, 8},
  };
  for (const auto& r : rows) {
    Build(r.brand);
    ui::CMachine& m = app_.Machine();
    SCOPED_TRACE(r.brand);
    EXPECT_EQ(m.GetBypassTray(), r.bypass);
    EXPECT_EQ(m.GetCustomSizeTray(), r.bypass);
    EXPECT_EQ(m.GetMinDualStapleWidth(), r.staple);
    EXPECT_TRUE(m.IsBypassTray(r.bypass));
    // For "B" the row has true, so tray 1 must not be a bypass tray; for "L" it has false, so the
    // same call must return true.
    EXPECT_EQ(m.IsBypassTray(1), !r.bypassOnly);
    EXPECT_EQ(m.IsMainTray(r.bypass), !r.bypassOnly);
    EXPECT_TRUE(m.IsMainTray(1));
    EXPECT_EQ(m.ReportsRequiredResources(), r.reports);
    EXPECT_EQ(m.SupportsImagedDividers(), r.imaged);
    EXPECT_EQ(m.BypassReportsSize(), r.reportsSize);
    EXPECT_EQ(m.GetInserterTray(), r.inserter);
  }
}

TEST_F(MachineTest, SizeLimits) {
  // brand, slot (0 max feed, 1 max cross, 2 min feed, 3 min cross), tray, submit, entry
  struct Row {
    const char* brand;
    // submit is the answer for the argument true, entry for false. Where the two differ, entry is
    // 1 wider: "B" tray 5 allows 297 across on submit but 298 on entry, and its minimum of 105
    // becomes 104. Other limits, such as 305 for "L" tray 3, are the same in both. Some trays
    // answer -1 or 0 instead of a size, and those values come back unchanged for both arguments.
    int slot, tray, submit, entry;
  } rows[] = {
      {"B", 0, 1, 432, 432}, {"B", 1, 5, 297, 298}, {"B", 2, 2, 140, 139}, {"B", 3, 5, 105, 104},
      {"B", 3, 1, 180, 179}, {"B", 0, 3, -1, -1},   {"A", 1, 2, 297, 298}, {"L", 0, 5, 457, 458},
      {"L", 1, 3, 305, 305}, {"L", 2, 4, 203, 203}, {"L", 3, 5, 102, 101}, {"L", 0, 7, -1, -1},
      {"S", 0, 5, 483, 483}, {"S", 1, 5, 320, 321}, {"S", 2, 1, 210, 209}, {"S", 3, 5, 98, 98},
      {"P", 2, 8, 180, 179}, {"X", 3, 5, 105, 104}, {"J", 3, 4, 105, 104}, {"J", 2, 6, 180, 179},
      {"J", 0, 5, 0, 0},     {"N", 1, 5, 297, 298}, {"N", 3, 8, 180, 179}, {"M", 2, 8, 0, 0},
      {"M", 3, 5, 105, 104},
  };
  for (const auto& r : rows) {
    Build(r.brand);
    ui::CMachine& m = app_.Machine();
    // Turns the slot number of a row into one of the four getters, so that a single table can
    // cover them all; slot 3 is the default branch.
    auto get = [&](bool s) {
      switch (r.slot) {
        case 0: return m.GetMaxFeedSize(r.tray, s);
        case 1: return m.GetMaxCrossFeedSize(r.tray, s);
        case 2: return m.GetMinFeedSize(r.tray, s);
        default: return m.GetMinCrossFeedSize(r.tray, s);
      }
    };
    EXPECT_EQ(get(true), r.submit) << r.brand << " slot " << r.slot << " tray " << r.tray;
    EXPECT_EQ(get(false), r.entry) << r.brand << " slot " << r.slot << " tray " << r.tray;
  }
}

TEST_F(MachineTest, RuntimeRangesOverrideWhereReported) {
  Build("N");
  ui::CMachine& m = app_.Machine();
  // The first value is the cross-feed size and the second the feed size. Only the feed size of 480
  // is usable here, so the two limits of one range are judged separately.
  app_.m_maxRanges[5] = std::make_unique<ui::CMediaSizeRange>(ui::CMediaSizeRange{0, 480, {}});
  EXPECT_EQ(m.GetMaxFeedSize(5, true), 480);
  // A reported limit is used as it is for entry too, without the extra 1 that the fixed limits may
  // have.
  EXPECT_EQ(m.GetMaxFeedSize(5, false), 480);
  EXPECT_EQ(m.GetMaxCrossFeedSize(5, true), 297);  // 0 is not reported
  // An absent size (-1) is not a limit either.
  app_.m_minRanges[5] = std::make_unique<ui::CMediaSizeRange>(ui::CMediaSizeRange{-1, -1, {}});
  EXPECT_EQ(m.GetMinCrossFeedSize(5, true), 105);
  // With nothing usable reported, the fixed entry limit of 139 applies again, 1 below the submit
  // limit.
  EXPECT_EQ(m.GetMinFeedSize(5, false), 139);
  // A family with fixed limits ignores ranges.
  Build("B");
  app_.m_maxRanges[5] = std::make_unique<ui::CMediaSizeRange>(ui::CMediaSizeRange{350, 480, {}});
  // The range offers 480, yet the fixed 432 of "B" must win.
  EXPECT_EQ(app_.Machine().GetMaxFeedSize(5, true), 432);
}

TEST_F(MachineTest, PaperTypes) {
  struct Row {
    const char* brand;
    // The answer depends on brand, tray and code together: code 6 is allowed in tray 5 of "S" but
    // not in its tray 1, and for "J" in tray 4, its bypass tray, but not in tray 5.
    int tray, code;
    bool allowed;
  } rows[] = {
      {"S", 5, 6, true},  {"S", 1, 6, false}, {"L", 2, 6, true},  {"B", 5, 6, true},
      {"B", 1, 6, false}, {"J", 4, 6, true},  {"J", 5, 6, false}, {"S", 5, 48, true},
      {"S", 2, 42, false}, {"B", 3, 39, true}, {"L", 1, 39, false}, {"B", 1, 2, false},
  };
  for (const auto& r : rows) {
    Build(r.brand);
    EXPECT_EQ(app_.Machine().IsPaperTypeAllowed(r.tray, r.code), r.allowed)
        << r.brand << " tray " << r.tray << " code " << r.code;
  }
  Build("S");
  const auto& types = app_.Machine().GetPaperTypes();
  // The count includes the closing entry with code -1. It is asserted, not just expected, because
  // the next lines index into the list.
  ASSERT_EQ(types.size(), 28u);
  EXPECT_EQ(types.back().code, -1);
  EXPECT_EQ(types[4].code, 42);
  EXPECT_EQ(types[4].name, texts_->LoadLanguageString(10083));
  EXPECT_EQ(&types, &app_.Machine().GetPaperTypes());  // built once
  // Both entries of a doubled code are offered; the later one ends selected.
  FakeCombo c;
  ui::FillPaperTypeCombo(app_, c, 42, 5);
  int n42 = 0;
  for (int d : c.Data()) n42 += d == 42;
  EXPECT_EQ(n42, 2);
  EXPECT_EQ(c.GetItemData(c.sel), 42);
  // The item data is 42 for both entries, so only the text tells them apart: the entry at index 4
  // of the type list is named by string 10083, while the selected one must carry 10102.
  EXPECT_EQ(c.GetLBText(c.sel), texts_->LoadLanguageString(10102));
}

TEST_F(MachineTest, StatusMapLookup) {
  Build("B");
  const ui::CStatusMap* map = app_.Machine().GetStatusMap();
  // The three numbers are chain, link and extension, the same key that the rows of the reaction
  // test below use.
  const ui::CStatusMap* r = ui::FindStatusMapEntry(map, 1, 510, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, 0x01);  // the first of two rows
  r = ui::FindStatusMapEntry(map, 5, 525, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->textId, 10046);
  EXPECT_EQ(ui::FindStatusMapEntry(map, 99, 1, 1), nullptr);
  // The map ends with a row whose chain is -1. A search for -1 must not hand out that end row as a
  // match.
  EXPECT_EQ(ui::FindStatusMapEntry(map, -1, -1, -1), nullptr);
  // Wexal and Pradow carry one map.
  Build("P");
  // This pointer is still read after the next Build, so a status map has to outlive the profile
  // that returned it.
  const ui::CStatusMap* w = app_.Machine().GetStatusMap();
  Build("X");
  const ui::CStatusMap* p = app_.Machine().GetStatusMap();
  for (; w->chain != -1; ++w, ++p) EXPECT_EQ(w->textId, p->textId);
  // Both pointers advanced together, so finding the end row here shows that the two maps have the
  // same length.
  EXPECT_EQ(p->chain, -1);
}

TEST_F(MachineTest, StatusCodeReactions) {
  struct Row {
    const char* brand;
    int chain, link, ext;
    bool set;
    const char* expect;  // feeder flag, override, warning, then the window's calls
  } rows[] = {
      {"B", 5, 530, 0, true, "F-- ApplyFeederLimits"},
      {"B", 5, 536, 0, false, "--- CheckOriginalInputForFeeder"},
      {"B", 5, 536, 0, true, "-O- "},
      {"B", 10, 505, 0, true, "--W "},
      {"B", 5, 525, 0, true, "--- "},
      {"A", 5, 530, 0, true, "F-- ApplyFeederLimits"},
      {"L", 5, 535, 0, true, "F-- ApplyFeederLimits"},
      {"L", 22, 511, 4, true, "--- SpeakMissingResources"},
      {"S", 5, 512, 0, true, "-O- "},
      {"J", 71, 530, 0, true, "--- "},
      {"J", 10, 505, 0, true, "--- "},
      {"M", 5, 501, 0, true, "-O- "},
      {"M", 22, 511, 4, true, "--- "},
      {"N", 5, 525, 0, false, "--- "},
  };
  for (const auto& r : rows) {
    Build(r.brand);
    // The job state is set after Build and before the code is processed, so all rows run under the
    // same state, 4.
    model_->m_nJobState = 4;
    // Calls recorded during Build would otherwise end up in the compared string.
    window_.calls.clear();
    app_.m_bFeederFlag = app_.m_bFeederOverride = app_.m_bStartJobWarning = false;
    ui::CStatusMap row{r.chain, r.link, r.ext, 1, 0, 2, 3, 0, -1};
    // This row clears a code, so the flag has to be set beforehand; the expected "---" then shows
    // that the clear took it away.
    if (r.chain == 5 && r.link == 525 && std::string(r.brand) == "N") app_.m_bFeederFlag = true;
    LogCapture logs;
    app_.Machine().ProcessStatusCode(row, r.set);
    // Gives three flag characters, a space and then the window's calls with nothing between them.
    // Without calls the string still ends in the space, which is why rows such as "-O- " have one.
    std::string got = std::string(app_.m_bFeederFlag ? "F" : "-") + (app_.m_bFeederOverride ? "O" : "-") +
                      (app_.m_bStartJobWarning ? "W" : "-") + " ";
    for (auto& c : window_.calls) got += c;
    EXPECT_EQ(got, r.expect) << r.brand << " " << r.chain << "/" << r.link << "/" << r.ext;
    // For this brand the code changes no flag and calls nothing, so the log line is the only sign
    // that it arrived.
    if (std::string(r.brand) == "B" && r.link == 525) {
      EXPECT_TRUE(logs.Has("Missing Chain and Link 5 525"));
    }
  }
}

TEST_F(MachineTest, FerloOriginalInput) {
  Build("L");
  // With neither an original input in the window nor the feeder override set, Ferlo refuses. The
  // steps below switch on one condition at a time to show that either is enough.
  EXPECT_FALSE(app_.Machine().IsOriginalInputAllowed());
  window_.originalInput = 1;
  EXPECT_TRUE(app_.Machine().IsOriginalInputAllowed());
  window_.originalInput = 0;
  app_.m_bFeederOverride = true;
  EXPECT_TRUE(app_.Machine().IsOriginalInputAllowed());
  app_.m_bFeederOverride = false;
  Build("B");
  // Both conditions are off again here, so "B" allows it without them.
  EXPECT_TRUE(app_.Machine().IsOriginalInputAllowed());
}

TEST_F(MachineTest, ShouldAnnounceClear) {
  Build("B");
  ui::CStatusMessage confirm{7, 501, 0, 50, 10011, 11011, 0x06, 1, false};
  // Only the state of tray 1 changes between the two checks: state 2 holds the announcement back
  // and state 0 lets it through.
  app_.m_trays[1].state = 2;
  EXPECT_FALSE(app_.Machine().ShouldAnnounceClear(confirm));
  app_.m_trays[1].state = 0;
  EXPECT_TRUE(app_.Machine().ShouldAnnounceClear(confirm));
  ui::CStatusMessage feeder{5, 535, 0, 50, 1, 2, 0, -1, false};
  // heldWhileJob marks the brands that keep quiet about this cleared code while the job state is
  // 4. At job state 0 all five announce it.
  for (auto [brand, heldWhileJob] : {std::pair{"P", false}, {"L", true}, {"S", true}, {"M", true}, {"N", false}}) {
    Build(brand);
    model_->m_nJobState = 4;
    EXPECT_EQ(app_.Machine().ShouldAnnounceClear(feeder), !heldWhileJob) << brand;
    model_->m_nJobState = 0;
    EXPECT_TRUE(app_.Machine().ShouldAnnounceClear(feeder)) << brand;
  }
}

// ---- catalogue -------------------------------------------------------------------------------

TEST_F(MachineTest, PaperSizeNames) {
  Build("B");
  bool portrait = true;
  // 8.5 by 11 inches is about 216 by 279 mm, so a size some 4 mm short both ways still gets the
  // name. The last argument returns the orientation, and swapping the sides turns it to false.
  EXPECT_EQ(ui::FormatPaperSize(app_, 212, 276, portrait), "(8.5x11)");
  EXPECT_TRUE(portrait);
  EXPECT_EQ(ui::FormatPaperSize(app_, 276, 212, portrait), "(8.5x11)");
  EXPECT_FALSE(portrait);
  // A size near no known one is written in inches, here about 3.94 by 3.94.
  EXPECT_EQ(ui::FormatPaperSize(app_, 100, 100, portrait),
            ui::FormatText(texts_->LoadLanguageString(10147), {100 / 25.4, 100 / 25.4}));
  EXPECT_EQ(ui::GetPaperSizeNameExact(app_, 210, 297, portrait), "A4");
  // The exact variant has no tolerance: 1 mm more than A4 already gives the size in inches.
  EXPECT_EQ(ui::GetPaperSizeNameExact(app_, 211, 297, portrait),
            ui::FormatText(texts_->LoadLanguageString(10147), {211 / 25.4, 297 / 25.4}));
  int ld, wd;
  bool flag = false;
  // The sides are swapped against A4, so both differences are 0 and the flag reports the turn. It
  // starts as false, so true can only come from the call.
  EXPECT_EQ(ui::FindNearestPaperSize(297, 210, ld, wd, flag), 4);
  EXPECT_EQ(ld, 0);
  EXPECT_EQ(wd, 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(ui::FindNearestPaperSize(300, 225, ld, wd, flag), 9);
  EXPECT_EQ(ld, 3);
  EXPECT_EQ(wd, 0);
  bool rotated;
  EXPECT_EQ(ui::SizeMatchDistance(297, 210, 210, 297, rotated), 0);
  EXPECT_TRUE(rotated);
  // A side of -1 is left out of the comparison. What remains is 300 against 297, a distance of 3,
  // which beats 300 against 210 in the turned position.
  EXPECT_EQ(ui::SizeMatchDistance(-1, 300, 210, 297, rotated), 3);
  EXPECT_FALSE(rotated);
}

TEST_F(MachineTest, PopulateSizeList) {
  Build("B");
  FakeCombo c;
  bool exact = false;
  // The second size is -1 and so leaves that side open: A4 matches with its short side of 210 and
  // A5 with its long one. The first match, after the leading item with data -1, is selected.
  int sel = ui::PopulateSizeList(app_, c, 210, -1, exact);
  EXPECT_EQ(c.Texts(), (std::vector<std::string>{texts_->LoadLanguageString(10150), "A4 <2106>", "A5 <2105>"}));
  EXPECT_EQ(c.Data(), (std::vector<int>{-1, 4, 6}));
  EXPECT_EQ(sel, 1);
  EXPECT_TRUE(exact);
  sel = ui::PopulateSizeList(app_, c, 1000, 1000, exact);
  EXPECT_EQ(sel, 0);
  // exact was true from the call before, so the function has to write false itself when nothing
  // matches.
  EXPECT_FALSE(exact);
  sel = ui::PopulateSizeListBothOrientations(app_, c, 297, 210, 297);
  EXPECT_EQ(c.GetLBText(sel), "A4 <2105>");
  // 1 mm off is no match here, and the selection falls back to item 0.
  sel = ui::PopulateSizeListBothOrientations(app_, c, 296, 210, 297);
  EXPECT_EQ(sel, 0);
}

TEST_F(MachineTest, TrayNames) {
  Build("B");
  std::string t;
  ui::GetTrayName(app_, 7, t, false);
  EXPECT_EQ(t, "<2109> 6");  // the bypass tray is not counted
  ui::GetTrayName(app_, 5, t, false);
  EXPECT_EQ(t, "<2165>");  // [Strings] 2165 is the list name of tray 5
  ui::GetTrayName(app_, 999, t, true);
  EXPECT_EQ(t, "<2100>");
  Build("J");
  // Tray 4 is the bypass tray of "J" and gets the same string as tray 5 of "B".
  ui::GetTrayName(app_, 4, t, false);
  EXPECT_EQ(t, "<2165>");
  // The sentence form keeps the tray's own number; the bypass tray below it is not taken off as in
  // the list name.
  ui::GetTrayNameForSentence(app_, 7, t, false);
  EXPECT_EQ(t, "<2109> 7");
  Build("L");
  // Tray 5 is the bypass tray of "L" as well, but this family numbers it like the others.
  ui::GetTrayName(app_, 5, t, false);
  EXPECT_EQ(t, "<2109> 5");
  Build("B", false);
  ui::GetTrayName(app_, 2, t, true);
  EXPECT_EQ(t, "tray 2");
}

TEST_F(MachineTest, TrayTextsAndDescriptions) {
  Build("B");
  // After the two sizes come paper type, colour and priority. Type 0 and colour 3 appear below as
  // strings 2400 and 2303, the code added to a base.
  SetTray(1, 210, 297, 0, 3, 2);
  SetTray(2, 297, 210, 4, 0, 1);
  std::string t;
  ui::GetTrayValueText(app_, 1, t);
  EXPECT_EQ(t, "<2107 <2109> 1 A4 <2105>>");
  ui::GetTrayValueText(app_, 2, t);
  EXPECT_EQ(t, "<2108 <2109> 2 A4 <2106>>");
  ui::GetTrayValueText(app_, 3, t);
  EXPECT_EQ(t, texts_->LoadLanguageString(10148));
  // The last argument picks the sentence pattern: 1 gives string 2103 and 2 gives 2114, with the
  // same parts in another order.
  ui::GetTrayDescription(app_, 1, t, 1);
  EXPECT_EQ(t, "<2103 <2181> <2111> <2303> <2400> A4 <2105> >");
  ui::GetTrayDescription(app_, 1, t, 2);
  EXPECT_EQ(t, "<2114 <2400> <2303> A4 <2105> <2181>>");
  // Tray 2 holds paper type 4, which has a pattern of its own, 2104, without colour and type.
  ui::GetTrayDescription(app_, 2, t, 0);
  EXPECT_EQ(t, "<2104 <2182> <2110> A4 <2106> <2113>>");
  // With this flag the description is just the tray name and string 2117; size, type and colour
  // are dropped.
  app_.m_trays[1].flags = ui::kTrayText2117;
  ui::GetTrayDescription(app_, 1, t, 0);
  EXPECT_EQ(t, "<2181><2117>");
  ui::GetTrayDescription(app_, 42, t, 0);
  EXPECT_EQ(t, texts_->LoadLanguageString(10148));
  std::string type;
  ui::GetPaperTypeName(app_, 3, type, true, true);
  EXPECT_EQ(type, "<2403>s");
  Build("B", false);
  // With the real wording, the plural of type 4 is more than an added "s".
  ui::GetPaperTypeName(app_, 4, type, true, true);
  EXPECT_EQ(type, "transparencies");
}

TEST_F(MachineTest, FillTrayCombo) {
  Build("B");
  // The last value is the priority, so trays 1, 2, 5 and 6 get 9, 8, 5 and 4, and tray 6 comes
  // first by priority.
  for (int t : {1, 2, 5, 6}) SetTray(t, 210, 297, 0, 0, 10 - t);
  FakeCombo c;
  EXPECT_TRUE(ui::FillTrayCombo(app_, c, app_.m_trays, false, 0x21));
  EXPECT_EQ(c.Data(), (std::vector<int>{999, 1, 2, 5}));  // tray 6 is the inserter
  EXPECT_EQ(c.sel, 0);
  EXPECT_EQ(c.trayFlags, 0x21);
  ui::FillTrayCombo(app_, c, app_.m_trays, false, 0);
  EXPECT_EQ(c.GetItemData(c.sel), 6);  // lowest priority value
  EXPECT_EQ(c.GetLBText(0), "<2109> 1 A4 " + texts_->LoadLanguageString(10108));
  // Kept selection, then one that is gone.
  c.sel = 1;
  EXPECT_TRUE(ui::FillTrayCombo(app_, c, app_.m_trays, true, 0));
  EXPECT_EQ(c.GetItemData(c.sel), 2);
  // An id of -1 takes the tray out of the list. Its selection cannot be kept, so the call returns
  // false and selects by priority again.
  app_.m_trays[2].id = -1;
  EXPECT_FALSE(ui::FillTrayCombo(app_, c, app_.m_trays, true, 0));
  EXPECT_EQ(c.GetItemData(c.sel), 6);
  // No transparencies loaded: the bypass trays instead.
  ui::FillTrayCombo(app_, c, app_.m_trays, false, 0x02);
  EXPECT_EQ(c.Data(), (std::vector<int>{5}));
  // Type 4 in tray 1 ends the fallback to the bypass tray, and only this tray is listed.
  app_.m_trays[1].paperType = 4;
  ui::FillTrayCombo(app_, c, app_.m_trays, false, 0x02);
  EXPECT_EQ(c.Data(), (std::vector<int>{1}));
  EXPECT_EQ(c.GetLBText(0), "<2109> 1 A4 " + texts_->LoadLanguageString(10108) + " Tr");
  // Confirm-only and main-only.
  app_.m_trays[5].flags = ui::kTrayConfirm;
  ui::FillTrayCombo(app_, c, app_.m_trays, false, 0x08);
  EXPECT_EQ(c.Data(), (std::vector<int>{5}));
  ui::FillTrayCombo(app_, c, app_.m_trays, false, 0x04 | 0x10);
  // Tray 2 is still out because of its id, and tray 5 is the bypass tray, which leaves 1 and 6.
  EXPECT_EQ(c.Data(), (std::vector<int>{1, 6}));
  EXPECT_EQ(c.GetLBText(0), "<2109> 1");
}

TEST_F(MachineTest, ColourList) {
  Build("B");
  FakeCombo c;
  ui::FillPaperColorCombo(app_, c, 3);
  EXPECT_EQ(c.GetCount(), 20);
  EXPECT_EQ(c.GetItemData(0), 0);
  EXPECT_EQ(c.GetItemData(c.sel), 3);
  EXPECT_EQ(c.GetLBText(c.sel), texts_->LoadLanguageString(10128));
}
