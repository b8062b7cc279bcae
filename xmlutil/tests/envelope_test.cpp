/*
 * Builds message envelopes step by step and reads them back through the matching readers. An
 * envelope is one Bstr that starts as NewTarnelDoc and is edited in place by the Add functions, so
 * the order matters: a request must be there before its parameters can go in. The tests compare
 * exact text, blanks and line breaks included, where the layout counts. They also follow what
 * failing calls leave behind in the envelope and in the output ids.
 */
#include "xmlutil/TarnelEnvelope.h"

#include <gtest/gtest.h>

#include <string>

#include "xmlutil/XmlScanner.h"

namespace {

const Bstr kNull;

TEST(TarnelEnvelope, RequestWithParameters) {
  Bstr env = NewTarnelDoc();
  EXPECT_EQ(env, "<?xml version=\"1.0\"?>\n<TarnelDoc>\n</TarnelDoc>\n");
  ASSERT_TRUE(AddRequest(env, "CopyCreateJobV1"));
  ASSERT_TRUE(AddRequestParams(env, std::string("<value>1</value>"), true));
  // The request goes in right behind the TarnelDoc start tag, so the line break that stood there
  // ends up after the request and gives the empty line before the end tag. The array attribute
  // comes from the true passed above.
  EXPECT_EQ(env,
            "<?xml version=\"1.0\"?>\n<TarnelDoc>"
            "\t<TarnelRequest xmlns:kivoreq = \"CopyCreateJobV1.xsd\">\n"
            "\t\t<kivoreq:RequestType>CopyCreateJobV1</kivoreq:RequestType>\n"
            "\t\t\t<kivoreq:ParameterList array = \"true\"><value>1</value>\n\t\t"
            "</kivoreq:ParameterList>\n"
            "</TarnelRequest>\n\n</TarnelDoc>\n");
  EXPECT_TRUE(IsRequestType(env, "CopyCreateJob"));  // a substring is enough
  EXPECT_FALSE(IsRequestType(env, "ScanJob"));
  // The slash at the end of the path asks for the content of value, without its tags.
  EXPECT_EQ(GetXmlPath(env, "/TarnelDoc/TarnelRequest/kivoreq:ParameterList/value/"), "1");
}

TEST(TarnelEnvelope, ParametersWithoutTagsAndEmptyParameters) {
  Bstr env = NewTarnelDoc();
  ASSERT_TRUE(AddRequest(env, "GetSessionKey"));
  Bstr before = env;
  // Empty and null parameters count as success, but no ParameterList is written.
  EXPECT_TRUE(AddRequestParams(env, std::string(""), false));
  EXPECT_TRUE(AddRequestParams(env, kNull, false));
  EXPECT_EQ(env, before);
  ASSERT_TRUE(AddRequestParams(env, std::string("plain"), false));
  EXPECT_NE(env->find("\t\t<kivoreq:ParameterList>plain</kivoreq:ParameterList>\n</TarnelRequest>"),
            std::string::npos);

  // With no request block to hold the list, the call fails and the envelope keeps its text.
  Bstr noRequest = NewTarnelDoc();
  EXPECT_FALSE(AddRequestParams(noRequest, std::string("<v/>"), false));
  EXPECT_EQ(noRequest, NewTarnelDoc());
  Bstr null;
  EXPECT_FALSE(AddRequestParams(null, std::string("<v/>"), false));
  EXPECT_FALSE(AddRequest(null, "X"));
  EXPECT_FALSE(AddRequest(env, nullptr));
}

TEST(TarnelEnvelope, NamesAreEscaped) {
  Bstr env = NewTarnelDoc();
  // The name lands inside a quoted attribute, where a raw quote would end the value and a raw <
  // would break the markup.
  ASSERT_TRUE(AddRequest(env, "A\"<B>&"));
  EXPECT_NE(env->find("xmlns:kivoreq = \"A&quot;&lt;B&gt;&amp;.xsd\""), std::string::npos);
}

TEST(TarnelEnvelope, NotifyRequestAndRegistrationAnswer) {
  Bstr env = NewTarnelDoc();
  ASSERT_TRUE(AddNotifyRequest(env, "RegisterForNotify"));
  ASSERT_TRUE(AddNotifyRequestParam(env, std::string("<value>JobStatus</value>\n")));
  // Unlike AddRequest, the notify request goes in before the TarnelDoc end tag, so the first line
  // break stays in front of it. The parameter goes in before the end tag of the ParameterList that
  // AddNotifyRequest already wrote.
  EXPECT_EQ(env,
            "<?xml version=\"1.0\"?>\n<TarnelDoc>\n"
            "\t<TarnelNotifyRequest xmlns:kivoreq = \"RegisterForNotify.xsd\">\n"
            "\t\t<kivoreq:RequestType>RegisterForNotify</kivoreq:RequestType>\n"
            "\t\t<kivoreq:ParameterList array = \"true\">\n"
            "\t\t<value>JobStatus</value>\n</kivoreq:ParameterList>\n"
            "\t</TarnelNotifyRequest>\n</TarnelDoc>\n");
  EXPECT_FALSE(AddNotifyRequestParam(env, kNull));

  // The answer: the request with the response inserted.
  Bstr answer = env;
  // The $ step places the text just before the end tag of TarnelDoc, behind the request, so that
  // the answer holds both the value asked for and the id given.
  ASSERT_TRUE(InsertXmlAtPathInPlace(
      answer,
      std::string("\t<TarnelNotifyResponse xmlns:kivores = \"RegisterForNotifyResp.xsd\">"
                  "<kivores:ResponseType>RegisterForNotifyResp</kivores:ResponseType>"
                  "<kivores:ReturnValueList><id>1A</id></kivores:ReturnValueList>"
                  "</TarnelNotifyResponse>\n"),
      "/TarnelDoc/$"));
  // Starting at 99, which the answer does not hold, shows whether a call wrote the id. The text 1A
  // is read as hexadecimal, which gives 26.
  uint32_t id = 99;
  EXPECT_TRUE(MatchRegisterForNotifyResp(answer, std::string("JobStatus"), id));
  EXPECT_EQ(id, 0x1Au);
  id = 99;
  // The value must match as a whole: JobStat is part of JobStatus but is refused, and id keeps its
  // 99.
  EXPECT_FALSE(MatchRegisterForNotifyResp(answer, std::string("JobStat"), id));
  EXPECT_EQ(id, 99u);
  // The request alone names JobStatus but has no response, so there is no id to take.
  EXPECT_FALSE(MatchRegisterForNotifyResp(env, std::string("JobStatus"), id));
  EXPECT_FALSE(MatchRegisterForNotifyResp(answer, kNull, id));
}

TEST(TarnelEnvelope, ResponseTypeAndErrors) {
  const std::string ok =
      "<TarnelDoc><TarnelResponse><kivores:ResponseType>CopyJobResp</kivores:ResponseType>"
      "</TarnelResponse>";
  // The type alone does not decide: in the cases below, a plain Errors element makes the answer
  // fail even when it is empty, while the one with a ver attribute does not.
  EXPECT_TRUE(IsResponseType(ok + "</TarnelDoc>", "CopyJobResp"));
  EXPECT_TRUE(IsResponseType(ok + "<Errors ver=\"1.0\"></Errors></TarnelDoc>", "CopyJobResp"));
  EXPECT_FALSE(IsResponseType(ok + "<Errors></Errors></TarnelDoc>", "CopyJobResp"));
  EXPECT_FALSE(IsResponseType(kNull, "CopyJobResp"));
  EXPECT_FALSE(IsResponseType(ok, nullptr));
  EXPECT_FALSE(IsResponseType(std::string("<kivores:ResponseType"), "x"));  // truncated
  EXPECT_TRUE(IsResponseType(std::string("<kivores:ResponseType>xyz"), "y"));  // text ends
}

TEST(TarnelEnvelope, NotifyIds) {
  // Ids are read as hexadecimal, with an optional 0x and leading blank, up to the first character
  // that is no digit: 7z gives 7. Nine digits exceed 32 bits and give 0xFFFFFFFF, as does -1. A
  // result of 0 counts as no id, so the call returns false. Both the short response form and the
  // full TarnelDoc form are accepted.
  struct Case {
    Bstr text;
    bool ok;
    uint32_t id;
  } cases[] = {
      {"<response><id>ff</id></response>", true, 0xFF},
      {"<response><id>0x10</id></response>", true, 0x10},
      {"<response><id> 7z</id></response>", true, 7},
      {"<response><id>0</id></response>", false, 0},
      {"<response><id>zz</id></response>", false, 0},
      {"<response><id>123456789</id></response>", true, 0xFFFFFFFF},  // out of range
      {"<response><id>-1</id></response>", true, 0xFFFFFFFF},
      {"<TarnelDoc><TarnelNotifyResponse><kivores:ReturnValueList><id>2A</id>"
       "</kivores:ReturnValueList></TarnelNotifyResponse></TarnelDoc>",
       true, 0x2A},
      {"<TarnelDoc></TarnelDoc>", false, 0},
      {kNull, false, 0},
  };
  for (const auto& c : cases) {
    // The 5 must be gone afterwards even when the call fails, because GetNotifyId then sets 0.
    // This differs from MatchRegisterForNotifyResp, which leaves the id alone.
    uint32_t id = 5;
    EXPECT_EQ(GetNotifyId(c.text, id), c.ok) << c.text.value_or("null");
    EXPECT_EQ(id, c.id) << c.text.value_or("null");
  }
}

TEST(TarnelEnvelope, Level1AndLevel2Info) {
  Bstr env = NewTarnelDoc();
  // The thread id is written as 0x and eight lower-case digits, the transaction id as a signed
  // decimal.
  ASSERT_TRUE(AddLvl1Info(env, 0xAB12u, -3));
  EXPECT_NE(env->find("<TarnelDoc>\t<TarnelLvl1Info>\n\t\t<ThreadID>0x0000ab12</ThreadID>\n"
                      "\t\t<transId>-3</transId>\n\t</TarnelLvl1Info>\n"),
            std::string::npos);
  ASSERT_TRUE(AddLvl2Info(env, 0xBEEFu, 4));
  int32_t id = 0;
  EXPECT_TRUE(GetLvl2Id(env, id));
  EXPECT_EQ(id, 0xBEEF);

  Bstr async = std::string("<AsyncMsgDoc>\n</AsyncMsgDoc>");
  // AsyncMsgDoc is accepted as a root as well as TarnelDoc.
  ASSERT_TRUE(AddLvl2Info(async, 0xFFFFFFFFu, 1));
  EXPECT_EQ(async->rfind("<AsyncMsgDoc>\t<TarnelLvl2Info>\n\t\t<Lvl2Id>ffffffff</Lvl2Id>", 0), 0u);
  // The stored ffffffff fills all 32 bits and comes out as -1 in a signed id. That is also the
  // value a failed read leaves, so callers must go by the return value.
  EXPECT_TRUE(GetLvl2Id(async, id));
  EXPECT_EQ(id, -1);

  Bstr other = std::string("<Other><TarnelLvl2Info><Lvl2Id>1</Lvl2Id></TarnelLvl2Info></Other>");
  // Another root is refused for writing and for reading, even though the block itself is there.
  EXPECT_FALSE(AddLvl2Info(other, 1, 1));
  // Set back to 0 so that the -1 below can come from the failing call alone.
  id = 0;
  EXPECT_FALSE(GetLvl2Id(other, id));
  EXPECT_EQ(id, -1);
  id = 0;
  EXPECT_FALSE(GetLvl2Id(NewTarnelDoc(), id));  // no block
  EXPECT_EQ(id, -1);
  Bstr noDoc = std::string("<x/>");
  EXPECT_FALSE(AddLvl1Info(noDoc, 1, 1));
  EXPECT_EQ(noDoc, "<x/>");
}

TEST(TarnelEnvelope, ClientLibMachId) {
  Bstr env = NewTarnelDoc();
  // The id is written as eight upper-case digits, so 0xAbC becomes 00000ABC.
  ASSERT_TRUE(AddClientLibMachId(env, 0xAbCu));
  ASSERT_TRUE(AddClientLibMachId(env, 0x123u));  // the first stays
  EXPECT_EQ(env->find("<MachId>"), env->rfind("<MachId>"));
  EXPECT_EQ(GetXmlPath(env, "/TarnelDoc/TarnelClientLibInfo/MachId/"), "00000ABC");

  // The MachId under Other must not be taken for one in the client library block, or the call
  // would add nothing. The new id goes into the block that is already there.
  Bstr block = std::string("<TarnelDoc><TarnelClientLibInfo></TarnelClientLibInfo>"
                           "<Other><MachId>1</MachId></Other></TarnelDoc>");
  ASSERT_TRUE(AddClientLibMachId(block, 7));
  EXPECT_EQ(GetXmlPath(block, "/TarnelDoc/TarnelClientLibInfo/MachId/"), "00000007");

  Bstr notDoc = std::string("<AsyncMsgDoc/>");
  EXPECT_FALSE(AddClientLibMachId(notDoc, 7));
  EXPECT_EQ(notDoc, "<AsyncMsgDoc/>");
  Bstr null;
  EXPECT_FALSE(AddClientLibMachId(null, 7));
}

TEST(TarnelEnvelope, RootChildren) {
  // The old entry shows that the vector is emptied before it is filled; otherwise four entries
  // would come back.
  std::vector<Bstr> kids = {std::string("stale")};
  // An entry is the whole text of a direct child, tags included. The inner a of the last child
  // stays part of it and is not listed on its own.
  EXPECT_TRUE(GetRootChildren(std::string("<?xml version=\"1.0\"?><D>\n<a>1</a><b/><a><a/></a>"
                                          "</D>"),
                              kids));
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0], "<a>1</a>");
  EXPECT_EQ(kids[1], "<b/>");
  EXPECT_EQ(kids[2], "<a><a/></a>");
  FreeBstrArray(kids);
  EXPECT_TRUE(kids.empty());

  struct Case {
    // The number of children still in the vector after the failed call.
    Bstr text;
    std::size_t left;
  } bad[] = {
      {"<D><a>1</a></X>", 0},    // a wrong end tag
      {"<D><a>1</a><b>", 0},     // a child without its end tag
      {"<D><a>1</a>", 1},        // the text ends first: children stay
      {"<D/>", 0},               // the root must be a start tag
      {"</D>", 0},
      {kNull, 0},
  };
  // The vector is shared by the cases: the child that the third one leaves is gone after the
  // fourth, which expects 0.
  for (const auto& c : bad) {
    EXPECT_FALSE(GetRootChildren(c.text, kids)) << c.text.value_or("null");
    EXPECT_EQ(kids.size(), c.left) << c.text.value_or("null");
  }
}

TEST(TarnelEnvelope, InPlaceInsertKeepsTextOnFailure) {
  Bstr t = std::string("<D><E/></D>");
  EXPECT_FALSE(InsertXmlAtPathInPlace(t, std::string("x"), "/D/F/$"));
  EXPECT_EQ(t, "<D><E/></D>");
  // An empty element has no end tag to insert before, so it is opened first: its slash becomes a
  // blank and an end tag is added, which turns <E/> into <E >x</E>.
  EXPECT_TRUE(InsertXmlAtPathInPlace(t, std::string("x"), "/D/E/$"));
  EXPECT_EQ(t, "<D><E >x</E></D>");
  Bstr null;
  EXPECT_FALSE(InsertXmlAtPathInPlace(null, std::string("x"), "/D"));
}

}  // namespace
