// The machine configuration document: tray numbers by engine, the numbered tray section, and
// the copier's tray changes applied to it.
#include <gtest/gtest.h>

#include "ConfigFixture.h"
#include "service/CfgInfoDoc.h"

using fixture::Tray;

namespace {

// The search resumes one character after each hit, so overlapping matches count too. A closing tag
// is not counted for its opening tag, because the slash breaks the match.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A complete document holding the tray values.
void Fill(CCfgInfoDoc& doc, const std::string& trayValues) {
  // The three calls must come in this order. Without the final WriteDocument the document still
  // counts as being built, and tray reports are refused, as the last test of this file shows.
  doc.BeginDocument();
  doc.AppendText(fixture::Sections(trayValues));
  doc.WriteDocument();
}

// Wraps one attribute change in the report's envelope. The tray id goes inside the outer trayInfo,
// and the attribute number with its value inside the inner one. The arm is the XML of the new
// value and has to suit the attribute, for example a medium element for 101.
std::string Report(const std::string& trayId, int attribute, const std::string& arm, const char* objectType = "<tray>0</tray>") {
  return "<TrayChangedReport><objectType>" + std::string(objectType) +
         "</objectType><MarkServiceObjectUnionUnion><trayInfo>" + trayId + "<trayInfo><attribute>" +
         std::to_string(attribute) + "</attribute><MarkServiceTrayUnionUnion>" + arm +
         "</MarkServiceTrayUnionUnion></trayInfo></trayInfo></MarkServiceObjectUnionUnion></TrayChangedReport>";
}

TEST(TrayIdToTrayNum, NumbersByEngineType) {
  struct Case {
    int engine, second, third, train, stack, location, expected;
  };
  // The same position can change its number with the modules fitted. Engine 1 gives -1 for train 2
  // when there is no second module, but with module 55 train 2, stack 1, location 4 becomes tray
  // 4. A result of -1 means the position has no number, as for stack 2 on engine 1 or for the
  // unknown engine 999.
  const Case cases[] = {
      {1, 0, 0, 1, 1, 3, 3},     {1, 55, 0, 1, 1, 2, 6},   {1, 55, 0, 2, 1, 4, 4},    {1, 0, 0, 2, 1, 1, -1},
      {2, 0, 0, 1, 1, 3, 4},     {2, 0, 0, 1, 1, 4, 6},    {2, 0, 0, 2, 1, 2, 5},     {11, 0, 0, 2, 1, 3, 4},
      {11, 0, 0, 1, 1, 3, -1},   {17, 0, 0, 1, 1, 1, 2},   {67, 0, 0, 1, 1, 0, 5},    {67, 0, 0, 2, 1, 1, -1},
      {69, 0, 0, 2, 1, 4, 4},    {177, 0, 0, 1, 1, 5, 6},  {177, 0, 0, 1, 1, 0, 5},   {210, 0, 0, 2, 1, 1, 8},
      {210, 55, 0, 1, 1, 3, 7},  {210, 55, 0, 3, 1, 1, 8}, {210, 55, 0, 4, 1, 1, -1}, {215, 0, 0, 1, 1, 2, 5},
      {215, 0, 0, 3, 1, 1, 6},   {218, 0, 183, 2, 1, 2, 1}, {218, 0, 0, 5, 1, 1, 2},  {218, 0, 183, 3, 1, 1, -1},
      {1, 0, 0, 1, 2, 1, -1},    {999, 0, 0, 1, 1, 1, -1},
  };
  for (const Case& c : cases) {
    // A new document for each case keeps the module types of one case from leaking into the next.
    CCfgInfoDoc doc;
    doc.SetEngineModuleType(c.engine);
    doc.SetSecondModuleType(c.second);
    doc.SetThirdModuleType(c.third);
    EXPECT_EQ(doc.TrayIdToTrayNum(c.train, c.stack, c.location), c.expected)
        << c.engine << " " << c.second << " " << c.third << " " << c.train << "/" << c.stack << "/" << c.location;
  }
}

TEST(TraySection, NumbersTraysAndReplacesAnEarlierSection) {
  fixture::SettingsFolder settings;
  CCfgInfoDoc doc;
  doc.SetEngineModuleType(210);
  doc.SetSecondModuleType(55);
  // The fourth number of the second tray is its feed direction, which lets the size check further
  // down recognise that tray by its 420.
  Fill(doc, fixture::TrayValues({1, 1, 1}) + fixture::TrayValues({1, 1, 2, 420}) + fixture::TrayValues({1, 1, 3}));
  ASSERT_TRUE(doc.CreateXMLTraySection());
  // Locations 1, 2, 3 in order: the engine numbers them by location alone.
  EXPECT_TRUE(doc.OldTrayMapping());
  const std::string text = doc.GetXml();
  EXPECT_NE(text.find("            <trayInfo>\n                <numberOfTrays>3</numberOfTrays>\n                <value>\n"
                      "                    <trayNum>1</trayNum>\n"),
            std::string::npos)
      << text;
  // By the table in the test above, engine 210 with module 55 would number location 3 of train 1
  // as 7. The section holds 3 because the old mapping takes the location itself.
  EXPECT_NE(text.find("<trayNum>3</trayNum>"), std::string::npos);
  EXPECT_NE(text.find("<feedDirection>420</feedDirection>\n                        <crossFeedDirection>297"), std::string::npos);
  EXPECT_NE(text.find("                    <mediumColor>\n                        <MCWhite>0</MCWhite>\n"
                      "                    </mediumColor>\n                    <mediumWeight>80</mediumWeight>\n"),
            std::string::npos)
      << text;
  // The searched text is 30 characters long (11 + 1 + 16 + 2), so finding it at size minus 30
  // proves that nothing follows it and that the tray section comes last in the document.
  EXPECT_EQ(text.rfind("</trayInfo>\n</MachineConfig>\r\n"), text.size() - 30);
  // Building again must replace the section and not add a second one, so the text has to come out
  // identical.
  ASSERT_TRUE(doc.CreateXMLTraySection());
  EXPECT_EQ(doc.GetXml(), text);
  EXPECT_EQ(Count(doc.GetXml(), "<trayInfo>"), 1u);
}

// A tray list that is not whole ends the build; the document keeps its text.
TEST(TraySection, MissingAttributeKeepsTheDocument) {
  fixture::SettingsFolder settings;
  CCfgInfoDoc doc;
  doc.SetEngineModuleType(1);
  // Only the second tray is incomplete. The whole build still fails, so no section with just the
  // first tray is written.
  Fill(doc, fixture::TrayValues({1, 1, 1}) + fixture::TrayValues({1, 1, 2}, false));
  const std::string before = doc.GetXml();
  EXPECT_FALSE(doc.CreateXMLTraySection());
  EXPECT_EQ(doc.GetXml(), before);
  CCfgInfoDoc empty;
  // A document without any trays is refused as well, instead of getting a section that says zero.
  Fill(empty, "");
  EXPECT_FALSE(empty.CreateXMLTraySection());
}

// With the 16-attribute reading, tray blocks are split at each tray id, whatever their length.
TEST(TrayChanges, AppliedToTheReportedTrayOnly) {
  fixture::SettingsFolder settings;
  // The report uses shorter element names than the document: mSize, mColor, mType and mWeight have
  // to arrive as mediumSize, mediumColor, mediumType and mediumWeight.
  const std::string medium =
      "<medium><mSize><feedDirection>297</feedDirection><crossFeedDirection>420</crossFeedDirection></mSize>"
      "<mColor><MCBlue>3</MCBlue></mColor><mType><MTTransparency>5</MTTransparency></mType><mWeight>120</mWeight></medium>";
  const std::string active = "<activeState><TASunused>1</TASunused></activeState>";
  // A size list has no element of its own among the expected texts: its one candidate, 148 by 210,
  // becomes the tray's mediumSize.
  const std::string sizes =
      "<mediumSizeCandidates><value><feedDirection>148</feedDirection><crossFeedDirection>210</crossFeedDirection>"
      "</value></mediumSizeCandidates>";
  struct Case {
    const char* what;
    int attribute;
    std::string arm;
    std::vector<std::string> tray2;  // texts the second tray's values hold after the change
  };
  const Case cases[] = {
      {"medium", 101, medium,
       {"<mediumColor><MCBlue>3</MCBlue></mediumColor>", "<mediumType><MTTransparency>5</MTTransparency></mediumType>",
        "<mediumWeight>120</mediumWeight>", "<mediumSize><feedDirection>297</feedDirection>"}},
      {"active state", 122, active, {"<trayActiveState><TASunused>1</TASunused></trayActiveState>"}},
      {"size list", 1007, sizes, {"<mediumSize><feedDirection>148</feedDirection><crossFeedDirection>210"}},
  };
  // Trays of 8 values (an active state added to the seven).
  auto tray = [](const Tray& t) {
    return fixture::TrayValues(t) + fixture::Value(122, "<trayActiveState><TASactive>0</TASactive></trayActiveState>");
  };
  const std::string trays = tray({1, 1, 1}) + tray({1, 1, 2}) + tray({1, 1, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The flag selects the 16-attribute reading. These trays have 8 values each, so the code
    // cannot find a tray by counting in sixteens.
    CCfgInfoDoc doc(true);
    Fill(doc, trays);
    const std::string before = doc.GetXml();
    ASSERT_TRUE(doc.UpdateDocWithReportedTrayInfo(Report(fixture::TrayIdXml(1, 1, 2), c.attribute, c.arm)));
    const std::string after = doc.GetXml();
    // Starting at the tray list keeps the values of the modules before it out of the searches and
    // counts below.
    const std::string section = after.substr(after.find("<MarkTrayLOAValues>"));
    // Trays 1 and 3 come out as they were, in order.
    EXPECT_NE(section.find(tray({1, 1, 1})), std::string::npos);
    EXPECT_NE(section.find(tray({1, 1, 3})), std::string::npos);
    EXPECT_LT(section.find(fixture::TrayIdXml(1, 1, 1)), section.find(fixture::TrayIdXml(1, 1, 2)));
    EXPECT_LT(section.find(fixture::TrayIdXml(1, 1, 2)), section.find(fixture::TrayIdXml(1, 1, 3)));
    // The second tray's text runs from its own id up to the id of the third, so a change written
    // to a neighbour would not be found here.
    const std::string second = section.substr(section.find(fixture::TrayIdXml(1, 1, 2)));
    const std::string tray2 = second.substr(0, second.find(fixture::TrayIdXml(1, 1, 3)));
    for (const std::string& t : c.tray2) EXPECT_NE(tray2.find(t), std::string::npos) << t << "\n" << tray2;
    // Three trays of 8 values make 24: the change replaces a value in place and neither adds nor
    // drops one.
    EXPECT_EQ(Count(section, "<value>"), 24u);
    if (c.attribute == 122) {
      // A change of the active state must leave the medium of the same tray alone, so its white
      // colour is still there.
      EXPECT_NE(tray2.find("<mediumColor><MCWhite>0</MCWhite>"), std::string::npos);
    }
    // The section stays after the modules.
    EXPECT_LT(after.find("</MarkModuleLOAValues>"), after.find("<MarkTrayLOAValues>"));
    EXPECT_NE(after, before);
  }
}

// Reports that change nothing: before the document is complete, another object, another
// attribute, a report without a tray id.
TEST(TrayChanges, IgnoredReportsLeaveTheDocument) {
  fixture::SettingsFolder settings;
  const std::string id = fixture::TrayIdXml(1, 1, 1);
  // This is a change that would be valid for attribute 101, so each case using it is refused for
  // the one thing that its name states.
  const std::string medium = "<medium><mColor><MCBlue>3</MCBlue></mColor></medium>";
  struct Case {
    const char* what;
    std::string report;
  };
  // The cut-short report ends before its medium begins: the envelope ahead of the arm is already
  // 160 characters without the tray id, and only 150 are kept.
  const Case cases[] = {
      {"another object", Report(id, 101, medium, "<module>1</module>")},
      {"another attribute", Report(id, 184, "<percentFull>10</percentFull>")},
      {"no object type", "<TrayChangedReport><MarkServiceObjectUnionUnion/></TrayChangedReport>"},
      {"no tray id", Report("", 101, medium)},
      {"cut short", Report(id, 101, medium).substr(0, 150)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CCfgInfoDoc doc;
    Fill(doc, fixture::TrayValues({1, 1, 1}));
    const std::string before = doc.GetXml();
    EXPECT_FALSE(doc.UpdateDocWithReportedTrayInfo(c.report));
    EXPECT_EQ(doc.GetXml(), before);
  }
  CCfgInfoDoc running;
  running.BeginDocument();
  // Same content as Fill gives, but WriteDocument is left out, so the otherwise acceptable report
  // has to be refused and the partial text stay as it is.
  running.AppendText(fixture::Sections(fixture::TrayValues({1, 1, 1})));
  const std::string before = running.GetXml();
  EXPECT_FALSE(running.UpdateDocWithReportedTrayInfo(Report(id, 101, medium)));
  EXPECT_EQ(running.GetXml(), before);
}

}  // namespace
