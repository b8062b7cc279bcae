// The copy job end to end over the RNDIS link: bridge-client, the bridge, the router, machine
// services and copier-sim as processes, the link's datagrams on the loopback range through raw
// sockets (root or CAP_NET_RAW), in the test program's own network namespace.
#include <gtest/gtest.h>

#include <string>

#include "ChainTest.h"
#include "ReferenceJob.h"
#include "private_network.h"

namespace {

class CopyJobOverRndis : public ChainTest {};

TEST_F(CopyJobOverRndis, CompletesWithTheStatusWordsInOrder) {
  REQUIRE_PRIVATE_LOOPBACK();
  chain::Options options;
  options.link = chain::Link::rndis;
  ASSERT_NO_FATAL_FAILURE(StartChain(options));
  TestProcess& ui = Chain().Client(
      {"expect status='ready'", RawStep(BasicJobRequest(2)), "expect status='completed'", "close"},
      120000);
  ASSERT_EQ(ui.Wait(300000), 0) << ui.Output();
  const std::string out = ui.Output();
  size_t at = 0;
  for (const char* word : {"pending", "scanning", "printing", "completed"}) {
    at = out.find(std::string("<job-status status='") + word + "'", at);
    ASSERT_NE(at, std::string::npos) << word << "\n" << out;
  }
  EXPECT_NE(out.find("quantity-completed='2'"), std::string::npos) << out;
}

}  // namespace
