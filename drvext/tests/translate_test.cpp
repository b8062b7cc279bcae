// The RNDIS translation tables, the packet queue and the reply-type table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Queues.h"
#include "Translate.h"
#include "platform/thread.h"

namespace gavrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixture of the table tests. The debug text goes to memory so that a test can search it for an
// expected line. Every test gets a fresh fixture, so a test that changes a_, as ProgramNumbers
// does, leaves nothing behind for the next.
class TranslateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::SetDebugSink(win::DebugSink::Memory);
    // Empties what earlier tests logged; a leftover line would satisfy or spoil a later search.
    win::TakeDebugOutput();
    a_.laptop = "127.0.0.10";
    a_.machine = "127.0.0.13";
    a_.copyController = "127.0.0.11";
    a_.networkController = "127.0.0.12";
    // The offsets are text and are parsed at conversion. They differ, so a result shows which
    // controller's offset was applied.
    a_.copyOffset = "0x10000000";
    a_.networkOffset = "0x00000000";
  }
  RndisAddresses a_;
};

// Most moved ports shift by 0xC000: source 0x2000 becomes 0xE000 and session port 0xD005 comes
// back as 0x1005. Port 111 is paired with 50000 instead of being shifted. Source 0x4000 would
// overflow 16 bits (0x4000 + 0xC000 = 0x10000), so it becomes 0xC000 and a log line says so.
TEST_F(TranslateTest, PortMaps) {
  struct Case {
    std::uint16_t (*map)(std::uint16_t);
    std::uint16_t in, out;
    bool rangeLine;
  } cases[] = {
      {ConvertToUDPSourcePort, 0x1005, 0x1005, false}, {ConvertToUDPSourcePort, 0x10FF, 0x10FF, false},
      {ConvertToUDPSourcePort, 0x2000, 0xE000, false}, {ConvertToUDPSourcePort, 0x4000, 0xC000, true},
      {ConvertToUDPSourcePort, 0xFFFF, 0xC000, true},  {ConvertToUDPSourcePort, 111, 50000, false},
      {ConvertToUDPSourcePort, 69, 69, false},         {ConvertToUDPSourcePort, 0x0400, 0xC400, false},
      {ConvertToUDPDestPort, 111, 50000, false},       {ConvertToUDPDestPort, 69, 69, false},
      {ConvertToUDPDestPort, 0x4000, 0x4000, false},   {ConvertToUDPDestPort, 50000, 50000, false},
      {ConvertToUDPDestPort, 0x1005, 0xD005, false},   {ConvertToSessionDestPort, 50000, 111, false},
      {ConvertToSessionDestPort, 0xBFFF, 0xBFFF, false}, {ConvertToSessionDestPort, 0xD005, 0x1005, false},
      {ConvertToSessionSourcePort, 0xD010, 0xD010, false}, {ConvertToSessionSourcePort, 0xE000, 0x2000, false},
      {ConvertToSessionSourcePort, 50000, 111, false}, {ConvertToSessionSourcePort, 0x1234, 0x1234, false},
      {ConvertToSessionSourcePort, 0xD100, 0x1100, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.map(c.in), c.out) << std::hex << c.in;
    // Taken in every round, as this also empties the log; otherwise the line logged for 0xFFFF
    // would still be found for port 111.
    std::string log = win::TakeDebugOutput();
    EXPECT_EQ(log.find("forced to minimum") != std::string::npos, c.rangeLine) << std::hex << c.in;
  }
}

// Address 0 selects the network controller and 1 the copy controller; 3 has no destination here
// and is refused with a log line. In the other direction the laptop gives 3, and the machine gives
// 1 just like the copy controller.
TEST_F(TranslateTest, AddressMaps) {
  std::string ip;
  ASSERT_TRUE(ConvertToDestIPAddress(0, a_, &ip));
  EXPECT_EQ(ip, "127.0.0.12");
  ASSERT_TRUE(ConvertToDestIPAddress(1, a_, &ip));
  EXPECT_EQ(ip, "127.0.0.11");
  EXPECT_FALSE(ConvertToDestIPAddress(3, a_, &ip));
  EXPECT_NE(win::TakeDebugOutput().find("non valid networkDestAddress: 3"), std::string::npos);

  struct Case {
    const char* source;
    std::uint16_t address;
  } cases[] = {{"127.0.0.11", 1}, {"127.0.0.12", 0}, {"127.0.0.13", 1}, {"127.0.0.10", 3}, {"127.0.0.99", 0}};
  for (const auto& c : cases) EXPECT_EQ(ConvertToNetworkSourceAddress(IpValue(c.source), a_), c.address) << c.source;
  EXPECT_NE(win::TakeDebugOutput().find("non valid sourceIPAddress: 7f000063"), std::string::npos);
}

