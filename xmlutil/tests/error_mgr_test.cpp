/*
 * Checks how an error number becomes an Error element whose texts come from the string table or
 * from the caller. The first tests use the process's table with the real texts, which the
 * RealStringTable environment loads before any test runs. Tests on OwnTable write their own table
 * and config into a temporary directory and look numbers up through a local CKivoStringMgr. The
 * path to the table runs from the registry file to config.xml, from there to the API path, and on
 * to its Support directory. A file must therefore be written before the object that reads it is
 * made.
 */
#include "xmlutil/KivoErrorMgr.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "RealStringTable.h"
#include "common/XmlTagHelpers.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;

TEST(BuildError, NumberWithoutEntry) {
  EXPECT_EQ(CKivoErrorMgr::BuildError({7}),
            "<Error><number>7</number><description/><reason/><action/><extraInfo/>"
            "<sourceOwner/></Error>");
}

TEST(BuildError, TextsFromTheRealTable) {
  CKivoStringMgr& table = CKivoStringMgr::Instance();
  for (int n : {1001, 1002, 1003, 9000, 9004, 9005, 9006, 9007, 9009, 9021, 9025, 9056}) {
    Bstr entry = table.GetEntry(n);
    ASSERT_TRUE(entry) << n;
    Bstr e = CKivoErrorMgr::BuildError({n});
    ASSERT_TRUE(e);
    // BuildError writes an empty tag such as <reason/> where it has no text, so the absence of
    // these three tags shows that the entry supplied them all.
    EXPECT_EQ(e->find("<description/>"), std::string::npos) << *e;
    EXPECT_EQ(e->find("<reason/>"), std::string::npos) << *e;
    EXPECT_EQ(e->find("<action/>"), std::string::npos) << *e;
    EXPECT_NE(e->find("<description>" + table.GetString(n) + "</description>"), std::string::npos)
        << *e;
  }
  EXPECT_EQ(table.GetString(9025), "The copier is not connected.");
  // The second argument is returned for a number without an entry; without it the result is an
  // empty string.
  EXPECT_EQ(table.GetString(7, "fallback"), "fallback");
  EXPECT_EQ(table.GetString(7), "");
  EXPECT_FALSE(table.GetEntry(7));
}

// Every number the bridge builds an error of (source owner HalbrinClient) has texts of its own:
// none empty, no two alike, its 9009 not machine services' session start.
TEST(BuildError, EachOfTheBridgesNumbersHasItsOwnTexts) {
  CKivoStringMgr& table = CKivoStringMgr::Instance();
  std::set<std::string> descriptions;
  for (int n : {9000, 9004, 9005, 9006, 9007, 9008, 9009, 9010}) {
    const Bstr e = CKivoErrorMgr::BuildError({n, {}, std::string("HalbrinClient")});
    ASSERT_TRUE(e);
    for (const char* empty : {"<description/>", "<reason/>", "<action/>"})
      EXPECT_EQ(e->find(empty), std::string::npos) << *e;
    // The last argument asks for the content between the tags. A description that is not found
    // becomes an empty string here.
    const std::string description = GetElementByTag("description", e, true).value_or("");
    // Inserting into a set reports false for a text already in it, which would mean that two
    // numbers share a description.
    EXPECT_TRUE(descriptions.insert(description).second) << n << ": " << description;
  }
  EXPECT_EQ(table.GetString(9009), "The session with the copier could not be started.");
  // 9009 stands for two errors. GetString knows no owner and gives the shared text, while
  // BuildError with the owner HalbrinClient must have given another one.
  EXPECT_EQ(descriptions.count(table.GetString(9009)), 0u);
}

