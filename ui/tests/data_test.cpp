// The shipped texts and status maps: they load, hold every id the UI uses, with the values each
// caller passes, and every map row's texts.
#include <cctype>
#include <cstdio>
#include <map>

#include "UiFixture.h"
#include "platform/profile.h"
#include "ui/StatusMaps.h"
#include "ui/Trays.h"

using namespace uitest;

namespace {
std::vector<int> UsedIniIds() {
  std::vector<int> ids = {3, 17, 18, 19, 22, 23, 69, 118, 98, 119, 125, 126, 127, 105, 113};
  for (int i : {2100, 2165, 2185, 2499, 2600, 2700, 2800}) ids.push_back(i);
  for (int i = 2102; i <= 2117; ++i) ids.push_back(i);
  for (int i : {71, 72, 73, 74, 75, 83, 84, 88, 89}) ids.push_back(i);
  for (int i = 2180; i <= 2189; ++i) ids.push_back(i);
  for (int i = 2200; i <= 2205; ++i) ids.push_back(i);
  for (int i = 2250; i <= 2255; ++i) ids.push_back(i);
  for (int i = 0; i < ui::kPaperColorCount; ++i) ids.push_back(2300 + ui::kPaperColors[i].code);
  return ids;
}
std::vector<int> UsedLanguageIds() {
  std::vector<int> ids = {10212, 10213, 10216};
  for (int i = 10078; i <= 10108; ++i) ids.push_back(i);
  for (int i = 10110; i <= 10123; ++i) ids.push_back(i);
  for (int i = 10126; i <= 10150; ++i) ids.push_back(i);
  for (int i = 10157; i <= 10165; ++i) ids.push_back(i);
  return ids;
}
}  // namespace

class DataTest : public UiFixture {};

TEST_F(DataTest, ShippedFilesLoadClean) {
  std::vector<std::string> problems;
  win::SetProfileProblemSink([&](const std::string& p) { problems.push_back(p); });
  LogCapture logs;
  Build("B", false);
  std::string s;
  EXPECT_TRUE(texts_->LoadIniString(3, s, true));
  EXPECT_FALSE(texts_->ReadIniSection("MainHelp").empty());
  EXPECT_FALSE(texts_->ReadIniSection("MainShortcuts").empty());
  ui::COptions o(std::string(COPIER_BIN_DIR) + "/TolviConfig.ini");
  o.Load({});
  EXPECT_TRUE(o.m_bSpeech);
  EXPECT_FALSE(o.m_bWarningTone);
  win::SetProfileProblemSink(nullptr);
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_FALSE(logs.Has("Language strings", LOG_TYPE_ERROR));
}

TEST_F(DataTest, EveryUsedIdExistsWithItsCallersValues) {
  Build("B", false);
  std::string s;
  for (int id : UsedIniIds()) EXPECT_TRUE(texts_->LoadIniString(id, s, false)) << id;
  for (int id : UsedLanguageIds()) EXPECT_TRUE(texts_->Language().Has(id)) << id;
  // Paper types of every family.
  for (const char* b : {"B", "L", "S"}) {
    Build(b, false);
    for (const auto& t : app_.Machine().GetPaperTypes())
      if (t.code != -1) {
        EXPECT_TRUE(texts_->LoadIniString(2400 + t.code, s, false)) << t.code;
      }
  }
  // Formats: every [Strings] text and language string.
  for (const std::string& line : win::GetProfileSectionLines("Strings", ShippedIni())) {
    size_t eq = line.find('=');
    int id = std::stoi(line.substr(0, eq));
    std::string kinds, why;
    ASSERT_TRUE(ui::FormatKinds(line.substr(eq + 1), kinds, &why)) << line << ": " << why;
    EXPECT_TRUE(ui::FormatSuitsCallers(ui::FormattedIniStrings(), id, kinds)) << line;
  }
  for (const auto& [id, text] : texts_->Language().All()) {
    // The reduce/enlarge list's percentages are shown as they stand, never formatted.
    if (id >= 10174 && id <= 10180) continue;
    std::string kinds;
    ASSERT_TRUE(ui::FormatKinds(text, kinds)) << id;
    EXPECT_TRUE(ui::FormatSuitsCallers(ui::FormattedLanguageStrings(), id, kinds)) << id << "=" << text;
  }
}

