// The local machine-configuration queries over a small document.
#include <gtest/gtest.h>

#include "ConfigFixture.h"
#include "service/CfgInfoDoc.h"
#include "service/MachineConfig.h"

namespace {

// Opens TarnelDoc and TarnelRequest and leaves both open, so whatever is appended must close them.
// Request does that for the usual cases. The last case in the table appends the closing tags
// alone, giving a well-formed request with no ParameterList.
const std::string kHead =
    "<TarnelDoc>\r\n\t<TarnelRequest xmlns:kivoreq = \"GetMachineConfig.xsd\">\r\n"
    "\t\t<kivoreq:RequestType>GetMachineConfig</kivoreq:RequestType>\r\n";

// The parameters go in as they are, without escaping, so callers pass finished XML elements.
std::string Request(const std::string& params) {
  return kHead + "\t\t<kivoreq:ParameterList>" + params + "</kivoreq:ParameterList>\r\n\t</TarnelRequest>\r\n</TarnelDoc>\r\n";
}
// The function element comes first and its arguments follow as siblings. An empty name still
// writes an empty function element, which is answered differently from an unknown name: "Function
// Value is empty." against "Function not found."
std::string Function(const std::string& name, const std::string& params = "") {
  return Request("<function>" + name + "</function>" + params);
}
// Module(2, 0) gives trainPosition 2 followed by stackPosition 0, the pair by which most module
// queries pick their module.
std::string Module(int train, int stack) {
  return "<trainPosition>" + std::to_string(train) + "</trainPosition><stackPosition>" + std::to_string(stack) +
         "</stackPosition>";
}

// The document a full read leaves: two engine trays, numbered.
std::string Document() {
  // Declared before the document object, so it is destroyed after it and the settings folder lasts
  // through the write below.
  fixture::SettingsFolder settings;
  CCfgInfoDoc doc;
  doc.SetEngineModuleType(1);
  doc.BeginDocument();
  // Both trays belong to the module at train 1, stack 1. The second is location 2 with feed 420
  // and cross feed 297, which the tray queries use to tell it from the first, whose size is left
  // to the helper's defaults.
  doc.AppendText(fixture::Sections(fixture::TrayValues({1, 1, 1}) + fixture::TrayValues({1, 1, 2, 420, 297})));
  doc.WriteDocument();
  // Runs before the text is taken, because the tray count, trayNum and trayPriority expected below
  // come from this section.
  doc.CreateXMLTraySection();
  return doc.GetXml();
}

// The answer inserted after the request: what follows the request's TarnelRequest element.
std::string Answer(const std::string& result) {
  size_t at = result.find("</TarnelRequest>");
  // 16 is the length of the closing tag, so the answer starts just behind it. Text without the tag
  // is returned whole.
  return at == std::string::npos ? result : result.substr(at + 16);
}

TEST(MachineConfigQueries, AnswersEachQuery) {
  // One object answers every case in turn, so the expectations also rely on no query changing what
  // a later one reads.
  MachineConfig config(Document());
  struct Case {
    std::string request;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
  };
  const std::string wrapped = "\t<TarnelResponse xmlns:kivores = \"";
  // GetModuleId counts positions from zero among modules of the given type: position 0 of type 65
  // is the module at train 2, and position 1 finds nothing. Blanks around a number are accepted,
  // as " 297 " still matches. Names are case-sensitive, so getSwVersion is unknown while
  // GetSwVersion is answered. Some failures yield an empty Errors element with no TarnelResponse
  // around it.
  const Case cases[] = {
      {Request("<All/>"),
       {wrapped + "MachineConfig.xsd\" ver = \"1.0\">\r\n\t\t<kivores:ResponseType>MachineConfig</kivores:ResponseType>\r\n"
                  "\t\t<kivores:ReturnValueList>\r\n",
        "<numberOfTrays>2</numberOfTrays>", "<trayNum>2</trayNum>", "<SoftwareVersion>"},
       {"<MachineConfig>"}},
      {Function("trayInfo"), {"<kivores:ResponseType>trayInfo</kivores:ResponseType>", "<numberOfTrays>2"}, {"<Platforms>"}},
      {Function("GetMatchingTraySeq", "<feedDirection>420</feedDirection><crossFeedDirection> 297 </crossFeedDirection>"),
       {"ReturnValueList array = \"true\">", fixture::TrayIdXml(1, 1, 2), "<trayPriority>2</trayPriority>"},
       {fixture::TrayIdXml(1, 1, 1)}},
      {Function("GetMatchingTraySeq", "<feedDirection>1</feedDirection><crossFeedDirection>1</crossFeedDirection>"),
       {"Tray Seq not found.", "<kivores:ResponseType>MarkTrayAVPSeq"}, {}},
      {Function("GetMatchingTraySeq"), {"Check feed and crossfeed variables."}, {}},
      {Function("GetModuleId", "<modType>65</modType><position>0</position>"),
       {"<moduleId><trainPosition>2</trainPosition>"}, {}},
      {Function("GetModuleId", "<modType>65</modType><position>1</position>"), {"Module not found."}, {}},
      {Function("GetModuleId"), {"Check moduleId variable."}, {}},
      {Function("GetModuleNumberOfBins", Module(1, 1)), {"<numberOfOutputBins>1</numberOfOutputBins>"}, {}},
      {Function("GetModuleNumberOfCRUs", Module(1, 1)), {"<numberOfCRUs>3</numberOfCRUs>"}, {}},
      {Function("GetModuleNumberOfTrays", Module(1, 1)),
       {"<kivores:ResponseType>ShortNatural</kivores:ResponseType>", "<numberOfTrays>2</numberOfTrays>"}, {}},
      {Function("GetModuleSerialNumber", Module(1, 1)), {"<serialNumber><serialNumber>ENG0001"}, {}},
      {Function("GetModuleNumberOfTrays", Module(3, 1)), {"<Errors ver =\"1.0\"></Errors>"}, {"TarnelResponse"}},
      {Function("GetModuleNumberOfComponents", Module(1, 1)), {"<Errors ver =\"1.0\"></Errors>"}, {"TarnelResponse"}},
      {Function("GetModuleType", Module(2, 0)), {"<OCT>65</OCT>", "<kivores:ResponseType>ModuleEnum"}, {}},
      {Function("GetNumberOfServices"), {"<Length>3</Length>"}, {"<Services>"}},
      {Function("GetServiceListSeq"), {"<Length>3</Length>", "<Services>", "<value>41</value>"}, {}},
      {Function("GetPlatformIdList"), {"<Length>2</Length>\n", "<Platforms>"}, {}},
      {Function("GetServiceModuleSeq"), {"array = \"true\"", "<OCT>65</OCT>"}, {"<moduleSeq>"}},
      {Function("GetServiceNumberOfModules"), {"<Length>2</Length>\n"}, {}},
      {Function("GetSwVersion"), {"<xx>40</xx>", "<kivores:ResponseType>PlatformVersionStruct"}, {}},
      {Function("GetSystemSerialNumber"), {"SN-42"}, {"ENG0001"}},
      {Function("GetTraySeq", Module(1, 1) + "<tLocation>2</tLocation>"),
       {fixture::TrayIdXml(1, 1, 2), "<feedDirection>420"}, {fixture::TrayIdXml(1, 1, 1), "<feedDirection>210"}},
      {Function("GetTraySeq", Module(1, 1) + "<tLocation>9</tLocation>"), {"Tray Sequence not found."}, {}},
      {Function("GetTraySeq", Module(1, 1)), {"Check train, stackposition and trayLocation variables."}, {}},
      {Function("IsModuleInCurrentConfig", Module(1, 1)), {"<boolean>true</boolean>"}, {}},
      {Function("IsModuleInCurrentConfig", Module(1, 2)), {"<boolean>false</boolean>"}, {}},
      // Whole platform ids: "1" is not found in a list holding 0 and 10.
      {Function("IsPlatformInConfig", "<platformId>1</platformId>"), {"<boolean>false</boolean>"}, {}},
      {Function("IsPlatformInConfig", "<platformId>10</platformId>"), {"<boolean>true</boolean>"}, {}},
      {Function("IsPlatformInConfig"), {"Check platformId variable."}, {}},
      {Function("GetTorvinBoardType"), {"<torvinType><ATtorvinGold>1</ATtorvinGold></torvinType>"}, {}},
      {Function("IsScannerInConfig"), {"<Errors ver =\"1.0\"></Errors>"}, {}},
      {Function("getSwVersion"), {"Function not found.", "<kivores:ResponseType>MachineConfig"}, {}},
      {Function(""), {"Function Value is empty."}, {}},
      {kHead + "\t</TarnelRequest>\r\n</TarnelDoc>\r\n", {"XML Request is missing ParameterList."}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string result = config.ProcessRequest(c.request);
    // The request stays in front, whole.
    ASSERT_EQ(result.find(c.request.substr(0, c.request.find("</TarnelRequest>") + 16)), 0u) << result;
    // The request's own parameters are cut off first, since a search over the whole result could
    // match text that was sent rather than answered.
    std::string answer = Answer(result);
    // Each string is searched from the start of the answer, so the order of the entries is not
    // checked.
    for (const std::string& h : c.holds) EXPECT_NE(answer.find(h), std::string::npos) << h << "\n" << answer;
    for (const std::string& l : c.lacks) EXPECT_EQ(answer.find(l), std::string::npos) << l << "\n" << answer;
  }
}

// A query's own error is wrapped under its result type, then under MachineConfig.
TEST(MachineConfigQueries, ErrorsOfAQueryAreWrappedTwice) {
  // The document has no module at train 5, stack 5, so the lookup itself fails although the
  // request is complete.
  MachineConfig config(Document());
  std::string answer = Answer(config.ProcessRequest(Function("GetModuleType", Module(5, 5))));
  size_t outer = answer.find("<kivores:ResponseType>MachineConfig</kivores:ResponseType>");
  size_t inner = answer.find("<kivores:ResponseType>ModuleEnum</kivores:ResponseType>");
  ASSERT_NE(outer, std::string::npos) << answer;
  // Both must be found before they are compared: npos is the largest size_t, so a missing inner
  // type would pass the less-than check.
  ASSERT_NE(inner, std::string::npos) << answer;
  EXPECT_LT(outer, inner);
  // Matching both elements as one string also proves that they stand side by side in the same
  // error.
  EXPECT_NE(answer.find("<extraInfo>Module sequence not found.</extraInfo><sourceOwner>MachineConfig</sourceOwner>"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("<number>9004</number>"), std::string::npos);
}

TEST(MachineConfigQueries, WithoutDocumentOrRequest) {
  // Construction accepts a missing document, and the error appears only when a request is
  // processed.
  MachineConfig none(std::nullopt);
  std::string answer = Answer(none.ProcessRequest(Request("<All/>")));
  EXPECT_NE(answer.find("Machine Configuration document never initialized!"), std::string::npos) << answer;
  MachineConfig config(Document());
  // With no request there is nothing to put in front, so the bare error must start at offset 0 and
  // Answer is not needed.
  std::string alone = config.ProcessRequest(std::nullopt);
  EXPECT_EQ(alone.find("<Error>"), 0u) << alone;
  EXPECT_NE(alone.find("XML Request is NULL."), std::string::npos);
  // Every name of the table is found.
  for (int i = 0; i < MachineConfig::kQueryCount; ++i)
    EXPECT_EQ(config.CallFunction(MachineConfig::QueryName(i), Request("")).find("Function not found."), std::string::npos)
        << MachineConfig::QueryName(i);
}

}  // namespace
