// The harness over the RNDIS link against the simulated copier: datagrams on the loopback range
// through raw sockets on both sides (root or CAP_NET_RAW), in the test's own network namespace.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Harness.h"
#include "SimProcess.h"
#include "platform/thread.h"
#include "private_network.h"

// With the copy controller's program offset, and without one: auto-configuration finds it.
TEST(LinkHarnessOverRndis, CallsAnswerWhateverTheProgramOffset) {
  REQUIRE_PRIVATE_LOOPBACK();
  for (const char* offset : {"0x10000000", "0"}) {
    SCOPED_TRACE(offset);
    SimProcess sim;
    std::string address;
    ASSERT_TRUE(sim.Start(COPIER_SIM, {"--rndis", "--rndis-offset", offset, "--catalogue", SIM_CATALOGUE}, &address)) << sim.Why();
    EXPECT_EQ(address, "127.0.0.11");
    linkharness::Options o;
    o.link = linkharness::Link::rndis;
    o.catalogue = SIM_CATALOGUE;
    o.codecLibrary = LINK_CODECS;
    std::ostringstream out;
    linkharness::Report report;
    const std::vector<linkharness::CallResult>& results = report.calls;
    std::string error;
    win::SetDebugSink(win::DebugSink::Memory);  // the extension's trace, shown on failure
    const bool ok = linkharness::Run(o, out, &report, &error);
    win::SetDebugSink(win::DebugSink::Off);
    const std::string trace = win::TakeDebugOutput();
    EXPECT_TRUE(ok) << error << "\n" << out.str() << "\n" << trace;
    ASSERT_EQ(results.size(), linkharness::DefaultCalls().size());
    for (const linkharness::CallResult& r : results) {
      EXPECT_TRUE(r.ok) << r.name << ": " << r.error;
      // The copier's program ports, as UDP ports from 0xD000.
      EXPECT_EQ(r.remotePort & 0xFF00, 0xD000) << r.name;
    }
    EXPECT_NE(results[0].xml.find("<aa>"), std::string::npos);
  }
}

// The copier falls silent mid-run: its keep-alive answers stop too, and the call in progress ends
// with the link down.
TEST(LinkHarnessOverRndis, SilentCopierIsLinkDown) {
  REQUIRE_PRIVATE_LOOPBACK();
  SimProcess sim;
  std::string address;
  ASSERT_TRUE(sim.Start(COPIER_SIM, {"--rndis", "--scenario", "link-loss", "--catalogue", SIM_CATALOGUE}, &address)) << sim.Why();
  linkharness::Options o;
  o.link = linkharness::Link::rndis;
  o.catalogue = SIM_CATALOGUE;
  o.codecLibrary = LINK_CODECS;
  o.repeat = 20;  // calls after the silence time out one by one until the link is seen down
  std::ostringstream out;
  linkharness::Report report;
  const std::vector<linkharness::CallResult>& results = report.calls;
  std::string error;
  EXPECT_FALSE(linkharness::Run(o, out, &report, &error));
  SCOPED_TRACE(out.str());
  ASSERT_FALSE(results.empty());
  EXPECT_TRUE(results.front().ok);
  EXPECT_EQ(results.back().error, "the link went down");
  EXPECT_LT(results.size(), 20 * linkharness::DefaultCalls().size()) << "the run ends at the loss";
}
