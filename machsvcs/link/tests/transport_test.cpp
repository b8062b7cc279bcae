// Network and transport layers: headers, routing, fragmentation, reassembly and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "link/Diag.h"
#include "link/Network.h"
#include "link/Transport.h"

using namespace devlink;

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps what the network hands down; statuses are given back on request.
struct CaptureDriver : NetworkDriver {
  // The default maximum of 600 leaves room for 574 payload bytes in a frame: 600 less a 12-byte
  // network header and a 14-byte transport header. The fragmentation cases below are built on that
  // number.
  CaptureDriver(NetworkDriverList* list, int32_t maxSize = 600, int32_t id = 1)
      : NetworkDriver("capture", maxSize, id, list) {}
  ~CaptureDriver() override {
    // Packets that never got a status still belong to the driver, so they are freed here.
    for (auto* p : held) delete p;
  }
  // Joins the two headers and the payload into one flat frame. The frame is a copy, so it can
  // still be compared after the packet has gone back up and been deleted; the packet itself stays
  // in held until a status is given for it.
  void Send(NetworkDataPacket* p) override {
    Bytes frame(p->networkHeader, p->networkHeader + p->networkHeaderLength);
    if (p->transportHeaderLength) frame.insert(frame.end(), p->transportHeader, p->transportHeader + p->transportHeaderLength);
    if (p->payloadLength) frame.insert(frame.end(), p->payload, p->payload + p->payloadLength);
    frames.push_back(frame);
    held.push_back(p);
  }
  void SetNetwork(Network* n) override { network = n; }
  // Gives the oldest held packet back with a status.
  void StatusOldest(int32_t status) {
    NetworkDataPacket* p = held.front();
    // The packet leaves held before it is passed on, so the destructor cannot delete it a second
    // time. Status can also cause another Send at once, which appends to held. Must not be called
    // while held is empty.
    held.erase(held.begin());
    p->status = status;
    network->Status(p);
  }
  Network* network = nullptr;
  std::vector<Bytes> frames;
  std::vector<NetworkDataPacket*> held;
};

// The fields of a delivered or returned packet, copied out because User deletes the packet as soon
// as it has recorded it.
struct Got {
  uint16_t srcAddr, srcPort, dstPort, msgId;
  Bytes payload;
  int32_t status;
};

// Records received packets in rx and returned ones in st. Both callbacks take ownership of the
// packet: they copy what the tests need, delete it and return true.
struct User : TransportUser {
  bool TransportNotify(NetworkDataPacket* p) override {
    rx.push_back({p->sourceAddress, p->sourcePort, p->destinationPort, p->messageId,
                  Bytes(p->payload, p->payload + p->payloadLength), p->status});
    order.push_back("rx");
    if (shared) shared->push_back("rx");
    delete p;
    return true;
  }
  bool TransportStatus(NetworkDataPacket* p) override {
    st.push_back({p->sourceAddress, p->sourcePort, p->destinationPort, p->messageId,
                  Bytes(p->payload, p->payload + p->payloadLength), p->status});
    order.push_back("st");
    if (shared) shared->push_back("st");
    delete p;
    return true;
  }
  std::vector<Got> rx, st;
  std::vector<std::string> order;
  // When set, both callbacks also write here, so two users can share one list and show the order
  // of events between them.
  std::vector<std::string>* shared = nullptr;
};

// Collects the info text of log records while it lives. The hook is global and captures this
// object, so the destructor must take it out again.
struct LogCapture {
  LogCapture() {
    common::SetLogHook([this](const common::LogRecordView& r) { records.push_back(r.info); });
  }
  ~LogCapture() { common::SetLogHook(nullptr); }
  std::vector<std::string> records;
};

