// Bad notifications from the copier during a copy job, through the real chain: each leaves a log
// record, nothing crashes and the job's status goes on reaching the UI.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ChainTest.h"

namespace {

using BridgeChainNotifications = ChainTest;

using chain::Count;

TEST_F(BridgeChainNotifications, BadOnesAreLoggedAndTheJobGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartChain({.simArgs = {"--scenario", "bad-notifications"}}));
  TestProcess& ui = Chain().Client(
      {"expect status='ready'",
       "send raw <client-request request-type='copy-job'>\\n<copy-job>\\n<basic-copy quantity='2' stock-tray='auto' "
       "platen='0'>\\n<output collated='true' />\\n</basic-copy>\\n</copy-job>\\n</client-request>\\n",
       "expect status='pending'", "expect status='completed'", "send Ping", "expect <Ping!/>", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());

  // Each state of the job came after one notification that did not decode and one of a procedure
  // the PC does not have: a record for each, as many of one kind as of the other.
  const std::string undecoded = "Cannot Deserialize XdrCopyJobAttNotifyParams";
  const std::string unknown = "unknown procedure 499 of program 0x20000035";
  std::string records;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    records = Chain().Records();
    if (Count(records, undecoded) >= 2 && Count(records, undecoded) == Count(records, unknown)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_GE(Count(records, undecoded), 2u) << records;
  EXPECT_EQ(Count(records, undecoded), Count(records, unknown)) << records;
}

}  // namespace