// An RPC call payload: xid, call, version 2, program, version, procedure.
Bytes RpcCall(std::uint32_t program, std::uint32_t version, std::uint32_t procedure, std::size_t size = 40) {
  // The word at offset 4 stays zero, which marks a call. The size must be at least 24, since the
  // procedure is written at bytes 20 to 23.
  Bytes p(size, 0);
  PutBe32(&p[0], 0x1234);
  PutBe32(&p[8], 2);
  PutBe32(&p[12], program);
  PutBe32(&p[16], version);
  PutBe32(&p[20], procedure);
  return p;
}

Bytes RpcReply(std::uint32_t xid) {
  Bytes p(24, 0);
  PutBe32(&p[0], xid);
  // 1 at offset 4 marks a reply. A reply names no program or procedure, so its kind has to come
  // from the ports and from what was recorded earlier.
  PutBe32(&p[4], 1);
  return p;
}

// The steps share one Identities and depend on their order: a call records what its source port
// waits for, and a later packet to that port is judged by the record.
TEST_F(TranslateTest, MessageKinds) {
  Identities ids;
  std::uint32_t proc = 0, block = 0;
  // proc and block are outputs that a later decision may overwrite, so the name of a message has
  // to be checked before the next decide call.
  auto decide = [&](const Bytes& p, std::uint16_t s, std::uint16_t d) {
    return DecideMessageType(p.data(), p.size(), s, d, ids, &proc, &block);
  };
  // rpcbind calls record the kind of the expected reply for the caller's port.
  EXPECT_EQ(decide(RpcCall(100000, 3, 3), 0x10FF, 50000), kMsgGetAddrCall);
  EXPECT_EQ(decide(RpcCall(100000, 2, 3), 0x1001, 50000), kMsgGetPortCall);
  // rpcbind version 4 and procedure 4 are not among the known calls. Port 50000 does not let them
  // pass as plain UDP packets; they stay unknown.
  EXPECT_EQ(decide(RpcCall(100000, 4, 3), 0x1002, 50000), kMsgUnknown);
  EXPECT_EQ(decide(RpcCall(100000, 3, 4), 0x1002, 50000), kMsgUnknown);
  EXPECT_EQ(decide(Bytes(10, 0), 0x1002, 50000), kMsgUnknown);  // shorter than a call header
  // The lookup uses the destination port, so replies may arrive in another order than the calls:
  // 0x1001 asked second and is answered first.
  EXPECT_EQ(decide(RpcReply(1), 50000, 0x1001), kMsgGetPortReply);
  EXPECT_EQ(decide(RpcReply(1), 50000, 0x10FF), kMsgGetAddrReply);
  EXPECT_EQ(decide(RpcReply(1), 50000, 0x10FF), kMsgUnknown);  // taken already
  EXPECT_EQ(decide(RpcCall(100000, 3, 3), 50000, 0x10FF), kMsgUnknown);  // not a reply

  EXPECT_EQ(decide(RpcCall(0x20000016, 1, 0), 0x1005, 0xC400), kMsgRpcCall);
  EXPECT_EQ(GetMessageTypeName(kMsgRpcCall, proc, block), "NULL Call");
  EXPECT_EQ(decide(RpcCall(0x20000016, 1, 7), 0x1005, 0xC400), kMsgRpcCall);
  EXPECT_EQ(GetMessageTypeName(kMsgRpcCall, proc, block), "PROC-7 Call");
  // Program 0x20000016 counts as an RPC call in version 1; with version 2 the same bytes are
  // carried as a plain UDP packet, not refused.
  EXPECT_EQ(decide(RpcCall(0x20000016, 2, 7), 0x1005, 0xC400), kMsgUdpPacket);
  EXPECT_EQ(decide(RpcReply(5), 0xC400, 0x1005), kMsgRpcReply);
  EXPECT_EQ(decide(Bytes{1, 2, 3}, 0xC400, 0x1005), kMsgUdpPacket);

  // TFTP: requests to port 69, then the conversation by the recorded port.
  EXPECT_EQ(decide(Bytes{0, 1, 'f', 0}, 0x1010, 69), kMsgTftpRrq);
  // The data comes from the new port 0xC123, not from 69; it is recognised because the read
  // request came from 0x1010. The ACK then runs the opposite way between the same two ports.
  EXPECT_EQ(decide(Bytes{0, 3, 0, 1, 'x'}, 0xC123, 0x1010), kMsgTftpData);
  EXPECT_EQ(GetMessageTypeName(kMsgTftpData, proc, block), "TFTP DATA, Block 1");
  EXPECT_EQ(decide(Bytes{0, 4, 0, 1}, 0x1010, 0xC123), kMsgTftpAck);
  EXPECT_EQ(decide(Bytes{0, 3}, 0x1011, 69), kMsgUnknown);  // data without its block number
  EXPECT_EQ(decide(Bytes{0, 9}, 0x1011, 69), kMsgUnknown);
  EXPECT_NE(win::TakeDebugOutput().find("failed to find Message Type"), std::string::npos);

  // Kinds 5 and 9 are left out of the table. The names of an RPC call and of TFTP data depend on
  // proc and block, and they are checked separately.
  struct Name {
    std::uint32_t kind;
    const char* text;
  } names[] = {{0, "Error: UNKNOWN"}, {1, "GETADDR Call"}, {2, "GETADDR Reply"}, {3, "GETPORT Call"},
               {4, "GETPORT Reply"},  {6, "NULL/PROC Reply"}, {7, "TFTP RRQ"},    {8, "TFTP WRQ"},
               {10, "TFTP ACK"},      {11, "TFTP ERROR"},   {12, "UDP Packet"},   {13, "Unknown"}};
  for (const auto& n : names) EXPECT_EQ(GetMessageTypeName(n.kind, 0, 0), n.text);
  EXPECT_EQ(GetMessageTypeName(kMsgTftpData, 0, 0), "TFTP DATA");
}