// A complete stack on address 3 with one capture driver, id 1, below it. The driver is declared
// last and so goes first, freeing the packets it still holds while the layers above exist.
struct Stack : ::testing::Test {
  NetworkDriverList drivers;
  KorvinNetwork network{NET_ADDR_PC, &drivers};
  HadraTransport transport{&network};
  CaptureDriver driver{&drivers};
  Stack() {
    network.SetTransport(&transport);
    driver.SetNetwork(&network);
    // Addresses 1, 0 and 2 all leave through driver id 1. Address 9 gets no route, which the bad
    // input cases rely on.
    network.AddRoute(1, 1);
    network.AddRoute(0, 1);
    network.AddRoute(2, 1);
  }
  // Port 0 asks for the next automatic port, counted up from 4096; another value is bound as
  // given.
  TransportEndpoint* Endpoint(User* u, uint16_t port) {
    TransportEndpoint* e = transport.CreateEndpoint(u, kEndpointClassHadraV2, 5000, 30);
    transport.Bind(e, port);
    return e;
  }
  static NetworkDataPacket* Packet(uint16_t dst, uint16_t dstPort, size_t n, uint8_t fill = 0xAB) {
    Bytes b(n, fill);
    // Each byte differs from its neighbour and the values wrap at 256 (0xAB, 0xAC and so on), so
    // lost or shifted bytes show in a comparison.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(fill + i);
    return new NetworkDataPacket(dst, 0, dstPort, b.data(), static_cast<uint16_t>(n));
  }
  // A block as the copier would send it.
  static Bytes Block(uint16_t src, uint16_t dst, uint16_t srcPort, uint16_t dstPort, uint8_t type, uint16_t msgId,
                     uint16_t index, const Bytes& payload, uint8_t tver = 2, uint8_t mtype = 0) {
    // 26 is the 12-byte network header plus the 14-byte transport header. The length at offset 4
    // covers the whole block and the one at offset 20 the transport header and payload: 3 payload
    // bytes give 29 and 17. Bytes 6 to 9, which include the sequence number, stay zero.
    Bytes b(26 + payload.size());
    PutBE16(&b[0], src);
    PutBE16(&b[2], dst);
    PutBE16(&b[4], static_cast<uint16_t>(26 + payload.size()));
    b[10] = 2;
    b[11] = 4;
    b[12] = tver;
    b[13] = mtype;
    // Type 1 marks a fragment with more to follow, type 4 the last or sole packet of a message.
    b[14] = type;
    PutBE16(&b[16], srcPort);
    PutBE16(&b[18], dstPort);
    PutBE16(&b[20], static_cast<uint16_t>(14 + payload.size()));
    PutBE16(&b[22], msgId);
    PutBE16(&b[24], index);
    std::copy(payload.begin(), payload.end(), b.begin() + 26);
    return b;
  }
  void Receive(const Bytes& block) { network.Notify(NetworkDataPacket::FromBlock(block.data(), block.size())); }
};

TEST_F(Stack, GoldenHeadersOfOneMessage) {
  User u;
  // Takes port 4096, so that the sending endpoint gets 4097, which is the 0x10 0x01 in the golden
  // bytes.
  Endpoint(&u, 0);  // 4096
  Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF};
  transport.GetNetwork();
  auto* e = Endpoint(&u, 0);  // 4097
  e->Send(new NetworkDataPacket(1, 0, 0x1234, payload.data(), 4));
  ASSERT_EQ(driver.frames.size(), 1u);
  // The lengths follow from the 4-byte payload: 0x1E is 12 + 14 + 4 = 30 and 0x12 is 14 + 4 = 18.
  // Sequence number, message id and fragment index all start at 0.
  const Bytes golden = {
      0x00, 0x03, 0x00, 0x01, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x02, 0x04,  // network
      0x02, 0x00, 0x04, 0x00, 0x10, 0x01, 0x12, 0x34, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00,  // transport
      0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(driver.frames[0], golden);
  driver.StatusOldest(1);
  ASSERT_EQ(u.st.size(), 1u);
  EXPECT_EQ(u.st[0].status, 1);
  EXPECT_EQ(u.st[0].payload, payload);
}

TEST_F(Stack, PortsStartAt4096AndExplicitPortsDoNotMoveTheCounter) {
  User u;
  TransportEndpoint* a = transport.CreateEndpoint(&u, 2, 5000, 30);
  EXPECT_EQ(transport.Bind(a, 0), 4096);
  TransportEndpoint* b = transport.CreateEndpoint(&u, 2, 5000, 30);
  // An explicit port leaves the automatic counter alone, so the next automatic bind still gives
  // 4097.
  EXPECT_EQ(transport.Bind(b, 111), 111);
  TransportEndpoint* c = transport.CreateEndpoint(&u, 2, 5000, 30);
  EXPECT_EQ(transport.Bind(c, 0), 4097);
  // An endpoint class of 1 is refused with null, and binding a null endpoint gives port 0.
  EXPECT_EQ(transport.CreateEndpoint(&u, 1, 5000, 30), nullptr);
  EXPECT_EQ(transport.Bind(nullptr, 0), 0);
}

