#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>
#include <set>

#include "link/SerialLinkDriver.h"
#include "serial_peer.h"

using namespace devlink;
using namespace serialtest;

namespace {

// 1500 ms resends become 375 ms, 4000 ms pings 1000 ms. The link is lost after four unanswered
// pings, some 1.5 s: a loaded machine may hold the peer's thread for half a second, which a tenth
// of the periods did not survive.
constexpr win::DWORD kDivisor = 4;

class SerialLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::SetTimeoutDivisorForTesting(kDivisor);
    ASSERT_TRUE(peer.Ok());
    driver = std::make_unique<CVoskSerialDriver>(&support);
  }
  void TearDown() override {
    // The driver's end keeps its real limits: a loaded machine can miss shortened ones, and a
    // missed one ends the whole program.
    win::SetTimeoutDivisorForTesting(1);
    gate->Open();
    driver.reset();
  }
  bool OpenAndWaitUp() {
    const std::string info = ConnectionInfo();
    if (!driver->Open(&info)) return false;
    return Eventually([&] { return session.CountStatus(kDriverStatusComm, commOK) > 0; });
  }
  std::vector<PtyPeer::Received> FramesWithout(uint8_t bits) {
    std::vector<PtyPeer::Received> out;
    for (auto& f : peer.DataFrames())
      if ((f.flag & bits) == 0) out.push_back(f);
    return out;
  }

  LogRecorder log;
  PtyPeer peer;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  FakeSession session;
  CDriverBoxSupport support{nullptr, &session, nullptr};
  std::unique_ptr<CVoskSerialDriver> driver;
};

TEST_F(SerialLinkTest, OpenPingsAtOnceAndTheFirstExchangeBringsTheLinkUp) {
  const std::string info = ConnectionInfo();
  ASSERT_TRUE(driver->Open(&info));
  EXPECT_TRUE(driver->IsAlive());
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusComm, commOK) == 1; }));
  auto comm = session.Values(kDriverStatusComm);
  ASSERT_GE(comm.size(), 2u);
  EXPECT_EQ(comm[0], commLoss);  // reported at open
  EXPECT_EQ(comm[1], commOK);
  EXPECT_EQ(peer.SingleBytes().at(0), 0x03);
  // Answered pings keep the 4000 ms (scaled) period: a few more pings, the link stays up.
  ASSERT_TRUE(Eventually([&] { return peer.Count(0x03) >= 3; }));
  EXPECT_TRUE(driver->IsAlive());
  EXPECT_EQ(session.CountStatus(kDriverStatusComm, commLoss), 1);

  // A ping request from the copier is answered with 0x13.
  peer.WriteRaw({0x03});
  ASSERT_TRUE(Eventually([&] { return peer.Count(0x13) == 1; }));
  EXPECT_TRUE(log.Has("HandleRxPacket : received ping req"));
  EXPECT_TRUE(driver->StopDriver());
  EXPECT_FALSE(driver->IsAlive());
  EXPECT_FALSE(driver->StopDriver());
  EXPECT_TRUE(driver->ShutDownDriver());
}

