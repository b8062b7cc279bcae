/*
 * Checks ini-file lookups, writes and section reads, the registry lookup built on them, and
 * ReadRegularFile, against real files in a temporary folder. The fixture makes that folder and
 * collects reported problems in a vector, so a test can check both what a call returned and what
 * it reported. Expected results are spelled out byte for byte, including the zeros that end
 * strings and lists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "platform/read_file.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

class ProfileTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes that run at the same time apart. The
  // sink captures this, so it must not outlive the fixture; TearDown takes it out.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("profile_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    win::SetProfileProblemSink([this](const std::string& t) { problems_.push_back(t); });
  }
  void TearDown() override {
    win::SetProfileProblemSink(nullptr);
    fs::remove_all(dir_);
  }
  // Replaces a file of the same name and returns its path. Binary mode keeps CRLF and other bytes
  // as given, and the temporary stream closes at the end of its statement, so the text is written
  // out before a test reads it.
  std::string Write(const std::string& text, const std::string& name = "t.ini") {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path dir_;
  std::vector<std::string> problems_;
};

// One lookup in a file of its own. An expected "def" means the lookup found nothing and fell back
// to the default the test passes; name only labels a failure.
struct LookupCase {
  const char* name;
  const char* file;
  const char* section;
  const char* key;
  const char* expected;
};

TEST_F(ProfileTest, StringLookups) {
  const LookupCase cases[] = {
      {"plain", "[A]\nk=v\n", "A", "k", "v"},
      {"case-insensitive section and key", "[Sect]\nKey=v\n", "sECT", "kEY", "v"},
      {"spaces around names and value", "  [ A ]  \n  k  =  v w  \n", "A", "k", "v w"},
      {"quotes removed", "[A]\nk=\"  q  \"\n", "A", "k", "  q  "},
      {"single quotes removed", "[A]\nk='x'\n", "A", "k", "x"},
      {"unmatched quote kept", "[A]\nk=\"x\n", "A", "k", "\"x"},
      {"first duplicate key wins", "[A]\nk=1\nk=2\n", "A", "k", "1"},
      {"first duplicate section wins", "[A]\nk=1\n[A]\nk=2\n", "A", "k", "1"},
      {"key only in second duplicate section", "[A]\nx=1\n[A]\nk=2\n", "A", "k", "def"},
      {"comment line", "[A]\n;k=1\nk=2\n", "A", "k", "2"},
      {"semicolon inside value kept", "[A]\nk=1 ; note\n", "A", "k", "1 ; note"},
      {"missing key", "[A]\nk=1\n", "A", "other", "def"},
      {"missing section", "[A]\nk=1\n", "B", "k", "def"},
      {"key of another section", "[A]\n[B]\nk=1\n", "A", "k", "def"},
      {"empty value", "[A]\nk=\n", "A", "k", ""},
      {"equals inside value", "[A]\nk=a=b\n", "A", "k", "a=b"},
      {"CRLF line ends", "[A]\r\nk=v\r\n", "A", "k", "v"},
      {"byte-order mark", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "v"},
      {"no final newline", "[A]\nk=v", "A", "k", "v"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same t.ini, so a lookup must see the new contents and not those of
    // the case before.
    std::string path = Write(c.file);
    char buf[256];
    win::DWORD n = win::GetPrivateProfileString(c.section, c.key, "def", buf, sizeof buf, path.c_str());
    EXPECT_STREQ(buf, c.expected) << c.name;
    // The count leaves out the closing zero: "v w" gives 3, and an empty value gives 0 instead of
    // the default.
    EXPECT_EQ(n, std::string(c.expected).size()) << c.name;
  }
}

TEST_F(ProfileTest, MissingFileGivesDefaultQuietly) {
  char buf[16];
  std::string path = (dir_ / "absent.ini").string();
  EXPECT_EQ(win::GetPrivateProfileString("A", "k", "dflt  ", buf, sizeof buf, path.c_str()), 4u);
  EXPECT_STREQ(buf, "dflt");  // trailing spaces of the default are dropped
  EXPECT_EQ(win::GetPrivateProfileInt("A", "k", 7, path.c_str()), 7u);
  EXPECT_TRUE(problems_.empty());
}

// Ten bytes hold nine characters and the closing zero, so the count is 9, not 5000. A one-byte
// buffer has room for the zero alone; it starts as 'z' to show that the zero is really written.
TEST_F(ProfileTest, ValueCutToBuffer) {
  std::string path = Write("[A]\nk=" + std::string(5000, 'x') + "\n");
  char buf[10];
  EXPECT_EQ(win::GetPrivateProfileString("A", "k", "", buf, sizeof buf, path.c_str()), 9u);
  EXPECT_EQ(std::string(buf), std::string(9, 'x'));
  char one[1] = {'z'};
  EXPECT_EQ(win::GetPrivateProfileString("A", "k", "", one, 1, path.c_str()), 0u);
  EXPECT_EQ(one[0], '\0');
}

// Digits are read up to the first other character, so "12abc" gives 12 and "0x10" gives 0. The
// default serves an empty value, not a bad one: "abc" with default 5 gives 0, while "" with
// default 9 gives 9. A minus sign wraps round in the unsigned result, so "-3" becomes 4294967293.
TEST_F(ProfileTest, Integers) {
  struct {
    const char* value;
    int def;
    win::UINT expected;
  } cases[] = {
      {"42", 0, 42},     {"  42", 0, 42},          {"12abc", 0, 12},  {"abc", 5, 0},
      {"-3", 0, 0u - 3}, {"+8", 0, 8},             {"", 9, 9},        {"0x10", 0, 0},
      {"007", 0, 7},     {"4294967295", 0, 4294967295u},
  };
  for (const auto& c : cases) {
    std::string path = Write(std::string("[A]\nk=") + c.value + "\n");
    EXPECT_EQ(win::GetPrivateProfileInt("A", "k", c.def, path.c_str()), c.expected) << c.value;
  }
}

TEST_F(ProfileTest, SectionAndKeyLists) {
  std::string path = Write("[One]\na=1\nb=2\nA=3\n[Two]\n[one]\nc=4\n");
  char buf[64];
  win::DWORD n = win::GetPrivateProfileString(nullptr, nullptr, "", buf, sizeof buf, path.c_str());
  // Each name ends in a zero and one more zero ends the list. The count leaves out that last one:
  // "One" and "Two" with their zeros make 8, so n + 1 compares 9 bytes. [one] repeats [One]
  // without regard to case and is not listed again.
  EXPECT_EQ(std::string(buf, n + 1), std::string("One\0Two\0\0", 9));
  n = win::GetPrivateProfileString("ONE", nullptr, "", buf, sizeof buf, path.c_str());
  // A repeats a, and c stands in the second section of that name, so neither is listed.
  EXPECT_EQ(std::string(buf, n + 1), std::string("a\0b\0\0", 5));
  char small[6];
  n = win::GetPrivateProfileString(nullptr, nullptr, "", small, sizeof small, path.c_str());
  // A list that does not fit still ends in two zeros, so the count is the buffer size less two: 6
  // - 2 = 4.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(small[4], '\0');
  EXPECT_EQ(small[5], '\0');
}

TEST_F(ProfileTest, MalformedLinesAreSkippedAndReported) {
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  std::string path = Write(std::string("orphan=1\n[A\nnot a line\n[B]\nk=v\n\x01\x02\0garbage\n", 40));
  char buf[16];
  win::GetPrivateProfileString("B", "k", "", buf, sizeof buf, path.c_str());
  EXPECT_STREQ(buf, "v");
  // Four lines are faulty: a key before any section, a header without its bracket, a line with no
  // equals sign, and the control bytes. The good lines between them still work.
  EXPECT_EQ(problems_.size(), 4u);
  // The unclosed "[A" opens no section, and the key above it belongs to none.
  win::GetPrivateProfileString("A", "orphan", "d", buf, sizeof buf, path.c_str());
  EXPECT_STREQ(buf, "d");
}

TEST_F(ProfileTest, UnreadableFileGivesDefaultAndReport) {
  if (::geteuid() == 0) {
    // root reads anything; a folder in the file's place is unreadable as a file for everyone.
    fs::create_directories(dir_ / "dir.ini");
  } else {
    // Mode 0 keeps the owner from opening the file but not TearDown from deleting it, as deletion
    // depends on the folder's permissions.
    Write("[A]\nk=v\n", "dir.ini");
    ::chmod((dir_ / "dir.ini").c_str(), 0);
  }
  char buf[16];
  std::string path = (dir_ / "dir.ini").string();
  win::GetPrivateProfileString("A", "k", "d", buf, sizeof buf, path.c_str());
  EXPECT_STREQ(buf, "d");
  // A missing file is passed over in silence, but one that exists and cannot be read is reported.
  EXPECT_EQ(problems_.size(), 1u);
}

// Names match without regard to case, but a changed line takes the caller's spelling, so k=1
// becomes K=9. A new key goes before the blank line that closes its section, and a new section
// goes at the end of the file.
TEST_F(ProfileTest, WriteKeepsOtherLines) {
  std::string path = Write("; head\n[A]\nk=1\n\n[B]\nx=2\n");
  ASSERT_TRUE(win::WritePrivateProfileString("a", "K", "9", path.c_str()));
  ASSERT_TRUE(win::WritePrivateProfileString("A", "new", "n", path.c_str()));
  ASSERT_TRUE(win::WritePrivateProfileString("C", "c", "3", path.c_str()));
  EXPECT_EQ(Read(path), "; head\n[A]\nK=9\nnew=n\n\n[B]\nx=2\n[C]\nc=3\n");
  // A null value removes the key's line; a null key removes the section together with its header.
  ASSERT_TRUE(win::WritePrivateProfileString("A", "new", nullptr, path.c_str()));
  ASSERT_TRUE(win::WritePrivateProfileString("B", nullptr, nullptr, path.c_str()));
  EXPECT_EQ(Read(path), "; head\n[A]\nK=9\n\n[C]\nc=3\n");
}

TEST_F(ProfileTest, WriteCreatesFile) {
  std::string path = (dir_ / "created.ini").string();
  ASSERT_TRUE(win::WritePrivateProfileString("S", "k", "v", path.c_str()));
  EXPECT_EQ(win::GetProfileValue("S", "k", "", path), "v");
  // A write creates the file but not the folders above it, and it fails without a section name.
  EXPECT_FALSE(win::WritePrivateProfileString("S", "k", "v", (dir_ / "no/such/x.ini").c_str()));
  EXPECT_FALSE(win::WritePrivateProfileString(nullptr, "k", "v", path.c_str()));
}

TEST_F(ProfileTest, RegistryValue) {
  // The key ends in a backslash and the header in the file does not; the lookup has to strip it
  // for the two to match.
  const std::string key = "Software\\BREVANT TOLVI Applications\\TOLVI\\";
  win::SetRegistryFile((dir_ / "absent.ini").string());
  EXPECT_FALSE(win::RegQueryLocalMachineString(key, "Path"));
  win::SetRegistryFile(Write("[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=/opt/x\nEmpty=\n", "reg.ini"));
  EXPECT_EQ(win::RegQueryLocalMachineString(key, "Path").value_or("?"), "/opt/x");
  // A value that is present but empty must come back as an empty string; "?" would show that it
  // was taken for absent.
  EXPECT_EQ(win::RegQueryLocalMachineString(key, "Empty").value_or("?"), "");
  EXPECT_FALSE(win::RegQueryLocalMachineString(key, "Other"));
  // The path is shared by the whole process, so it is reset here; an empty one selects
  // registry.ini in the module's folder.
  win::SetRegistryFile("");
  EXPECT_NE(win::RegistryFile().find("/registry.ini"), std::string::npos);
}

// Lines come back trimmed, without comments and blank lines, and an equals sign does not turn a
// sentence into a key. Only the first of two sections with the same name is read.
TEST_F(ProfileTest, WholeSectionKeepsEveryLine) {
  std::string path = Write(
      "[Help]\nPress F1 for help.\n; a comment\n\n  Tab moves = to the next control  \nkey=value\n"
      "[Other]\nx=1\n[help]\nsecond section of the same name\n");
  EXPECT_EQ(win::GetProfileSectionLines("HELP", path),
            (std::vector<std::string>{"Press F1 for help.", "Tab moves = to the next control",
                                      "key=value"}));
  EXPECT_TRUE(problems_.empty()) << problems_.front();
  EXPECT_TRUE(win::GetProfileSectionLines("Missing", path).empty());
  EXPECT_TRUE(win::GetProfileSectionLines("Help", (dir_ / "none.ini").string()).empty());
  // A text line is not a key: lookups and writes leave it alone.
  char buf[32];
  win::GetPrivateProfileString("Help", "Press F1 for help.", "d", buf, sizeof buf, path.c_str());
  EXPECT_STREQ(buf, "d");
  ASSERT_TRUE(win::WritePrivateProfileString("Help", "key", "new", path.c_str()));
  EXPECT_EQ(win::GetProfileSectionLines("Help", path).front(), "Press F1 for help.");
}

// Only a regular file within the limit is read: a FIFO or a device in its place is refused at once.
TEST_F(ProfileTest, ReadRegularFileRefusesWhatIsNotOne) {
  const std::string fifo = (dir_ / "fifo").string(), zero = (dir_ / "zero").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  // The text is 5 bytes long, so limit 5 accepts it and limit 4 does not. The link is followed to
  // the device, and a folder can be opened for reading, so both are refused by the file type and
  // not by the open.
  const struct {
    std::string path;
    std::size_t limit;
    bool read;
    const char* problem;
  } cases[] = {
      {Write("<c/>\n", "ok.xml"), 5, true, ""},
      {Write("<c/>\n", "big.xml"), 4, false, "larger than 4 bytes"},
      {fifo, 1 << 20, false, "not a regular file"},
      {zero, 1 << 20, false, "not a regular file"},
      {dir_.string(), 1 << 20, false, "not a regular file"},
      {(dir_ / "absent").string(), 1 << 20, false, "cannot open it"},
  };
  for (const auto& c : cases) {
    // Text starts non-empty to show that old contents go on success and on failure alike.
    std::string text = "before", problem;
    EXPECT_EQ(win::ReadRegularFile(c.path, c.limit, text, &problem), c.read) << c.path;
    EXPECT_EQ(text, c.read ? "<c/>\n" : "") << c.path;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.path << ": " << problem;
  }
}
