// The copy job against a fake comm pump: the requests it sends, in order, with their parameter
// texts, for every machine family and the job's paths.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "../../tests/BridgeTestUtil.h"
#include "Config.h"
#include "CopyJob.h"
#include "CopyJobFamilies.h"
#include "CopyJobHarness.h"
#include "common/XmlTagHelpers.h"
#include "ReferenceJob.h"
#include "platform/xml.h"

namespace {

using namespace win;

class CopyJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize();
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    ScriptCopier(pump_);
    CCopyJob::ClearStatics(true);
  }
  void TearDown() override { CCopyJob::ClearStatics(true); }

  Bstr Run(int machineType, const std::string& text) {
    std::unique_ptr<CCopyJob> job(NewCopyJobForMachineType(machineType));
    job->m_dwCommPumpThreadId = pump_.Id();
    return job->Main(Bstr(text));
  }
  // The requests sent so far, as "type\nparameters" records.
  std::string Transcript() {
    std::string out;
    for (auto& r : pump_.Requests()) out += "== " + r.type + "\n" + r.params + "\n";
    return out;
  }
  // Runs a command on a thread of its own, as a drop does; its thread id once it runs.
  std::thread RunOnDrop(const std::string& text, Bstr* answer, std::atomic<DWORD>* worker) {
    return std::thread([this, text, answer, worker] {
      MSG m;
      PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
      *worker = GetCurrentThreadId();
      *answer = Run(1, text);
    });
  }
  // The answer to the first request of that type, come late to the thread that waits for it.
  void AnswerLate(DWORD worker, const std::string& type, const std::string& values) {
    PostText(worker, TMU_DROP_MACHINE_MSG,
             FakeCommPump::AnswerEnvelope(OfType(type)[0].envelope, type, {FakeAnswer::Values, values}));
  }
  std::vector<RecordedRequest> OfType(const std::string& type) {
    std::vector<RecordedRequest> out;
    for (auto& r : pump_.Requests()) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

  FakeCommPump pump_;
};

// The reference job on every brand: first platen pass, run, second pass, run.
TEST_F(CopyJobTest, ReferenceJobPerBrandMatchesGolden) {
  for (const char* brand : {"B", "A", "R", "L", "S", "P", "X", "J", "N", "M"}) {
    SCOPED_TRACE(brand);
    pump_.Clear();
    CCopyJob::ClearStatics(true);
    const int type = MachineTypeOfBrand(brand);
    JobText j;
    j.separateCovers = SeparateCovers(type);
    j.platen = 1;
    ASSERT_EQ(Run(type, CopyJobElement(j)), Bstr("success"));
    ASSERT_TRUE(Run(type, "<runJob/>"));
    CCopyJob::ClearStatics(false);  // keeps the first pass's job
    j.platen = 2;
    ASSERT_EQ(Run(type, CopyJobElement(j)), Bstr("success"));
    ASSERT_TRUE(Run(type, "<runJob/>"));
    ExpectGolden(std::string("reference_job_") + brand + ".txt", Transcript());
  }
}