TEST_F(SerialLinkTest, OpenRefusals) {
  const std::string talmo = ConnectionInfo("<TALMO/>");
  EXPECT_FALSE(driver->Open(&talmo));
  EXPECT_FALSE(driver->Open(nullptr));
  const std::string lower = ConnectionInfo("<yarro/>");
  EXPECT_FALSE(driver->Open(&lower));
  EXPECT_FALSE(log.Has("CVoskSerialDriver : Open : failed to open port COM1"));

  const std::string missing = ConnectionInfo("<Yarro/>", "4");  // COM4 names no device
  EXPECT_FALSE(driver->Open(&missing));
  EXPECT_TRUE(log.Has("CVoskSerialDriver : Open : failed to open port COM4"));
  EXPECT_EQ(driver->PortNumber(), 4);

  // The port number: a number other than 0, else port 1; a missing tag is logged.
  struct Case {
    const char* port;
    int32_t expected;
  } cases[] = {{"2", 2}, {"0", 1}, {"abc", 1}, {" 2 ", 2}, {"-3", 1}};
  for (const auto& c : cases) {
    CVoskSerialDriver d(&support);
    const std::string info = ConnectionInfo("<Yarro/>", c.port);
    EXPECT_TRUE(d.Open(&info)) << c.port;
    EXPECT_EQ(d.PortNumber(), c.expected) << c.port;
  }
  const std::string noPort =
      "<TarnelDoc><kivoConxInfo:ConnectionInfo><machine><Yarro/></machine></kivoConxInfo:ConnectionInfo></TarnelDoc>";
  CVoskSerialDriver d(&support);
  EXPECT_TRUE(d.Open(&noPort));
  EXPECT_TRUE(log.Has("CVoskSerialDriver : ParseSerialInfo : port tag missing"));
  EXPECT_EQ(d.PortNumber(), 1);
  const std::string again = ConnectionInfo();
  EXPECT_FALSE(d.Open(&again));  // already open
}

TEST_F(SerialLinkTest, FramesCarrySequenceBitsAndEachIsReportedOnce) {
  ASSERT_TRUE(OpenAndWaitUp());
  for (int i = 1; i <= 4; ++i) {
    Bytes p = Packet(i);
    ASSERT_TRUE(driver->Send(p.data(), static_cast<uint16_t>(p.size()), 100 + i));
    ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 100 + i) == 1; }));
  }
  // A loaded machine may delay an acknowledgement past the resend period: resent frames (their
  // retransmission bit set) carry the same packet and sequence bit, and are left out here.
  auto frames = FramesWithout(elt::kRetransmit);
  ASSERT_EQ(frames.size(), 4u);
  // GSync on the first frame; a GSync exchange does not advance the bit.
  EXPECT_EQ(frames[0].flag, 0x40);
  EXPECT_EQ(frames[1].flag, 0x00);
  EXPECT_EQ(frames[2].flag, 0x08);
  EXPECT_EQ(frames[3].flag, 0x00);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(frames[i - 1].packet, Packet(i)) << i;
  for (const auto& f : peer.DataFrames()) {
    if ((f.flag & elt::kRetransmit) == 0) continue;
    const auto first = std::find_if(frames.begin(), frames.end(), [&](const auto& g) { return g.packet == f.packet; });
    ASSERT_NE(first, frames.end());
    EXPECT_EQ(f.flag & 0x08, first->flag & 0x08) << "a resend keeps its frame's sequence bit";
  }
  // Each packet reaches the copier once, and each send is reported done once.
  EXPECT_EQ(peer.Delivered(), (std::vector<Bytes>{Packet(1), Packet(2), Packet(3), Packet(4)}));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(session.CountStatus(kDriverStatusTxDone, 100 + i), 1) << i;
  EXPECT_TRUE(session.Values(kDriverStatusTxFailed).empty());

  // The length-prefixed form.
  Bytes p = Packet(9, 20);
  Bytes prefixed(2);
  const uint16_t len = static_cast<uint16_t>(p.size());
  std::memcpy(prefixed.data(), &len, 2);
  prefixed.insert(prefixed.end(), p.begin(), p.end());
  ASSERT_TRUE(driver->Send(prefixed.data(), 7));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 7) == 1; }));
  EXPECT_EQ(peer.Delivered().back(), p);

  const std::string info = driver->GetDriverInfo();
  EXPECT_NE(info.find("<DevType>Yarro"), std::string::npos) << info;
  EXPECT_NE(info.find("Alive</threadState>"), std::string::npos) << info;
  EXPECT_NE(info.find("<packetsSent>5</packetsSent>"), std::string::npos) << info;
  EXPECT_NE(info.find("NA</machineMode>"), std::string::npos) << info;
}

