// The copy job's single requests and the machine configuration sequence against a scripted comm
// pump: parameter lists, the waits for answers, and the tray lookups.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "../../tests/BridgeTestUtil.h"
#include "CopyJobHarness.h"
#include "CopyJobText.h"
#include "CopyRequestSeqs.h"
#include "MachineConfigSequence.h"

namespace {

using namespace win;

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize();
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
  }
  template <class Seq>
  Bstr Run(Seq& seq, const Bstr& params) {
    seq.m_dwCommPumpThreadId = pump_.Id();
    return seq.Main(params);
  }
  FakeCommPump pump_;
};

const char* const kParams =
    "<params>\n<serviceId>3</serviceId>\n<jobId>\n<service>3</service><job>9</job></jobId>\n"
    "<docId><service>3</service><job>9</job><document>2</document></docId>"
    "<attributes><value>A</value></attributes><validate>false</validate><pinNumber>1234</pinNumber>"
    "<accountInfo><x/></accountInfo></params>";

TEST_F(RequestTest, ParameterListsFromTemplates) {
  struct Case {
    std::function<std::unique_ptr<CCopyRequestSeq>()> make;
    const char* type;
    const char* want;
  } cases[] = {
      {[] { return std::make_unique<CCopyCreateJobSeq>(); }, "CopyCreateJobV1",
       "<copyJobAVPSeq array=\"true\">\n</copyJobAVPSeq>\n<pinNumber></pinNumber>\n"},
      {[] { return std::make_unique<CCopyCreateDocSeq>(); }, "CopyCreateDocumentV1",
       "<job>\n<service>3</service><job>9</job>\n</job>\n<documentAttributes array=\"true\">\n</documentAttributes>\n"
       "<pinNumber></pinNumber>\n"},
      {[] { return std::make_unique<CCopyJobSOASeq>(); }, "CopyJobSOAValuesV1",
       "<jobIdentifier>\n<service>3</service><job>9</job>\n</jobIdentifier>\n<aValues array=\"true\">"
       "<value>A</value>\n</aValues>\n<validate>false</validate>\n<pinNumber>1234</pinNumber>\n"},
      {[] { return std::make_unique<CCopyDocSOASeq>(); }, "CopyDocumentSOAValuesV1",
       "<documentId><service>3</service><job>9</job><document>2</document>\n</documentId>\n"
       "<aValues array=\"true\"><value>A</value>\n</aValues>\n<validate>false</validate>\n<pinNumber>1234</pinNumber>\n"},
      {[] { return std::make_unique<CCopyDeleteJobSeq>(); }, "CopyDeleteJobV1",
       "<jobService>3\n</jobService>\n<jobId>\n<service>3</service><job>9</job>\n</jobId>\n"
       "<pinNumber>1234</pinNumber>\n<accountInfo><x/>\n</accountInfo>\n"},
      {[] { return std::make_unique<CCopySubmitInputSeq>(); }, "CopySubmitInputV1",
       "<jobIdentifier>\n<service>3</service><job>9</job>\n</jobIdentifier>\n<docIdentifier><service>3</service>"
       "<job>9</job><document>2</document>\n</docIdentifier>\n<pinNumber>1234</pinNumber>\n<accountInfo><x/>\n"
       "</accountInfo>\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto seq = c.make();
    EXPECT_EQ(seq->BuildParams(Bstr(kParams)), Bstr(c.want));
  }
  // Absent values leave their elements empty.
  CCopySubmitJobSeq submit;
  EXPECT_EQ(submit.BuildParams(Bstr("<params></params>")),
            Bstr("<jobService>\n</jobService>\n<jobId>\n</jobId>\n<pinNumber></pinNumber>\n<accountInfo>\n</accountInfo>\n"));
  EXPECT_EQ(submit.BuildParams(Bstr()), submit.BuildParams(Bstr("<params/>")));
}

TEST_F(RequestTest, AnswersByKind) {
  pump_.Answer("CopyCreateJobV1", {FakeAnswer::Values, "<service>3</service><job>9</job>"});
  pump_.Answer("CopyCreateDocumentV1", {FakeAnswer::Values, "<document>2</document>"});
  pump_.Answer("CopyJobSOAValuesV1", {FakeAnswer::Errors, "<Error><number>5</number></Error>"});
  pump_.Answer("CopySubmitJobV1", {FakeAnswer::Errors, "<Error><number>6</number></Error><Error><number>7</number></Error>"});
  CCopyCreateJobSeq create;
  EXPECT_EQ(Run(create, Bstr()), Bstr("<jobId>\n<service>3</service><job>9</job>\n</jobId>\n"));
  CCopyCreateDocSeq doc;
  EXPECT_EQ(Run(doc, Bstr(kParams)), Bstr("<docId>\n<document>2</document>\n</docId>\n"));
  // A refusal: the whole Errors element, except for the submits, which answer its content.
  CCopyJobSOASeq soa;
  EXPECT_EQ(Run(soa, Bstr(kParams)), Bstr("<Errors ver=\"1.0\"><Error><number>5</number></Error></Errors>"));
  CCopySubmitJobSeq submit;
  EXPECT_EQ(Run(submit, Bstr(kParams)), Bstr("<Error><number>6</number></Error><Error><number>7</number></Error>"));
}

TEST_F(RequestTest, WaitsSkipWhatIsNotTheirAnswer) {
  // Another type's answer comes first and is dropped.
  pump_.Answer("CopyDeleteJobV1", {FakeAnswer::Unrelated, "<ok/>"});
  CCopyDeleteJobSeq del;
  EXPECT_EQ(Run(del, Bstr(kParams)), Bstr("<results>\n<ok/>\n</results>\n"));

  // An answer of the right type with neither return values nor errors does not count; nothing
  // else comes, so the wait ends at its time.
  pump_.Answer("CopyPromoteJobNextV1", {FakeAnswer::Silent, ""});
  CCopyPromoteJobNextSeq promote;
  promote.m_dwCommPumpThreadId = pump_.Id();
  ASSERT_TRUE(promote.SendRequest("CopyPromoteJobNextV1", Bstr("<x/>"), false));
  ASSERT_TRUE(PumpUntil([&] { return pump_.Requests().size() == 2; }));
  std::string envelope = pump_.Requests()[1].envelope;
  PostText(GetCurrentThreadId(), TMU_DROP_MACHINE_MSG, envelope);  // the request itself: no list, no errors
  Bstr answer("stale");
  EXPECT_FALSE(promote.WaitForResultsReply("CopyPromoteJobNextV1", &answer, 300));
  EXPECT_FALSE(answer);
  // A quit ends a wait at once.
  PostQuitMessage(0);
  EXPECT_FALSE(promote.WaitForResultsReply("CopyPromoteJobNextV1", &answer, 30000));
}

TEST_F(RequestTest, PauseAndResumeSendTwoRequests) {
  pump_.Answer("ScanServiceStopV1", {FakeAnswer::Values, "<scan/>"});
  pump_.Answer("MarkStopV1", {FakeAnswer::Values, "<mark/>"});
  CCopyPauseJobSeq pause;
  EXPECT_EQ(Run(pause, Bstr(kParams)), Bstr("<results>\n<mark/>\n</results>\n"));
  EXPECT_EQ(pump_.Types(), (std::vector<std::string>{"ScanServiceStopV1", "MarkStopV1"}));
  for (auto& r : pump_.Requests()) EXPECT_EQ(Trim(r.params), "");
  // No comm pump: both sends fail and nothing is waited for.
  CCopyResumeJobSeq resume;
  const DWORD start = GetTickCount();
  EXPECT_FALSE(resume.Main(Bstr()));
  EXPECT_LT(GetTickCount() - start, 30000u);
}

// ----------------------------------------------------------------------------------------------
// Machine configuration

const char* const kConfig =
    "<GetMachineConfigReply>\n\t<trayInfo>"
    "<value><trayNum>1</trayNum><trayId><mId><trainPosition>1</trainPosition><stackPosition>1</stackPosition></mId>"
    "<tLocation><TLa>11</TLa></tLocation></trayId><mediumSize><feedDirection>210</feedDirection>"
    "<crossFeedDirection>297</crossFeedDirection></mediumSize><mediumColor><MCBlue>5</MCBlue></mediumColor>"
    "<mediumWeight>80</mediumWeight><mediumType><MTBond>12</MTBond></mediumType><trayAssignment>1</trayAssignment>"
    "<trayPriority>2</trayPriority></value>"
    "<value><trayNum>4</trayNum><trayId><mId><trainPosition>1</trainPosition><stackPosition>2</stackPosition></mId>"
    "<tLocation>12</tLocation></trayId><mediumSize><feedDirection>x</feedDirection></mediumSize></value>"
    "<value><trayNum>7</trayNum><trayId><mId><trainPosition>1</trainPosition><stackPosition>2</stackPosition></mId>"
    "<tLocation>12</tLocation></trayId></value>"
    "</trayInfo>\n</GetMachineConfigReply>";

TEST_F(RequestTest, MachineConfigAnswer) {
  pump_.Answer("GetMachineConfig", {FakeAnswer::Unrelated, "\n  <trayInfo/>  \n"});
  LogCapture log;
  CMachineConfigSequence seq;
  EXPECT_EQ(Run(seq, Bstr("")), Bstr("<GetMachineConfigReply>\n\t<trayInfo/>\n</GetMachineConfigReply>"));
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "Wrong Message"));
  CMachineConfigSequence second;
  Run(second, Bstr("<Trays/>"));
  ASSERT_EQ(pump_.Requests().size(), 2u);
  EXPECT_EQ(Trim(pump_.Requests()[0].params), "<All/>");
  EXPECT_EQ(Trim(pump_.Requests()[1].params), "<Trays/>");
  // A refusal answers its Errors element.
  pump_.Answer("GetMachineConfig", {FakeAnswer::Errors, "<Error><number>4</number></Error>"});
  CMachineConfigSequence refused;
  EXPECT_EQ(Run(refused, Bstr()), Bstr("<Errors ver=\"1.0\"><Error><number>4</number></Error></Errors>"));
  // The request back unchanged (no configuration yet): the 9005 error element at once, not after
  // a wait for an answer that will not come.
  pump_.Answer("GetMachineConfig", {FakeAnswer::Echo, ""});
  LogCapture early;
  CMachineConfigSequence notYet;
  const Bstr echoed = Run(notYet, Bstr());
  ASSERT_TRUE(echoed);
  EXPECT_NE(echoed->find("<number>9005</number>"), std::string::npos);
  EXPECT_TRUE(early.Has(LOG_TYPE_ERROR, "GetMachineConfig: no configuration yet"));
  EXPECT_FALSE(early.Has(LOG_TYPE_ERROR, "Wrong Message"));
  // No answer: the 9005 error element.
  pump_.Answer("GetMachineConfig", {FakeAnswer::Silent, ""});
  CMachineConfigSequence silent;
  const Bstr none = Run(silent, Bstr());
  ASSERT_TRUE(none);
  EXPECT_NE(none->find("<number>9005</number>"), std::string::npos);
}

