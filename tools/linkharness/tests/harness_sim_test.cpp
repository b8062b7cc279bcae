// The harness against the simulated copier: two processes, a real pseudo-terminal or the USB
// device's socket between them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "Harness.h"
#include "SimProcess.h"
#include "platform/thread.h"

namespace {

// A private folder for the USB device's socket, removed at the end.
class UsbFolder {
 public:
  UsbFolder() {
    char name[] = "/tmp/harness-usb-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
    setenv("COPIER_USB_DIR", path_.c_str(), 1);
  }
  ~UsbFolder() {
    unsetenv("COPIER_USB_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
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
      << "copier-sim printed no pseudo-terminal path";

  linkharness::Options o = BaseOptions(pty);
  o.calls = linkharness::DefaultCalls();
  o.calls.push_back({"SMListStatusesV1", "0000"});  // too short for its request type: that call alone fails
  std::ostringstream out;
  std::vector<linkharness::CallResult> results;
  std::string error;
  EXPECT_FALSE(linkharness::Run(o, out, &results, &error));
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
      {{"NotifyStatusChangeV1", ""}, "a call from the copier"},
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
  UsbFolder folder;
  SimProcess sim;
  std::string device;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--usb", "--catalogue", SIM_CATALOGUE}, &device));
  linkharness::Options o = BaseOptions("");
  o.link = linkharness::Link::usb;
  o.repeat = 2;
  std::ostringstream out;
  std::vector<linkharness::CallResult> results;
  std::string error;
  EXPECT_TRUE(linkharness::Run(o, out, &results, &error)) << error << "\n" << out.str();
  ASSERT_EQ(results.size(), 2 * linkharness::DefaultCalls().size());
  for (const linkharness::CallResult& r : results) EXPECT_TRUE(r.ok && r.remotePort != 0) << r.name << ": " << r.error;
  EXPECT_NE(results[0].xml.find("<aa>"), std::string::npos);
  EXPECT_NE(out.str().find("opening the USB link"), std::string::npos);
}

// The device announces a reply and is unplugged before the block follows: the call ends with the
// link down, not with its time-out.
TEST(LinkHarnessWithSimulator, UsbDeviceVanishingMidTransferIsLinkDown) {
  UsbFolder folder;
  SimProcess sim;
  std::string device;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--usb", "--catalogue", SIM_CATALOGUE, "--faults", "close=3"}, &device));
  linkharness::Options o = BaseOptions("");
  o.link = linkharness::Link::usb;
  std::ostringstream out;
  std::vector<linkharness::CallResult> results;
  std::string error;
  win::SetDebugSink(win::DebugSink::Memory);
  EXPECT_FALSE(linkharness::Run(o, out, &results, &error));
  win::SetDebugSink(win::DebugSink::Off);
  EXPECT_NE(win::TakeDebugOutput().find("commLoss-Bulk pipe failure"), std::string::npos);
  SCOPED_TRACE(out.str());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, "the link went down");
  EXPECT_NE(out.str().find("link: down"), std::string::npos);
}
