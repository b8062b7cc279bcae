// The tray media-size range query: its lists and states, and the three answers as the codecs
// render them.
#include <gtest/gtest.h>

#include "../../tests/BridgeTestUtil.h"
#include "TrayRangeQuery.h"
#include "XdrRender.h"
#include "platform/objlink.h"

namespace {

namespace ax = apixdr;

// The sequence holds a pointer into the vector, not a copy, so rendering has to finish before this
// function returns. Taking the vector by value gives it writable storage that lives that long.
std::string ModuleList(std::vector<ax::ModuleDescription> modules) {
  ax::MarkServiceUnion u[1] = {};
  u[0].attribute = 97;
  u[0].u.moduleSeq = {static_cast<uint16_t>(modules.size()), modules.data()};
  ax::MarkServiceAVPSeq seq{1, u};
  return Answer("MarkServiceLOAValuesV1", "<value>97</value>", "MarkServiceAVPSeq", Render(XdrMarkServiceAVPSeq, seq));
}

// With header false the moduleId is left out of the request parameters, so the answer no longer
// says which module was asked; each tray entry still carries its own module position.
// BadAnswersAreLoggedAndTaken relies on this.
std::string ModuleTrays(int train, int stack, std::vector<ax::TrayId> trays, bool header = true) {
  ax::MarkModuleUnion u[1] = {};
  u[0].attribute = 186;
  u[0].u.trayIds = {static_cast<uint16_t>(trays.size()), trays.data()};
  ax::MarkModuleAVPSeq seq{1, u};
  const std::string params = header ? "<moduleId><trainPosition>" + std::to_string(train) + "</trainPosition><stackPosition>" +
                                          std::to_string(stack) + "</stackPosition></moduleId><value>186</value>"
                                    : "<value>186</value>";
  return Answer("MarkModuleLOAValuesV1", params, "MarkModuleAVPSeq", Render(XdrMarkModuleAVPSeq, seq));
}

// The trayId in the parameters is the one place where this answer names its tray; the attribute
// values carry no position. An empty list of values gives a sequence of length 0.
std::string TrayAnswer(int train, int stack, int location, std::vector<ax::MarkTrayUnion> values) {
  ax::MarkTrayAVPSeq seq{static_cast<uint16_t>(values.size()), values.data()};
  const std::string params = "<trayId><mId><trainPosition>" + std::to_string(train) + "</trainPosition><stackPosition>" +
                             std::to_string(stack) + "</stackPosition></mId><tLocation>" + std::to_string(location) +
                             "</tLocation></trayId>";
  return Answer("MarkTrayLOAValuesV1", params, "MarkTrayAVPSeq", Render(XdrMarkTrayAVPSeq, seq));
}

// The attribute number and the union member belong together: 1091 goes with trayLocation, 124 in
// Range with acceptableRange. Changing one without the other would render a value under the wrong
// attribute.
ax::MarkTrayUnion TrayNumber(uint32_t n) {
  ax::MarkTrayUnion u{};
  u.attribute = 1091;
  u.u.trayLocation = n;
  return u;
}

// Just the first number of each pair varies; the second stays at 100 for the minimum and 300 for
// the maximum.
ax::MarkTrayUnion Range(ax::Natural minFeed, ax::Natural maxFeed) {
  ax::MarkTrayUnion u{};
  u.attribute = 124;
  u.u.acceptableRange = {{minFeed, 100}, {maxFeed, 300}};
  return u;
}

// The three parsers write into one query, so what one answer stores is there for the next,
// whichever parser reads it. The query is declared first and so destroyed last, after the parsers
// that hold its address.
class TrayRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::CoInitialize();
    // The casts give the braced list a single element type; three different pointer types would
    // not compile here.
    for (CTrayRangeParser* p : {static_cast<CTrayRangeParser*>(&service_), static_cast<CTrayRangeParser*>(&module_),
                                static_cast<CTrayRangeParser*>(&tray_)}) {
      p->SetRangeQuery(&query_);
    }
  }
  CTrayRangeQuery query_;
  CMarkServiceAVPSeq service_;
  CMarkModuleAVPSeq module_;
  CMarkTrayAVPSeq tray_;
};