TEST(BuildError, CallerTexts) {
  struct Case {
    // The members are, in order: number, extra info, source owner, reason and action. A text given
    // by the caller replaces the table's, and the rest still come from the table, as with the
    // action of 9005. A null and an empty extra info differ in the output, <extraInfo/> against
    // <extraInfo></extraInfo>, but an empty reason gives <reason/> and hides the table's reason.
    // Caller texts are escaped.
    CKivoErrorMgr::ErrorInfo info;
    const char* part;
  } cases[] = {
      {{9004, std::string("XML Request is NULL."), std::string("MachineConfig")},
       "<extraInfo>XML Request is NULL.</extraInfo><sourceOwner>MachineConfig</sourceOwner>"},
      {{9004, std::string("")}, "<extraInfo></extraInfo><sourceOwner/>"},
      {{9004, {}, {}, std::string(""), std::string("a<b&c")}, "<reason/><action>a&lt;b&amp;c</action>"},
      {{9005, {}, {}, std::string("why")}, "<reason>why</reason><action>Check the connection"},
  };
  for (const auto& c : cases) {
    Bstr e = CKivoErrorMgr::BuildError(c.info);
    ASSERT_TRUE(e);
    EXPECT_NE(e->find(c.part), std::string::npos) << *e;
    EXPECT_EQ(e->rfind("<Error><number>", 0), 0u);
    // The closing tag is 8 characters long.
    EXPECT_EQ(e->substr(e->size() - 8), "</Error>");
  }
}

// A table and config of the test's own, with an API path ending in "/".
class OwnTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/owntableXXXXXX";
    dir_ = mkdtemp(tmpl);
    // An output stream creates no directories, so Support must be there before WriteTable opens
    // its file.
    fs::create_directories(dir_ + "/Support");
    WriteConfig("<config><PathSettings><APIPath>" + dir_ + "/</APIPath></PathSettings></config>");
    std::ofstream(dir_ + "/registry.ini")
        << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << dir_ << "/config.xml\n";
    win::SetRegistryFile(dir_ + "/registry.ini");
  }
  void TearDown() override {
    win::SetRegistryFile("");
    fs::remove_all(dir_);
  }
  // Opening the stream drops the old content, and the temporary closes at the end of the
  // statement, so the new text is in the file before the next read.
  void WriteConfig(const std::string& text) { std::ofstream(dir_ + "/config.xml") << text; }
  void WriteTable(const std::string& text) {
    std::ofstream(dir_ + "/Support/MasterStrings.xml") << text;
  }
  std::string dir_;
};

TEST_F(OwnTable, EntriesByNumber) {
  // Numbers are padded to four digits to form the element name: 42 looks for ID0042, 420 for
  // ID0420, and 12345 stays as it is. A namespace prefix on the entry does not matter.
  WriteTable(
      "<T><ID00420><String>wrong</String></ID00420>"
      "<ID0042><String>s&amp;t</String><Reason></Reason><Action>act</Action></ID0042>"
      "<x:ID12345 xmlns:x='u'><String>big</String></x:ID12345></T>");
  // No Load call follows, so the table is read by the constructor or by the first lookup.
  CKivoStringMgr table;
  Bstr e = CKivoErrorMgr::BuildError({42}, table);
  // The table's text keeps its markup form: s&amp;t goes into the error as it stands and is not
  // escaped a second time. The empty Reason element counts as no text.
  EXPECT_EQ(e, "<Error><number>42</number><description>s&amp;t</description><reason/>"
               "<action>act</action><extraInfo/><sourceOwner/></Error>");
  EXPECT_EQ(table.GetString(12345), "big");
  EXPECT_EQ(table.GetString(420), "");  // ID0420, not ID00420
  EXPECT_EQ(table.GetString(42), "s&amp;t");
}