// The offset of the addressed controller is added to the program number in place: 0x20000016 +
// 0x10000000 = 0x30000016 for address 1, while address 0 uses the zero network offset. 0x1FFFFFFF
// and 0x20000400 lie just outside the accepted numbers and must stay unchanged. A reply carries no
// program number, so it is accepted untouched.
TEST_F(TranslateTest, ProgramNumbers) {
  struct Case {
    std::uint32_t kind;
    std::uint32_t program;
    std::uint16_t dest;
    const char* copyOffset;
    bool accepted;
    std::uint32_t out;
  } cases[] = {
      {kMsgRpcCall, 0x20000016, 1, "0x10000000", true, 0x30000016},
      {kMsgRpcCall, 0x20000016, 0, "0x10000000", true, 0x20000016},
      {kMsgRpcCall, 0x200003FF, 1, "0", true, 0x200003FF},
      {kMsgRpcCall, 0x20000016, 1, "010", true, 0x2000001E},  // octal, as the setting is read
      {kMsgRpcCall, 0x20000400, 1, "0x10000000", false, 0x20000400},
      {kMsgRpcCall, 0x1FFFFFFF, 1, "0x10000000", false, 0x1FFFFFFF},
      {kMsgGetAddrCall, 0x20000008, 1, "0x10000000", true, 0x30000008},
      {kMsgRpcReply, 0x12345678, 1, "0x10000000", true, 0x12345678},
  };
  for (const auto& c : cases) {
    a_.copyOffset = c.copyOffset;
    Bytes p(64, 0);
    // A GETADDR call asks about a program, so the number to convert is its argument at 40, behind
    // the 24-byte call header and 16 bytes of empty credentials and verifier. In other calls it is
    // the header's own program field at 12.
    std::size_t at = c.kind == kMsgGetAddrCall ? 40 : 12;
    PutBe32(&p[at], c.program);
    EXPECT_EQ(ConvertRPCProgramNumber(p.data(), p.size(), c.dest, c.kind, a_), c.accepted) << std::hex << c.program;
    EXPECT_EQ(GetBe32(&p[at]), c.out) << std::hex << c.program;
  }
  // 14 bytes end in the middle of the program field at 12 to 15.
  Bytes shortCall(14, 0);
  EXPECT_FALSE(ConvertRPCProgramNumber(shortCall.data(), shortCall.size(), 1, kMsgRpcCall, a_));
}