// Walks the query through its waiting states 3, 5 and 7 with two modules and three trays.
// AdvanceState leaves such a state only when nothing is outstanding, going to 4, 6 and 8; the test
// then opens the next waiting state itself with SetState.
TEST_F(TrayRangeTest, WholeQuery) {
  // Modules: the entry without a module type is no module; a repeated one counts once.
  ax::ModuleDescription modules[] = {{1, {1, 1}}, {2, {1, 2}}, {2, {1, 2}}};
  query_.SetState(1);
  // The module parser turns down a service answer by returning false, and the same text is then
  // taken by the service parser.
  EXPECT_FALSE(module_.VerifyAndDispatch(Bstr(ModuleList({modules, modules + 3}))));
  ASSERT_TRUE(service_.VerifyAndDispatch(Bstr(ModuleList({modules, modules + 3}))));
  // Three entries but two distinct positions, 1-1 and 1-2, so the count is 2.
  EXPECT_EQ(query_.GetModuleCount(), 2);
  query_.SetState(3);
  ASSERT_TRUE(module_.VerifyAndDispatch(Bstr(ModuleTrays(1, 1, {{{1, 1}, 1}, {{1, 1}, 2}}))));
  EXPECT_EQ(query_.AdvanceState(), 3);  // module 1-2 has not answered
  ASSERT_TRUE(module_.VerifyAndDispatch(Bstr(ModuleTrays(1, 2, {{{1, 2}, 3}}))));
  EXPECT_EQ(query_.AdvanceState(), 4);
  query_.SetState(5);
  // Both attributes: the tray number only.
  ASSERT_TRUE(tray_.VerifyAndDispatch(Bstr(TrayAnswer(1, 1, 1, {TrayNumber(1), Range(10, 20)}))));
  ASSERT_TRUE(tray_.VerifyAndDispatch(Bstr(TrayAnswer(1, 1, 2, {TrayNumber(2)}))));
  // Trays 1 and 2 have their numbers, tray 1-2-3 has none yet, so the state stays at 5.
  EXPECT_EQ(query_.AdvanceState(), 5);
  ASSERT_TRUE(tray_.VerifyAndDispatch(Bstr(TrayAnswer(1, 2, 3, {TrayNumber(5)}))));
  EXPECT_EQ(query_.AdvanceState(), 6);
  // Range(10, 20) came along with the number while the query was in state 5; the empty range shows
  // that it was not stored.
  EXPECT_TRUE(query_.GetTrayList().FindTray(1, 1, 1)->range.empty());
  query_.SetState(7);
  for (int location : {1, 2}) ASSERT_TRUE(tray_.VerifyAndDispatch(Bstr(TrayAnswer(1, 1, location, {Range(140, 432)}))));
  EXPECT_EQ(query_.AdvanceState(), 7);
  ASSERT_TRUE(tray_.VerifyAndDispatch(Bstr(TrayAnswer(1, 2, 3, {Range(182, 297)}))));
  EXPECT_EQ(query_.AdvanceState(), 8);
  const std::string response = query_.BuildResponse();
  // Searching backwards from position 0 can match only at position 0, so a result of 0 means that
  // the response starts with this text.
  EXPECT_EQ(response.rfind("<machine-message type='trays-mediasize-range-response'>\n<trays-mediasize-range-response>\n<value>\n"
                           "    <train>1</train>\n    <stack>1</stack>\n    <location>1</location>\n"
                           "    <trayNumber>1</trayNumber>\n<acceptableRange>",
                           0),
            0u);
  EXPECT_NE(response.find("</acceptableRange>\n</value><value>"), std::string::npos);
  EXPECT_NE(response.find("<trayNumber>5</trayNumber>"), std::string::npos);
  const std::string end = "</value></trays-mediasize-range-response>\n</machine-message>";
  // Must stop the test if it fails: with a shorter response the unsigned subtraction below would
  // wrap round and substr would throw.
  ASSERT_GT(response.size(), end.size());
  EXPECT_EQ(response.substr(response.size() - end.size()), end);
  xml::Document doc = xml::Document::Create();
  // The ranges go into the response unescaped, so loading it also checks that the stored fragments
  // are well formed.
  EXPECT_TRUE(doc.loadXML(response));
  // A new request keeps what the list knows.
  query_.GetTrayList().AddTray(1, 2, 3);
  EXPECT_EQ(query_.GetTrayList().FindTray(1, 2, 3)->trayNumber, 5);
}

