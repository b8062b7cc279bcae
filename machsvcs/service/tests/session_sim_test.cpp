// The session controller and the converter against copier-sim on a pseudo-terminal: the session
// starts from a connection description, requests are answered inside their own text, and a lost
// link is reported.
#include <gtest/gtest.h>

#include "platform/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CLibConn.h"
#include "RealStringTable.h"
#include "SimProcess.h"
#include "apixdr/XdrLookup.h"
#include "common/Logger.h"
#include "link/RpcNotify.h"
#include "link/UsbLinkDriver.h"
#include "platform/serial.h"
#include "platform/test_time.h"
#include "platform/usb.h"
#include "service/ErrorText.h"
#include "service/RpcApmt.h"
#include "sim/Control.h"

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
  std::string WaitFor(std::initializer_list<std::string> parts, size_t from = 0, int seconds = 180) {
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
  void Clear() {
    std::lock_guard<std::mutex> l(lock_);
    texts_.clear();
  }
  // How many texts (from the given index on) hold the part.
  size_t Count(const std::string& part, size_t from) {
    std::lock_guard<std::mutex> l(lock_);
    size_t n = 0;
    for (size_t i = from; i < texts_.size(); ++i) n += texts_[i].find(part) != std::string::npos;
    return n;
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

// The session controller and the converter against copier-sim started with the given arguments
// (and its record in the test's folder), on a pseudo-terminal or on USB.
class SimSession : public ::testing::Test {
 protected:
  // On serial the port is copier-sim's link (--link): it follows the line when it comes back and
  // goes when copier-sim ends or hangs up, while a terminal's own path may by then be another
  // copier-sim's.
  void Begin(std::vector<std::string> args = {}, bool usb = false) {
    char pattern[] = "/tmp/session-sim-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    record = folder + "/record.xml";
    control = folder + "/control";
    if (usb) setenv("COPIER_USB_DIR", folder.c_str(), 1);
    // The error records, for a failure's message; every record to what the test watches.
    common::SetLogHook([this](const common::LogRecordView& r) {
      if (watch) watch(r);
      if (!(r.type & LOG_TYPE_ERROR)) return;
      std::lock_guard<std::mutex> hold(errorsLock);
      errors.push_back(r.info + " | " + r.msg);
    });
    args.insert(args.begin(),
                {usb ? "--usb" : "--serial", "--catalogue", SIM_CATALOGUE, "--record", record, "--control", control});
    if (!usb) args.insert(args.end(), {"--link", folder + "/line"});
    ASSERT_TRUE(sim.Start(COPIER_SIM, args, &pty)) << sim.Why();
    if (!usb) pty = folder + "/line";
    std::ofstream(folder + "/ports.ini") << "[Ports]\nCOM1=" << pty << "\n";
    win::SetCommPortSettingsFile(folder + "/ports.ini");
    ASSERT_TRUE(codecs.Load(SIM_CODECS)) << codecs.Error();
    devlink::SetCodecResolver([this](const std::string& name) { return codecs.Find(name); });
    ASSERT_TRUE(CCallCatalogue::Process().Load(SIM_CATALOGUE, nullptr));
    devlink::CDriverBox::DriverFactory factory = devlink::CDriverBox::MakeDriver;
    if (usb) {
      // A private copy of the driver extension, its link probe choosing USB.
      std::string why;
      auto extension = devlink::DriverExtension::LoadCopy(folder + "/extension", "", &why);
      ASSERT_TRUE(extension) << why;
      ASSERT_TRUE(usb::ChooseLink(1, folder + "/extension/MorvKivoSetup32.ini"));
      factory = [extension](devlink::DriverKind kind, devlink::CDriverBoxSupport* support)
          -> std::unique_ptr<devlink::CDriverBaseClass> {
        if (kind == devlink::DriverKind::usb) return std::make_unique<devlink::CVoskUsbDriver>(support, *extension);
        return devlink::CDriverBox::MakeDriver(kind, support);
      };
    }
    apmt = std::make_unique<CRPCApmt>([this](const std::string& text) { return out.Add(text); }, factory);
    ASSERT_TRUE(apmt->Started());
    converter = std::make_unique<CXmlRequest>(apmt.get(), COPIER_BIN_DIR);
  }
  void TearDown() override {
    converter.reset();
    apmt.reset();
    common::SetLogHook({});
    if (HasFailure()) {
      std::lock_guard<std::mutex> hold(errorsLock);
      for (const std::string& e : errors) std::fprintf(stderr, "error record: %s\n", e.c_str());
    }
    errors.clear();
    sim.Stop();
    devlink::SetCodecResolver(nullptr);
    CCallCatalogue::Process().Clear();
    win::SetCommPortSettingsFile("");
    win::SetRegistryFile("");
    unsetenv("COPIER_USB_DIR");
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
  // The programs' settings of this test: config.xml with the diagnostic PIN of local sessions.
  void UseLocalPin(const std::string& pin) {
    std::ofstream(folder + "/config.xml") << "<config><DiagnosticSettings><LocalPIN>" << pin
                                           << "</LocalPIN></DiagnosticSettings></config>";
    std::ofstream(folder + "/registry.ini") << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << folder
                                            << "/config.xml\n";
    win::SetRegistryFile(folder + "/registry.ini");
  }
  // The error records so far, one a line.
  std::string Errors() {
    std::lock_guard<std::mutex> hold(errorsLock);
    std::string all;
    for (const std::string& e : errors) all += e + "\n";
    return all;
  }
  std::string Record() {
    std::ifstream file(record);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  // Waits (generously) until copier-sim has recorded a request of the call.
  bool WaitForRecorded(const std::string& call) {
    return win::TestWaitUntil([&] { return Record().find("name=\"" + call + "\"") != std::string::npos; }, 300000,
                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  }
  bool SimControl(const std::string& command) {
    std::string answer;
    return sim::SendControl(control, command, &answer) && answer.rfind("ok", 0) == 0;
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
  // A request of a client, as the router marks it (its block first), numbered `n` in a block of
  // its own.
  static std::string FromClient(const std::string& id, int n, const std::string& type, const std::string& params) {
    std::string doc = Request(type, "\t\t<kivoreq:ParameterList>" + params + "</kivoreq:ParameterList>\r\n");
    doc.replace(doc.find("<ClientId>7</ClientId><MachId>0000000A</MachId>"), 47, "<ClientId>" + id + "</ClientId>");
    doc.insert(doc.find("\t<TarnelRequest"), "\t<TarnelLvl1Info><transId>" + std::to_string(n) + "</transId></TarnelLvl1Info>\r\n");
    return doc;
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
  // On USB when asked, reconnecting after a lost link every second without a limit.
  static std::string ReconnectingConnection(bool usb, const std::string& mode = "NonDiagnosticsSession") {
    std::string conx = Connection(mode);
    if (usb) {
      conx.replace(conx.find("<serial><port>1</port></serial>"), 31, "<usb/>");
      conx.replace(conx.find("<Yarro>0</Yarro>"), 16, "<TALMO>1</TALMO>");
    }
    conx.insert(conx.find("</kivoConxInfo:ConnectionInfo>"),
                "<ReconnectionOptions><autoReconnect><maxRetries>0</maxRetries>"
                "<timeBetweenRetries>1000</timeBetweenRetries></autoReconnect></ReconnectionOptions>");
    return conx;
  }
  // Waits (generously) until the configuration steps reach the given step.
  bool WaitForStep(int32_t step) {
    return win::TestWaitUntil([&] { return apmt->ConfigStep() == step; }, 300000,
                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  }

  SimProcess sim;
  std::string pty, folder, record, control;
  XdrCodecLibrary codecs;
  Outbox out;
  std::unique_ptr<CRPCApmt> apmt;
  std::unique_ptr<CXmlRequest> converter;
  std::mutex errorsLock;
  std::vector<std::string> errors;
  // What a test watches of the log records, set before Begin.
  std::function<void(const common::LogRecordView&)> watch;
};

class SessionWithSimulator : public SimSession {
 protected:
  void SetUp() override { Begin(); }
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
  // The protocol thread's load figure is kept as it handles its work (here: local queries).
  win::TestWaitUntil([&] { return apmt->Load() > 0; }, 60000, [&] {
    apmt->GetMachineStatus(Request("GetMachineConfig", "\t\t<kivoreq:ParameterList><All/></kivoreq:ParameterList>\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  EXPECT_GT(apmt->Load(), 0.0f);
  EXPECT_LE(apmt->Load(), 100.0f);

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
// no machine information, no connection_complete. The stop is told at once, with its error, and
// not tried again (the same copier answers the same). One that matches connects.
TEST_F(SessionWithSimulator, SerialNumberMismatchStopsTheConfiguration) {
  EXPECT_TRUE(apmt->StartSession(Connection("NonDiagnosticsSession", "OTHER0001"), false));
  EXPECT_NE(out.WaitFor({"<commOK>3</commOK>"}), "");
  ASSERT_TRUE(WaitForStep(2));
  EXPECT_EQ(apmt->LastError(), 9026);
  EXPECT_NE(out.WaitFor({"<commLoss>2</commLoss>", "<number>9026</number>"}, 0, 60), "");
  EXPECT_NE(Errors().find("(the serial number does not match): The copier's serial number does not match the expected "
                          "one.; tried again when the link comes back or the session starts again"),
            std::string::npos)
      << Errors();
  EXPECT_EQ(out.WaitFor({"connection_complete"}, 0, 1), "");
  EXPECT_EQ(out.WaitFor({"ReportedMachineInformation"}, 0, 1), "");
  EXPECT_TRUE(apmt->Shutdown(false));

  EXPECT_TRUE(apmt->StartSession(Connection("NonDiagnosticsSession", "SIM0000001"), false));
  EXPECT_NE(out.WaitFor({">connection_complete<"}), "");
  EXPECT_TRUE(apmt->Shutdown(false));
}

// Client A sends many requests of about 1 MiB that the copier answers a minute late (its link
// times each out after 10 s). Past A's bound in bytes, the converter thread refuses its next ones
// at once (9007, without their parameters), while client B's large request is answered. Then the
// router says A has gone: A's calls waiting are dropped. Client C's calls to the same program take
// their turns after what the link held of A's then: the copier gets no more of A's than that one
// (A's next would come between C's).
TEST_F(SessionWithSimulator, AClientPastItsBoundIsRefusedAndAGoneClientsCallsNeverReachTheCopier) {
  EXPECT_EQ(Send(Connection()), "");
  ASSERT_NE(out.WaitFor({">connection_complete<"}), "");
  const auto recorded = [&](const std::string& call) {
    const std::string r = Record(), name = "name=\"" + call + "\"";
    std::size_t n = 0;
    for (std::size_t at = r.find(name); at != std::string::npos; at = r.find(name, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(SimControl("call SMListStatusesV1=late:60000"));
  // As the router marks them: the client's block first, then the client's own.
  const auto fromClient = [](const std::string& id, int n, const std::string& type, const std::string& params,
                             std::size_t pad) {
    std::string doc = Request(type, "\t\t<kivoreq:ParameterList>" + params + std::string(pad, ' ') +
                                        "</kivoreq:ParameterList>\r\n");
    doc.replace(doc.find("<ClientId>7</ClientId><MachId>0000000A</MachId>"), 47, "<ClientId>" + id + "</ClientId>");
    doc.insert(doc.find("\t<TarnelRequest"), "\t<TarnelLvl1Info><transId>" + std::to_string(n) + "</transId></TarnelLvl1Info>\r\n");
    return doc;
  };
  const std::string params = kDeleteJob;
  const std::string deleteParams =
      params.substr(params.find('>') + 1, params.rfind("</kivoreq:ParameterList>") - params.find('>') - 1);
  CConvertFromXml thread(apmt.get(), COPIER_BIN_DIR);
  constexpr int kLarge = 24;
  for (int n = 0; n < kLarge; ++n) {
    ASSERT_TRUE(thread.PostInFromCore(fromClient("0000000A", n, "SMListStatusesV1",
                                                 "<clientId>18</clientId><maxItemsReturned>10</maxItemsReturned>",
                                                 std::size_t{1} << 20)));
  }
  const std::size_t refused = out.Count("<number>9007</number>", 0);
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, static_cast<std::size_t>(kLarge));
  EXPECT_EQ(out.Count("<ClientId>0000000A</ClientId>", 0), refused);
  EXPECT_EQ(out.WaitFor({"<number>9007</number>", std::string(64, ' ')}, 0, 0), "") << "a refusal carries its parameters";
  const std::size_t mark = out.Count();
  ASSERT_TRUE(thread.PostInFromCore(fromClient("0000000B", 1, "CopyDeleteJobV1", deleteParams, std::size_t{1} << 20)));
  const std::string answer = out.WaitFor({"<ClientId>0000000B</ClientId>", "</TarnelResponse>"}, mark);
  ASSERT_NE(answer, "");
  EXPECT_EQ(answer.find("<Errors"), std::string::npos) << answer.substr(0, 2000);

  ASSERT_TRUE(thread.PostInFromCore(
      "<TarnelDoc>\n\t<TarnelClientLibInfo>\n\t\t<ClientId>0000000A</ClientId>\n\t</TarnelClientLibInfo>\n"
      "\t<TarnelRequest>\n\t\t<kivoreq:RequestType>ClientGone</kivoreq:RequestType>\n\t</TarnelRequest>\n</TarnelDoc>\n"));
  // What the copier had of A's then, but the one the link may have sent and the copier not yet
  // recorded.
  const std::size_t ofA = recorded("SMListStatusesV1");
  const std::size_t later = out.Count();
  constexpr int kOfC = 3;
  for (int n = 1; n <= kOfC; ++n) ASSERT_TRUE(thread.PostInFromCore(fromClient("0000000C", n, "SMGetSWVersionV1", "", 0)));
  for (int n = 1; n <= kOfC; ++n) {
    ASSERT_NE(out.WaitFor({"<ClientId>0000000C</ClientId>", "<transId>" + std::to_string(n) + "</transId>",
                           "ExternalVersionStruct"},
                          later),
              "");
  }
  EXPECT_LE(recorded("SMListStatusesV1"), ofA + 1) << Record();
  EXPECT_GE(recorded("SMListStatusesV1"), 1u) << "none of A's reached the copier";
  EXPECT_TRUE(apmt->Shutdown(false));
}

// Eight clients send requests of about 1 MiB that the copier answers a minute late, each within
// its own bound, together near the bound over all clients: a ninth is refused (9007, naming that
// bound) once it holds its share, while another client's small request is answered. Once the
// router says one of them has gone, what it had waiting leaves the count: another's large request
// is taken again.
TEST_F(SessionWithSimulator, PastTheBoundOverAllClientsTheOneHoldingTheMostIsRefused) {
  EXPECT_EQ(Send(Connection()), "");
  ASSERT_NE(out.WaitFor({">connection_complete<"}), "");
  ASSERT_TRUE(SimControl("call SMListStatusesV1=late:60000"));
  const auto fromClient = [](const std::string& id, const std::string& type, const std::string& params,
                             std::size_t pad) {
    std::string doc = Request(type, "\t\t<kivoreq:ParameterList>" + params + std::string(pad, ' ') +
                                        "</kivoreq:ParameterList>\r\n");
    doc.replace(doc.find("<ClientId>7</ClientId><MachId>0000000A</MachId>"), 47, "<ClientId>" + id + "</ClientId>");
    return doc;
  };
  const auto large = [&](const std::string& id) {
    return fromClient(id, "SMListStatusesV1", "<clientId>18</clientId><maxItemsReturned>10</maxItemsReturned>",
                      std::size_t{1} << 20);
  };
  const auto gone = [](const std::string& id) {
    return "<TarnelDoc>\n\t<TarnelClientLibInfo>\n\t\t<ClientId>" + id +
           "</ClientId>\n\t</TarnelClientLibInfo>\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>ClientGone"
           "</kivoreq:RequestType>\n\t</TarnelRequest>\n</TarnelDoc>\n";
  };
  CConvertFromXml thread(apmt.get(), COPIER_BIN_DIR);
  // 8 x 7 MiB, of the 16 each may have waiting and the 64 all may; the ninth's share is 64 / 9.
  constexpr int kEach = 7;
  static_assert(8 * kEach * (std::size_t{1} << 20) < ClientBytes::kMaxTotalWaitingBytes);
  const std::vector<std::string> eight = {"0000000A", "0000000B", "0000000C", "0000000D",
                                          "0000000E", "0000000F", "00000011", "00000012"};
  for (const std::string& id : eight) {
    for (int n = 0; n < kEach; ++n) ASSERT_TRUE(thread.PostInFromCore(large(id)));
  }
  EXPECT_EQ(out.Count("<number>9007</number>", 0), 0u);
  for (int n = 0; n < kEach + 3; ++n) ASSERT_TRUE(thread.PostInFromCore(large("00000013")));
  const std::string refused =
      out.WaitFor({"<number>9007</number>", "<ClientId>00000013</ClientId>",
                   "past the bound over all clients of " + std::to_string(ClientBytes::kMaxTotalWaitingBytes) + " bytes"},
                  0, 0);
  EXPECT_NE(refused, "");
  const std::size_t mark = out.Count();
  const std::string params = kDeleteJob;
  ASSERT_TRUE(thread.PostInFromCore(fromClient(
      "00000010", "CopyDeleteJobV1",
      params.substr(params.find('>') + 1, params.rfind("</kivoreq:ParameterList>") - params.find('>') - 1), 0)));
  const std::string answer = out.WaitFor({"<ClientId>00000010</ClientId>", "</TarnelResponse>"}, mark);
  ASSERT_NE(answer, "");
  EXPECT_EQ(answer.find("<Errors"), std::string::npos) << answer.substr(0, 2000);

  ASSERT_TRUE(thread.PostInFromCore(gone("0000000A")));
  const std::size_t beforeB = out.Count();
  ASSERT_TRUE(thread.PostInFromCore(large("0000000B")));
  EXPECT_EQ(out.WaitFor({"<number>9007</number>", "<ClientId>0000000B</ClientId>"}, beforeB, 0), "")
      << "what a gone client had waiting still counted";
  for (const std::string& id : eight) ASSERT_TRUE(thread.PostInFromCore(gone(id)));
  ASSERT_TRUE(thread.PostInFromCore(gone("00000013")));
  EXPECT_TRUE(apmt->Shutdown(false));
}

// Client A's calls to a program whose calls of A the copier answers a minute late, beside client
// B's: once A's first has run out the link's time-out (9005), A's calls waiting are refused (9007
// without their parameters, saying why and for how long, an error record each) and never reach
// the copier, while B's are answered.
TEST_F(SessionWithSimulator, AClientWhoseCallRanOutIsRefusedWhileAnotherClientsCallsWait) {
  EXPECT_EQ(Send(Connection()), "");
  ASSERT_NE(out.WaitFor({">connection_complete<"}), "");
  ASSERT_TRUE(SimControl("call SMListStatusesV1=late:60000"));
  CConvertFromXml thread(apmt.get(), COPIER_BIN_DIR);
  const std::string list = "<clientId>18</clientId><maxItemsReturned>10</maxItemsReturned>";
  // Converted in turns (A's first, B's first, ...): B's wait behind A's first at the copier.
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(thread.PostInFromCore(FromClient("0000000A", n, "SMListStatusesV1", list)));
  for (int n = 1; n <= 2; ++n) ASSERT_TRUE(thread.PostInFromCore(FromClient("0000000B", n, "SMGetSWVersionV1", "")));
  for (int n = 1; n <= 2; ++n) {
    EXPECT_NE(out.WaitFor({"<ClientId>0000000B</ClientId>", "<transId>" + std::to_string(n) + "</transId>",
                           "ExternalVersionStruct"}),
              "")
        << "B's call " << n;
  }
  EXPECT_NE(out.WaitFor({"<ClientId>0000000A</ClientId>", "<transId>1</transId>", "<number>9005</number>"}), "");
  const std::string why =
      machsvcs::ErrorText(9007) +
      "  This client's last call to the copier's program 0x20000016 had no answer within the link's time-out of 10 s: "
      "while other clients' calls wait for that program, this client's calls to it are refused for 60 s after it (";
  std::string escaped;  // as the answer's text carries it
  for (const char c : why) escaped += c == '\'' ? std::string("&apos;") : std::string(1, c);
  for (int n = 2; n <= 3; ++n) {
    const std::string refused =
        out.WaitFor({"<ClientId>0000000A</ClientId>", "<transId>" + std::to_string(n) + "</transId>", "<number>9007</number>"});
    EXPECT_NE(refused.find(escaped), std::string::npos) << refused;
    EXPECT_EQ(refused.find("<maxItemsReturned>"), std::string::npos) << "a refusal carries its parameters";
  }
  std::size_t records = 0;
  {
    std::lock_guard<std::mutex> hold(errorsLock);
    for (const std::string& e : errors) {
      records += e.rfind("CRPCApmt : a call of SMListStatusesV1 refused (9007): the client's last call to program "
                         "0x20000016 had no answer within the link's time-out of 10 s; its calls there are refused "
                         "for 60 s after it while other clients' calls wait (",
                         0) == 0 &&
                 e.ends_with(" s left) | 0000000A");
    }
  }
  EXPECT_EQ(records, 2u);
  const std::string r = Record(), name = "name=\"SMListStatusesV1\"";
  EXPECT_EQ(r.find(name, r.find(name) + 1), std::string::npos) << "a refused call reached the copier";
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
  // An unknown link type fails the start and the restart.
  std::string unknown = Connection();
  unknown.replace(unknown.find("<serial><port>1</port></serial>"), 31, "<carrier/>");
  EXPECT_FALSE(apmt->RestartSession(unknown, false));
  EXPECT_FALSE(apmt->StartSession(unknown, false));
  EXPECT_TRUE(apmt->Shutdown(false));
  // A restart without a link type goes on, with connection type 4 (its driver cannot be made
  // again from that description: what the shutdown then finds is not the point here).
  EXPECT_TRUE(apmt->StartSession(Connection(), false));
  std::string none = Connection();
  none.replace(none.find("<serial><port>1</port></serial>"), 31, "");
  EXPECT_TRUE(apmt->RestartSession(none, false));
  EXPECT_EQ(apmt->ConnectionType(), 4);
  apmt->Shutdown(false);
}

// One outage gives the clients one comm loss and, when the link comes back, one comm OK; the
// driver's reports while the link is down (its reconnection attempts) add nothing.
class SessionOutage : public SimSession, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionOutage, OneOutageGivesOneCommLossAndOneCommOK) {
  // The driver's reports, as its session logs them.
  struct Reports {
    std::mutex lock;
    std::vector<std::string> seen;
    size_t Count(const std::string& name) {
      std::lock_guard<std::mutex> hold(lock);
      return static_cast<size_t>(std::count(seen.begin(), seen.end(), "localCheckDBStatus : " + name));
    }
  };
  auto reports = std::make_shared<Reports>();
  watch = [reports](const common::LogRecordView& r) {
    if (r.info.rfind("localCheckDBStatus : ", 0) != 0) return;
    std::lock_guard<std::mutex> hold(reports->lock);
    reports->seen.push_back(r.info);
  };
  auto waitFor = [](const std::function<bool()>& done) {
    return win::TestWaitUntil(done, 300000, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  };
  // A query answered on the session's own thread (with or without a link): whatever the driver
  // reported before it has been handled.
  auto roundTrip = [this] {
    const size_t at = out.Count();
    apmt->GetMachineStatus(Request("GetMachineConfig", "\t\t<kivoreq:ParameterList><All/></kivoreq:ParameterList>\r\n"));
    return out.WaitFor({"<kivoreq:RequestType>GetMachineConfig</kivoreq:RequestType>"}, at) != "";
  };

  ASSERT_NO_FATAL_FAILURE(Begin({"--tick-ms", "100"}, GetParam()));
  ASSERT_TRUE(apmt->StartSession(ReconnectingConnection(GetParam()), false));
  ASSERT_NE(out.WaitFor({">connection_complete<"}), "");
  const std::string loss = "<commLoss>2</commLoss>", ok = "<commOK>3</commOK>";
  const size_t mark = out.Count();
  const size_t attempts = reports->Count("DBReconnectAttempt");
  ASSERT_TRUE(SimControl("link down"));
  ASSERT_NE(out.WaitFor({loss, "<number>9025</number>"}, mark), "");
  ASSERT_TRUE(waitFor([&] { return reports->Count("DBReconnectAttempt") >= attempts + 3; }))
      << reports->Count("DBReconnectAttempt") - attempts << " reconnection attempts";
  ASSERT_TRUE(roundTrip());
  EXPECT_EQ(out.Count(loss, mark), 1u);
  EXPECT_EQ(out.Count(ok, mark), 0u);

  ASSERT_TRUE(SimControl("link up"));
  ASSERT_NE(out.WaitFor({">connection_complete<"}, mark, 120), "");
  EXPECT_NE(out.WaitFor({ok}, mark), "");
  // Requests are answered again.
  const size_t back = out.Count();
  EXPECT_EQ(Send(Request("SMGetSWVersionV1")), "");
  EXPECT_NE(out.WaitFor({"<kivores:ResponseType>ExternalVersionStruct</kivores:ResponseType>"}, back), "");
  ASSERT_TRUE(roundTrip());
  EXPECT_EQ(out.Count(loss, mark), 1u);
  EXPECT_EQ(out.Count(ok, mark), 1u);
  EXPECT_TRUE(apmt->Shutdown(false));
}

// A session started while the link is away (machine services started again while the copier's
// cable is out) is completed once the link opens: configured, and requests are answered.
TEST_P(SessionOutage, ASessionStartedWithoutTheLinkIsCompletedWhenItOpens) {
  ASSERT_NO_FATAL_FAILURE(Begin({"--tick-ms", "100"}, GetParam()));
  ASSERT_TRUE(SimControl("link down"));
  EXPECT_FALSE(apmt->StartSession(ReconnectingConnection(GetParam()), false))
      << "the link opened while it was down";
  const size_t mark = out.Count();
  ASSERT_TRUE(SimControl("link up"));
  ASSERT_NE(out.WaitFor({">connection_complete<"}, mark, 120), "");
  const size_t back = out.Count();
  EXPECT_EQ(Send(Request("SMGetSWVersionV1")), "");
  EXPECT_NE(
      out.WaitFor({"<kivores:ResponseType>ExternalVersionStruct</kivores:ResponseType>"}, back),
      "");
  EXPECT_TRUE(apmt->Shutdown(false));
}

INSTANTIATE_TEST_SUITE_P(Links, SessionOutage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Usb" : "Serial"; });

// The copier opens the diagnostic session but rejects the mode change: the configuration stops,
// yet the session is open, so its key is answered and a stop closes it on the copier.
TEST_F(SimSession, RejectedModeChangeStillClosesTheOpenSessionAtStop) {
  ASSERT_NO_FATAL_FAILURE(Begin({"--mode-rejected"}));
  ASSERT_TRUE(apmt->StartSession(Connection("initiateNonInstrusive"), false));
  ASSERT_TRUE(WaitForStep(2));
  EXPECT_EQ(out.WaitFor({"connection_complete"}, 0, 1), "");
  size_t mark = out.Count();
  apmt->GetSessionKey(Request("GetSessionKey"));
  std::string key = out.WaitFor({"GetSessionKey", "</TarnelResponse>"}, mark);
  EXPECT_NE(key, "");
  EXPECT_EQ(key.find("<number>9004</number>"), std::string::npos) << key;

  EXPECT_TRUE(apmt->StopSession(false, false));
  const std::string r = Record();
  const size_t rejected = r.find("name=\"DiagChangeSystemModeV1\"");
  ASSERT_NE(rejected, std::string::npos) << r;
  const size_t unreg = r.find("name=\"ENSUnregForSrvObjAttChngEventV1\"", rejected);
  const size_t close = r.find("name=\"DiagCloseSessionV1\"", rejected);
  ASSERT_NE(unreg, std::string::npos) << r;
  ASSERT_NE(close, std::string::npos) << r;
  EXPECT_LT(unreg, close);
  EXPECT_NE(r.find("name=\"DCPMDeSyncV1\"", close), std::string::npos) << r;
}

// A session the copier refuses to open (refused outright, or for a PIN it does not take) stops
// the configuration; there is no key and nothing to close at the stop. The right PIN opens it.
TEST_F(SimSession, RefusedSessionOpenLeavesNothingToClose) {
  struct Case {
    std::vector<std::string> args;
    std::string localPin;
    bool opens;
  } cases[] = {
      {{"--open-refused"}, "", false},
      {{"--pin", "2468013"}, "1357924", false},
      {{"--pin", "2468013"}, "2468013", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.localPin);
    ASSERT_NO_FATAL_FAILURE(Begin(c.args));
    if (!c.localPin.empty()) UseLocalPin(c.localPin);
    ASSERT_TRUE(apmt->StartSession(Connection("initiateNonInstrusive"), false));
    if (c.opens) {
      EXPECT_NE(out.WaitFor({">connection_complete<"}), "");
    } else {
      ASSERT_TRUE(WaitForStep(2));
      EXPECT_EQ(out.WaitFor({"connection_complete"}, 0, 1), "");
      EXPECT_NE(out.WaitFor({"<commLoss>2</commLoss>", "<number>9021</number>"}, 0, 60), "");
    }
    size_t mark = out.Count();
    apmt->GetSessionKey(Request("GetSessionKey"));
    std::string key = out.WaitFor({"GetSessionKey"}, mark);
    ASSERT_NE(key, "");
    EXPECT_EQ(key.find("<number>9004</number>") == std::string::npos, c.opens) << key;
    EXPECT_TRUE(apmt->StopSession(false, false));
    const std::string r = Record();
    EXPECT_NE(r.find("name=\"DiagOpenSessionV1\""), std::string::npos) << r;
    EXPECT_EQ(r.find("name=\"DiagCloseSessionV1\"") != std::string::npos, c.opens) << r;
    TearDown();
    out.Clear();
  }
}

// A copier that refuses a call of the configuration (one of each sequence's, each refused for
// every try of its run): the stop is told once, as a lost link is (error 9009), while the link
// stays up; the configuration is tried again after its pause, and when the copier takes the call
// the connection completes. Nothing more is told of the stops between.
class RefusedConfigurationCall : public SimSession, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedConfigurationCall, IsToldOnceAndTriedAgainUntilTheConnectionCompletes) {
  const std::string call = GetParam();
  ASSERT_NO_FATAL_FAILURE(Begin({"--call", call + "=refuse"}));
  ASSERT_TRUE(apmt->StartSession(Connection(), false));
  ASSERT_NE(out.WaitFor({"<commLoss>2</commLoss>", "<number>9009</number>"}, 0, 120), "");
  EXPECT_EQ(apmt->ConfigStep(), 2);
  EXPECT_EQ(apmt->CommState(), 3) << "the link stays up";
  // A second run refused as well, then the call taken.
  const auto tries = [&] {
    const std::string r = Record(), name = "name=\"" + call + "\"";
    size_t n = 0;
    for (size_t at = r.find(name); at != std::string::npos; at = r.find(name, at + 1)) ++n;
    return n;
  };
  const size_t firstRun = tries();
  ASSERT_TRUE(win::TestWaitUntil([&] { return tries() > firstRun && apmt->ConfigStep() == 2; }, 120000,
                                 [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }))
      << Record();
  ASSERT_TRUE(SimControl("call " + call + "=answer"));
  EXPECT_NE(out.WaitFor({">connection_complete<"}, 0, 180), "") << Errors();
  EXPECT_EQ(out.Count("<number>9009</number>", 0), 1u) << Errors();
  EXPECT_NE(out.WaitFor({"ReportedMachineInformation"}, 0, 1), "");
  EXPECT_TRUE(apmt->Shutdown(false));
}

INSTANTIATE_TEST_SUITE_P(Calls, RefusedConfigurationCall, ::testing::Values("SMGetSWVersionV1", "MarkServiceLOAValuesV1"));

// The copier changes the mode but its callback never confirms it (none comes, or one for another
// mode): the wait for it is bounded, the mode is asked again and found, the connection completes,
// and the stop closes the session.
class ModeCallback : public SimSession, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModeCallback, UnconfirmedModeChangeIsCheckedAgainAfterTheWait) {
  ASSERT_NO_FATAL_FAILURE(Begin({"--mode-callback", GetParam()}));
  ASSERT_TRUE(apmt->StartSession(Connection("initiateNonInstrusive"), false));
  ASSERT_NE(out.WaitFor({">connection_complete<"}, 0, 180), "");
  EXPECT_TRUE(apmt->StopSession(false, false));
  EXPECT_NE(Record().find("name=\"DiagCloseSessionV1\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ModeCallback, ::testing::Values("absent", "other"));

// The link drops while a stop waits for the diagnostic exit: the loss itself ends the wait (not the
// exit's own time-outs), the stop completes with its result and a later shutdown is answered.
TEST_F(SimSession, LinkDroppedDuringTheDiagnosticExitEndsTheStop) {
  auto endedByTheLoss = std::make_shared<std::atomic<bool>>(false);
  watch = [endedByTheLoss](const common::LogRecordView& r) {
    if (r.info.find("diagnostic exit ended early (the link was lost)") != std::string::npos) *endedByTheLoss = true;
  };
  ASSERT_NO_FATAL_FAILURE(Begin({"--call", "ENSUnregForSrvObjAttChngEventV1=drop"}));
  ASSERT_TRUE(apmt->StartSession(Connection("initiateNonInstrusive"), false));
  ASSERT_NE(out.WaitFor({">connection_complete<"}), "");
  auto stop = std::async(std::launch::async, [this] { return apmt->StopSession(false, false); });
  ASSERT_TRUE(WaitForRecorded("ENSUnregForSrvObjAttChngEventV1"));
  ASSERT_TRUE(SimControl("link down"));
  // A guard against a hang only.
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // The loss had closed the driver already: its stop, and with it the session's, reports failure.
  EXPECT_FALSE(stop.get());
  EXPECT_TRUE(*endedByTheLoss);
  // No stop is left waiting: the next one runs.
  EXPECT_TRUE(apmt->Shutdown(false));
}

}  // namespace
