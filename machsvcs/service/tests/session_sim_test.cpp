// The session controller and the converter against copier-sim on a pseudo-terminal: the session
// starts from a connection description, requests are answered inside their own text, and a lost
// link is reported.
#include <gtest/gtest.h>

#include "platform/registry.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "RealStringTable.h"
#include "SimProcess.h"
#include "apixdr/XdrLookup.h"
#include "link/RpcNotify.h"
#include "platform/serial.h"
#include "service/RpcApmt.h"

namespace {

// What the process sends to the router, in order.
class Outbox {
 public:
  bool Add(const std::string& text) {
    std::lock_guard<std::mutex> l(lock_);
    texts_.push_back(text);
    changed_.notify_all();
    return true;
  }
  // The first text (from the given index on) that holds every part; empty after the time-out.
  std::string WaitFor(std::initializer_list<std::string> parts, size_t from = 0, int seconds = 60) {
    std::unique_lock<std::mutex> l(lock_);
    std::string found;
    changed_.wait_for(l, std::chrono::seconds(seconds), [&] {
      for (size_t i = from; i < texts_.size(); ++i) {
        bool all = true;
        for (const std::string& p : parts) all = all && texts_[i].find(p) != std::string::npos;
        if (all) {
          found = texts_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(lock_);
    return texts_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

const char kDeleteJob[] =
    "\t\t<kivoreq:ParameterList><jobService>4</jobService><jobId><service>4</service><job>77</job></jobId>"
    "<pinNumber/><accountInfo><JBAAccountId><encoding><SEAscii>0</SEAscii></encoding><bytes>41</bytes></JBAAccountId>"
    "<JBAUserId><encoding><SEUTF8>2</SEUTF8></encoding><bytes/></JBAUserId></accountInfo>"
    "</kivoreq:ParameterList>\r\n";

class SessionWithSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/session-sim-XXXXXX";
    folder = mkdtemp(pattern);
    ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE, "--record", folder + "/record.xml"}, &pty));
    std::ofstream(folder + "/ports.ini") << "[Ports]\nCOM1=" << pty << "\n";
    win::SetCommPortSettingsFile(folder + "/ports.ini");
    ASSERT_TRUE(codecs.Load(SIM_CODECS)) << codecs.Error();
    devlink::SetCodecResolver([this](const std::string& name) { return codecs.Find(name); });
    ASSERT_TRUE(CCallCatalogue::Process().Load(SIM_CATALOGUE, nullptr));
    apmt = std::make_unique<CRPCApmt>([this](const std::string& text) { return out.Add(text); });
    ASSERT_TRUE(apmt->Started());
    converter = std::make_unique<CXmlRequest>(apmt.get(), COPIER_BIN_DIR);
  }
  void TearDown() override {
    converter.reset();
    apmt.reset();
    devlink::SetCodecResolver(nullptr);
    CCallCatalogue::Process().Clear();
    win::SetCommPortSettingsFile("");
    std::filesystem::remove_all(folder);
  }

  // Converts one text; what comes back at once (empty when it was consumed).
  std::string Send(const std::string& text) {
    Bstr request = text;
    converter->SendRequest(request);
    return request.value_or("");
  }
  static std::string Request(const std::string& type, const std::string& params = "") {
    return "<TarnelDoc>\r\n\t<TarnelClientLibInfo><ClientId>7</ClientId><MachId>0000000A</MachId>"
           "</TarnelClientLibInfo>\r\n\t<TarnelRequest xmlns:kivoreq = \"" + type +
           ".xsd\">\r\n\t\t<kivoreq:RequestType>" + type + "</kivoreq:RequestType>\r\n" + params +
           "\t</TarnelRequest>\r\n</TarnelDoc>\r\n";
  }
  // mode: the element naming the session mode; serial: an expected serial number that must match.
  static std::string Connection(const std::string& mode = "NonDiagnosticsSession", const std::string& serial = "") {
    std::string serialOptions =
        serial.empty() ? "" : "<serialNumberOptions><serialNumber>" + serial +
                                  "</serialNumber><failOnMismatch>true</failOnMismatch></serialNumberOptions>";
    return "<TarnelDoc><kivoConxInfo:ConnectionInfo xmlns:kivoConxInfo=\"ConnectionInfo.xsd\">"
           "<machine><Yarro>0</Yarro></machine><type><serial><port>1</port></serial></type>"
           "<sessionOptions><mode><" + mode + ">0</" + mode + "></mode>"
           "<configReadOnConnect>true</configReadOnConnect>" + serialOptions + "</sessionOptions>"
           "</kivoConxInfo:ConnectionInfo></TarnelDoc>";
  }
  // Waits (generously) until the configuration steps reach the given step.
  bool WaitForStep(int32_t step) {
    for (int i = 0; i < 1200 && apmt->ConfigStep() != step; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return apmt->ConfigStep() == step;
  }

  SimProcess sim;
  std::string pty, folder;
  XdrCodecLibrary codecs;
  Outbox out;
  std::unique_ptr<CRPCApmt> apmt;
  std::unique_ptr<CXmlRequest> converter;
};

TEST_F(SessionWithSimulator, ConnectsAnswersAndReportsTheLostLink) {
  EXPECT_EQ(Send(Connection()), "");
  EXPECT_NE(out.WaitFor({"<commOK>3</commOK>", "TarnelNotifyResponse"}), "");
  // The machine information carries what the configuration read from the copier.
  std::string info = out.WaitFor({"<ReportedMachineInformation ver=\"1.0\">", "<clientId>18</clientId>"});
  EXPECT_NE(info.find("<serialNumber>SIM0000001</serialNumber>"), std::string::npos) << info;
  EXPECT_NE(info.find("<swVersion>40.32.7</swVersion>"), std::string::npos) << info;
  EXPECT_NE(out.WaitFor({">connection_complete<"}), "");
  EXPECT_EQ(apmt->OwnProgram(), 0x20000035u);

  // A local answer and a device-API answer, each inside its request with the routing blocks.
  size_t mark = out.Count();
  EXPECT_EQ(Send(Request("GetConnectionState")), "");
  EXPECT_NE(out.WaitFor({"<TarnelClientLibInfo><ClientId>7</ClientId>", "<commOK>3</commOK>"}, mark), "");
  mark = out.Count();
  EXPECT_EQ(Send(Request("SMGetSWVersionV1")), "");
  std::string answer = out.WaitFor({"<kivores:ResponseType>ExternalVersionStruct</kivores:ResponseType>"}, mark);
  ASSERT_NE(answer, "");
  EXPECT_EQ(answer.find(Request("SMGetSWVersionV1").substr(0, Request("SMGetSWVersionV1").find("</TarnelRequest>") + 16)),
            0u)
      << answer;
  // A call with parameters, encoded from its generated schema.
  mark = out.Count();
  EXPECT_EQ(Send(Request("CopyDeleteJobV1", kDeleteJob)), "")
      << "the request was refused";
  EXPECT_NE(out.WaitFor({"<kivores:ResponseType>ReturnStatus</kivores:ResponseType>"}, mark), "");

  // The configuration read at connect: the whole document with its numbered trays, after the request.
  mark = out.Count();
  const std::string query = Request("GetMachineConfig", "\t\t<kivoreq:ParameterList><All/></kivoreq:ParameterList>\r\n");
  EXPECT_EQ(Send(query), "");
  std::string config = out.WaitFor({"<All/>", "<trayInfo>"}, mark);
  EXPECT_EQ(config.find(query.substr(0, query.find("</TarnelRequest>") + 16)), 0u) << config;
  EXPECT_NE(config.find("<kivores:ResponseType>MachineConfig</kivores:ResponseType>"), std::string::npos) << config;
  EXPECT_NE(config.find("<numberOfTrays>2</numberOfTrays>"), std::string::npos) << config;
  EXPECT_NE(config.find("<trayNum>2</trayNum>"), std::string::npos) << config;

  // No diagnostic session: a session key request is still answered.
  mark = out.Count();
  EXPECT_EQ(Send(Request("GetSessionKey")), "");
  EXPECT_NE(out.WaitFor({"<number>9004</number>", "GetSessionKey"}, mark), "");

  // The copier goes away: comm loss with 9025, and requests are refused.
  mark = out.Count();
  sim.Stop();
  EXPECT_NE(out.WaitFor({"<commLoss>2</commLoss>", "<number>9025</number>"}, mark, 120), "");
  EXPECT_NE(Send(Request("GetConnectionState")).find("<number>9025</number>"), std::string::npos);
  EXPECT_TRUE(apmt->Shutdown(false));
}

// An expected serial number that the copier does not report stops the configuration with 9026:
// no machine information, no connection_complete. One that matches connects.
TEST_F(SessionWithSimulator, SerialNumberMismatchStopsTheConfiguration) {
  EXPECT_TRUE(apmt->StartSession(Connection("NonDiagnosticsSession", "OTHER0001"), false));
  EXPECT_NE(out.WaitFor({"<commOK>3</commOK>"}), "");
  ASSERT_TRUE(WaitForStep(2));
  EXPECT_EQ(apmt->LastError(), 9026);
  EXPECT_EQ(out.WaitFor({"connection_complete"}, 0, 1), "");
  EXPECT_EQ(out.WaitFor({"ReportedMachineInformation"}, 0, 1), "");
  EXPECT_TRUE(apmt->Shutdown(false));

  EXPECT_TRUE(apmt->StartSession(Connection("NonDiagnosticsSession", "SIM0000001"), false));
  EXPECT_NE(out.WaitFor({">connection_complete<"}), "");
  EXPECT_TRUE(apmt->Shutdown(false));
}

// In automatic-version mode NoSwitchDefault the process works from the API path: a path that is
// not there stops the configuration with 9027.
TEST_F(SessionWithSimulator, NoSwitchDefaultWithoutItsFolderStopsTheConfiguration) {
  std::ofstream(folder + "/config.xml") << "<config><PathSettings><APIPath>" << folder
                                         << "/missing</APIPath></PathSettings></config>";
  std::ofstream(folder + "/registry.ini") << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << folder
                                          << "/config.xml\n";
  win::SetRegistryFile(folder + "/registry.ini");
  std::string conx = Connection();
  conx.insert(conx.find("</sessionOptions>"),
              "<autoVersionSettings><mode><NoSwitchDefault>1</NoSwitchDefault></mode>"
              "<mismatchSetting><failConnection>3</failConnection></mismatchSetting></autoVersionSettings>");
  EXPECT_TRUE(apmt->StartSession(conx, false));
  EXPECT_NE(out.WaitFor({"<commOK>3</commOK>"}), "");
  EXPECT_TRUE(WaitForStep(2));
  EXPECT_EQ(apmt->LastError(), 9027);
  EXPECT_EQ(out.WaitFor({"connection_complete"}, 0, 1), "");
  EXPECT_TRUE(apmt->Shutdown(false));
  win::SetRegistryFile("");
}

// A diagnostic session is opened and the copier put into the wanted mode before the connection
// completes; the session key then answers GetSessionKey.
TEST_F(SessionWithSimulator, DiagnosticSessionOpensBeforeConnectionComplete) {
  EXPECT_EQ(Send(Connection("initiateNonInstrusive")), "");
  std::string info = out.WaitFor({"<ReportedMachineInformation ver=\"1.0\">"});
  ASSERT_NE(info, "");
  EXPECT_EQ(info.find("<sessionKey>0</sessionKey>"), std::string::npos) << info;
  EXPECT_NE(out.WaitFor({">connection_complete<"}), "");
  size_t mark = out.Count();
  EXPECT_EQ(Send(Request("GetSessionKey")), "");
  std::string key = out.WaitFor({"GetSessionKey", "</TarnelResponse>"}, mark);
  EXPECT_NE(key, "");
  EXPECT_EQ(key.find("<number>9004</number>"), std::string::npos) << key;
  // The shutdown first closes the diagnostic session on the copier.
  EXPECT_TRUE(apmt->Shutdown(false));
  std::ifstream file(folder + "/record.xml");
  std::string record((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size_t open = record.find("name=\"DiagOpenSessionV1\"");
  size_t close = record.find("name=\"DiagCloseSessionV1\"");
  ASSERT_NE(open, std::string::npos) << record;
  ASSERT_NE(close, std::string::npos) << record;
  EXPECT_LT(open, close);
  EXPECT_NE(record.find("name=\"DCPMDeSyncV1\"", close), std::string::npos) << record;
}

// A remote connection takes the remote program and client id; the others the local ones.
TEST_F(SessionWithSimulator, ConnectionTypeChoosesProgramAndClientId) {
  std::string remote = Connection();
  remote.replace(remote.find("<serial><port>1</port></serial>"), 31, "<remote><port>1</port></remote>");
  EXPECT_TRUE(apmt->StartSession(remote, false));
  EXPECT_EQ(apmt->ConnectionType(), machsvcs::kConnRemote);
  EXPECT_EQ(apmt->OwnProgram(), 0x20000013u);
  EXPECT_EQ(apmt->SessionClientId(), 34u);
  // A stopped driver stays with the driver box (a restart takes it up); a shutdown removes it.
  EXPECT_TRUE(apmt->StopSession(false, false));
  EXPECT_FALSE(apmt->StartSession(Connection(), false));
  EXPECT_TRUE(apmt->Shutdown(false));
  EXPECT_TRUE(apmt->StartSession(Connection(), false));
  EXPECT_EQ(apmt->ConnectionType(), machsvcs::kConnSerial);
  EXPECT_EQ(apmt->OwnProgram(), 0x20000035u);
  EXPECT_EQ(apmt->SessionClientId(), 18u);
  // An unknown link type fails the start.
  std::string unknown = Connection();
  unknown.replace(unknown.find("<serial><port>1</port></serial>"), 31, "<carrier/>");
  EXPECT_FALSE(apmt->StartSession(unknown, false));
  EXPECT_TRUE(apmt->Shutdown(false));
}

}  // namespace