TEST_F(SerialLinkTest, PacketsThatCannotBeFramedAreRefusedAndReported) {
  Bytes big(elt::kMaxTxPacket + 1, 0x02);
  EXPECT_FALSE(driver->Send(big.data(), static_cast<uint16_t>(big.size()), 1));  // not open
  ASSERT_TRUE(OpenAndWaitUp());
  EXPECT_FALSE(driver->Send(big.data(), static_cast<uint16_t>(big.size()), 2));
  EXPECT_FALSE(driver->Send(nullptr, 0, 3));
  EXPECT_FALSE(driver->Send(nullptr, 4));
  for (int id : {1, 2, 3, 4}) EXPECT_EQ(session.CountStatus(kDriverStatusTxFailed, id), 1) << id;
  EXPECT_TRUE(log.Has("CVoskSerialDriver : Send : failed to queue msg id 2"));
  // The link is still up and carries the next packet.
  Bytes p = Packet(5);
  ASSERT_TRUE(driver->Send(p.data(), static_cast<uint16_t>(p.size()), 5));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 5) == 1; }));
  EXPECT_TRUE(driver->IsAlive());
}

TEST_F(SerialLinkTest, AStaleAcknowledgementDoesNotAcknowledgeTheNextFrame) {
  ASSERT_TRUE(OpenAndWaitUp());
  Bytes p = Packet(1);
  ASSERT_TRUE(driver->Send(p.data(), 8, 1));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 1) == 1; }));
  ASSERT_TRUE(driver->Send(p.data(), 8, 2));  // sequence bit 0 after the GSync exchange
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 2) == 1; }));

  peer.acknowledge = false;
  ASSERT_TRUE(driver->Send(p.data(), 8, 3));  // sequence bit 8
  ASSERT_TRUE(Eventually([&] { return FramesWithout(0x04).size() == 3; }));
  peer.WriteRaw({0x01});  // the acknowledgement of frame 2, once more
  ASSERT_TRUE(Eventually([&] { return log.Has("HandleRxPacket : received ack NOT VALID"); }));
  EXPECT_EQ(session.CountStatus(kDriverStatusTxDone, 3), 0);
  // The frame is resent with the retransmission bit; its own acknowledgement counts.
  ASSERT_TRUE(Eventually([&] { return peer.DataFrames().back().flag == 0x0C; }));
  peer.acknowledge = true;
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 3) == 1; }));
  EXPECT_EQ(peer.Delivered().size(), 3u);
}

// The peer starts again (its first frame carries GSync) while a frame of ours awaits the
// acknowledgement of the peer before it: that frame is given up at once, and the link stays up.
TEST_F(SerialLinkTest, AFrameOfThePeersEarlierSessionIsGivenUpWhenThePeerStartsAgain) {
  ASSERT_TRUE(OpenAndWaitUp());
  for (int id : {1, 2}) {
    ASSERT_TRUE(driver->Send(Packet(id).data(), 8, id));
    ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, id) == 1; })) << id;
  }
  peer.acknowledge = false;
  ASSERT_TRUE(driver->Send(Packet(3).data(), 8, 3));  // sequence bit 8
  ASSERT_TRUE(Eventually([&] { return FramesWithout(0x04).size() == 3; }));
  peer.StartAgain(Packet(7));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxFailed, 3) == 1; }));
  EXPECT_TRUE(Eventually([&] { return log.Has("SendWaitForAck : the peer started again, msg id 3 given up"); }))
      << log.Errors();
  EXPECT_TRUE(driver->IsAlive());
  ASSERT_TRUE(Eventually([&] { return !session.Blocks().empty() && session.Blocks().back() == Packet(7); }));
  // The next frame goes with sequence bit 0, without GSync, and reaches the new peer.
  peer.acknowledge = true;
  ASSERT_TRUE(driver->Send(Packet(4).data(), 8, 4));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 4) == 1; }));
  EXPECT_EQ(FramesWithout(0x04).back().flag, 0x00);
  EXPECT_EQ(peer.Delivered().back(), Packet(4));
  EXPECT_EQ(session.CountStatus(kDriverStatusTxDone, 3), 0);
  EXPECT_EQ(session.CountStatus(kDriverStatusComm, commLoss), 1);  // the one of the open: never lost
}

