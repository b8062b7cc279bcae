// The harness against the simulated copier: two processes, a real pseudo-terminal or the USB
// device's socket between them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "SimProcess.h"
#include "platform/thread.h"
#include "usb_folder.h"

namespace {

// copier-sim on a pseudo-terminal with the shipped catalogue; Pty() is empty when it did not start.
struct Simulator {
  explicit Simulator(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--serial", "--catalogue", SIM_CATALOGUE};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!process.Start(COPIER_SIM, args, &pty)) pty.clear();
  }
  const std::string& Pty() const { return pty; }
  SimProcess process;
  std::string pty;
};

}  // namespace

linkharness::Options BaseOptions(const std::string& device) {
  linkharness::Options o;
  o.devicePath = device;
  o.catalogue = SIM_CATALOGUE;
  o.codecLibrary = LINK_CODECS;
  return o;
}

TEST(LinkHarnessWithSimulator, CallsOfTheCatalogueAnswerWithDecodedReplies) {
  SimProcess sim;
  std::string pty;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--serial", "--catalogue", SIM_CATALOGUE}, &pty))
      << sim.Why();

  linkharness::Options o = BaseOptions(pty);
  o.calls = linkharness::DefaultCalls();
  o.calls.push_back({"SMListStatusesV1", "0000"});  // too short for its request type: that call alone fails
  std::ostringstream out;
  linkharness::Report report;
  const std::vector<linkharness::CallResult>& results = report.calls;
  std::string error;
  EXPECT_FALSE(linkharness::Run(o, out, &report, &error));
  SCOPED_TRACE(out.str());
  EXPECT_NE(error.find("SMListStatusesV1"), std::string::npos) << error;
  ASSERT_EQ(results.size(), o.calls.size());
  for (size_t i = 0; i + 1 < results.size(); ++i) {
    const linkharness::CallResult& r = results[i];
    EXPECT_TRUE(r.ok) << r.name << ": " << r.error;
    EXPECT_NE(r.remotePort, 0) << r.name << ": rpcbind gave no port";
    EXPECT_FALSE(r.xml.empty()) << r.name;
  }
  // Decoded by the reply types' codecs: the simulator's software version and status list.
  EXPECT_NE(results[0].xml.find("<aa>"), std::string::npos);
  EXPECT_NE(results[2].xml.find("<returnStatus>"), std::string::npos);
  EXPECT_FALSE(results.back().ok);
  // Every reply is printed as an element of its own.
  EXPECT_NE(out.str().find("<reply call=\"SMGetSWVersionV1\""), std::string::npos);
  EXPECT_NE(out.str().find("Comm OK"), std::string::npos);
}

