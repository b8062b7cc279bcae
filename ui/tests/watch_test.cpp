// Tolvi's watch of its bridge on a clock of the test's own: the bridge's bytes cut into messages
// as the socket cuts them, each message heard at its moment, the watch looked at every second.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/Connection.h"
#include "ui/TalkySocket.h"

namespace {

using Step = ui::CConnection::WatchStep;

// What the bridge sends, as it sends it.
const std::string kPingAnswer = "<?xml version='1.0' ?>\n<Ping!/>";
const std::string kPolicy =
    "<?xml version='1.0' ?>\n<machine-message type='copyPolicy' authPolicy='0' account='0' >\n</machine-message>\n";

struct WatchRun {
  std::vector<long long> pings;       // when the watch sent a Ping
  std::optional<long long> silentAt;  // when it found the bridge silent
  long long lastSent = 0;             // when the bridge last sent anything
};

// A bridge that answers each Ping at once, and sends its own message every `ownEveryMs` (0: none),
// until it stops at `stopMs`. Looked at every second from 1 s to `endMs`.
WatchRun Watch(long long stopMs, long long ownEveryMs, long long endMs) {
  ui::CConnection c;
  ui::CMessageSplitter splitter;
  WatchRun run;
  long long now = 0;
  c.ResetWatch(now);
  const auto send = [&](const std::string& bytes) {
    if (now >= stopMs) return;
    run.lastSent = now;
    splitter.Add(bytes, [&](const std::string&) { c.HeardAt(now); });
  };
  for (now = 1000; now <= endMs && !run.silentAt; now += 1000) {
    if (ownEveryMs > 0 && now % ownEveryMs == 0) send(kPolicy);
    switch (c.Watch(now, ui::CConnection::kQuietMs, ui::CConnection::kAnswerMs)) {
      case Step::Ping:
        run.pings.push_back(now);
        send(kPingAnswer);
        break;
      case Step::Silent:
        run.silentAt = now;
        break;
      case Step::Wait:
        break;
    }
  }
  return run;
}

// A bridge that answers is never found silent, answering Pings alone or with messages of its own
// between them; one that stops (SIGSTOP, a hung loop) is found silent once nothing came from it
// for the quiet time and the Ping's bound after it, never earlier, whenever in its round it stops.
TEST(BridgeWatch, SilentOnlyAfterTheQuietTimeAndThePingsBound) {
  for (long long ownEvery : {0LL, 10000LL}) {
    SCOPED_TRACE("own messages every " + std::to_string(ownEvery) + " ms");
    const WatchRun alive = Watch(1LL << 40, ownEvery, 120000);
    EXPECT_FALSE(alive.silentAt) << "an answering bridge found silent at " << *alive.silentAt;
    ASSERT_FALSE(alive.pings.empty());
    for (size_t i = 1; i < alive.pings.size(); ++i) EXPECT_GE(alive.pings[i] - alive.pings[i - 1], 5000);

    for (long long stop = 20500; stop <= 31500; stop += 1000) {
      SCOPED_TRACE("stopped at " + std::to_string(stop));
      const WatchRun r = Watch(stop, ownEvery, 120000);
      ASSERT_TRUE(r.silentAt);
      const long long bound = ui::CConnection::kQuietMs + ui::CConnection::kAnswerMs;
      EXPECT_GE(*r.silentAt - r.lastSent, bound);
      // Found at the first look after the bound: a Ping goes at the first look past the quiet time.
      EXPECT_LE(*r.silentAt - r.lastSent, bound + 2000);
    }
  }
}

// The answer to a Ping is a whole message as it comes, though it is no XML document; other
// pieces wait for their end or for the next message.
TEST(BridgeWatch, ThePingsAnswerIsWholeAsItComes) {
  const struct {
    std::string bytes;
    int delivered;
  } rows[] = {
      {kPingAnswer, 1},
      {kPingAnswer + "\n", 1},
      {std::string("<?xml version='1.0' ?>\n<Ping!/>\n") + '\0', 1},
      {"<?xml version='1.0' ?>\n<Ping!/><x>", 0},
      {"<?xml version='1.0' ?>\n<Ping", 0},
      {"<?xml version='1.0' ?>\n<machine-message type='copyPolicy'>", 0},
      {kPolicy, 1},
      {kPingAnswer + kPolicy, 2},
  };
  for (const auto& row : rows) {
    ui::CMessageSplitter splitter;
    int delivered = 0;
    splitter.Add(row.bytes, [&](const std::string&) { ++delivered; });
    EXPECT_EQ(delivered, row.delivered) << row.bytes;
  }
  EXPECT_TRUE(ui::IsPingAnswer("<Ping!/>"));
  EXPECT_FALSE(ui::IsPingAnswer("<?xml version='1.0' ?>"));
  EXPECT_FALSE(ui::IsPingAnswer("<Ping />"));
}

}  // namespace