// The session drops a frame's status while it counts the link lost, and the frame's endpoint then
// never sends again: an acknowledgement that comes before any ping exchange reports the link up
// first.
TEST_F(SerialLinkTest, AnAcknowledgedFrameReportsTheLinkUpBeforeItsStatus) {
  peer.answerPings = false;
  const std::string info = ConnectionInfo();
  ASSERT_TRUE(driver->Open(&info));
  ASSERT_TRUE(driver->Send(Packet(1).data(), 8, 21));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 21) == 1; }));
  int32_t linkAtStatus = -1;
  for (const FakeSession::Status& s : session.All()) {
    if (s.kind == kDriverStatusComm) linkAtStatus = s.value;
    if (s.kind == kDriverStatusTxDone) break;
  }
  EXPECT_EQ(linkAtStatus, commOK);
}

TEST_F(SerialLinkTest, AnUnacknowledgedFrameIsResentFiveTimesThenReportedFailed) {
  ASSERT_TRUE(OpenAndWaitUp());
  peer.acknowledge = false;
  Bytes p = Packet(1);
  ASSERT_TRUE(driver->Send(p.data(), 8, 42));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxFailed, 42) == 1; }));
  std::vector<uint8_t> flags;
  for (auto& f : peer.DataFrames()) flags.push_back(f.flag);
  EXPECT_EQ(flags, (std::vector<uint8_t>{0x40, 0x44, 0x44, 0x44, 0xC4, 0xC4}));
  EXPECT_EQ(session.CountStatus(kDriverStatusTxDone, 42), 0);
  // The send thread ends with it: the link is down and no longer alive.
  ASSERT_TRUE(Eventually([&] { return !driver->IsAlive(); }));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusComm, commLoss) >= 2; }));
  EXPECT_TRUE(driver->StopDriver());
  // A restart brings it back on the same port.
  peer.acknowledge = true;
  EXPECT_TRUE(driver->RestartDriver(nullptr));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusComm, commOK) == 2; }));
}

// A close whose receive thread is held past its end limit (here in the session's hands, with the
// send thread waiting for it) leaves that thread to run: a restart meanwhile is refused and
// reported, and once the thread has ended the next restart brings the link back on the port.
TEST_F(SerialLinkTest, AThreadThatMissedItsEndLimitHoldsRestartsOffUntilItEnds) {
  session.onBlock = [g = gate] { g->Pass(); };
  ASSERT_TRUE(OpenAndWaitUp());
  gate->Shut();
  peer.Queue(Packet(1));
  ASSERT_TRUE(Eventually([&] { return gate->Held() == 1; }));
  EXPECT_TRUE(driver->StopDriver());
  EXPECT_TRUE(log.Has("CVoskSerialDriver : Close rxthread timed out"));

  EXPECT_FALSE(driver->RestartDriver(nullptr));
  EXPECT_TRUE(log.Has("CVoskSerialDriver : RestartDriver : a thread of the closed link still runs"));
  EXPECT_FALSE(driver->IsAlive());

  gate->Open();
  ASSERT_TRUE(Eventually([&] { return driver->GetDriverInfo().find("Alive</threadState>") == std::string::npos; }));
  const int ups = session.CountStatus(kDriverStatusComm, commOK);
  ASSERT_TRUE(driver->RestartDriver(nullptr)) << log.Errors();
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusComm, commOK) > ups; }));
  ASSERT_TRUE(driver->Send(Packet(2).data(), 8, 12));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 12) == 1; }));
  EXPECT_EQ(peer.Delivered().back(), Packet(2));
}