TEST_F(DataTest, StatusMapsAgreeWithTheTexts) {
  std::string s;
  for (const char* b : {"B", "L", "S", "A", "P", "X", "J", "N", "M"}) {
    Build(b, false);
    const ui::CStatusMap* map = app_.Machine().GetStatusMap();
    int rows = 0;
    for (const ui::CStatusMap* r = map; r->chain != -1; ++r, ++rows) {
      for (int id : {r->textId, r->clearTextId, r->blockingTextId})
        EXPECT_TRUE(texts_->LoadIniString(id, s, false)) << b << " " << id;
      if (r->altTextId) {
        EXPECT_TRUE(texts_->LoadIniString(r->altTextId, s, false)) << b << " " << r->altTextId;
      }
      EXPECT_GE(r->tray, -1);
      EXPECT_LT(r->tray, ui::kTrayCount);
    }
    EXPECT_GT(rows, 0);
    // The simulated copier's codes.
    EXPECT_TRUE(ui::FindStatusMapEntry(map, 7, 100, 0)) << b;
    EXPECT_TRUE(ui::FindStatusMapEntry(map, 1, 500, 0)) << b;
  }
}

namespace {
// Every reason a copier gives for refusing a job, but 25 (success).
std::vector<int> JobRefusalReasons() {
  std::vector<int> r;
  for (int i = 0; i <= 64; ++i)
    if (i != 25 && i != 28 && i != 47 && i != 48) r.push_back(i);
  return r;
}
bool Contains(const std::string& text, const std::string& part) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}
}  // namespace

// What a user can hear: every [Strings] text is a sentence of its own words, never a code or the
// missing-text fallback.
TEST_F(DataTest, EveryShippedTextSaysWhatHappens) {
  Build("B", false);
  const std::string missing = texts_->LoadLanguageString(ui::kLangMissingText);
  for (const std::string& line : win::GetProfileSectionLines("Strings", ShippedIni())) {
    EXPECT_FALSE(Contains(line, "copier condition")) << line;
    EXPECT_FALSE(Contains(line, missing)) << line;
  }
  std::string s;
  for (int jve : JobRefusalReasons()) EXPECT_TRUE(texts_->LoadIniString(2800 + jve, s, false)) << jve;
  // Each control a user can reach has the four keys F3, F4 and F5 read; the user-number window's
  // controls among them.
  for (int id : {1000, 1003, 1004, 1005, 1006, 1008, 1011, 1012, 1013, 1014, 1101, 1104, 1106, 1108, 1110,
                 1112, 1202, 1204, 1206, 1209, 1212, 1301, 1302, 1402, 1415, 1411, 1404, 1413, 1406, 1407,
                 1408, 1410, 1502, 1504, 1506, 1508, 1511, 1514, 1516, 1517, 1518, 1702, 1704, 1706, 1053,
                 1054, 1055, 1056, 1707, 1708, 1709, 1602, 1604, 1605, 1606, 1607, 1051, 1}) {
    char section[16];
    std::snprintf(section, sizeof section, "Str%05d", id);
    for (const char* key : {"Name", "Type", "Brief", "Verbose"})
      EXPECT_TRUE(texts_->ReadIniString(section, key, "", s, 4096, false)) << section << " " << key;
  }
  EXPECT_TRUE(missingReports_.empty());
}

// Phrases filled into sentences read as part of them; the end of a job with errors says what to do.
TEST_F(DataTest, PhrasesJoinTheirSentences) {
  Build("B", false);
  using ui::FormatArg;
  EXPECT_EQ(texts_->FormatString(2910, {FormatArg::Markup(texts_->IniString(2902))}), "Covers: no covers.");
  const std::string image = texts_->IniString(2906), tray = texts_->IniString(2182);
  EXPECT_EQ(ui::Sentence(texts_->FormatString(50, {FormatArg::Markup(texts_->IniString(2905)), FormatArg::Markup(image),
                                                   FormatArg::Markup(tray)})),
            "Front and back covers, blank, from tray 2.");
  EXPECT_EQ(texts_->FormatString(2910, {FormatArg::Markup(texts_->FormatString(
                                           2901, {FormatArg::Markup(image), FormatArg::Markup(texts_->IniString(2903)),
                                                  FormatArg::Markup(tray)}))}),
            "Covers: blank, front cover from tray 2.");
  const std::string errors = texts_->FormatString(2600, {1});
  EXPECT_TRUE(Contains(errors, "check")) << errors;
  EXPECT_NE(errors.rfind("Error code", 0), 0u) << errors;
}

// The size limits of reduce or enlarge are worded alike: the limit, then the size chosen for it.
TEST_F(DataTest, SizeLimitsAreWordedAlike) {
  Build("B", false);
  const struct {
    int id;
    const char* said;
  } limits[] = {
      {6, "The smallest size is 25 percent; 25 percent is chosen."},
      {80, "The largest size is 400 percent; 400 percent is chosen."},
      {78, "From the document feeder the largest size is 200 percent; 200 percent is chosen."},
  };
  for (const auto& l : limits) EXPECT_EQ(texts_->IniString(l.id), l.said) << l.id;
}

