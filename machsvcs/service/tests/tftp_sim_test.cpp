// File transfers of a machine-services session against copier-sim, over serial and USB: the
// router's RunFTPCommand both ways and the copier's own reads and writes of the data folder, with
// the transfers that must fail answered and recorded, and nothing partial left in the folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ConfigFixture.h"
#include "SimProcess.h"
#include "apixdr/XdrLookup.h"
#include "common/Logger.h"
#include "link/RpcNotify.h"
#include "link/UsbLinkDriver.h"
#include "platform/serial.h"
#include "platform/test_time.h"
#include "platform/usb.h"
#include "service/RpcApmt.h"
#include "sim/Control.h"
#include "usb_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileBytes = 64 * 1024;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 11);
  return s;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Texts that went out to the router, and the error records, each waited for by content.
class Seen {
 public:
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> l(lock_);
    texts_.push_back(text);
    changed_.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(lock_);
    return texts_.size();
  }
  // The first text from index from on holding every part; empty after the (generous) limit.
  std::string WaitFor(std::initializer_list<std::string> parts, size_t from = 0, int seconds = 120) {
    std::unique_lock<std::mutex> l(lock_);
    std::string found;
    changed_.wait_for(l, std::chrono::seconds(seconds), [&] {
      for (size_t i = from; i < texts_.size() && found.empty(); ++i) {
        bool all = true;
        for (const std::string& p : parts) all = all && texts_[i].find(p) != std::string::npos;
        if (all) found = texts_[i];
      }
      return !found.empty();
    });
    return found;
  }
  bool Holds(const std::string& part, size_t from) {
    std::lock_guard<std::mutex> l(lock_);
    for (size_t i = from; i < texts_.size(); ++i)
      if (texts_[i].find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

// The driver extension's copy for this program, its link probe reporting USB only.
std::optional<devlink::DriverExtension> UsbExtension(std::string* error) {
  static std::optional<devlink::DriverExtension> ext;
  static std::string why;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string folder = usbtest::kDeviceFolder.path + "/extension";
    ext = devlink::DriverExtension::LoadCopy(folder, std::string(COPIER_BIN_DIR) + "/MorvKivoSetup32.ini", &why);
    if (ext && !usb::ChooseLink(1, folder + "/MorvKivoSetup32.ini")) {
      why = "cannot choose the USB link";
      ext.reset();
    }
  });
  *error = why;
  return ext;
}

