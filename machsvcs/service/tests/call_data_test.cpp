/*
 * Checks the call and return catalogues: which comma-separated lines are accepted, how rows are
 * found by name or by program and procedure, and what loading from disk reports. Most tests hand
 * text straight to Parse on a local table, so they share nothing. The process load test instead
 * writes real files into a temporary folder, because LoadCatalogue fills one catalogue for the
 * whole process, which CCallData cursors then read. That test unloads the catalogue and removes
 * its log hook at the end.
 */
#include "service/CallData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/Logger.h"

namespace {

// Builds one line that Parse accepts, with its closing comma and feed: Row("A", 1) gives
// "A,536870916,1,1,ReqA,RspA,". The program is 0x20000004 written in decimal.
std::string Row(const std::string& name, int procedure = 1) {
  return name + ",536870916,1," + std::to_string(procedure) + ",Req" + name + ",Rsp" + name + ",\n";
}

// The result and the problem list are separate. A hexadecimal number or a name out of order is
// reported but its row stays and Parse still returns true, while a malformed line makes it return
// false and keeps the rows read before it. The length cases count bytes without the feed: 246
// letters plus the nine of ",1,1,1,,," make 255, which is refused, and 254 passes.
TEST(CallCatalogue, LineForms) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    size_t rows;
    size_t problems;
  } cases[] = {
      {"one line", "CopyCreateJobV1,536870916,1,3,CopyCreateJobParameters,JobId,\n", true, 1, 0},
      {"CR LF", "CopyCreateJobV1,536870916,1,3,CopyCreateJobParameters,JobId,\r\n", true, 1, 0},
      {"fields past the sixth", "A,1,1,3,T,R,extra,more,\n", true, 1, 0},
      {"empty types", "A,1,1,3,,,\n", true, 1, 0},
      {"no final comma", "A,1,1,3,T,R\n", false, 0, 1},
      {"last line without feed", "A,1,1,3,T,R,\nB,1,1,4,T,R,", false, 1, 1},
      {"empty line", "A,1,1,3,T,R,\n\n", false, 1, 1},
      {"hexadecimal number", "A,0x20000004,1,3,T,R,\n", true, 1, 1},
      {"out of order", "B,1,1,3,T,R,\nA,1,1,4,T,R,\n", true, 2, 1},
      {"line of 255 bytes", std::string(246, 'x') + ",1,1,1,,,\n", false, 0, 1},
      {"line of 254 bytes", std::string(245, 'x') + ",1,1,1,,,\n", true, 1, 0},
      {"empty", "", true, 0, 0},
  };
  for (const Case& c : cases) {
    CCallCatalogue table;
    std::vector<std::string> problems;
    EXPECT_EQ(table.Parse(c.text, &problems), c.ok) << c.what;
    EXPECT_EQ(table.Rows().size(), c.rows) << c.what;
    EXPECT_EQ(problems.size(), c.problems) << c.what;
    // Each problem text has to begin with "line ", so that a reader of the log can find the place
    // in the catalogue.
    for (const std::string& p : problems) EXPECT_EQ(p.rfind("line ", 0), 0u) << c.what << ": " << p;
  }
  CCallCatalogue table;
  // The problem list is optional, and a null pointer is accepted for it.
  ASSERT_TRUE(table.Parse("CopyCreateJobV1,536870916,1,3,CopyCreateJobParameters,JobId,\n", nullptr));
  const devlink::CallRow& r = table.Rows()[0];
  EXPECT_EQ(r.program, 0x20000004u);
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.procedure, 3u);
  EXPECT_EQ(r.requestType, "CopyCreateJobParameters");
  EXPECT_EQ(r.responseType, "JobId");
}

// Every row of catalogues of 1 to 9 rows is found by name; names around them are not.
TEST(CallCatalogue, BinarySearchFindsEveryRow) {
  // The names skip every other letter, so the letters next to each one fall into a gap or off an
  // end: for "D" the test asks for "C" and "E", and for "B" it asks for "A".
  const char* names[] = {"B", "D", "F", "H", "J", "L", "N", "P", "R"};
  for (size_t n = 1; n <= std::size(names); ++n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += Row(names[i], int(i + 1));
    CCallCatalogue table;
    ASSERT_TRUE(table.Parse(text, nullptr));
    devlink::CallRow row;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(table.FindByName(names[i], &row)) << n << " " << names[i];
      EXPECT_EQ(row.procedure, i + 1);
      std::string before(1, char(names[i][0] - 1)), after(1, char(names[i][0] + 1));
      EXPECT_FALSE(table.FindByName(before, &row)) << n << " " << before;
      EXPECT_FALSE(table.FindByName(after, &row)) << n << " " << after;
    }
  }
  CCallCatalogue empty;
  devlink::CallRow row;
  EXPECT_FALSE(empty.FindByName("B", &row));
}

TEST(CallCatalogue, ProgramAndProcedureTakeTheFirstRow) {
  CCallCatalogue table;
  // A and B share program 7 and procedure 3, so the lookup must settle on the earlier row.
  ASSERT_TRUE(table.Parse("A,7,1,3,TA,RA,\nB,7,1,3,TB,RB,\nC,8,1,3,TC,RC,\n", nullptr));
  devlink::CallRow row;
  ASSERT_TRUE(table.FindByProgProc(7, 3, &row));
  EXPECT_EQ(row.name, "A");
  EXPECT_FALSE(table.FindByProgProc(7, 4, &row));
}