// A tray's description, said alone, is a sentence: it begins in upper case whatever the tray's
// name for sentences is ("tray 1", "the bypass tray"), and the leading space of " holds" is kept.
TEST_F(DataTest, ALeadingSpaceOfAValueIsKept) {
  for (const char* brand : {"B", "X"}) {
    SCOPED_TRACE(brand);
    Build(brand, false);
    SetTray(1, 216, 279, 0, 0, 1);
    SetTray(5, 216, 279, 0, 0, 2);
    std::string text;
    ui::GetTrayDescription(app_, 1, text, 0);
    EXPECT_EQ(text.rfind("Tray 1 holds White Plain", 0), 0u) << text;
    ui::GetTrayDescription(app_, 1, text, 1);
    EXPECT_EQ(text.rfind("Tray 1, White Plain", 0), 0u) << text;
    ui::GetTrayDescription(app_, 5, text, 0);
    EXPECT_EQ(text.rfind("The bypass tray holds", 0), 0u) << text;
    for (auto [flag, words] : {std::pair{ui::kTrayText2116, "Tray 1 needs attention"},
                               std::pair{ui::kTrayText2117, "Tray 1 is being filled"}}) {
      app_.m_trays[1].flags = flag;
      ui::GetTrayDescription(app_, 1, text, 0);
      EXPECT_EQ(text, words);
    }
  }
}

TEST_F(DataTest, HelpAndShortcutsNameTheRightKeysOnce) {
  Build("B", false);
  bool f4 = false;
  for (const std::string& line : texts_->ReadIniSection("MainHelp")) {
    EXPECT_FALSE(Contains(line, "F1 at any control")) << line;
    f4 = f4 || Contains(line, "F4");
  }
  EXPECT_TRUE(f4);
  // F7 on each page: the section, the page's controls, then the buttons; each Alt key once.
  const std::vector<std::vector<int>> pages = {
      {1101, 1104, 1106, 1108, 1110, 1112}, {1202, 1204, 1206, 1209, 1212}, {1301, 1302}};
  for (const auto& page : pages) {
    std::vector<std::string> said = texts_->ReadIniSection("MainShortcuts");
    std::vector<int> ids = page;
    for (int id : {1000, 1003, 1004, 1005, 1006, 1013, 1012, 1014, 1008}) ids.push_back(id);
    for (int id : ids) {
      std::string s;
      if (texts_->GetControlShortcut(id, s)) said.push_back(s);
    }
    std::map<std::string, int> named;
    for (const std::string& s : said)
      for (size_t at = s.find("Alt "); at != std::string::npos; at = s.find("Alt ", at + 1))
        if (at + 4 < s.size() && std::isalnum(static_cast<unsigned char>(s[at + 4])) &&
            (at + 5 == s.size() || !std::isalnum(static_cast<unsigned char>(s[at + 5]))))
          ++named[s.substr(at, 5)];
    for (const auto& [key, count] : named) EXPECT_EQ(count, 1) << key;
    bool ctrlS = false;
    for (const std::string& s : said) {
      EXPECT_FALSE(Contains(s, "Control S turns speech on or off")) << s;
      ctrlS = ctrlS || Contains(s, "Control S turns speech on.");
    }
    EXPECT_TRUE(ctrlS);
  }
}

// Each status-map row speaks plain words: the condition, its clearing and, put after "The job
// cannot start:" or "<tray> cannot be used:", the reason; where the copier's description is
// used, it is filled in.
TEST_F(DataTest, StatusTextsArePlainWords) {
  std::string s;
  for (const char* b : {"B", "L", "S", "A", "P", "X", "J", "N", "M"}) {
    Build(b, false);
    for (const ui::CStatusMap* r = app_.Machine().GetStatusMap(); r->chain != -1; ++r) {
      const std::string where = std::string(b) + " " + std::to_string(r->chain) + "/" + std::to_string(r->link) +
                                "/" + std::to_string(r->extension);
      std::vector<std::string> said;
      for (int id : {r->textId, r->clearTextId, r->blockingTextId, r->altTextId}) {
        if (id == 0) continue;
        ASSERT_TRUE(texts_->LoadIniString(id, s, false)) << where << " " << id;
        said.push_back(ui::FormatText(s, {ui::FormatArg::Text("The front door is open")}));
      }
      EXPECT_NE(said[0], said[1]) << where << ": the clearing says the condition again";
      EXPECT_EQ(said[2].rfind("The job cannot start", 0), std::string::npos) << where;
      EXPECT_TRUE(std::islower(static_cast<unsigned char>(said[2][0]))) << where << ": " << said[2];
      if (said.size() > 3) {
        EXPECT_FALSE(Contains(said[3], "Close this dialog")) << where;
      }
      const std::string chain = std::to_string(r->chain) + " " + std::to_string(r->link);
      for (const std::string& t : said) {
        EXPECT_FALSE(Contains(t, "copier condition")) << where << ": " << t;
        EXPECT_FALSE(Contains(t, chain)) << where << ": " << t;
        EXPECT_FALSE(Contains(t, "%s")) << where << ": " << t;
      }
    }
  }
}
