// Each connection of another program costs the server a thread and buffers whatever it sends: one
// process holds at most its share of the connections served at once, and all of them together at
// most the bound over all; past either one more is closed as it comes, with a record, and the room
// comes back as they go. The program that started the server is never refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../src/remote.h"
#include "platform/test_child.h"
#include "raw_frames.h"
#include "remote_fixture.h"

namespace {

// Another program: a child of this test, not of the server. It opens `n` connections, each asking
// for an object, then one more, says how many were served and whether the last was refused ("3r",
// "0s"), and keeps them until it is let go.
class Stranger : public test::HeldChild {
 public:
  Stranger(const std::string& path, std::size_t n)
      : HeldChild([&path, n] {
          std::vector<int> fds;
          std::size_t served = 0;
          for (std::size_t i = 0; i < n; ++i) {
            fds.push_back(RawConnect(path));
            served += fds.back() >= 0 && CreateRaw(fds.back()) != 0;
          }
          const int last = RawConnect(path);
          const char refused = last < 0 || CreateRaw(last) == 0 ? 'r' : 's';
          return std::to_string(served) + refused;
        }) {}
};

constexpr const char* kShareRecord = "connections here, the most one process may hold";
constexpr const char* kAllRecord = "connections of other programs, the most it takes";

TEST_F(RemoteTest, AProcessPastItsShareOfTheConnectionsIsRefusedAndAnotherStillConnects) {
  const ComPtr<ITestObj> obj = Create(CLSID_TestMulti);  // started by this process: its kin
  ASSERT_TRUE(obj);
  const std::string path = dir_ + "/copier/cls-" + GuidToString(CLSID_TestMulti);
  static_assert(remote::kMaxServedPerProcess < remote::kMaxServedConnections / 2);
  Stranger flooder(path, remote::kMaxServedPerProcess);
  EXPECT_EQ(flooder.Said(), std::to_string(remote::kMaxServedPerProcess) + "r");
  EXPECT_TRUE(PumpUntil([&] { return Count(ReadWhole(dir_ + "/log.faults"), kShareRecord) == 1; }))
      << ReadWhole(dir_ + "/log.faults");
  // Another process is served beside it, and so is the server's starter.
  Stranger other(path, 1);
  EXPECT_EQ(other.Said(), "1s");
  const int own = RawConnect(path);
  ASSERT_GE(own, 0);
  EXPECT_NE(CreateRaw(own), 0u);
  ::close(own);
  // Once the flooder has gone, its share is its own again.
  flooder.Go();
  EXPECT_TRUE(PumpUntil([&] {
    Stranger again(path, remote::kMaxServedPerProcess - 1);
    return again.Said() == std::to_string(remote::kMaxServedPerProcess - 1) + "s";
  }));
  EXPECT_EQ(Count(ReadWhole(dir_ + "/log.faults"), kAllRecord), 0u);
}

TEST_F(RemoteTest, ConnectionsOfOtherProgramsPastTheBoundAreRefusedButNeverTheStarters) {
  const ComPtr<ITestObj> obj = Create(CLSID_TestMulti);  // started by this process: its kin
  ASSERT_TRUE(obj);
  const std::string path = dir_ + "/copier/cls-" + GuidToString(CLSID_TestMulti);
  // Processes of a share each, until the bound over all is taken; then one more process.
  std::vector<std::unique_ptr<Stranger>> full;
  for (std::size_t held = 0; held < remote::kMaxServedConnections; held += remote::kMaxServedPerProcess) {
    full.push_back(std::make_unique<Stranger>(path, remote::kMaxServedPerProcess - 1));
    EXPECT_EQ(full.back()->Said(), std::to_string(remote::kMaxServedPerProcess - 1) + "s");
  }
  Stranger late(path, 0);
  EXPECT_EQ(late.Said(), "0r");
  EXPECT_TRUE(PumpUntil([&] { return Count(ReadWhole(dir_ + "/log.faults"), kAllRecord) == 1; }))
      << ReadWhole(dir_ + "/log.faults");
  // Its starter, meanwhile, is served.
  const int own = RawConnect(path);
  ASSERT_GE(own, 0);
  EXPECT_NE(CreateRaw(own), 0u);
  ::close(own);
  std::int32_t sum = 0;
  EXPECT_EQ(obj->Add(20, 22, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  // Once one of them has gone, its room is free again.
  full.front()->Go();
  EXPECT_TRUE(PumpUntil([&] {
    Stranger again(path, 0);
    return again.Said() == "0s";
  }));
}

}  // namespace