TEST_F(TranslateTest, GetAddrCallAndGetPortReply) {
  // 64 bytes of payload plus 24 of spare room, filled with 0xEE so that each byte the conversion
  // writes, or leaves alone, can be seen.
  Bytes p(64 + 24, 0xEE);
  // The result matches the growth of the payload: 64 + 11 = 75, so byte 74 is cleared and byte 75
  // keeps its 0xEE. The ten characters start at 56, with their count in the byte before.
  EXPECT_EQ(ConvertRPCGetAddrCall(p.data(), 64, p.size(), "127.0.0.11", kMsgGetAddrCall), 11);
  EXPECT_EQ(p[55], 10);
  EXPECT_EQ(std::string(p.begin() + 56, p.begin() + 66), "127.0.0.11");
  EXPECT_EQ(p[66], 0);
  EXPECT_EQ(p[74], 0);
  EXPECT_EQ(p[75], 0xEE);
  // 0 means another kind, nothing to add; -1 means it cannot be done, because the payload is too
  // short (40) or the buffer is (70, where 75 are needed).
  EXPECT_EQ(ConvertRPCGetAddrCall(p.data(), 64, p.size(), "127.0.0.11", kMsgRpcCall), 0);
  EXPECT_EQ(ConvertRPCGetAddrCall(p.data(), 40, p.size(), "127.0.0.11", kMsgGetAddrCall), -1);
  EXPECT_EQ(ConvertRPCGetAddrCall(p.data(), 64, 70, "127.0.0.11", kMsgGetAddrCall), -1);

  EXPECT_TRUE(ConvertRPCGetPortReply(p.data(), p.size(), kMsgGetPortCall));
  // A GETPORT reply is the kind this conversion turns down; the GETPORT call passes.
  EXPECT_FALSE(ConvertRPCGetPortReply(p.data(), p.size(), kMsgGetPortReply));
}

// A GETADDR reply payload with a universal address text.
Bytes GetAddrReply(const std::string& address, std::uint32_t xid = 7) {
  // XDR pads text to a multiple of four: 14 characters take 16 bytes, 44 in all. The length field
  // still holds the unpadded 14.
  Bytes p(28 + ((address.size() + 3) & ~3u), 0);
  PutBe32(&p[0], xid);
  PutBe32(&p[4], 1);
  PutBe32(&p[24], static_cast<std::uint32_t>(address.size()));
  std::memcpy(&p[28], address.data(), address.size());
  return p;
}