// The PC's own calls are found under the remote session's program number too, with that number;
// no other program borrows rows.
TEST(CallCatalogue, RemoteOwnProgramFindsThePcsOwnCalls) {
  CCallCatalogue table;
  ASSERT_TRUE(table.Parse("MarkServiceObjectUnion,536870965,1,371,MarkServiceObjectUnion,,\n"
                          "SMGetSWVersionV1,536870950,1,371,Void,ExternalVersionStruct,\n",
                          nullptr));
  devlink::CallRow row;
  // The row is stored under 536870965, which is 0x20000035. It is found through 0x20000013, and
  // the returned copy carries the number that was asked for.
  ASSERT_TRUE(table.FindByProgProc(0x20000013, 371, &row));
  EXPECT_EQ(row.name, "MarkServiceObjectUnion");
  EXPECT_EQ(row.program, 0x20000013u);
  EXPECT_FALSE(table.FindByProgProc(0x20000013, 27, &row));
  EXPECT_FALSE(table.FindByProgProc(0x20000014, 371, &row));
}

struct TempFolder {
  TempFolder() {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a literal.
    char pattern[] = "/tmp/calldata-XXXXXX";
    path = mkdtemp(pattern);
    std::filesystem::create_directories(path + "/Support");
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next load reads it.
  void Write(const char* name, const std::string& text) { std::ofstream(path + "/Support/" + name) << text; }
  std::string path;
};

// The process catalogue behind the cursor, and what each load problem leaves in the log.
TEST(CallCatalogue, ProcessLoadLogsEveryProblem) {
  std::vector<std::string> errors;
  common::SetLogHook([&](const common::LogRecordView& rec) {
    if (rec.type == LOG_TYPE_ERROR) errors.push_back(rec.info);
  });
  TempFolder folder;
  EXPECT_FALSE(CCallData::LoadCatalogue(folder.path));  // missing
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Unable to open call data file."), std::string::npos);

  // A folder takes the place of the file here. It has to be removed again before a file of that
  // name can be written.
  std::filesystem::create_directories(folder.path + "/Support/CallData.csv");
  errors.clear();
  EXPECT_FALSE(CCallData::LoadCatalogue(folder.path));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("is a folder"), std::string::npos);
  std::filesystem::remove(folder.path + "/Support/CallData.csv");

  folder.Write("CallData.csv", "");
  errors.clear();
  // An empty file counts as loaded, yet it still leaves one error in the log.
  EXPECT_TRUE(CCallData::LoadCatalogue(folder.path));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("empty"), std::string::npos);

  folder.Write("CallData.csv", Row("A", 1) + Row("C", 2) + "B,1,1");
  errors.clear();
  EXPECT_FALSE(CCallData::LoadCatalogue(folder.path));  // cut short: A and C stay
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("line 3"), std::string::npos);

  // The cursor is given no table: it searches the rows that the last LoadCatalogue left in the
  // process.
  CCallData cursor;
  cursor.SetName("C");
  ASSERT_TRUE(cursor.FindByName());
  EXPECT_EQ(cursor.Row().procedure, 2u);
  EXPECT_FALSE(cursor.IsRequestTypeEmpty());
  cursor.SetName("B");
  EXPECT_FALSE(cursor.FindByName());
  EXPECT_TRUE(cursor.IsRequestTypeEmpty());  // cleared by the failed lookup
  EXPECT_EQ(cursor.Row().program, 0u);
  ASSERT_TRUE(cursor.FindByProgProc(536870916, 1));
  EXPECT_EQ(cursor.Row().name, "A");
  CCallData::UnloadCatalogue();
  EXPECT_FALSE(cursor.FindByProgProc(536870916, 1));
  // The hook refers to the local errors list, so it must not outlive this function.
  common::SetLogHook(nullptr);
}

TEST(ReturnCatalogue, LastLineWithoutFeedIsReadAndRowsAreGrouped) {
  CReturnData data;
  std::vector<std::string> problems;
  // Unlike the call catalogue, a last line without a feed is accepted. The index has one entry for
  // each run of rows with the same first two numbers: (1,1) starts at row 0, (1,2) at row 2 and
  // (2,2) at row 3.
  ASSERT_TRUE(data.Parse("1,1,0,a,b,c,\n1,1,1,d,e,f,\n1,2,0,g,h,i,\n2,2,0,j,k,l,", &problems));
  EXPECT_TRUE(problems.empty());
  ASSERT_EQ(data.Rows().size(), 4u);
  EXPECT_EQ(data.Rows()[3].texts[2], "l");
  ASSERT_EQ(data.Index().size(), 3u);
  EXPECT_EQ(data.Index()[1].row, 2u);
  EXPECT_EQ(data.Index()[2].first, 2u);
  EXPECT_FALSE(data.Parse("1,1,0,a,b,\n", &problems));
}

// The shipped catalogue loads whole and clean, and every row is found by name.
TEST(CallCatalogue, ShippedFileLoadsClean) {
  for (const std::string& path : {std::string(COPIER_SOURCE_DIR) + "/data/CallData.csv",
                                  std::string(COPIER_BIN_DIR) + "/Support/CallData.csv"}) {
    CCallCatalogue table;
    std::vector<std::string> problems;
    ASSERT_TRUE(table.Load(path, &problems)) << path;
    // The message is only evaluated when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_GT(table.Rows().size(), 20u);
    for (const devlink::CallRow& r : table.Rows()) {
      devlink::CallRow found;
      EXPECT_TRUE(table.FindByName(r.name, &found)) << r.name;
    }
  }
  std::ifstream ret(std::string(COPIER_BIN_DIR) + "/Support/RetData.csv");
  EXPECT_TRUE(ret.good());
}

}  // namespace