TEST_F(SerialLinkTest, ANackBringsAnImmediateResend) {
  ASSERT_TRUE(OpenAndWaitUp());
  peer.acknowledge = false;
  peer.resendMs = 100000;
  Bytes p = Packet(1);
  ASSERT_TRUE(driver->Send(p.data(), 8, 5));
  ASSERT_TRUE(Eventually([&] { return peer.DataFrames().size() == 1; }));
  peer.WriteRaw({0x02});  // NACK of sequence 0
  ASSERT_TRUE(Eventually([&] { return log.Has("SendWaitForAck : NACK"); }));
  ASSERT_TRUE(Eventually([&] { return peer.DataFrames().size() >= 2; }));
  EXPECT_EQ(peer.DataFrames()[1].flag, 0x44);
  peer.WriteRaw({0x45});  // the acknowledgement of the resend
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 5) == 1; }));
}

TEST_F(SerialLinkTest, AckWithoutOutstandingFrameIsLoggedAndIgnored) {
  ASSERT_TRUE(OpenAndWaitUp());
  peer.WriteRaw({0x01, 0x09});
  ASSERT_TRUE(Eventually([&] { return log.Count("HandleRxPacket : received ack NOT VALID [no outstanding packet]") == 2; }));
  EXPECT_TRUE(driver->IsAlive());
}

TEST_F(SerialLinkTest, ReceivedFramesArePassedUpOnceAndBadOnesDroppedAndCounted) {
  ASSERT_TRUE(OpenAndWaitUp());
  peer.automatic = false;  // the test writes the copier's bytes itself
  peer.ClearRecords();

  peer.WriteRaw(DataFrame(0x00, Packet(1)));
  ASSERT_TRUE(Eventually([&] { return session.Blocks().size() == 1; }));
  EXPECT_EQ(session.Blocks()[0], Packet(1));
  ASSERT_TRUE(Eventually([&] { return peer.Count(0x01) == 1; }));  // ACK keeps the sequence bit 0

  // The same frame resent: acknowledged again, not passed up. Without the retransmission bit:
  // no answer at all.
  peer.WriteRaw(DataFrame(0x04, Packet(1)));
  ASSERT_TRUE(Eventually([&] { return peer.Count(0x05) == 1; }));
  peer.WriteRaw(DataFrame(0x00, Packet(1)));
  ASSERT_TRUE(Eventually([&] { return log.Count("AdjustRXSequence : sequence error") == 2; }));

  // A bad check byte: NACK with the frame's sequence and retransmission bits, nothing passed up.
  Bytes bad = DataFrame(0x08, Packet(2));
  bad.back() ^= 0x5A;
  peer.WriteRaw(bad);
  ASSERT_TRUE(Eventually([&] { return peer.Count(0x0A) == 1; }));

  // Impossible lengths and garbage are skipped until a valid frame starts.
  peer.WriteRaw({0x00, 0x07, 0x22, 0x22});
  peer.WriteRaw({0x20, 0x59});  // 601
  peer.WriteRaw(DataFrame(0x08, Packet(3)));
  ASSERT_TRUE(Eventually([&] { return session.Blocks().size() == 2; }));
  EXPECT_EQ(session.Blocks()[1], Packet(3));
  EXPECT_TRUE(log.Has("CVoskSerialDriver : ReadEltPacket : block ill sized [7]"));
  EXPECT_TRUE(log.Has("CVoskSerialDriver : ReadEltPacket : block ill sized [601]"));

  // A frame cut short: the rest never comes within the budget.
  peer.WriteRaw({0x00, 0x10, 0x22});
  ASSERT_TRUE(Eventually([&] { return log.Has("CVoskSerialDriver : ReadEltPacket : timeout"); }));
  peer.WriteRaw(DataFrame(0x00, Packet(4)));
  ASSERT_TRUE(Eventually([&] { return session.Blocks().size() == 3; }));

  // A resent Sync frame whose acknowledgement was lost is not passed up twice.
  peer.WriteRaw(DataFrame(0x88, Packet(5)));
  ASSERT_TRUE(Eventually([&] { return session.Blocks().size() == 4; }));
  peer.WriteRaw(DataFrame(0x8C, Packet(5)));
  ASSERT_TRUE(Eventually([&] { return peer.Count(0x8D) == 1; }));
  peer.WriteRaw(DataFrame(0x00, Packet(6)));  // Sync on 8 makes 0 the next bit
  ASSERT_TRUE(Eventually([&] { return session.Blocks().size() == 5; }));
  EXPECT_EQ(session.Blocks()[4], Packet(6));

  // The link stayed up throughout while pings got through.
  peer.automatic = true;
  EXPECT_TRUE(driver->IsAlive());
  const std::string info = driver->GetDriverInfo();
  EXPECT_NE(info.find("<packetsReceived>5</packetsReceived>"), std::string::npos) << info;
  EXPECT_EQ(info.find("<packetReceiveFailures>0</packetReceiveFailures>"), std::string::npos) << info;
  EXPECT_EQ(session.CountStatus(kDriverStatusComm, commLoss), 1);
}