TEST_F(Stack, FragmentationBoundaryAndSequence) {
  struct Case {
    size_t length;
    std::vector<std::pair<uint8_t, uint16_t>> packets;  // type, transport length
  };
  // The transport length is 14 plus the fragment's payload. 575 bytes split into 574 and 1, giving
  // 588 and 15; 1200 split into 574, 574 and 52, giving 588, 588 and 66. An empty message still
  // sends one packet.
  const Case cases[] = {
      {0, {{4, 14}}},
      {574, {{4, 588}}},
      {575, {{1, 588}, {4, 15}}},
      {1200, {{1, 588}, {1, 588}, {4, 66}}},
  };
  User u;
  auto* e = Endpoint(&u, 0);
  // Not reset between cases: the network sequence number runs on across messages, while the
  // fragment index starts again at 0 for each one.
  uint16_t seq = 0;
  for (const Case& c : cases) {
    driver.frames.clear();
    e->Send(Packet(1, 7, c.length));
    ASSERT_EQ(driver.frames.size(), c.packets.size()) << c.length;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const Bytes& f = driver.frames[i];
      EXPECT_EQ(GetBE16(&f[6]), seq++);
      EXPECT_EQ(f[14], c.packets[i].first);
      EXPECT_EQ(GetBE16(&f[20]), c.packets[i].second);
      EXPECT_EQ(GetBE16(&f[24]), i);  // fragment index
      EXPECT_EQ(GetBE16(&f[4]), 12 + c.packets[i].second);
    }
    while (!driver.held.empty()) driver.StatusOldest(1);
    // The loop above must answer every fragment, because the endpoint does not start its next
    // message until the current one has its status.
    ASSERT_FALSE(u.st.empty());
    EXPECT_EQ(u.st.back().payload.size(), c.length);  // the status describes the whole message
  }
}

TEST_F(Stack, OneMessageAtATimeAndTheQueueRefusesThe41st) {
  User u;
  auto* e = Endpoint(&u, 0);
  // The first message goes straight to the driver and the other 40 fill the queue, so GetTxCount
  // counts the waiting ones without the one in flight.
  for (int i = 0; i < 41; ++i) e->Send(Packet(1, 7, 10));
  EXPECT_EQ(driver.frames.size(), 1u);  // the rest wait for the first status
  EXPECT_EQ(e->GetTxCount(), 40);
  e->Send(Packet(1, 7, 10));
  ASSERT_EQ(u.st.size(), 1u);  // the 42nd (41st queued) fails at once
  EXPECT_EQ(u.st[0].status, 0);
  driver.StatusOldest(1);
  EXPECT_EQ(driver.frames.size(), 2u);
  EXPECT_EQ(GetBE16(&driver.frames[1][22]), 1);  // next message id
}

TEST_F(Stack, UnboundEndpointFailsAtOnce) {
  User u;
  TransportEndpoint* e = transport.CreateEndpoint(&u, 2, 5000, 30);
  // The packet comes back through TransportStatus with status 0 during the call and never reaches
  // the driver.
  e->Send(Packet(1, 7, 10));
  ASSERT_EQ(u.st.size(), 1u);
  EXPECT_EQ(u.st[0].status, 0);
  EXPECT_TRUE(driver.frames.empty());
}

TEST_F(Stack, LoopbackReachesTheLocalEndpointAfterTheSendersStatus) {
  User sender, receiver;
  auto* s = Endpoint(&sender, 0);
  Endpoint(&receiver, 200);
  std::vector<std::string> order;
  // Each user's own order list could not show which of the two was called first, so both write to
  // one.
  sender.shared = receiver.shared = &order;
  // 1000 bytes would need two fragments on the driver, but the receiver gets them as one message,
  // from the loopback address instead of address 3.
  s->Send(Packet(NET_ADDR_LOOPBACK, 200, 1000));
  EXPECT_TRUE(driver.frames.empty());
  ASSERT_EQ(sender.st.size(), 1u);
  EXPECT_EQ(sender.st[0].status, 1);
  ASSERT_EQ(receiver.rx.size(), 1u);
  EXPECT_EQ(receiver.rx[0].srcAddr, NET_ADDR_LOOPBACK);
  EXPECT_EQ(receiver.rx[0].srcPort, 4096);
  Bytes expected(1000);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(0xAB + i);
  EXPECT_EQ(receiver.rx[0].payload, expected);
  EXPECT_EQ(order, (std::vector<std::string>{"st", "rx"}));
}

