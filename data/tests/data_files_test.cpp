// The data files as the build lays them out: well-formed, complete, and consistent with each other.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "common/XmlConfig.h"
#include "platform/registry.h"
#include "platform/xml.h"

namespace {

namespace fs = std::filesystem;

// Folder of the build output, fixed at compile time; the data files are looked up below it.
const std::string kBin = COPIER_BIN_DIR;

// printf conversions of a text, in order ("%%" is not one).
std::vector<std::string> Conversions(const std::string& s) {
  std::vector<std::string> out;
  // "%%" has its own branch so that it is consumed as a pair. Without it, the second "%" of "5%%
  // done" would start a match of its own, "% d", because a blank is a valid flag.
  static const std::regex conv("%(%|[-+ #0]*[0-9]*(\\.[0-9]+)?(l|ll|h)?[diouxXsScf])");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), conv); it != std::sregex_iterator(); ++it)
    if ((*it)[0] != "%%") out.push_back((*it)[0]);
  return out;
}

TEST(MasterStrings, EveryNumberInUseHasItsTexts) {
  auto doc = xml::Document::Create();
  ASSERT_TRUE(doc.load(kBin + "/Support/MasterStrings.xml")) << doc.parseError().reason;
  // The shared entries, and a program's own for a number it uses in a meaning of its own (its
  // section, after the shared entries).
  std::set<int> numbers;
  std::map<std::string, std::set<int>> owned;
  // Checks one entry and records its number in the given set. An ASSERT leaves only this lambda,
  // so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well. A number may stand
  // once in the shared set and once in a program's own, but not twice in one set.
  const auto entry = [](const xml::Node& e, std::set<int>& into) {
    std::smatch m;
    std::string name = e.nodeName();
    ASSERT_TRUE(std::regex_match(name, m, std::regex("ID([0-9]{4,})"))) << name;
    EXPECT_TRUE(into.insert(std::stoi(m[1])).second) << "duplicate " << name;
    for (const char* part : {"String", "Reason", "Action"}) {
      auto n = e.selectSingleNode(part);
      ASSERT_TRUE(n) << name << " " << part;
      EXPECT_FALSE(n.text().empty()) << name << " " << part;
    }
  };
  auto entries = doc.documentElement().childNodes();
  for (std::size_t i = 0; i < entries.length(); ++i) {
    auto e = entries.item(i);
    if (e.nodeName() != "SourceOwner") {
      // Once a program's section has recorded an entry, a shared one after it is an error of
      // order.
      EXPECT_TRUE(owned.empty()) << e.nodeName() << " after a program's section";
      ASSERT_NO_FATAL_FAILURE(entry(e, numbers));
      continue;
    }
    const std::string owner = e.getAttribute("name").value_or("");
    ASSERT_FALSE(owner.empty());
    auto own = e.childNodes();
    for (std::size_t j = 0; j < own.length(); ++j) ASSERT_NO_FATAL_FAILURE(entry(own.item(j), owned[owner]));
  }
  const int inUse[] = {1,    2,    1001, 1002, 1003, 9000, 9004, 9005, 9006, 9007, 9008, 9009, 9010,
                       9021, 9025, 9026, 9027, 9028, 9029, 9030, 9031, 9032, 9033, 9034,
                       9035, 9036, 9037, 9038, 9039, 9043, 9044, 9045, 9056};
  // Only the shared entries count here; a number found just in a program's section does not
  // satisfy the check.
  for (int n : inUse) EXPECT_TRUE(numbers.count(n)) << n;
  // The bridge's 9009 (a job the copier does not describe) is not machine services' (a session
  // start that failed).
  EXPECT_EQ(owned["HalbrinClient"], std::set<int>{9009});

  // The texts that callers format carry exactly the values they pass.
  const std::map<int, std::vector<std::string>> formatted = {
      {9033, {"%X", "%s"}}, {9039, {"%X", "%s"}}, {9034, {"%d", "%d", "%s"}}, {9038, {"%s"}}};
  // Goes through the shared numbers found in the file, not just those listed above. The name is
  // padded to four digits: 2 becomes ID0002.
  for (int n : numbers) {
    char name[16];
    std::snprintf(name, sizeof name, "ID%04d", n);
    for (const char* part : {"String", "Reason", "Action"}) {
      std::string text = doc.documentElement().selectSingleNode(std::string(name) + "/" + part).text();
      auto it = formatted.find(n);
      std::vector<std::string> expected;
      // Reason and Action, and the String of a number not in the table, keep an empty list, so one
      // stray conversion in them fails.
      if (it != formatted.end() && std::string(part) == "String") expected = it->second;
      EXPECT_EQ(Conversions(text), expected) << name << " " << part << ": " << text;
    }
  }
}

TEST(ConfigXml, HoldsTheSettingsTheProgramsRead) {
  auto doc = xml::Document::Create();
  ASSERT_TRUE(doc.load(kBin + "/config.xml")) << doc.parseError().reason;

  char tmpl[] = "/tmp/datafilesXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/registry.ini")
      << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << kBin << "/config.xml\n";
  win::SetRegistryFile(dir + "/registry.ini");
  XmlConfig config;
  // The marker begins with the character U+0001, which XML 1.0 does not allow. The file has just
  // been parsed as well-formed, so no value in it can equal the marker, and an empty value still
  // counts as present.
  const std::string missing = "\x01missing";
  // KIVOCore and KivoCore are both listed because section names are matched by case.
  struct Key {
    const char* section;
    const char* key;
  } keys[] = {{"PathSettings", "APIPath"},           {"PathSettings", "DataDir"},
              {"PathSettings", "InstallDrive"},      {"SoftwareVersions", "LastSkarpVersion"},
              {"SoftwareVersions", "DefaultSkarpVersion"}, {"IsUseNewAPI", "Value"},
              {"KIVOCore", "SimulatedInterruptTimer"}, {"KivoCore", "SimulatedInterruptTimer"}};
  for (const auto& k : keys)
    EXPECT_NE(config.GetString(k.section, k.key, missing), missing) << k.section << "/" << k.key;
  // The path has to be the build folder itself, since the next check follows it to the message
  // texts.
  EXPECT_EQ(config.GetString("PathSettings", "APIPath", ""), kBin);
  EXPECT_TRUE(fs::is_regular_file(config.GetString("PathSettings", "APIPath", "") +
                                  "/Support/MasterStrings.xml"));
  EXPECT_TRUE(fs::is_directory(config.GetString("PathSettings", "DataDir", "")));
  EXPECT_EQ(config.GetInt("IsUseNewAPI", "Value", -1), 0);
  EXPECT_EQ(config.GetInt("KIVOCore", "SimulatedInterruptTimer", -1), 100);
  // Cleared before the folder that holds the registry file is removed.
  win::SetRegistryFile("");
  fs::remove_all(dir);
}

}  // namespace
