// machsvcs-harness -> TarnelMachSvcs -> copier-sim over the RNDIS link: datagrams on the loopback
// range through raw sockets (root or CAP_NET_RAW), in the test's own network namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "HarnessRun.h"
#include "SimProcess.h"
#include "private_network.h"

namespace {

// One run shows the whole road: the connection with the machine's information and numbered trays,
// routing blocks back, a tray change applied and forwarded, and a diagnostic session's exit calls.
TEST(MachSvcsProcessOverRndis, ConnectsAnswersFollowsATrayChangeAndClosesTheDiagnosticSession) {
  REQUIRE_PRIVATE_LOOPBACK();
  char pattern[] = "/tmp/harness-rndis-XXXXXX";
  const std::string folder = mkdtemp(pattern), control = folder + "/control", record = folder + "/record.xml";
  SimProcess sim;
  std::string address;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--rndis", "--catalogue", SIM_CATALOGUE, "--control", control, "--record", record},
                        &address)) << sim.Why();
  const std::string tray1 =
      "<trainPosition>1</trainPosition><stackPosition>1</stackPosition><tLocation>1</tLocation>";
  HarnessRun r = Harness({"--rndis", "--mode", "initiateNonInstrusive", "--sim-control", control, "--request",
                          "GetConnectionState", "--request", "SMGetSWVersionV1", "--burst", "3", "--request",
                          "GetMachineConfig=<function>trayInfo</function>", "--control", "tray medium 0 0 A3",
                          "--wait-for", "MarkServiceObjectUnion", "--request",
                          "GetMachineConfig=<function>GetTraySeq</function>" + tray1});
  std::stringstream text;
  text << std::ifstream(record).rdbuf();
  const std::string calls = text.str();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("<commOK>3</commOK>"), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.out, ">connection_complete<"), 1u);
  EXPECT_NE(r.out.find("<ReportedMachineInformation ver=\"1.0\">"), std::string::npos);
  EXPECT_EQ(Count(r.out, "<kivores:ResponseType>ExternalVersionStruct</kivores:ResponseType>"), 3u);
  for (int t = 1; t <= 8; ++t) {
    std::string block = "<TarnelClientLibInfo><ClientId>1</ClientId><MachId>00000001</MachId><transId>" +
                        std::to_string(t) + "</transId></TarnelClientLibInfo>";
    EXPECT_EQ(Count(r.out, block), 1u) << t;
  }
  // Numbered trays, then tray 1 changed from A4 to A3 in the document's answers.
  size_t info = r.out.find("<kivores:ResponseType>trayInfo</kivores:ResponseType>");
  ASSERT_NE(info, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<trayNum>2</trayNum>", info), std::string::npos);
  size_t change = r.out.find("MarkServiceObjectUnion", info);
  ASSERT_NE(change, std::string::npos) << r.out;
  size_t seq = r.out.find("<kivores:ResponseType>MarkTrayAVPSeq</kivores:ResponseType>", change);
  ASSERT_NE(seq, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(seq, r.out.find("</TarnelResponse>", seq) - seq).find("<feedDirection>420</feedDirection>"),
            std::string::npos);
  EXPECT_EQ(Count(r.out, ">shutdown_complete<"), 1u);
  // The diagnostic session: opened, then at the end tray events withdrawn and the session closed.
  size_t open = calls.find("name=\"DiagOpenSessionV1\"");
  size_t unreg = calls.find("name=\"ENSUnregForSrvObjAttChngEventV1\"");
  size_t close = calls.find("name=\"DiagCloseSessionV1\"");
  ASSERT_NE(open, std::string::npos) << calls;
  ASSERT_NE(unreg, std::string::npos) << calls;
  ASSERT_NE(close, std::string::npos) << calls;
  EXPECT_LT(open, unreg);
  EXPECT_LT(unreg, close);
  EXPECT_NE(calls.find("name=\"DCPMDeSyncV1\"", close), std::string::npos);
}

}  // namespace
