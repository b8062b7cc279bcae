/*
 * Runs XmlConfig against real files. The fixture gives each test a new temporary folder and a
 * registry.ini there whose Path value leads XmlConfig to config.xml. Tests write the config
 * through WriteConfig, or point the registry elsewhere with SetRegistryPath, and then compare
 * lookups with the text on disk. The registry file is state shared by the whole process, so it has
 * to be set before an XmlConfig is used and cleared again at the end.
 */
#include "common/XmlConfig.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/module_path.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;

class XmlConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the generated name into it in place of the six X
    // characters.
    char tmpl[] = "/tmp/xmlconfigXXXXXX";
    dir_ = mkdtemp(tmpl);
    config_ = dir_ + "/config.xml";
    SetRegistryPath(config_);
  }
  void TearDown() override {
    // The override goes first, as it names a file inside the folder that the next line deletes.
    win::SetRegistryFile("");
    fs::remove_all(dir_);
  }
  void SetRegistryPath(const std::string& path) {
    std::string ini = dir_ + "/registry.ini";
    std::ofstream(ini) << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << path << "\n";
    win::SetRegistryFile(ini);
  }
  // Replaces the file at once and moves its time on, so that even a coarse clock sees the change.
  void WriteConfig(const std::string& text) {
    // The minimum time marks "no file yet"; a first write then keeps the time the file system
    // gives it.
    auto before = fs::exists(config_) ? fs::last_write_time(config_) : fs::file_time_type::min();
    std::string tmp = config_ + ".new";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    if (before != fs::file_time_type::min())
      fs::last_write_time(tmp, before + std::chrono::seconds(2));
    // The new time is already on the temporary file, and a rename within one folder replaces the
    // target in a single step, so a reader meets either the old file or the new one, never a
    // half-written one.
    fs::rename(tmp, config_);
  }
  std::string dir_, config_;
};

TEST_F(XmlConfigTest, LookupsFollowTheTextForm) {
  WriteConfig(
      "<config>\n"
      "<PathSettings><APIPath>C:\\x</APIPath><Blank>  v  </Blank><Empty></Empty>"
      "<Selfclosed/><Deep><Inner>7</Inner></Deep><Amp>a&amp;b</Amp></PathSettings>\n"
      "<PathSettings ><Spaced>1</Spaced></PathSettings >\n"
      "<Numbers><N1>12abc</N1><N2>abc</N2><N3> -4</N3><N4></N4><N5>99999999999</N5></Numbers>\n"
      "<Open><Key>1</Key>\n"
      "<After></After><Late>3</Late>\n"
      "</config>\n");
  XmlConfig c;
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"PathSettings", "APIPath", "C:\\x"},
      {"PathSettings", "Blank", "  v  "},
      {"PathSettings", "Empty", ""},          // empty, not the default
      {"PathSettings", "Selfclosed", "def"},  // written as an empty element
      {"PathSettings", "Inner", "7"},         // at any depth
      {"PathSettings", "Amp", "a&amp;b"},     // nothing decoded
      {"PathSettings", "Spaced", "def"},      // section start tag with a blank
      {"pathsettings", "APIPath", "def"},     // case-sensitive
      {"PathSettings", "Late", "def"},        // after the section's end
      {"Open", "Key", "def"},                 // no end tag
      {"Missing", "APIPath", "def"},
      {"", "APIPath", "def"},
      {"PathSettings", "", "def"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(c.GetString(k.section, k.key, "def"), k.expected) << k.section << "/" << k.key;

  // The default 5 is for an absent key only. A key that is there is read up to the first character
  // that is no digit: "12abc" gives 12, "abc" and the empty N4 give 0, and a number too large
  // stops at INT_MAX.
  EXPECT_EQ(c.GetInt("Numbers", "N1", 5), 12);
  EXPECT_EQ(c.GetInt("Numbers", "N2", 5), 0);
  EXPECT_EQ(c.GetInt("Numbers", "N3", 5), -4);
  EXPECT_EQ(c.GetInt("Numbers", "N4", 5), 0);
  EXPECT_EQ(c.GetInt("Numbers", "N5", 5), INT_MAX);
  EXPECT_EQ(c.GetInt("Numbers", "Absent", 5), 5);
}

TEST_F(XmlConfigTest, FirstOccurrenceWinsEvenInAComment) {
  WriteConfig("<S><!-- <K>old</K> --><K>new</K></S>");
  XmlConfig c;
  EXPECT_EQ(c.GetString("S", "K", ""), "old");
}