// A number one program uses in a meaning of its own: its errors take their texts from its section,
// everyone else's from the shared entry, wherever the section stands; its other numbers are shared.
TEST_F(OwnTable, AnOwnersSectionServesItsErrorsOnly) {
  // The bridge's entry stands first on purpose: a search for ID0009 that took the first match
  // anywhere would give its text to everyone.
  WriteTable(
      "<T><SourceOwner name='Bridge'><ID0009><String>the bridge's</String></ID0009></SourceOwner>"
      "<ID0009><String>shared</String></ID0009><ID0008><String>eight</String></ID0008></T>");
  CKivoStringMgr table;
  struct Case {
    CKivoErrorMgr::ErrorInfo info;
    const char* description;
  };
  // Number 8 has no entry in the bridge's section, so its error falls back to the shared one.
  for (const Case& c : {Case{{9, {}, std::string("Bridge")}, "the bridge's"}, Case{{9, {}, std::string("Other")}, "shared"},
                        Case{{9}, "shared"}, Case{{8, {}, std::string("Bridge")}, "eight"}}) {
    const Bstr e = CKivoErrorMgr::BuildError(c.info, table);
    ASSERT_TRUE(e);
    EXPECT_NE(e->find(std::string("<description>") + c.description + "</description>"), std::string::npos) << *e;
  }
  EXPECT_EQ(table.GetString(9), "shared");
}

TEST_F(OwnTable, FailedLoadIsNotRetried) {
  WriteTable("<T><ID0042><String>x</String></T>");  // not well-formed
  CKivoStringMgr table;
  EXPECT_FALSE(table.GetEntry(42));
  // The file is now well-formed, yet the same object still finds nothing: the failed load is
  // remembered for its lifetime.
  WriteTable("<T><ID0042><String>x</String></ID0042></T>");
  EXPECT_FALSE(table.GetEntry(42));
  // An error can still be built without a table; it then carries the number and empty tags.
  EXPECT_EQ(CKivoErrorMgr::BuildError({42}, table),
            "<Error><number>42</number><description/><reason/><action/><extraInfo/>"
            "<sourceOwner/></Error>");
}

TEST_F(OwnTable, DataFilePathsAndQueries) {
  WriteTable("<T><a n='1'/><a n='2'/><b>x</b></T>");
  CKivoXMLDataFile file("MasterStrings.xml");
  ASSERT_TRUE(file.IsLoaded());
  EXPECT_EQ(file.FilePath(), dir_ + "/Support/MasterStrings.xml");  // one "/" before Support
  // The text is written anew from the parsed document, which turns the single quotes into double
  // ones and adds a line break at the end.
  EXPECT_EQ(file.GetXml(), "<T><a n=\"1\"/><a n=\"2\"/><b>x</b></T>\n");

  Bstr out;
  std::string msg;
  // With true as the third argument, more than one match is a failure. With false the first match
  // in the document is taken.
  EXPECT_FALSE(file.GetNodeXml("//a", out, true, &msg));
  EXPECT_EQ(msg, "Failing because MULTIPLE matches were found for //a}");
  EXPECT_TRUE(file.GetNodeXml("//a", out, false, &msg));
  EXPECT_EQ(out, "<a n=\"1\"/>");
  EXPECT_FALSE(file.GetNodeXml("//c", out, false, &msg));
  // Messages are compared to the letter, with the closing brace and, in this one, the line break.
  EXPECT_EQ(msg, "Failing because NO matches were found for //c}\n");
  EXPECT_TRUE(file.GetNodeXml("//b", out, true));

  CKivoXMLDataFile missing("Absent.xml");
  EXPECT_FALSE(missing.IsLoaded());
  EXPECT_FALSE(missing.GetXml());
  EXPECT_FALSE(missing.GetNodeXml("//a", out, false, &msg));

  // The slash before Support is added when the API path does not end in one. The config is read
  // again for a new object, so rewriting it here takes effect.
  WriteConfig("<config><PathSettings><APIPath>" + dir_ + "</APIPath></PathSettings></config>");
  CKivoXMLDataFile noSlash("MasterStrings.xml");
  EXPECT_EQ(noSlash.FilePath(), dir_ + "/Support/MasterStrings.xml");
  WriteConfig("<config></config>");
  CKivoXMLDataFile noPath("MasterStrings.xml");
  EXPECT_FALSE(noPath.IsLoaded());
  // Without an API path no file name is formed, not even a relative one.
  EXPECT_EQ(noPath.FilePath(), "");
}

}  // namespace