TEST(LinkHarness, CallsAreCheckedBeforeTheLinkOpens) {
  struct Case {
    linkharness::CallRequest call;
    const char* error;
  } cases[] = {
      {{"NoSuchCallV1", ""}, "not in the call catalogue"},
      {{"SMGetSWVersionV1", "00000001"}, "takes no request value"},
      {{"SMListStatusesV1", ""}, "needs a request value"},
      {{"StatusChngNotifyParams", ""}, "a call from the copier"},
  };
  for (const Case& c : cases) {
    linkharness::Options o = BaseOptions("/dev/null");
    o.calls = {c.call};
    std::ostringstream out;
    std::string error;
    EXPECT_FALSE(linkharness::Run(o, out, nullptr, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << c.call.name << ": " << error;
    EXPECT_EQ(out.str().find("opening"), std::string::npos) << c.call.name;
  }
}

TEST(LinkHarnessWithSimulator, OverUsb) {
  ASSERT_FALSE(usbtest::kDeviceFolder.path.empty());
  SimProcess sim;
  std::string device;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--usb", "--catalogue", SIM_CATALOGUE}, &device)) << sim.Why();
  linkharness::Options o = BaseOptions("");
  o.link = linkharness::Link::usb;
  o.repeat = 2;
  std::ostringstream out;
  linkharness::Report report;
  const std::vector<linkharness::CallResult>& results = report.calls;
  std::string error;
  EXPECT_TRUE(linkharness::Run(o, out, &report, &error)) << error << "\n" << out.str();
  ASSERT_EQ(results.size(), 2 * linkharness::DefaultCalls().size());
  for (const linkharness::CallResult& r : results) EXPECT_TRUE(r.ok && r.remotePort != 0) << r.name << ": " << r.error;
  EXPECT_NE(results[0].xml.find("<aa>"), std::string::npos);
  EXPECT_NE(out.str().find("opening the USB link"), std::string::npos);
}

// The device announces a reply and is unplugged before the block follows: the call ends with the
// link down, not with its time-out.
TEST(LinkHarnessWithSimulator, UsbDeviceVanishingMidTransferIsLinkDown) {
  ASSERT_FALSE(usbtest::kDeviceFolder.path.empty());
  SimProcess sim;
  std::string device;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--usb", "--catalogue", SIM_CATALOGUE, "--faults", "close=3"}, &device)) << sim.Why();
  linkharness::Options o = BaseOptions("");
  o.link = linkharness::Link::usb;
  std::ostringstream out;
  linkharness::Report report;
  const std::vector<linkharness::CallResult>& results = report.calls;
  std::string error;
  win::SetDebugSink(win::DebugSink::Memory);
  EXPECT_FALSE(linkharness::Run(o, out, &report, &error));
  win::SetDebugSink(win::DebugSink::Off);
  EXPECT_NE(win::TakeDebugOutput().find("commLoss-Bulk pipe failure"), std::string::npos);
  SCOPED_TRACE(out.str());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, "the link went down");
  EXPECT_NE(out.str().find("link: down"), std::string::npos);
}

namespace {

std::string Pattern(size_t n, int seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 31 + seed);
  return b;
}

void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A scratch folder: the copier's files in copier/, the PC's in pc/, and a file beside them.
struct Folders {
  std::filesystem::path top = std::filesystem::temp_directory_path() / ("harness-tftp-" + std::to_string(getpid()));
  Folders() {
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
    std::filesystem::create_directories(top / "copier");
    std::filesystem::create_directories(top / "pc");
  }
  ~Folders() { std::error_code ignored; std::filesystem::remove_all(top, ignored); }
};

}  // namespace

TEST(LinkHarnessWithSimulator, BurstAndTftpBothWaysMoveEverythingIntact) {
  Folders f;
  const std::string fromCopier = Pattern(1300, 7), toCopier = Pattern(1024, 3), secret = Pattern(40, 1);
  WriteFile(f.top / "copier" / "report.bin", fromCopier);
  WriteFile(f.top / "pc" / "job.bin", toCopier);
  WriteFile(f.top / "secret.bin", secret);
  Simulator sim({"--files", (f.top / "copier").string()});
  ASSERT_FALSE(sim.Pty().empty()) << sim.process.Why();

  linkharness::Options o = BaseOptions(sim.Pty());
  o.burstCall = {"SMGetSWVersionV1", ""};
  o.burstCount = 20;
  o.folder = (f.top / "pc").string();
  // 1300 bytes end on a short block, 1024 on an empty one; the last name leaves the copier's folder.
  o.transfers = {{false, "report.bin", "got.bin"}, {true, "sent.bin", "job.bin"}, {false, "../secret.bin", "leak.bin"}};
  std::ostringstream out;
  linkharness::Report report;
  std::string error;
  EXPECT_FALSE(linkharness::Run(o, out, &report, &error));
  SCOPED_TRACE(out.str());
  EXPECT_TRUE(report.calls.empty());  // nothing but the burst and the transfers
  EXPECT_EQ(report.burst.answered, 20u) << report.burst.error;
  EXPECT_GT(report.burst.endNs, report.burst.startNs);

  ASSERT_EQ(report.transfers.size(), 3u);
  EXPECT_TRUE(report.transfers[0].ok) << report.transfers[0].error;
  EXPECT_EQ(report.transfers[0].bytes, fromCopier.size());
  EXPECT_EQ(ReadFile(f.top / "pc" / "got.bin"), fromCopier);
  EXPECT_TRUE(report.transfers[1].ok) << report.transfers[1].error;
  EXPECT_EQ(ReadFile(f.top / "copier" / "sent.bin"), toCopier);
  // The copier refuses the escaping name; nothing of the file outside its folder comes over.
  EXPECT_FALSE(report.transfers[2].ok);
  EXPECT_NE(report.transfers[2].error.find("Error Code=2"), std::string::npos) << report.transfers[2].error;
  EXPECT_NE(error.find("../secret.bin"), std::string::npos) << error;
  EXPECT_NE(ReadFile(f.top / "pc" / "leak.bin"), secret);
}