TEST_F(TranslateTest, GetAddrReplies) {
  struct Case {
    std::string address;
    GetAddrReplyResult::Outcome outcome;
    std::string out;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.11.4.1", GetAddrReplyResult::Good, "1.0.1.4", 0x0401},
      {"127.0.0.12.195.80", GetAddrReplyResult::Good, "0.0.80.195", 195 * 256 + 80},
      {"127.0.0.19.4.1", GetAddrReplyResult::Refused, "", 0},   // not a controller of this link
      {"127.0.0.11.4.1.1", GetAddrReplyResult::Refused, "", 0},  // six dots
      {"127.0.0.11.4:1", GetAddrReplyResult::Refused, "", 0},    // four dots
      {"", GetAddrReplyResult::UnusableLength, "", 0},
      {"1.2.3.4.5", GetAddrReplyResult::UnusableLength, "", 0},
      {"127.000.000.011.255.2550", GetAddrReplyResult::UnusableLength, "", 0},  // 24 characters
      {"127.000.000.011.255.255", GetAddrReplyResult::Refused, "", 0},     // 23, not the address text
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the conversion rewrites the payload in place.
    Bytes p = GetAddrReply(c.address);
    std::size_t size = p.size();
    GetAddrReplyResult r = ConvertRPCGetAddrReply(p.data(), size, kMsgGetAddrReply, a_);
    EXPECT_EQ(r.outcome, c.outcome) << c.address;
    if (c.outcome == GetAddrReplyResult::Good) {
      EXPECT_EQ(p[27], c.out.size());
      // Read up to the first zero byte, so remains of the longer old text behind the new one would
      // fail here.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(&p[28])), c.out);
      EXPECT_EQ(r.port, c.port);
    }
    if (c.outcome == GetAddrReplyResult::UnusableLength) {
      EXPECT_EQ(r.length, c.address.size());
      EXPECT_EQ(p, GetAddrReply(c.address)) << "passed on unchanged";
    }
  }
  // A length beyond the datagram is refused rather than read past its end.
  Bytes cut = GetAddrReply("127.0.0.11.4.1");
  // The length field says 14, but 30 bytes hold just two characters of the text; with 20 bytes the
  // length field at 24 is itself missing.
  EXPECT_EQ(ConvertRPCGetAddrReply(cut.data(), 30, kMsgGetAddrReply, a_).outcome, GetAddrReplyResult::Refused);
  EXPECT_EQ(ConvertRPCGetAddrReply(cut.data(), 20, kMsgGetAddrReply, a_).outcome, GetAddrReplyResult::Refused);
  // Other kinds pass untouched.
  EXPECT_EQ(ConvertRPCGetAddrReply(cut.data(), 20, kMsgRpcReply, a_).outcome, GetAddrReplyResult::NotGetAddrReply);
}

TEST_F(TranslateTest, UdpChecksum) {
  // A datagram whose checksum was worked out by hand: 10.0.0.1:1 -> 10.0.0.2:2, payload "ab".
  Bytes d = {0, 1, 0, 2, 0, 10, 0, 0, 'a', 'b'};
  // pseudo: 0a00+0001+0a00+0002+0011+000a = 0x141e; header: 1+2+0xa = 0xd; data 0x6162 -> 0x758d
  EXPECT_EQ(ComputeUDPChecksum(2, IpValue("10.0.0.1"), IpValue("10.0.0.2"), d.data()), 0x8A72);
  // The checksum field is left out of the sum, and an odd payload is padded, not over-read.
  d[6] = 0x12;
  d[7] = 0x34;
  // Had the stored 0x1234 been added, the sum would be 0x87C1 and the result 0x783E.
  EXPECT_EQ(ComputeUDPChecksum(2, IpValue("10.0.0.1"), IpValue("10.0.0.2"), d.data()), 0x8A72);
  Bytes odd = {0, 1, 0, 2, 0, 9, 0, 0, 'a'};
  // pseudo 0x141d, header 0x000c, data 0x6100 (padded) -> sum 0x7529
  EXPECT_EQ(ComputeUDPChecksum(1, IpValue("10.0.0.1"), IpValue("10.0.0.2"), odd.data()), 0x8AD6);
}