// A frame queued while an acknowledgement waits to be written does not overtake it. Here every
// received block is answered at once from the receive thread, while the send thread is held by
// the ping answer it writes first.
TEST_F(SerialLinkTest, APendingAcknowledgementGoesBeforeAFrameQueuedMeanwhile) {
  std::atomic<int> answered{0};
  session.onBlock = [&] {
    const int id = ++answered;
    driver->Send(Packet(100 + id).data(), 8, id);
  };
  ASSERT_TRUE(OpenAndWaitUp());
  peer.automatic = false;
  peer.ClearRecords();
  const uint8_t flags[] = {0x40, 0x00, 0x08, 0x00, 0x08};  // GSync first; it does not advance the bit
  for (int i = 0; i < 5; ++i) {
    Bytes bytes{0x03};  // a ping request, then the frame
    const Bytes frame = DataFrame(flags[i], Packet(i));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    peer.WriteRaw(bytes);
    ASSERT_TRUE(Eventually([&] { return peer.DataFrames().size() == static_cast<size_t>(i + 1); })) << i;
    const std::vector<uint8_t> order = peer.Arrivals();
    const auto ack = std::find(order.begin(), order.end(), static_cast<uint8_t>((flags[i] & 0xCD) | 1));
    const auto answer = std::find_if(order.begin(), order.end(), [](uint8_t b) { return (b & 3) == 0; });
    EXPECT_LT(ack - order.begin(), answer - order.begin()) << "round " << i;
    peer.WriteRaw({static_cast<uint8_t>((peer.DataFrames().back().flag & 0xCD) | 1)});
    ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, i + 1) == 1; })) << i;
    peer.ClearRecords();
  }
  EXPECT_EQ(session.Blocks().size(), 5u);
}

TEST(EltFrameDump, ShowsHeadersButNeverCallParameters) {
  // ELT header, network and transport headers, an RPC call of 40 header bytes, then parameters.
  Bytes packet(12 + 14 + 40 + 8, 0x11);
  for (int i = 0; i < 8; ++i) packet[26 + 40 + i] = 0xA5;
  packet[26 + 7] = 0;  // message type call
  Bytes frame = DataFrame(0, packet);
  const std::string dump = elt::FrameDump(frame.data(), frame.size());
  EXPECT_NE(dump.find("////////    call      //////\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("a5"), std::string::npos) << dump;
  EXPECT_NE(dump.find("(8 payload bytes not shown)"), std::string::npos) << dump;
  Bytes small = DataFrame(0, Packet(1));
  EXPECT_EQ(elt::FrameDump(small.data(), small.size()).size(), 11u * 3 + 1);
}

TEST_F(SerialLinkTest, APeerThatStopsAnsweringPingsTakesTheLinkDown) {
  ASSERT_TRUE(OpenAndWaitUp());
  peer.answerPings = false;
  ASSERT_TRUE(Eventually([&] { return !driver->IsAlive(); }));
  EXPECT_TRUE(log.Has("SendWaitForData : pinged out already"));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusComm, commLoss) >= 2; }));
  // The ping of the open and four unanswered ones went out (the peer may read the last late).
  EXPECT_TRUE(Eventually([&] { return peer.Count(0x03) >= 5; })) << peer.Count(0x03);
  EXPECT_NE(driver->GetDriverInfo().find("Terminated</threadState>"), std::string::npos);
}