// Fragments are gathered per source address and message id. Message 7 from address 0 is complete
// in itself and arrives first, though message 7 from address 1 is still open. The other two arrive
// in the order of their last fragments, with 574 + 10 = 584 and 574 + 574 + 5 = 1153 bytes.
TEST_F(Stack, InterleavedFragmentedMessagesReassemble) {
  User u;
  Endpoint(&u, 300);
  Bytes a1(574, 1), a2(10, 2), b1(574, 3), b2(574, 4), b3(5, 5);
  Receive(Block(1, 3, 4100, 300, 1, 7, 0, a1));
  Receive(Block(1, 3, 4100, 300, 1, 8, 0, b1));
  Receive(Block(1, 3, 4100, 300, 1, 8, 1, b2));
  Receive(Block(0, 3, 4100, 300, 4, 7, 0, Bytes{9}));  // other source address: a whole message
  Receive(Block(1, 3, 4100, 300, 4, 7, 1, a2));
  Receive(Block(1, 3, 4100, 300, 4, 8, 2, b3));
  ASSERT_EQ(u.rx.size(), 3u);
  EXPECT_EQ(u.rx[0].payload, Bytes{9});
  Bytes a = a1;
  a.insert(a.end(), a2.begin(), a2.end());
  Bytes b = b1;
  b.insert(b.end(), b2.begin(), b2.end());
  b.insert(b.end(), b3.begin(), b3.end());
  EXPECT_EQ(u.rx[1].payload, a);
  EXPECT_EQ(u.rx[1].msgId, 7);
  EXPECT_EQ(u.rx[2].payload, b);
  EXPECT_EQ(u.rx[2].srcPort, 4100);
}

TEST_F(Stack, BadInputIsDroppedWithALogRecord) {
  LogCapture logs;
  User u;
  Endpoint(&u, 300);
  // A valid block of 29 bytes, 26 of headers and 3 of payload. The damaged copies each break one
  // thing: cut to 11 or 20 bytes, a network length of 30 or 5, a transport length of 100 or 3
  // where 17 is right.
  Bytes good = Block(1, 3, 4100, 300, 4, 1, 0, Bytes{1, 2, 3});
  struct Case {
    const char* what;
    Bytes block;
  };
  std::vector<Case> cases;
  cases.push_back({"short network header", Bytes(good.begin(), good.begin() + 11)});
  cases.push_back({"short transport header", Bytes(good.begin(), good.begin() + 20)});
  Bytes netLong = good;
  PutBE16(&netLong[4], static_cast<uint16_t>(good.size() + 1));
  cases.push_back({"network length beyond block", netLong});
  Bytes netTiny = good;
  PutBE16(&netTiny[4], 5);
  cases.push_back({"network length below header", netTiny});
  Bytes tLong = good;
  PutBE16(&tLong[20], 100);
  cases.push_back({"transport length beyond packet", tLong});
  Bytes tShort = good;
  PutBE16(&tShort[20], 3);
  cases.push_back({"transport length below header", tShort});
  cases.push_back({"unknown port", Block(1, 3, 4100, 301, 4, 1, 0, Bytes{1})});
  cases.push_back({"transport version 3", Block(1, 3, 4100, 300, 4, 1, 0, Bytes{1}, 3)});
  cases.push_back({"message type 1", Block(1, 3, 4100, 300, 4, 1, 0, Bytes{1}, 2, 1)});
  cases.push_back({"packet type 2", Block(1, 3, 4100, 300, 2, 1, 0, Bytes{1})});
  cases.push_back({"no route", Block(1, 9, 4100, 300, 4, 1, 0, Bytes{1})});
  for (const Case& c : cases) {
    size_t before = logs.records.size();
    Receive(c.block);
    // Exactly one record per bad block: a silent drop fails here, and so does a block reported
    // twice.
    EXPECT_EQ(logs.records.size(), before + 1) << c.what;
  }
  EXPECT_TRUE(u.rx.empty());
  Receive(good);  // nothing else was disturbed
  ASSERT_EQ(u.rx.size(), 1u);
  EXPECT_EQ(u.rx[0].payload, (Bytes{1, 2, 3}));
}

TEST_F(Stack, NetworkVersionMismatchIsStillDelivered) {
  User u;
  Endpoint(&u, 300);
  Bytes b = Block(1, 3, 4100, 300, 4, 1, 0, Bytes{1});
  // Offset 10 is the network version. A wrong one does not stop delivery, unlike a wrong transport
  // version at offset 12.
  b[10] = 3;
  Receive(b);
  EXPECT_EQ(u.rx.size(), 1u);
}

TEST_F(Stack, ForeignDestinationsAreForwardedUnchanged) {
  for (uint16_t dst : {uint16_t{127}, uint16_t{1}, uint16_t{0}, uint16_t{2}}) {
    // The fixture has no route for 127, so it is added here.
    network.AddRoute(127, 1);
    driver.frames.clear();
    Bytes b = Block(0, dst, 4100, 300, 4, 1, 0, Bytes{1, 2});
    Receive(b);
    ASSERT_EQ(driver.frames.size(), 1u) << dst;
    // The whole frame must match, including its zero sequence number. If the network stamped its
    // own counter on forwarded blocks, the second round would already differ.
    EXPECT_EQ(driver.frames[0], b);
  }
}