// Job and document default blocks of each family: the requests of a job with no attributes.
TEST_F(CopyJobTest, DefaultBlocksPerFamily) {
  struct Case {
    int machineType;
    int jobBlocks;
    int docBlocks;
    const char* logFamily;
  } cases[] = {{0, 3, 3, "quarn"}, {1, 3, 3, "quarn"}, {2, 3, 4, "talmo"}, {3, 4, 3, "yarro"}, {4, 3, 4, "talmo"},
               {5, 3, 4, "talmo"}, {6, 3, 3, "quarn"}, {7, 3, 4, "talmo"}, {8, 3, 4, "talmo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machineType);
    pump_.Clear();
    LogCapture log;
    ASSERT_EQ(Run(c.machineType, "<copy-job><basic-copy platen='0'/></copy-job>"), Bstr("success"));
    std::vector<std::string> want = {"CopyCreateJobV1"};
    want.insert(want.end(), c.jobBlocks, "CopyJobSOAValuesV1");
    want.push_back("CopyCreateDocumentV1");
    want.insert(want.end(), c.docBlocks, "CopyDocumentSOAValuesV1");
    EXPECT_EQ(pump_.Types(), want);
    EXPECT_TRUE(log.Has(LOG_TYPE_TRACE, std::string("Setting job defaults for ") + c.logFamily));
    // Each block names the created job (and document).
    for (auto& r : OfType("CopyDocumentSOAValuesV1")) {
      EXPECT_NE(r.params.find("<job>17</job>"), std::string::npos);
      EXPECT_NE(r.params.find("<document>1</document>"), std::string::npos);
    }
  }
  EXPECT_EQ(NewCopyJobForMachineType(9), nullptr);
  EXPECT_EQ(NewCopyJobForMachineType(-1), nullptr);
}

TEST_F(CopyJobTest, PlatenPassesShareOneJob) {
  JobText j;
  j.platen = 1;
  ASSERT_EQ(Run(1, CopyJobElement(j)), Bstr("success"));
  ASSERT_TRUE(Run(1, "<runJob/>"));
  CCopyJob::ClearStatics(false);
  ASSERT_TRUE(CCopyJob::GetJobIdText());
  pump_.Answer("CopyCreateDocumentV1", {FakeAnswer::Values, "<service>3</service>\n<job>17</job>\n<document>2</document>\n"});
  j.platen = 2;
  ASSERT_EQ(Run(1, CopyJobElement(j)), Bstr("success"));
  ASSERT_TRUE(Run(1, "<runJob/>"));
  EXPECT_EQ(OfType("CopyCreateJobV1").size(), 1u);
  const auto docs = OfType("CopyCreateDocumentV1");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].params, docs[1].params);  // the same job
  EXPECT_NE(docs[1].params.find("<job>17</job>"), std::string::npos);
  // Runs: input only; then input, output, promote.
  std::vector<std::string> runs;
  for (auto& t : pump_.Types()) {
    if (t.rfind("CopySubmit", 0) == 0 || t == "CopyPromoteJobNextV1") runs.push_back(t);
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"CopySubmitInputV1", "CopySubmitInputV1", "CopySubmitOutputV1",
                                             "CopyPromoteJobNextV1"}));
  const auto inputs = OfType("CopySubmitInputV1");
  EXPECT_NE(inputs[1].params.find("<document>2</document>"), std::string::npos);
  // After the second pass the next flush clears the job.
  CCopyJob::ClearStatics(false);
  EXPECT_FALSE(CCopyJob::GetJobIdText());
}

TEST_F(CopyJobTest, SinglePassRunSubmitsAndPromotes) {
  JobText j;
  ASSERT_EQ(Run(3, CopyJobElement(j)), Bstr("success"));
  pump_.Clear();
  const Bstr answer = Run(3, "<runJob/>");
  EXPECT_EQ(pump_.Types(), (std::vector<std::string>{"CopySubmitJobV1", "CopyPromoteJobNextV1"}));
  EXPECT_EQ(answer, Bstr("<results>\n\n</results>\n<results>\n\n</results>\n"));
  const std::string params = pump_.Requests()[0].params;
  EXPECT_NE(params.find("<jobService>3"), std::string::npos);
  EXPECT_NE(params.find("<job>17</job>"), std::string::npos);
  EXPECT_NE(params.find("<JBAUserId>"), std::string::npos);
}

// A submission that got no answer (machine services' wait ran out) may not have reached the
// copier, and one machine services never sent did not: the run ends there, its promotion unsent;
// one refused with Errors is still promoted.
TEST_F(CopyJobTest, ARunPromotesOnlyASubmissionThatWasAnswered) {
  struct Case {
    const char* name;
    FakeAnswer submission;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"lost", {FakeAnswer::Errors, "<Error><number>9005</number></Error>"}, {"CopySubmitJobV1"}},
      {"not sent, the link down",
       {FakeAnswer::Errors, "<Error>\r\n<sourceOwner>TarnelMachSvcs</sourceOwner>\r\n<number>9025</number></Error>"},
       {"CopySubmitJobV1"}},
      {"refused",
       {FakeAnswer::Errors, "<Error><number>3</number></Error>"},
       {"CopySubmitJobV1", "CopyPromoteJobNextV1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobText j;
    ASSERT_EQ(Run(3, CopyJobElement(j)), Bstr("success"));
    pump_.Answer("CopySubmitJobV1", c.submission);
    pump_.Clear();
    const Bstr answer = Run(3, "<runJob/>");
    EXPECT_EQ(pump_.Types(), c.sent);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("<number>"), std::string::npos) << *answer;
    CCopyJob::ClearStatics(true);
  }
}