TEST_F(SerialLinkTest, ShutdownEndsBothThreadsPromptly) {
  ASSERT_TRUE(OpenAndWaitUp());
  // Closing the driver while the peer is silent still ends both threads promptly.
  peer.answerPings = false;
  EXPECT_TRUE(driver->ShutDownDriver());
  EXPECT_TRUE(log.Has("CVoskSerialDriver : Close txthread terminated"));
  EXPECT_TRUE(log.Has("CVoskSerialDriver : Close rxthread terminated"));
  driver.reset();
  EXPECT_TRUE(log.Has("CVoskSerialDriver : Close : already closed"));
}

// 2% of the data-frame bytes on the line are damaged. Each direction carries its frames in turn.
// Frames to the copier: bytes corrupted or dropped. Frames from the copier: bytes corrupted; a
// dropped byte there stalls the reader for the rest of the frame's budget and whatever arrives
// meanwhile (ping answers included) is read into that frame, so with steady traffic a line that
// drops bytes pings out (the cut-short frame test covers the single stall).
TEST_F(SerialLinkTest, NoisyLineLosesNoFrameAndDeliversNoneTwice) {
  // SERIAL_TEST_SEED repeats another run's choices.
  const char* seed = std::getenv("SERIAL_TEST_SEED");
  peer.SetFaults(0.02, seed ? static_cast<unsigned>(std::atoi(seed)) : 7u);
  ASSERT_TRUE(OpenAndWaitUp());
  constexpr int kFrames = 40;
  std::vector<Bytes> expectedOut, expectedIn;
  for (int i = 0; i < kFrames; ++i) {
    expectedOut.push_back(Packet(i));
    expectedIn.push_back(Packet(1000 + i));
  }
  for (int i = 0; i < kFrames; ++i)
    ASSERT_TRUE(driver->Send(expectedOut[i].data(), 8, i + 1));
  ASSERT_TRUE(Eventually([&] { return session.Values(kDriverStatusTxDone).size() + session.Values(kDriverStatusTxFailed).size() >= kFrames; }, 30000))
      << log.Tail(60);
  EXPECT_TRUE(session.Values(kDriverStatusTxFailed).empty()) << log.Tail(60);
  auto done = session.Values(kDriverStatusTxDone);
  EXPECT_EQ(std::set<int32_t>(done.begin(), done.end()).size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(peer.Delivered(), expectedOut);

  peer.SetFaults(0.02, seed ? static_cast<unsigned>(std::atoi(seed)) : 7u, false);
  for (const auto& p : expectedIn) peer.Queue(p);
  ASSERT_TRUE(Eventually([&] { return session.Blocks().size() >= kFrames && peer.OutboxLeft() == 0; }, 30000))
      << log.Errors();
  EXPECT_EQ(session.Blocks(), expectedIn);
  EXPECT_TRUE(driver->IsAlive());
  // The damage was seen and dropped, not passed up.
  EXPECT_TRUE(log.Has("HandleRxPacket : lrc or sequence is BAD") || log.Has("CVoskSerialDriver : ReadEltPacket : timeout"));
  EXPECT_EQ(session.CountStatus(kDriverStatusComm, commLoss), 1);
}

}  // namespace
