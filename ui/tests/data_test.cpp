// The shipped texts and status maps: they load, hold every id the UI uses, with the values each
// caller passes, and every map row's texts.
#include "UiFixture.h"
#include "platform/profile.h"
#include "ui/StatusMaps.h"
#include "ui/Trays.h"

using namespace uitest;

namespace {
std::vector<int> UsedIniIds() {
  std::vector<int> ids = {3, 17, 18, 19, 22, 23, 69, 98, 105, 113, 2100, 2165, 2185, 2499, 2600, 2700, 2800};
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