TEST_F(RequestTest, TrayLookups) {
  const Bstr config(kConfig);
  int train = -1, stack = -1, location = -1;
  EXPECT_TRUE(CMachineConfigSequence::GetTrayIdFromTrayNum(config, 1, &train, &stack, &location));
  EXPECT_EQ(std::vector<int>({train, stack, location}), std::vector<int>({1, 1, 11}));
  int num = -1;
  // Two trays share an identity: the first.
  EXPECT_TRUE(CMachineConfigSequence::GetTrayNumFromTrayId(config, 1, 2, 12, &num));
  EXPECT_EQ(num, 4);
  int v[7] = {};
  EXPECT_TRUE(CMachineConfigSequence::GetTrayMediumFromTrayNum(config, 1, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]));
  EXPECT_EQ(std::vector<int>(v, v + 7), std::vector<int>({210, 297, 5, 80, 12, 1, 2}));

  struct Case {
    std::function<bool()> call;
    const char* log;
  } failures[] = {
      {[&] { return CMachineConfigSequence::GetTrayIdFromTrayNum(config, 3, &train, &stack, &location); },
       "GetTrayIdFromTrayNum - Can't find requested tray num 3"},
      {[&] { return CMachineConfigSequence::GetTrayNumFromTrayId(config, 9, 8, 7, &num); },
       "GetTrayNumFromTrayId - Can't find requested tray id 9/8/7"},
      {[&] { return CMachineConfigSequence::GetTrayMediumFromTrayNum(config, 4, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]); },
       "GetTrayIdFromTrayNum - Can't find feedDirection for tray 4"},  // not a number
      {[&] { return CMachineConfigSequence::GetTrayMediumFromTrayNum(config, 7, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]); },
       "GetTrayIdFromTrayNum - Can't find feedDirection for tray 7"},
      {[&] { return CMachineConfigSequence::GetTrayIdFromTrayNum(Bstr("<a><b></a>"), 1, &train, &stack, &location); },
       "GetTrayIdFromTrayNum - Can't loadXML config doc"},
      {[&] { return CMachineConfigSequence::GetTrayIdFromTrayNum(Bstr(), 1, &train, &stack, &location); },
       "GetTrayIdFromTrayNum - Can't loadXML config doc"},
  };
  for (auto& f : failures) {
    SCOPED_TRACE(f.log);
    LogCapture log;
    train = stack = location = num = 77;
    EXPECT_FALSE(f.call());
    EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, f.log));
    EXPECT_EQ(train + stack + location + num, 4 * 77);  // out values untouched
  }
}

TEST_F(RequestTest, TrayCursorBelongsToItsThread) {
  const Bstr config(kConfig);
  int tray = -1;
  {
    LogCapture log;
    CMachineConfigSequence fresh;
    EXPECT_FALSE(CMachineConfigSequence::GetNext(config, &tray));
    EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "GetNodeHelper - GetNext called without calling GetFirst"));
  }
  std::vector<int> trays;
  ASSERT_TRUE(CMachineConfigSequence::GetFirst(config, &tray));
  trays.push_back(tray);
  // Another thread constructing a sequence and enumerating does not move this one.
  std::thread([&] {
    CMachineConfigSequence other;
    int t = 0;
    CMachineConfigSequence::GetFirst(config, &t);
  }).join();
  while (CMachineConfigSequence::GetNext(config, &tray)) trays.push_back(tray);
  EXPECT_EQ(trays, (std::vector<int>{1, 4, 7}));
  // No trays: false without a log.
  LogCapture log;
  EXPECT_FALSE(CMachineConfigSequence::GetFirst(Bstr("<R><trayInfo/></R>"), &tray));
  EXPECT_FALSE(log.HasPrefix("GetNodeHelper"));
}

}  // namespace