class SessionFiles : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(usbtest::kDeviceFolder.path.empty());
    copier = settings.dir + "/copier";
    data = settings.dir + "/Data";
    fs::create_directories(copier);
    common::SetLogHook([this](const common::LogRecordView& r) {
      if (r.type & LOG_TYPE_ERROR) records.Add(r.info + " | " + r.msg);
      if (r.info.rfind("CTFtpClient : Server ", 0) == 0) pcServed.Add(r.info);
    });
  }
  void TearDown() override {
    converter.reset();
    apmt.reset();
    sim.Stop();
    common::SetLogHook(nullptr);
    devlink::SetCodecResolver(nullptr);
    CCallCatalogue::Process().Clear();
    win::SetCommPortSettingsFile("");
  }

  bool Usb() const { return GetParam(); }

  // copier-sim on the test's link with its files and control channel, and a session connected to it.
  void Connect(std::vector<std::string> extra = {}) {
    control = settings.dir + "/control";
    std::vector<std::string> args{Usb() ? "--usb" : "--serial", "--catalogue", SIM_CATALOGUE, "--files", copier,
                                  "--control", control};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string served;
    ASSERT_TRUE(sim.Start(COPIER_SIM, args, &served)) << sim.Why();
    devlink::CDriverBox::DriverFactory factory = devlink::CDriverBox::MakeDriver;
    if (Usb()) {
      std::string error;
      std::optional<devlink::DriverExtension> ext = UsbExtension(&error);
      ASSERT_TRUE(ext) << error;
      factory = [ext](devlink::DriverKind kind, devlink::CDriverBoxSupport* support) -> std::unique_ptr<devlink::CDriverBaseClass> {
        if (kind != devlink::DriverKind::usb) return nullptr;
        return std::make_unique<devlink::CVoskUsbDriver>(support, *ext);
      };
    } else {
      std::ofstream(settings.dir + "/ports.ini") << "[Ports]\nCOM1=" << served << "\n";
      win::SetCommPortSettingsFile(settings.dir + "/ports.ini");
    }
    ASSERT_TRUE(codecs.Load(SIM_CODECS)) << codecs.Error();
    devlink::SetCodecResolver([this](const std::string& name) { return codecs.Find(name); });
    ASSERT_TRUE(CCallCatalogue::Process().Load(SIM_CATALOGUE, nullptr));
    apmt = std::make_unique<CRPCApmt>([this](const std::string& text) {
      out.Add(text);
      return true;
    }, factory);
    ASSERT_TRUE(apmt->Started());
    converter = std::make_unique<CXmlRequest>(apmt.get(), COPIER_BIN_DIR);
    Send(Usb() ? "<TarnelDoc><kivoConxInfo:ConnectionInfo xmlns:kivoConxInfo=\"ConnectionInfo.xsd\"><machine><TALMO>1"
                 "</TALMO></machine><type><usb/></type><sessionOptions><mode><NonDiagnosticsSession>0"
                 "</NonDiagnosticsSession></mode></sessionOptions></kivoConxInfo:ConnectionInfo></TarnelDoc>"
               : "<TarnelDoc><kivoConxInfo:ConnectionInfo xmlns:kivoConxInfo=\"ConnectionInfo.xsd\"><machine><Yarro>0"
                 "</Yarro></machine><type><serial><port>1</port></serial></type><sessionOptions><mode>"
                 "<NonDiagnosticsSession>0</NonDiagnosticsSession></mode></sessionOptions>"
                 "</kivoConxInfo:ConnectionInfo></TarnelDoc>");
    ASSERT_NE(out.WaitFor({">connection_complete<"}), "");
    connected = out.Count();
  }

  std::string Send(const std::string& text) {
    Bstr request = text;
    converter->SendRequest(request);
    return request.value_or("");
  }
  // A transfer request once the PC's end of the last transfer has closed: one that comes while it
  // closes is answered failed at once, and is sent again.
  std::string SendTransfer(const std::string& text) {
    std::string answer;
    win::TestWaitUntil(
        [&] {
          answer = Send(text);
          return answer.find(">ftp_failure<") == std::string::npos;
        },
        120000, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    return answer;
  }
  // The copier's end of the last transfer has closed (up to a timer tick after the PC's, later on
  // a loaded machine): a request that came before would be ignored.
  void CopierEndClosed() {
    std::string open;
    win::TestWaitUntil([&] { return (open = Control("tftp open")) == "ok no"; }, 120000,
                       [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    ASSERT_EQ(open, "ok no");
  }
  // A RunFTPCommand whose client id marks it; command 0 get, 1 put.
  static std::string Ftp(int id, int command, const std::string& source, const std::string& destination,
                         const std::string& mode = "octet") {
    return "<TarnelDoc>\r\n\t<TarnelClientLibInfo><ClientId>" + std::to_string(id) +
           "</ClientId><MachId>0000000A</MachId></TarnelClientLibInfo>\r\n\t<TarnelRequest xmlns:kivoreq = "
           "\"RunFTPCommand.xsd\">\r\n\t\t<kivoreq:RequestType>RunFTPCommand</kivoreq:RequestType>\r\n\t\t"
           "<kivoreq:ParameterList><command>" + std::to_string(command) + "</command><file_source>" + source +
           "</file_source><file_destination>" + destination + "</file_destination><file_type>" + mode +
           "</file_type><net_destination>1</net_destination></kivoreq:ParameterList>\r\n\t</TarnelRequest>\r\n"
           "</TarnelDoc>\r\n";
  }
  // The FtpReturnStatus of the request marked id: "ftp_success", "ftp_failure" or empty.
  std::string FtpAnswer(int id) {
    std::string text = out.WaitFor({"<ClientId>" + std::to_string(id) + "</ClientId>", "FtpReturnStatus"});
    return text.find(">ftp_success<") != std::string::npos   ? "ftp_success"
           : text.find(">ftp_failure<") != std::string::npos ? "ftp_failure"
                                                              : "";
  }
  std::string Control(const std::string& command) {
    std::string answer;
    EXPECT_TRUE(sim::SendControl(control, command, &answer)) << command;
    return answer;
  }
  // The copier's own transfer, asked for on its control channel: its status once it has ended
  // and, when the PC took the request up (servedByPc), the PC's end has closed too (up to a timer
  // tick after the copier's, later on a loaded machine): a request that came before would be
  // ignored.
  std::string CopierTransfer(const std::string& command, bool servedByPc = true) {
    const size_t served = pcServed.Count();
    // The copier's side of an earlier transfer may still be closing.
    std::string started;
    win::TestWaitUntil([&] { return (started = Control(command)).find("is running") == std::string::npos; }, 30000,
                       [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    EXPECT_EQ(started, "ok") << command;
    std::string status;
    win::TestWaitUntil([&] { return (status = Control("tftp status")) != "ok running"; }, 120000,
                       [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    if (servedByPc) {
      EXPECT_NE(pcServed.WaitFor({"CTFtpClient : Server "}, served), "") << "the PC's end did not close";
    }
    return status;
  }
  // The link is up after whatever went before: a local request answered with commOK, no loss.
  void ExpectLinkUp() {
    const size_t mark = out.Count();
    Send("<TarnelDoc>\r\n\t<TarnelClientLibInfo><ClientId>99</ClientId><MachId>0000000A</MachId>"
         "</TarnelClientLibInfo>\r\n\t<TarnelRequest xmlns:kivoreq = \"GetConnectionState.xsd\">\r\n\t\t"
         "<kivoreq:RequestType>GetConnectionState</kivoreq:RequestType>\r\n\t</TarnelRequest>\r\n</TarnelDoc>\r\n");
    EXPECT_NE(out.WaitFor({"<ClientId>99</ClientId>", "<commOK>3</commOK>"}, mark), "");
    EXPECT_FALSE(out.Holds("<commLoss>2</commLoss>", connected));
  }
  // True once some blocks of the file have come, under its temporary name (false after a minute).
  bool SomeBlocksCame(const std::string& name) {
    return win::TestWaitUntil(
        [&] {
          for (const auto& entry : fs::directory_iterator(data))
            if (entry.path().filename().string().rfind(name + ".", 0) == 0 && entry.file_size() >= 2048) return true;
          return false;
        },
        60000, [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  }
  // Nothing in the data folder whose name starts with name (the file itself or a temporary one).
  void ExpectNothingNamed(const std::string& name) {
    for (const auto& entry : fs::directory_iterator(data))
      EXPECT_NE(entry.path().filename().string().rfind(name, 0), 0u) << entry.path();
  }

  fixture::SettingsFolder settings;
  std::string copier, data, control;
  size_t connected = 0;  // texts that came before the connection completed
  SimProcess sim;
  XdrCodecLibrary codecs;
  Seen out, records;
  Seen pcServed;  // the PC's ends of the copier's own transfers, as each closed
  std::unique_ptr<CRPCApmt> apmt;
  std::unique_ptr<CXmlRequest> converter;
};

// Both ways, by the router's request and by the copier's own, a 64 KB file arrives unchanged.
TEST_P(SessionFiles, FilesMoveBothWaysUnchanged) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const std::string fromCopier = Pattern(kFileBytes, 1), fromPc = Pattern(kFileBytes, 2);
  std::ofstream(copier + "/copier.bin", std::ios::binary) << fromCopier;
  std::ofstream(data + "/pc.bin", std::ios::binary) << fromPc;

  EXPECT_EQ(Send(Ftp(1, 0, "copier.bin", "got.bin")), "");
  // A second request while the transfer runs starts nothing: it is answered failed at once.
  EXPECT_EQ(Send(Ftp(2, 1, "pc.bin", "other.bin")).find(">ftp_failure<") != std::string::npos, true);
  EXPECT_NE(records.WaitFor({"a transfer is running"}), "");
  EXPECT_EQ(FtpAnswer(1), "ftp_success");
  EXPECT_TRUE(ReadFile(data + "/got.bin") == fromCopier);
  EXPECT_FALSE(fs::exists(copier + "/other.bin"));

  ASSERT_NO_FATAL_FAILURE(CopierEndClosed());
  EXPECT_EQ(SendTransfer(Ftp(3, 1, "pc.bin", "put.bin", "netascii")), "");
  EXPECT_EQ(FtpAnswer(3), "ftp_success");
  EXPECT_TRUE(ReadFile(copier + "/put.bin") == fromPc);

  // The copier reads a file of the data folder, and writes one into it.
  ASSERT_NO_FATAL_FAILURE(CopierEndClosed());
  EXPECT_EQ(CopierTransfer("tftp get pc.bin read-by-copier.bin"), "ok succeeded");
  EXPECT_TRUE(ReadFile(copier + "/read-by-copier.bin") == fromPc);
  ASSERT_NO_FATAL_FAILURE(CopierEndClosed());
  EXPECT_EQ(CopierTransfer("tftp put copier.bin written-by-copier.bin"), "ok succeeded");
  EXPECT_TRUE(ReadFile(data + "/written-by-copier.bin") == fromCopier);
  ExpectNothingNamed("got.bin.");
  ExpectNothingNamed("written-by-copier.bin.");
  ExpectLinkUp();
}

INSTANTIATE_TEST_SUITE_P(Links, SessionFiles, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "usb" : "serial"; });

// Transfers that cannot be made: each fails with its answer and an error record, leaves nothing
// in the data folder (or outside it), and the link stays up.
class SessionFilesRefused : public SessionFiles {};

TEST_P(SessionFilesRefused, MissingFilesAndEscapingNamesFail) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::ofstream(copier + "/copier.bin", std::ios::binary) << Pattern(2000, 3);
  std::ofstream(data + "/pc.bin", std::ios::binary) << Pattern(2000, 4);
  const struct {
    int command;
    const char* source;
    const char* destination;
    const char* record;
  } requests[] = {
      {0, "missing.bin", "got-missing.bin", "Error Code=1, Error=File not found"},  // not on the copier
      {1, "missing.bin", "put-missing.bin", "Unable to open source File"},           // not in the data folder
      {0, "copier.bin", "../escaped.bin", "Unable to create destination File"},     // leaves the data folder
  };
  int id = 10;
  for (const auto& r : requests) {
    EXPECT_EQ(SendTransfer(Ftp(++id, r.command, r.source, r.destination)), "");
    EXPECT_EQ(FtpAnswer(id), "ftp_failure") << r.source;
    EXPECT_NE(records.WaitFor({"CTFtpClient : Client", r.record}), "") << r.record;
    ASSERT_NO_FATAL_FAILURE(CopierEndClosed());
  }
  ExpectNothingNamed("got-missing.bin");
  EXPECT_FALSE(fs::exists(copier + "/put-missing.bin"));
  EXPECT_FALSE(fs::exists(settings.dir + "/escaped.bin"));

  // The copier asks for names that leave the data folder: refused, with a record.
  std::ofstream(settings.dir + "/outside.bin") << "not to be read";
  EXPECT_NE(CopierTransfer("tftp get ../outside.bin stolen.bin", false).find("Error Code=2, Error=Access violation"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(copier + "/stolen.bin"));
  ASSERT_NO_FATAL_FAILURE(CopierEndClosed());
  EXPECT_NE(CopierTransfer("tftp put copier.bin ../planted.bin", false).find("Error Code=2, Error=Access violation"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(settings.dir + "/planted.bin"));
  EXPECT_NE(records.WaitFor({"FtpParent : request for a file outside the transfer folder refused"}), "");
  ExpectLinkUp();
}

// A file bigger than the data folder can take (a file size limit of the process stands for the
// full disk): the write fails, the copier is told, and no part of the file stays.
TEST_P(SessionFilesRefused, AFileThatDoesNotFitFailsWithoutAPartialFile) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::ofstream(copier + "/copier.bin", std::ios::binary) << Pattern(kFileBytes, 5);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &before);
  rlimit limit{}, saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  limit.rlim_cur = 16 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  EXPECT_EQ(Send(Ftp(20, 0, "copier.bin", "big.bin")), "");
  const std::string answer = FtpAnswer(20);
  ASSERT_NO_FATAL_FAILURE(CopierEndClosed());
  const std::string status = CopierTransfer("tftp put copier.bin written-big.bin");
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &before, nullptr);

  EXPECT_EQ(answer, "ftp_failure");
  EXPECT_NE(records.WaitFor({"CTFtpClient : Client get of copier.bin failed", "Unable to write to file"}), "");
  EXPECT_NE(status.find("Error Code=3"), std::string::npos) << status;
  EXPECT_NE(records.WaitFor({"CTFtpClient : Server get of written-big.bin failed", "Unable to write to file"}), "");
  ExpectNothingNamed("big.bin");
  ExpectNothingNamed("written-big.bin");
  ExpectLinkUp();
}

// The copier stops answering half way (on a line slow enough to catch it there): the transfer
// fails after its waits, and what had come is not kept.
TEST_P(SessionFilesRefused, APeerThatStopsHalfWayLeavesNoFile) {
  ASSERT_NO_FATAL_FAILURE(Connect({"--baud", "19200"}));
  std::ofstream(copier + "/copier.bin", std::ios::binary) << Pattern(kFileBytes, 6);
  EXPECT_EQ(Send(Ftp(30, 0, "copier.bin", "half.bin")), "");
  ASSERT_TRUE(SomeBlocksCame("half.bin"));
  EXPECT_FALSE(fs::exists(data + "/half.bin"));
  EXPECT_EQ(Control("tftp stop"), "ok");
  EXPECT_EQ(FtpAnswer(30), "ftp_failure");
  EXPECT_NE(records.WaitFor({"CTFtpClient : Client get of copier.bin failed", ">> Aborting Transfer"}), "");
  ExpectNothingNamed("half.bin");
  ExpectLinkUp();
}

// The session stops half way through a transfer: the request is answered as failed, and what had
// come is not kept.
TEST_P(SessionFilesRefused, ASessionStoppedHalfWayAnswersTheTransferFailed) {
  ASSERT_NO_FATAL_FAILURE(Connect({"--baud", "19200"}));
  std::ofstream(copier + "/copier.bin", std::ios::binary) << Pattern(kFileBytes, 7);
  EXPECT_EQ(Send(Ftp(31, 0, "copier.bin", "stopped.bin")), "");
  ASSERT_TRUE(SomeBlocksCame("stopped.bin"));
  EXPECT_TRUE(apmt->StopSession(false, false));
  EXPECT_EQ(FtpAnswer(31), "ftp_failure");
  EXPECT_NE(records.WaitFor({"RunFTPCommand : the session stopped during the transfer"}), "");
  ExpectNothingNamed("stopped.bin");
}

INSTANTIATE_TEST_SUITE_P(Links, SessionFilesRefused, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return "serial"; });

}  // namespace