// A release is the run's promotion alone, of the job kept: the session's own or one it follows;
// with no job kept nothing is sent.
TEST_F(CopyJobTest, ReleasePromotesTheKeptJobAlone) {
  JobText j;
  ASSERT_EQ(Run(3, CopyJobElement(j)), Bstr("success"));
  const auto promoted = [&](const char* job) {
    pump_.Clear();
    Run(3, "<releaseJob/>");
    EXPECT_EQ(pump_.Types(), (std::vector<std::string>{"CopyPromoteJobNextV1"}));
    if (pump_.Requests().empty()) return;
    EXPECT_NE(pump_.Requests()[0].params.find(job), std::string::npos)
        << pump_.Requests()[0].params;
  };
  promoted("<job>17</job>");
  CCopyJob::ClearStatics(true);
  ASSERT_TRUE(CCopyJob::KeepFollowedJob(3, 42));
  promoted("<job>42</job>");
  CCopyJob::ClearStatics(true);
  pump_.Clear();
  EXPECT_FALSE(Run(3, "<releaseJob/>"));
  EXPECT_TRUE(pump_.Types().empty());
}

// A creation whose answer names no job (refused, no answer within machine services' wait, or
// values without a job) asks nothing more of the copier: no default block or document with job 0.
// The command answers what came, which the session tells from a value the job refused (null).
TEST_F(CopyJobTest, ACreationNamingNoJobSendsNothingMore) {
  struct Case {
    const char* name;
    FakeAnswer creation;
    bool noAnswer;  // told as no answer (9005)
  };
  const Case cases[] = {
      {"refused", {FakeAnswer::Errors, "<Error><number>1002</number></Error>"}, false},
      {"unanswered", {FakeAnswer::Errors, "<Error><number>9005</number></Error>"}, true},
      {"no job", {FakeAnswer::Values, "<service>3</service>\n"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pump_.Clear();
    pump_.AnswerOnce("CopyCreateJobV1", c.creation);
    const Bstr answer = Run(1, "<copy-job><basic-copy platen='0' quantity='2'/></copy-job>");
    EXPECT_EQ(pump_.Types(), std::vector<std::string>{"CopyCreateJobV1"});
    ASSERT_TRUE(answer);
    EXPECT_NE(*answer, "success");
    EXPECT_EQ(CCopyJob::NoAnswer(answer), c.noAnswer) << *answer;
    EXPECT_FALSE(GetXmlPath(CCopyJob::GetJobIdText(), "/jobId/service/"));
  }
}

// A request the job sent that got no answer is told apart from a value the job refused itself:
// the first answers 9005, the second null, nothing sent.
TEST_F(CopyJobTest, ARequestWithoutAnAnswerIsNotAValueRefused) {
  struct Silent : CSequenceBase {
    Bstr Main(const Bstr&) override { return Bstr(); }
  };
  struct Probe : CCopyJobQuarn {
    using CCopyJob::RunChild;
  };
  Probe job;
  Silent child;
  const Bstr answer = job.RunChild(child, Bstr());
  EXPECT_TRUE(CCopyJob::NoAnswer(answer));
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("<sourceOwner>HalbrinClient</sourceOwner>"), std::string::npos) << *answer;
  JobText j;
  j.originalSize = "bound-originals";
  EXPECT_FALSE(Run(1, CopyJobElement(j)));
}

// A copier that refuses what the user chose fails the job with its error; the created job is
// withdrawn.
TEST_F(CopyJobTest, RefusedUserAttributeFailsAndDeletesTheJob) {
  pump_.Answer("CopyDocumentSOAValuesV1", {FakeAnswer::Errors, "<Error><number>2101</number></Error>"});
  const Bstr answer = Run(1, CopyJobElement(JobText{}));
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("<number>2101</number>"), std::string::npos);
  // The default blocks' refusals did not stop it: the first user attribute (paper) did.
  EXPECT_EQ(OfType("CopyDocumentSOAValuesV1").size(), 4u);
  const auto del = OfType("CopyDeleteJobV1");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_NE(del[0].params.find("<job>17</job>"), std::string::npos);
  EXPECT_EQ(pump_.Types().back(), "CopyDeleteJobV1");
}