TEST_F(TranslateTest, EltHeaderAndOwnReplies) {
  std::uint8_t h[26];
  // Two lengths derive from the payload's 100 bytes: the field at 4 counts the 26-byte header too
  // (126), and the one at 20 adds 14 (114).
  BuildEltHeader(h, 100, 0x0400, 0x1005, 1);
  EXPECT_EQ(GetBe16(h), 1);
  EXPECT_EQ(GetBe16(h + 2), 3);
  EXPECT_EQ(GetBe16(h + 4), 126);
  EXPECT_EQ(GetBe32(h + 8), 0x00000204u);
  EXPECT_EQ(GetBe32(h + 12), 0x02000400u);
  EXPECT_EQ(GetBe16(h + 16), 0x0400);
  EXPECT_EQ(GetBe16(h + 18), 0x1005);
  EXPECT_EQ(GetBe16(h + 20), 114);
  std::uint8_t h2[26];
  BuildEltHeader(h2, 0, 1, 2, 0);
  // The fields at 6 and 22 count headers across calls, so only their step can be checked. The cast
  // keeps the difference at 1 when a counter wraps from 0xFFFF to 0.
  EXPECT_EQ(static_cast<std::uint16_t>(GetBe16(h2 + 6) - GetBe16(h + 6)), 1);
  EXPECT_EQ(static_cast<std::uint16_t>(GetBe16(h2 + 22) - GetBe16(h + 22)), 1);

  Bytes elt(26 + 8, 0);
  for (std::uint32_t xid : {0xFFFFFFF6u, 0xFFFFFFFFu, 0xFFFFFFF5u}) {
    PutBe32(&elt[26], xid);
    // The xid follows the 26-byte header. The ten highest values mark replies to the extension's
    // own requests; 0xFFFFFFF5 is the first below them. A call with such an xid is never dropped.
    bool own = xid >= 0xFFFFFFF6u;
    EXPECT_EQ(IsUnneededGetDiagServPortReply(elt.data(), elt.size(), kMsgGetAddrReply), own);
    EXPECT_EQ(IsUnneededGetDiagServPortReply(elt.data(), elt.size(), kMsgRpcReply), own);
    EXPECT_FALSE(IsUnneededGetDiagServPortReply(elt.data(), elt.size(), kMsgRpcCall));
  }
  EXPECT_FALSE(IsUnneededGetDiagServPortReply(elt.data(), 28, kMsgRpcReply));
}

// Receive gives 0 and the needed length when the buffer is too small, and 1 once it has copied and
// removed the item. An empty message serves as a marker: a probe has nothing left to fetch, so it
// removes the marker at once.
TEST(EltQueueTest, ProbeMarkerAndFlush) {
  win::SetDebugSink(win::DebugSink::Memory);
  win::TakeDebugOutput();
  CEltMessageQueue q;
  q.Flush();
  EXPECT_EQ(win::TakeDebugOutput(), "Gavrel.dll:  Flushed 0 messages from queue\n");

  const std::uint8_t packet[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(q.Send(packet, 5, 42), 1);
  ASSERT_EQ(q.Send(nullptr, 0, 0), 1);
  DWORD length = 0, id = 0;
  std::uint8_t out[8] = {};
  EXPECT_EQ(q.Receive(out, 4, &length, &id), 0);  // probe: the item stays
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(q.Receive(out, sizeof(out), &length, &id), 1);
  EXPECT_EQ(id, 42u);
  EXPECT_EQ(out[4], 5);
  EXPECT_EQ(q.Receive(nullptr, 0, &length, &id), 0);  // the marker, consumed by the probe
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(id, 0u);

  // A consumer that waits is woken by a later send.
  std::thread consumer([&] {
    DWORD l = 0, i = 0;
    q.Receive(nullptr, 0, &l, &i);
    EXPECT_EQ(l, 3u);
  });
  // Gives the consumer time to block in Receive. If it starts late, the test still holds, because
  // the sent packet stays queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Send(packet, 3, 9);
  // Joined before Flush, or a late consumer could find the queue emptied and wait forever.
  consumer.join();
  q.Send(packet, 2, 10);
  q.Flush();
  // The 3-byte packet is still listed, since the consumer merely probed it. Messages are flushed
  // oldest first.
  EXPECT_EQ(win::TakeDebugOutput(),
            "Gavrel.dll:  Flushing 3 byte messages from queue\nGavrel.dll:  Flushing 2 byte messages from queue\n"
            "Gavrel.dll:  Flushed 2 messages from queue\n");
}

// Each port has its own first-in, first-out order, which the entry for port 6 between the two for
// port 5 does not disturb. Taking removes an entry, and 0 means that none is left.
TEST(IdentitiesTest, InsertionOrderPerPort) {
  Identities ids;
  EXPECT_EQ(ids.TakeReplyType(5), 0u);
  ids.AddReplyType(5, 1);
  ids.AddReplyType(6, 7);
  ids.AddReplyType(5, 3);
  EXPECT_EQ(ids.TakeReplyType(5), 1u);
  EXPECT_EQ(ids.TakeReplyType(5), 3u);
  EXPECT_EQ(ids.TakeReplyType(5), 0u);
  EXPECT_EQ(ids.TakeReplyType(6), 7u);
}

}  // namespace
}  // namespace gavrel
