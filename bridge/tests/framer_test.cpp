// The UI stream cut into client-request frames, whatever the read boundaries.
#include "RequestFramer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kPing = "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='Ping'>\n    <Ping/>\n</client-request>\n";
const std::string kPingFrame = kPing;  // every line already ends in one "\n"

struct Case {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> frames;  // all frames delivered after the last read
  int dropped = 0;
};

std::string Nul(const std::string& s) { return s + std::string(1, '\0'); }

TEST(RequestFramerTest, Cases) {
  const std::string crlf =
      "<?xml version='1.0' ?>\r\n<client-request request-type='Ping'>\r\n    <Ping/>\r\n</client-request>\r\n";
  const std::string two = Nul(kPing) + Nul(kPing);
  const Case cases[] = {
      {"whole request, line end after the closing tag", {kPing}, {kPingFrame}},
      {"carriage return and line feed pairs become one line end", {crlf}, {"<?xml version='1.0' ?>\n<client-request request-type='Ping'>\n    <Ping/>\n</client-request>\n"}},
      {"closing tag at the end of a read waits for its line end", {kPing.substr(0, kPing.size() - 1)}, {}},
      {"its line end in the next read completes it", {kPing.substr(0, kPing.size() - 1), "\n"}, {kPingFrame}},
      {"a NUL ends the request", {kPing.substr(0, kPing.size() - 1) + std::string(1, '\0')}, {kPingFrame}},
      {"two NUL-ended requests in one read give two frames", {two}, {kPingFrame, kPingFrame}},
      {"a request split inside a line keeps the line whole", {kPing.substr(0, 50), kPing.substr(50)}, {kPingFrame}},
      {"byte by byte", {}, {kPingFrame}},
      {"text after the closing tag stays in the frame", {"<client-request><Ping/></client-request> tail\n"}, {"<client-request><Ping/></client-request> tail\n"}},
      {"blank lines inside a frame are dropped", {"<client-request>\n\n\n<Ping/>\n</client-request>\n"}, {"<client-request>\n<Ping/>\n</client-request>\n"}},
      {"garbage ended by a NUL is a frame of its own", {Nul("hello"), kPing}, {"hello\n", kPingFrame}},
      {"NULs and line ends alone give no frame", {Nul("\n") + Nul("") + "\r\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFramerState state;
    std::vector<std::string> frames;
    int dropped = 0;
    std::vector<std::string> reads = c.reads;
    if (reads.empty()) {
      for (char ch : kPing) reads.emplace_back(1, ch);
    }
    for (const std::string& r : reads) {
      FramedReads out = FrameClientRequests(state, r);
      frames.insert(frames.end(), out.frames.begin(), out.frames.end());
      dropped += out.dropped;
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(dropped, c.dropped);
  }
}

TEST(RequestFramerTest, OverlongFrameIsDroppedAndTheNextOneArrives) {
  RequestFramerState state;
  std::string big = "<client-request request-type='copy-job'>\n";
  while (big.size() < 20000) big += "    <line attr='0123456789012345678901234567890123456789'/>\n";
  big += "</client-request>\n";
  FramedReads out = FrameClientRequests(state, big + Nul(kPing));
  EXPECT_EQ(out.dropped, 1);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0], kPingFrame);
}

TEST(RequestFramerTest, FrameOfExactlyTheLimitPasses) {
  RequestFramerState state;
  const std::string tail = "</client-request>";
  // One line of kMaxFrameChars - 1 characters plus its "\n".
  const std::string line = std::string(kMaxFrameChars - 1 - tail.size(), 'a') + tail;
  FramedReads out = FrameClientRequests(state, line + "\n");
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0].size(), kMaxFrameChars);
  out = FrameClientRequests(state, "b" + line + "\n");
  EXPECT_EQ(out.dropped, 1);
  EXPECT_TRUE(out.frames.empty());
}

TEST(RequestFramerTest, MegabyteWithoutNulKeepsMemoryBoundedAndRecovers) {
  RequestFramerState state;
  const std::string chunk(16384, 'z');
  int dropped = 0;
  for (int i = 0; i < 64; ++i) {
    FramedReads out = FrameClientRequests(state, chunk);
    dropped += out.dropped;
    EXPECT_TRUE(out.frames.empty());
    EXPECT_LE(state.frame.size() + state.line.size(), kMaxFrameChars + 64);
  }
  EXPECT_EQ(dropped, 1);
  FramedReads out = FrameClientRequests(state, Nul("") + kPing);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0], kPingFrame);
}

TEST(RequestFramerTest, ClosingTagInsideADiscardedLongLineEndsTheDrop) {
  RequestFramerState state;
  std::string longLine(20000, 'q');
  longLine += "</client-request>";
  longLine += std::string(100, 'r');
  FramedReads out = FrameClientRequests(state, longLine + "\n" + kPing);
  EXPECT_EQ(out.dropped, 1);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0], kPingFrame);
}

}  // namespace