TEST_F(XmlConfigTest, PicksUpAChangedFile) {
  WriteConfig("<KivoCore><MaxPacket>1</MaxPacket></KivoCore>");
  XmlConfig c;
  EXPECT_EQ(c.GetInt("KivoCore", "MaxPacket", 0), 1);
  WriteConfig("<KivoCore><MaxPacket>2</MaxPacket></KivoCore>");
  EXPECT_TRUE(c.IsFileChanged());
  EXPECT_EQ(c.GetInt("KivoCore", "MaxPacket", 0), 2);
  EXPECT_FALSE(c.IsFileChanged());
  // A file that disappears keeps the last text.
  fs::remove(config_);
  EXPECT_FALSE(c.IsFileChanged());
  EXPECT_EQ(c.GetInt("KivoCore", "MaxPacket", 0), 2);
}

TEST_F(XmlConfigTest, StopsAtTheFirstNulByte) {
  // The length 24 is needed because the literal holds a NUL: 11 characters, the NUL, then 12 more.
  // Without it the string would end at the NUL and the file would lack its second half.
  WriteConfig(std::string("<S><A>1</A>\0<B>2</B></S>", 24));
  XmlConfig c;
  EXPECT_EQ(c.GetString("S", "A", "d"), "d");  // the section's end lies past the NUL
  EXPECT_EQ(c.GetString("S", "B", "d"), "d");
}

TEST_F(XmlConfigTest, ReadOnlyFileIsRead) {
  WriteConfig("<S><A>1</A></S>");
  // With only the read permission left, loading must not ask for write access.
  fs::permissions(config_, fs::perms::owner_read);
  XmlConfig c;
  EXPECT_EQ(c.GetString("S", "A", "d"), "1");
}

TEST_F(XmlConfigTest, PathFromRegistryOrBesideTheProgram) {
  WriteConfig("<S><A>1</A></S>");
  XmlConfig c;
  EXPECT_TRUE(c.ReadConfigPath());
  EXPECT_EQ(c.Path(), config_);

  const std::string beside = win::ModuleDirectory() + "/config.xml";
  SetRegistryPath(std::string(150, 'x'));  // does not fit the value buffer
  EXPECT_FALSE(c.ReadConfigPath());
  EXPECT_EQ(c.Path(), beside);
  // The folder, a slash and the filler make exactly 149 characters: a folder name of 20 leaves 149
  // - 20 - 1 = 128 for the filler. No such file exists, yet the result is true, since it tells
  // only whether the registry gave a path.
  SetRegistryPath(dir_ + "/" + std::string(149 - dir_.size() - 1, 'y'));  // just fits
  EXPECT_TRUE(c.ReadConfigPath());
  win::SetRegistryFile(dir_ + "/none.ini");
  EXPECT_FALSE(c.ReadConfigPath());
  EXPECT_EQ(c.Path(), beside);
}

TEST_F(XmlConfigTest, MissingFileGivesDefaults) {
  SetRegistryPath(dir_ + "/absent.xml");
  XmlConfig c;
  EXPECT_FALSE(c.Load());
  EXPECT_EQ(c.GetString("PathSettings", "APIPath", "def"), "def");
  EXPECT_EQ(c.GetInt("PathSettings", "APIPath", -3), -3);
}

// A folder in the file's place opens but cannot be read: defaults, and the text read before stays.
TEST_F(XmlConfigTest, UnreadableFileGivesDefaultsOrKeepsTheTextReadBefore) {
  fs::create_directory(dir_ + "/folder.xml");
  SetRegistryPath(dir_ + "/folder.xml");
  XmlConfig c;
  EXPECT_FALSE(c.Load());
  EXPECT_EQ(c.GetString("PathSettings", "APIPath", "def"), "def");
  SetRegistryPath(config_);
  WriteConfig("<PathSettings><APIPath>/x</APIPath></PathSettings>");
  XmlConfig d;
  ASSERT_TRUE(d.Load());
  fs::remove(config_);
  fs::create_directory(config_);
  EXPECT_FALSE(d.Load());
  EXPECT_EQ(d.GetString("PathSettings", "APIPath", "def"), "/x");
}

TEST_F(XmlConfigTest, LookupsWhileTheFileChanges) {
  WriteConfig("<S><A>1</A></S>");
  XmlConfig c;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string v = c.GetString("S", "A", "");
        // The two values differ in length, so a mixed text would show, and an empty result would
        // mean a lookup that found no usable text during a replacement.
        EXPECT_TRUE(v == "1" || v == "22") << v;
      }
    });
  for (int i = 0; i < 50; ++i) WriteConfig(i % 2 ? "<S><A>1</A></S>" : "<S><A>22</A></S>");
  // The readers hold c by reference and must end before it goes out of scope.
  for (auto& r : readers) r.join();
}

}  // namespace