TEST_F(CopyJobTest, FailingStepsEndTheJob) {
  struct Case {
    const char* name;
    JobText job;
    const char* missing;  // a request type that must not be sent
  } cases[] = {
      {"staple center", [] { JobText j; j.staple = " staple-location='center' staples='1'"; return j; }(),
       nullptr},
      {"bound originals", [] { JobText j; j.originalSize = "bound-originals"; return j; }(), nullptr},
      {"unknown original size", [] { JobText j; j.originalSize = "huge"; return j; }(), nullptr},
      {"single covers, unknown image",
       [] { JobText j; j.covers = "<covers type='both' image='3-sides' location='3' />"; return j; }(), nullptr},
      {"single covers, tray not configured",
       [] { JobText j; j.covers = "<covers type='front' image='none' location='9' />"; return j; }(), nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pump_.Clear();
    CCopyJob::ClearStatics(true);
    LogCapture log;
    EXPECT_FALSE(Run(1, CopyJobElement(c.job)));
    EXPECT_EQ(pump_.Types().back(), "CopyDeleteJobV1");
    if (std::string(c.name) == "staple center") {
      for (auto& r : OfType("CopyJobSOAValuesV1")) EXPECT_EQ(r.params.find("\t\t      <stitching>\n"), std::string::npos);
    }
    if (std::string(c.name) == "bound originals") {
      EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "Someone tried to do bound originals, and we don't support it atm!"));
    }
  }
}

