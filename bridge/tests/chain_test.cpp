// The bridge against the real chain: router, machine services and copier-sim over serial.
#include <gtest/gtest.h>

#include <string>

#include "ChainTest.h"

namespace {

using BridgeChain = ChainTest;

TEST_F(BridgeChain, PingAndTheUisCloseEndEveryProcess) {
  StartChain();
  TestProcess& ui = Chain().Client({"expect status='ready'", "send Ping", "expect <Ping!/>", "close"});
  EXPECT_EQ(ui.Wait(), 0) << ui.Output();
  EXPECT_EQ(Chain().WaitBridge(), 0);
  EXPECT_TRUE(Chain().WaitAllGone());
}

}  // namespace