// Covers the empty and full cases: no modules, no trays, a module list at its limit, and a tray
// that is added twice or not listed.
TEST_F(TrayRangeTest, ListsAndStates) {
  EXPECT_EQ(query_.GetState(), 0);
  query_.SetState(3);
  // With no module to wait for, state 3 is complete at once.
  EXPECT_EQ(query_.AdvanceState(), 4);  // no modules
  // The argument is the room for modules: with 1, the second insert is dropped and the count stays
  // at 1.
  query_.ResetModules(1);
  query_.InsertModule(1, 1);
  query_.InsertModule(1, 2);  // full
  EXPECT_EQ(query_.GetModuleCount(), 1);
  // An empty tray list counts as complete, for the numbers and for the ranges.
  EXPECT_TRUE(query_.AllTraysHaveNumbers());
  EXPECT_TRUE(query_.AllTraysHaveRanges());
  CTrayIdList& list = query_.GetTrayList();
  list.AddTray(1, 1, 1);
  list.SetTrayNumber(1, 1, 1, 4);
  // Moves the cursor past the only tray. Without this step the check after the second AddTray
  // would pass even if the cursor were not reset.
  list.GetNextTray();
  list.AddTray(1, 1, 1);  // present: kept, cursor back at the start
  ASSERT_EQ(list.GetNextTray(), list.FindTray(1, 1, 1));
  EXPECT_EQ(list.FindTray(1, 1, 1)->trayNumber, 4);
  EXPECT_EQ(list.GetNextTray(), nullptr);
  EXPECT_EQ(list.SetTrayNumber(9, 9, 9, 1), nullptr);
}

// The return value of VerifyAndDispatch tells whether the parser took the text, not whether the
// content was usable: each bad answer here still returns true, and the failure shows in the log.
TEST_F(TrayRangeTest, BadAnswersAreLoggedAndTaken) {
  LogCapture log;
  // No request header: logged, the trays still listed.
  query_.ResetModules(1);
  query_.InsertModule(1, 1);
  ASSERT_TRUE(module_.VerifyAndDispatch(Bstr(ModuleTrays(1, 1, {{{1, 1}, 7}}, false))));
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "MarkModuleAVPSeq: HandleRequestHeader failed!"));
  EXPECT_NE(query_.GetTrayList().FindTray(1, 1, 7), nullptr);
  // Broken texts and a tray number that is no number.
  const std::string broken = "<TarnelDoc><TarnelResponse><kivores:ResponseType>MarkTrayAVPSeq</kivores:ResponseType>";
  EXPECT_TRUE(tray_.VerifyAndDispatch(Bstr(broken)));
  EXPECT_TRUE(log.AnyContains("can't LoadXML"));
  std::string odd = TrayAnswer(1, 1, 7, {TrayNumber(3)});
  // The 15 characters replaced are the 14 of the tag and the digit 3, so the text stays
  // well-formed XML and fails only when the number is read.
  odd.replace(odd.find("<trayLocation>3"), 15, "<trayLocation>x");
  EXPECT_TRUE(tray_.VerifyAndDispatch(Bstr(odd)));
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "CMarkTrayAVPSeq: UnHandled exception raised in Dispatch!"));
  // A tray has number -1 until one is stored, so the failed answer changed nothing.
  EXPECT_EQ(query_.GetTrayList().FindTray(1, 1, 7)->trayNumber, -1);
  // A parser without a query reads but stores nothing.
  CMarkTrayAVPSeq alone;
  EXPECT_TRUE(alone.VerifyAndDispatch(Bstr(TrayAnswer(1, 1, 7, {TrayNumber(3)}))));
  EXPECT_EQ(query_.GetTrayList().FindTray(1, 1, 7)->trayNumber, -1);
}

}  // namespace