TEST_F(CopyJobTest, CoversForms) {
  struct Case {
    int machineType;
    const char* covers;
    std::vector<const char*> want;
  } cases[] = {
      {1, "<covers type='both' image='2-sides-rotate' location='3' />",
       {"<CEBoth>3</CEBoth>", "<bothCovers>", "<ODuplex>1</ODuplex>", "<rotateSideTwo>true</rotateSideTwo>",
        "<imaged>true</imaged>", "<ISESide1andSide2>3</ISESide1andSide2>", "<stackPosition>3</stackPosition>"}},
      {2, "<covers type=' front ' image='none' location='1' />",
       {"<CEFront>1</CEFront>", "<frontCover>", "<OSimplex>0</OSimplex>", "<imaged>false</imaged>",
        "<ISEBlank>0</ISEBlank>"}},
      {3, "<covers type='back' image='1-side' location='2' />",
       {"<CEBack>2</CEBack>", "<backCover>", "<ISESide1only>1</ISESide1only>", "<imaged>true</imaged>"}},
      {4, "<covers type='both' front-image='side-2-rotate' front-location='1' back-image='2-sides' back-location='2' />",
       {"<CEBothButSeparate>4</CEBothButSeparate>", "<bothButSeparateCovers>", "<ISESide2only>2</ISESide2only>",
        "<ISESide1andSide2>3</ISESide1andSide2>", "<rotateSideTwo>true</rotateSideTwo>"}},
      // The separate form leaves out a part it cannot build and still sends.
      {6, "<covers type='front' front-image='odd' front-location='9' />", {"<CEFront>1</CEFront>", "<frontCover>\n    </frontCover>"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.covers);
    pump_.Clear();
    CCopyJob::ClearStatics(true);
    JobText j;
    j.covers = c.covers;
    j.transparencies.clear();
    ASSERT_EQ(Run(c.machineType, CopyJobElement(j)), Bstr("success"));
    std::string covers;
    for (auto& r : OfType("CopyJobSOAValuesV1")) {
      if (r.params.find("<attribute>108</attribute>") != std::string::npos && r.params.find("CENone") == std::string::npos)
        covers = r.params;
    }
    ASSERT_FALSE(covers.empty());
    for (const char* w : c.want) EXPECT_NE(covers.find(w), std::string::npos) << w << "\n" << covers;
  }
  // A separate form's unknown type sends nothing and fails.
  pump_.Clear();
  CCopyJob::ClearStatics(true);
  JobText j;
  j.covers = "<covers type='Both' front-image='none' front-location='1' />";
  EXPECT_FALSE(Run(5, CopyJobElement(j)));
}

TEST_F(CopyJobTest, TransparencyTrays) {
  struct Case {
    const char* text;
    int configRequests;
    std::vector<const char*> want;
  } cases[] = {
      {"<transparencies dividers='blank' trans-location='999' div-location='2' />", 2,
       {"<tray>\n\t\t\t\t\t  </tray>", "<DividersEnabled>0</DividersEnabled>", "<dividerImaged>false</dividerImaged>"}},
      {"<transparencies dividers='imaged' trans-location='1' div-location='2' />", 2,
       {"<dividerImaged>true</dividerImaged>", "<stackPosition>2</stackPosition>"}},
      {"<transparencies dividers='none' trans-location='1' div-location='2' />", 1,
       {"<DividersDisabled>1</DividersDisabled>"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    pump_.Clear();
    CCopyJob::ClearStatics(true);
    JobText j;
    j.covers = "-";
    j.stockTray = "auto";
    j.transparencies = c.text;
    ASSERT_EQ(Run(1, CopyJobElement(j)), Bstr("success"));
    EXPECT_EQ(OfType("GetMachineConfig").size(), static_cast<std::size_t>(c.configRequests));
    std::string trans;
    for (auto& r : OfType("CopyJobSOAValuesV1")) {
      if (r.params.find("TransparencyEnabled") != std::string::npos) trans = r.params;
    }
    ASSERT_FALSE(trans.empty());
    for (const char* w : c.want) EXPECT_NE(trans.find(w), std::string::npos) << w << "\n" << trans;
  }
}

// User texts go into the device requests escaped, whatever their size.
TEST_F(CopyJobTest, ValuesAreEscaped) {
  const std::string big(10 * 1024, '9');
  JobText j;
  j.quantity = "&lt;2&amp;&apos;" + big;
  ASSERT_EQ(Run(1, CopyJobElement(j)), Bstr("success"));
  std::string quantity;
  for (auto& r : OfType("CopyJobSOAValuesV1")) {
    if (r.params.find("<attribute>50</attribute>") != std::string::npos && r.params.find("<quantity>1<") == std::string::npos)
      quantity = r.params;
  }
  EXPECT_NE(quantity.find("<quantity>&lt;2&amp;&apos;" + big + "</quantity>"), std::string::npos);
  // Escaped texts stay well-formed for every attribute the user types.
  const std::string text =
      "<copy-job><basic-copy platen='0'><plex from='1' to='1' rotate-side-two='a&lt;b' /><re auto='false' "
      "percent='1&amp;2' /></basic-copy><image-adjust original-size='manual-platen'><original-size-xy x='&lt;x' "
      "y='y&gt;' /></image-adjust></copy-job>";
  pump_.Clear();
  ASSERT_EQ(Run(1, text), Bstr("success"));
  for (auto& r : OfType("CopyDocumentSOAValuesV1")) {
    xml::Document doc = xml::Document::Create();
    EXPECT_TRUE(doc.loadXML("<p>" + r.params + "</p>")) << r.params;
  }
  const std::string all = Transcript();
  for (const char* w : {"<rotateSideTwo>a&lt;b</rotateSideTwo>", "<rePercentage>1&amp;2</rePercentage>",
                        "<width>&lt;x", "<length>y&gt;"}) {
    EXPECT_NE(all.find(w), std::string::npos) << w;
  }
}

TEST_F(CopyJobTest, AbsentAttributesLeaveDefaults) {
  // No platen: one pass. Plex with only "from", no re auto, no image-adjust: nothing sent for them.
  ASSERT_EQ(Run(1, "<copy-job><basic-copy platen='x'><plex from='2'/><re percent='50'/></basic-copy></copy-job>"),
            Bstr("success"));
  EXPECT_EQ(CCopyJob::GetPlatenMode(), 0);
  EXPECT_EQ(pump_.Types().size(), 8u);  // create, 3 job blocks, create doc, 3 doc blocks
  pump_.Clear();
  // auto-dadf sends neither 67 nor 41; plex 2-to-1 and 3-to-3.
  ASSERT_EQ(Run(1, "<copy-job><basic-copy platen='0'><plex from='2' to='1'/></basic-copy>"
                   "<image-adjust original-size=' auto-dadf '/></copy-job>"),
            Bstr("success"));
  const auto docs = OfType("CopyDocumentSOAValuesV1");
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_NE(docs[3].params.find("<TwoToOne>2</TwoToOne>"), std::string::npos);
}

TEST_F(CopyJobTest, Commands) {
  EXPECT_EQ(Run(1, "<what/>"), Bstr("Invalid Job request"));
  EXPECT_FALSE(Run(1, "<runJob/>"));  // no job
  EXPECT_TRUE(pump_.Types().empty());
  // Stop after a failed job whose context was cleared: a delete with empty elements.
  JobText bad;
  bad.originalSize = "bound-originals";
  EXPECT_FALSE(Run(1, CopyJobElement(bad)));
  CCopyJob::ClearStatics(true);
  pump_.Clear();
  ASSERT_TRUE(Run(1, "<stopJob/>"));
  ASSERT_EQ(pump_.Types(), std::vector<std::string>{"CopyDeleteJobV1"});
  EXPECT_EQ(pump_.Requests()[0].params.find("<service>"), std::string::npos);
  // Pause and resume: two requests each, without parameters.
  pump_.Clear();
  ASSERT_TRUE(Run(1, "<pauseJob/>"));
  ASSERT_TRUE(Run(1, "<resumeJob/>"));
  EXPECT_EQ(pump_.Types(),
            (std::vector<std::string>{"ScanServiceStopV1", "MarkStopV1", "ScanServiceResumeV1", "MarkResumeV1"}));
  // A submit element gives the parameters.
  pump_.Clear();
  ASSERT_TRUE(Run(1, "<stopJob/><submit><params><serviceId>3</serviceId><jobId><job>5</job></jobId></params></submit>"));
  EXPECT_NE(pump_.Requests()[0].params.find("<job>5</job>"), std::string::npos);
  // A job kept to be followed (lost with the link) is the one a stop names.
  ASSERT_TRUE(CCopyJob::KeepFollowedJob(3, 9));
  pump_.Clear();
  ASSERT_TRUE(Run(1, "<stopJob/>"));
  ASSERT_EQ(pump_.Types(), std::vector<std::string>{"CopyDeleteJobV1"});
  EXPECT_NE(pump_.Requests()[0].params.find("<service>3</service>"), std::string::npos);
  EXPECT_NE(pump_.Requests()[0].params.find("<job>9</job>"), std::string::npos);
}

// A command still running (given up by the session) keeps the context: a new one is refused
// and clearing waits for it to end. Each command's answer goes to its own slot: the refused one's
// never stands for the first's.
TEST_F(CopyJobTest, OneCommandAtATime) {
  pump_.Answer("CopyCreateJobV1", {FakeAnswer::Silent, ""});
  std::atomic<DWORD> worker{0};
  Bstr first;
  const auto firstAnswer = std::make_shared<CCommandAnswer>();
  std::thread t([&] {
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
    worker = GetCurrentThreadId();
    std::unique_ptr<CCopyJob> job(NewCopyJobForMachineType(1));
    job->m_dwCommPumpThreadId = pump_.Id();
    job->AnswerInto(firstAnswer);
    first = job->Main(Bstr("<copy-job><basic-copy platen='0'/></copy-job>"));
  });
  ASSERT_TRUE(PumpUntil([&] { return !OfType("CopyCreateJobV1").empty(); }));
  ASSERT_TRUE(CCopyJob::IsCommandRunning());
  EXPECT_FALSE(firstAnswer->Ended());
  const auto refusedAnswer = std::make_shared<CCommandAnswer>();
  std::unique_ptr<CCopyJob> refused(NewCopyJobForMachineType(1));
  refused->m_dwCommPumpThreadId = pump_.Id();
  refused->AnswerInto(refusedAnswer);
  EXPECT_EQ(refused->Main(Bstr("<runJob/>")), Bstr(kCopyJobBusyAnswer));
  EXPECT_EQ(refusedAnswer->Answer(), Bstr(kCopyJobBusyAnswer));
  EXPECT_FALSE(firstAnswer->Ended());
  CCopyJob::ClearStatics(true);
  // The late answer lets the first command finish with its job intact.
  AnswerLate(worker, "CopyCreateJobV1", "<service>3</service>\n<job>21</job>\n");
  t.join();
  EXPECT_EQ(first, Bstr("success"));
  EXPECT_TRUE(firstAnswer->Ended());
  EXPECT_EQ(firstAnswer->Answer(), Bstr("success"));
  EXPECT_EQ(refusedAnswer->Answer(), Bstr(kCopyJobBusyAnswer));
  EXPECT_FALSE(CCopyJob::IsCommandRunning());
  EXPECT_EQ(GetXmlPath(CCopyJob::GetJobIdText(), "/jobId/job/"), Bstr("21"));
}

// The session gave the creation up while its answer was still awaited: the job the copier names
// after all is deleted, once, and nothing more is sent for it; the command answers no answer and
// keeps no job. A creation already answered is not given up: the command goes on.
TEST_F(CopyJobTest, ACreationGivenUpIsDeletedWhenItsJobComes) {
  EXPECT_FALSE(CCopyJob::AbandonCreation());  // no command runs
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered before" : "answered late");
    pump_.Clear();
    const char* held = answered ? "CopyCreateDocumentV1" : "CopyCreateJobV1";
    pump_.AnswerOnce(held, {FakeAnswer::Silent, ""});
    std::atomic<DWORD> worker{0};
    Bstr answer;
    std::thread t = RunOnDrop("<copy-job><basic-copy platen='0' quantity='2'/></copy-job>", &answer, &worker);
    ASSERT_TRUE(PumpUntil([&] { return !OfType(held).empty(); }));
    EXPECT_EQ(CCopyJob::AbandonCreation(), !answered);
    AnswerLate(worker, held,
               answered ? "<service>3</service>\n<job>21</job>\n<document>1</document>\n"
                        : "<service>3</service>\n<job>21</job>\n");
    t.join();
    if (answered) {
      EXPECT_EQ(answer, Bstr("success"));
      EXPECT_TRUE(OfType("CopyDeleteJobV1").empty());
      CCopyJob::ClearStatics(true);
      continue;
    }
    EXPECT_TRUE(CCopyJob::NoAnswer(answer));
    EXPECT_EQ(pump_.Types(), (std::vector<std::string>{"CopyCreateJobV1", "CopyDeleteJobV1"}));
    const auto del = OfType("CopyDeleteJobV1");
    ASSERT_EQ(del.size(), 1u);
    EXPECT_NE(del[0].params.find("<job>21</job>"), std::string::npos) << del[0].params;
    EXPECT_FALSE(CCopyJob::GetJobIdText());
    EXPECT_FALSE(CCopyJob::IsCommandRunning());
    // The next job's creation is not given up.
    pump_.Clear();
    EXPECT_EQ(Run(1, "<copy-job><basic-copy platen='0'/></copy-job>"), Bstr("success"));
    EXPECT_TRUE(OfType("CopyDeleteJobV1").empty());
    CCopyJob::ClearStatics(true);
  }
}

}  // namespace
