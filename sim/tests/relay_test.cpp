// The relay between two pseudo-terminals: throttling of each direction, the traffic record, and
// the line time measured from it.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/Serial.h"
#include "sim/Traffic.h"

namespace {

using Clock = std::chrono::steady_clock;

// An ELT data frame of n bytes in all (flag, length, packet, check byte; the check is not looked at).
std::vector<uint8_t> DataFrame(size_t n) {
  std::vector<uint8_t> f(n, 0x5A);
  f[0] = static_cast<uint8_t>(((n - 3) >> 8) << 4);
  f[1] = static_cast<uint8_t>((n - 3) & 0xFF);
  return f;
}

// Reads n bytes from a terminal; the time the last one came, or nothing within the limit.
bool ReadAll(int fd, size_t n, Clock::time_point* at) {
  std::vector<uint8_t> got;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (got.size() < n && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t b[1024];
    ssize_t r = ::read(fd, b, sizeof b);
    if (r > 0) got.insert(got.end(), b, b + r);
  }
  *at = Clock::now();
  return got.size() == n;
}

struct RelayFixture : ::testing::Test {
  sim::Pty pc, device;
  std::string traffic = (std::filesystem::temp_directory_path() / ("relay-test-" + std::to_string(getpid()))).string();
  sim::TrafficLog log;
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pc.Open(&error)) << error;
    ASSERT_TRUE(device.Open(&error)) << error;
    ASSERT_TRUE(log.Open(traffic, &error)) << error;
  }
  void TearDown() override { std::filesystem::remove(traffic); }
};

TEST_F(RelayFixture, EachDirectionIsThrottledAndAFrameArrivesWhenItsLastByteHasCrossed) {
  sim::Relay relay(pc.master, device.master, sim::FaultConfig{}, 1920);
  relay.SetTrafficLog(&log);
  relay.Start();
  // 192 bytes take 100 ms; two frames one way take 200 ms; the other way is a line of its own.
  const std::vector<uint8_t> big = DataFrame(192), small = DataFrame(96), ack{0x01};
  const auto start = Clock::now();
  ASSERT_EQ(::write(pc.keeper, big.data(), big.size()), 192);
  ASSERT_EQ(::write(pc.keeper, big.data(), big.size()), 192);
  ASSERT_EQ(::write(device.keeper, small.data(), small.size()), 96);
  ASSERT_EQ(::write(device.keeper, ack.data(), ack.size()), 1);
  Clock::time_point toDevice, toPc;
  ASSERT_TRUE(ReadAll(device.keeper, 384, &toDevice));
  ASSERT_TRUE(ReadAll(pc.keeper, 97, &toPc));
  relay.Stop();
  EXPECT_GE(toDevice - start, std::chrono::milliseconds(200));
  EXPECT_GE(toPc - start, std::chrono::microseconds(50500));

  std::vector<sim::FrameRecord> frames;
  std::string error;
  ASSERT_TRUE(sim::ReadTraffic(traffic, &frames, &error)) << error;
  ASSERT_EQ(frames.size(), 4u);
  int64_t lastEnd[2] = {0, 0};
  for (const sim::FrameRecord& f : frames) {
    EXPECT_EQ(f.endNs - f.startNs, int64_t{1000000000} * f.bytes / 1920) << f.bytes;
    EXPECT_GE(f.startNs, lastEnd[f.towardPc]) << "frames of one direction overlap";
    lastEnd[f.towardPc] = f.endNs;
    EXPECT_EQ(f.kind, f.bytes == 1 ? sim::FrameKind::Ack : sim::FrameKind::Data);
  }
}

TEST(LineTime, OverlapCountsOnceAndPingsAndFramesOutsideAreLeftOut) {
  using sim::FrameKind;
  const std::vector<sim::FrameRecord> frames = {
      {0, 100, false, FrameKind::Data, 192},    // to the copier
      {50, 150, true, FrameKind::Data, 192},    // to the PC, overlapping by 50
      {200, 210, true, FrameKind::Ack, 2},      // alone
      {300, 301, false, FrameKind::Ping, 1},    // a ping: left out
      {1000, 1100, false, FrameKind::Data, 192} // starts after the stretch
  };
  const sim::LineUse u = sim::MeasureLine(frames, 0, 999);
  EXPECT_NEAR(u.busySeconds, 160e-9, 1e-15);
  EXPECT_NEAR(u.sumSeconds, 210e-9, 1e-15);
  EXPECT_EQ(u.bytes[0], 192u);
  EXPECT_EQ(u.bytes[1], 194u);
  EXPECT_EQ(u.frames[1], 2u);
  EXPECT_EQ(u.acks[1], 1u);
  EXPECT_EQ(u.pings, 1u);
}

TEST(LineTime, MalformedTrafficLinesAreRefused) {
  const std::string path = (std::filesystem::temp_directory_path() / ("traffic-" + std::to_string(getpid()))).string();
  for (const char* line : {"1 2 pc X 5", "1 2 modem D 5", "5 2 pc D 5", "1 2 pc D", "x 2 pc D 5"}) {
    std::ofstream(path) << "0 10 copier D 20\n" << line << "\n";
    std::vector<sim::FrameRecord> frames;
    std::string error;
    EXPECT_FALSE(sim::ReadTraffic(path, &frames, &error)) << line;
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  }
  std::filesystem::remove(path);
}

}  // namespace