TEST_F(Stack, DriverMaximumAndRoutePriority) {
  NetworkDriverList list;
  KorvinNetwork net(3, &list);
  CaptureDriver small(&list, 100, 1), other(&list, 600, 5);
  net.AddRoute(1, 5);
  net.AddRoute(1, 1);  // added last: wins
  auto send = [&](size_t n) {
    auto* p = Packet(1, 7, n);
    // With no transport header, only the 12-byte network header counts towards the driver's
    // maximum.
    p->transportHeaderLength = 0;
    net.Send(p);
  };
  send(88);  // 12 + 88 = 100
  send(89);
  // 89 bytes make 101 and are refused. The packet is not moved to the other driver either,
  // although that one would have room and also has a route.
  EXPECT_EQ(small.frames.size(), 1u);
  EXPECT_TRUE(other.frames.empty());
}

TEST_F(Stack, SequenceWraps) {
  NetworkDriverList list;
  KorvinNetwork net(3, &list);
  CaptureDriver d(&list);
  net.AddRoute(1, 1);
  // 65537 sends use the numbers 0 to 65535 and then 0 again.
  for (int i = 0; i < 65537; ++i) {
    auto* p = Packet(1, 7, 0);
    net.Send(p);
    // Keeps the last two packets and their frames and drops older ones, so the long loop does not
    // pile up memory. No status is needed, since the packets bypass the transport.
    if (d.held.size() > 2) {
      delete d.held.front();
      d.held.erase(d.held.begin());
      d.frames.erase(d.frames.begin());
    }
  }
  EXPECT_EQ(GetBE16(&d.frames.back()[6]), 0);
  EXPECT_EQ(GetBE16(&d.frames[d.frames.size() - 2][6]), 65535);
}

TEST(Packet, MergeOfMoreThan65535BytesFailsAndKeepsOnlyTheFirst) {
  NetworkDataPacket* first = nullptr;
  NetworkDataPacket* prev = nullptr;
  // Two of these make 65536 bytes, one more than a 16-bit payload length can hold.
  Bytes chunk(32768, 1);
  for (int i = 0; i < 2; ++i) {
    auto* p = new NetworkDataPacket(1, 0, 0, chunk.data(), 32768);
    if (prev) {
      // The fragments are linked in both directions by hand, as MergeFragments works along the
      // chain from its first packet.
      prev->nextFragment = p;
      p->previousFragment = prev;
    } else {
      first = p;
    }
    prev = p;
  }
  EXPECT_FALSE(first->MergeFragments());
  EXPECT_EQ(first->nextFragment, nullptr);
  delete first;
}

TEST_F(Stack, OverlongReassemblyAndTooManyReassembliesAreBounded) {
  LogCapture logs;
  User u;
  Endpoint(&u, 300);
  Bytes frag(574, 1);
  // 114 fragments make 65436 bytes and still fit; the 115th brings the total to 66010. The message
  // never gets a last fragment, so the log record comes from the limit alone.
  for (int i = 0; i < 115; ++i) Receive(Block(1, 3, 4100, 300, 1, 1, static_cast<uint16_t>(i), frag));
  EXPECT_FALSE(logs.records.empty());  // 115 * 574 > 65535: discarded
  // Starts five more messages than may be open at once. The newest must survive: its last fragment
  // completes it with 574 + 1 = 575 bytes.
  for (uint16_t id = 100; id < 100 + kMaxReassemblies + 5; ++id) Receive(Block(1, 3, 4100, 300, 1, id, 0, frag));
  Receive(Block(1, 3, 4100, 300, 4, 100 + kMaxReassemblies + 4, 1, Bytes{7}));
  ASSERT_EQ(u.rx.size(), 1u);
  EXPECT_EQ(u.rx[0].payload.size(), 575u);
}

TEST_F(Stack, CloseOfABoundEndpointReleasesEverything) {
  User u;
  auto* e = Endpoint(&u, 300);
  Receive(Block(1, 3, 4100, 300, 1, 1, 0, Bytes(10, 1)));  // an incomplete message
  transport.Close(e);  // ASan reports any leak
  // After Close the port is unknown, so the last fragment finds neither an endpoint nor the part
  // received before.
  Receive(Block(1, 3, 4100, 300, 4, 1, 1, Bytes(10, 1)));
  EXPECT_TRUE(u.rx.empty());
}

}  // namespace
