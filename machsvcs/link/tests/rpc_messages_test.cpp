// RPC headers, rpcbind messages, universal addresses, the notify and its codec binding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "LinkHarness.h"
#include "common/Logger.h"
#include "link/RpcMessages.h"
#include "link/RpcNotify.h"

using namespace devlink;
using devlink::test::Bytes;

namespace {

// Compares the bytes the message builders produce with hand-written ones, then feeds the same
// buffers to the decoders, some cut one byte short to pin the minimum size. Address formatting and
// parsing are checked both through the rpcbind reply and on their own. The notify tests bypass the
// network: they set the public fields of RpcNotify, call Initialize or Deserialize directly and
// read the resulting state. They find codecs by type name, so the fixture has to install the test
// codecs first.
TEST(RpcMessages, GoldenCallHeaderAndArguments) {
  Bytes args = {0xAA, 0xBB, 0xCC, 0xDD};
  Bytes call = BuildCall(0x01020304, 0x20000035, 1, 27, args.data(), args.size());
  // Ten big-endian words make the 40-byte header: xid, message type 0 (call), RPC version 2,
  // program, program version 1, procedure 27, then an empty credential and an empty verifier of
  // two words each. The arguments follow unchanged.
  const Bytes golden = {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 2, 0x20, 0, 0, 0x35, 0, 0, 0, 1,
                        0,    0,    0,    27,   0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0,    0, 0, 0, 0,
                        0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(call, golden);
  RpcCallHeader h;
  ASSERT_TRUE(DecodeCallHeader(call.data(), call.size(), &h));
  EXPECT_EQ(h.xid, 0x01020304u);
  EXPECT_EQ(h.program, 0x20000035u);
  EXPECT_EQ(h.procedure, 27u);
  EXPECT_FALSE(DecodeCallHeader(call.data(), 39, &h));
}

TEST(RpcMessages, GoldenReplyAndGetAddr) {
  Bytes reply = BuildReply(7);
  // Six words: xid, message type 1 (reply), accepted, an empty verifier of two words, and success.
  // The results start at offset 24.
  const Bytes golden = {0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(reply, golden);
  RpcReplyHeader h;
  ASSERT_TRUE(DecodeReplyHeader(reply.data(), reply.size(), &h));
  EXPECT_EQ(h.xid, 7u);
  EXPECT_EQ(h.messageType, 1u);
  EXPECT_FALSE(DecodeReplyHeader(reply.data(), 23, &h));

  Bytes getaddr = BuildGetAddrCall(9, 0x20000001, 1);
  // A 40-byte call header plus 24 argument bytes: program, version and 16 zero bytes.
  ASSERT_EQ(getaddr.size(), 64u);
  // Program 100000 is rpcbind, called here at version 3 with procedure 3, GETADDR.
  EXPECT_EQ(GetBE32(&getaddr[12]), 100000u);
  EXPECT_EQ(GetBE32(&getaddr[16]), 3u);
  EXPECT_EQ(GetBE32(&getaddr[20]), 3u);
  EXPECT_EQ(GetBE32(&getaddr[40]), 0x20000001u);
  EXPECT_EQ(GetBE32(&getaddr[44]), 1u);
  EXPECT_EQ(Bytes(getaddr.begin() + 48, getaddr.end()), Bytes(16, 0));

  Bytes answer = BuildGetAddrReply(9, 4097, 3);
  // The port is written low byte first: 4097 is 16 * 256 + 1, giving "1.16". The text has 8
  // characters, so no padding follows it.
  const Bytes tail = {0, 0, 0, 8, '3', '.', '0', '.', '1', '.', '1', '6'};
  ASSERT_EQ(answer.size(), 24u + tail.size());
  EXPECT_EQ(Bytes(answer.begin() + 24, answer.end()), tail);
  std::string address;
  ASSERT_TRUE(DecodeUniversalAddress(answer.data() + 24, answer.size() - 24, &address));
  EXPECT_EQ(address, "3.0.1.16");
  Bytes padded = BuildGetAddrReply(9, 111, 3);  // "3.0.111.0": 9 characters, 3 bytes of padding
  EXPECT_EQ(padded.size(), 24u + 4u + 12u);
  EXPECT_FALSE(DecodeUniversalAddress(answer.data() + 24, 11, &address));  // length beyond the bytes
}

TEST(RpcMessages, UniversalAddresses) {
  EXPECT_EQ(FormatUniversalAddress(4097, 3), "3.0.1.16");
  EXPECT_EQ(FormatUniversalAddress(111, 3), "3.0.111.0");
  EXPECT_EQ(FormatUniversalAddress(4097, 4), "4.0.1.16");
  struct Case {
    const char* text;
    uint16_t port;
  };
  const Case cases[] = {
      {"3.0.1.16", 4097},  {"4.0.255.255", 65535}, {"3.0.0.0", 0},      {"", 0},          {"3.0.1", 0},
      {"3.0.1.", 0},       {"3..1.16", 4097},      {"3.0.1234.1", 0},   {"3.0.1.1000", 0}, {"3.0.256.0", 0},
      {"3.0.x.1", 0},      {"no dots", 0},         {"3.0.1.16.9", 4097}, {"...", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUniversalAddress(c.text), c.port) << c.text;
  EXPECT_EQ(ParseUniversalAddress(nullptr), 0);
  std::string longText = "3.0.1.16" + std::string(100, ' ');
  EXPECT_EQ(ParseUniversalAddress(longText.c_str()), 0);
}

TEST(RpcMessages, TransactionIdsAreConsecutiveFromZero) {
  TransactionCounter c;
  c.Reset();
  // Next returns the current value before advancing it.
  EXPECT_EQ(c.Next(), 0u);
  EXPECT_EQ(c.Next(), 1u);
}

// ---------------------------------------------------------------------------------------------

struct NotifyTest : ::testing::Test {
  NotifyTest() { test::InstallTestCodecs(); }
};

TEST_F(NotifyTest, InitializeByMode) {
  uint32_t value = 0x11223344;
  uint8_t raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    int32_t mode;
    const char* requestType;
    const void* data;
    uint32_t length;
    bool ok;
    uint32_t bytes;
  };
  // Mode 2 encodes through the named codec, so type and data must come together; mode 1 with
  // "Void" sends nothing even though data is given; mode 0 takes the raw bytes and ignores the
  // type name.
  const Case cases[] = {
      {2, "", nullptr, 0, true, 0},          {2, "Void", nullptr, 0, false, 0},  // a type without data
      {1, "Void", &value, 0, true, 0},       {2, "TestLong", &value, 0, true, 4},
      {2, "TestLong", nullptr, 0, false, 0}, {2, "", &value, 0, false, 0},
      {2, "Missing", &value, 0, false, 0},   {2, "TestBroken", &value, 0, false, 0},
      {0, "Whatever", raw, 8, true, 8},      {0, "Whatever", raw, 3, false, 0},
      {0, "Whatever", nullptr, 8, false, 0},
  };
  for (const Case& c : cases) {
    // The typed nulls select the constructor that takes reply storage, not the one that takes a
    // type name.
    RpcNotify n(nullptr, static_cast<RpcNotifyFunction>(nullptr), static_cast<void*>(nullptr));
    n.m_serializeMode = c.mode;
    // This field is input and output: mode 0 reads the raw size from it, while mode 2 replaces it
    // with the encoded size, as 0 becomes 4 for "TestLong".
    n.m_requestLength = c.length;
    EXPECT_EQ(n.Initialize(c.requestType, "", c.data), c.ok) << c.mode << c.requestType;
    if (c.ok) {
      // An empty reply type name is stored as "Void".
      EXPECT_EQ(n.m_replyTypeName, "Void");
      EXPECT_EQ(n.m_requestLength, c.bytes);
      EXPECT_EQ(n.m_requestBytes != nullptr, c.bytes != 0);
    } else {
      EXPECT_EQ(n.m_requestBytes, nullptr);
    }
  }
}

TEST_F(NotifyTest, DeserializeStates) {
  std::vector<std::string> logs;
  common::SetLogHook([&](const common::LogRecordView& r) { logs.push_back(r.info); });
  Bytes four = {0, 0, 1, 2};
  {
    RpcNotify n(nullptr, static_cast<RpcNotifyFunction>(nullptr), std::string("TestLong"));
    n.Deserialize(four.data(), 4, 27);
    EXPECT_EQ(n.m_eNotifyState, eDataIsValid);
    EXPECT_EQ(n.m_notificationNumber, 27u);
    ASSERT_NE(n.m_replyObject, nullptr);
    // The four bytes are read big-endian: 1 * 256 + 2 = 0x102.
    EXPECT_EQ(*static_cast<uint32_t*>(n.m_replyObject), 0x102u);
    EXPECT_NE(n.GetResultXml(), "");
  }
  {
    // No codec has this name, so decoding stops before an object exists and the XML getter returns
    // its placeholder text.
    RpcNotify n(nullptr, static_cast<RpcNotifyFunction>(nullptr), std::string("Nothing"));
    n.Deserialize(four.data(), 4, 0);
    EXPECT_EQ(n.m_eNotifyState, eNoDecodeRoutine);
    EXPECT_EQ(n.m_replyObject, nullptr);
    EXPECT_EQ(n.GetResultXml(), "Xml is empty");
    EXPECT_EQ(logs.back(), "RpcNotify::Deserialize: Invalid Des Routine XdrNothing");
  }
  {
    // Here the routine is found but fails on its input, which gives a different state from a
    // missing routine.
    RpcNotify n(nullptr, static_cast<RpcNotifyFunction>(nullptr), std::string("TestLong"));
    n.Deserialize(four.data(), 3, 0);  // too short
    EXPECT_EQ(n.m_eNotifyState, eDecodeFailed);
    EXPECT_EQ(logs.back(), "RpcNotify::Deserialize: Cannot Deserialize XdrTestLong");
  }
  {
    // Caller-provided storage is decoded into and freed with the notify.
    auto* storage = static_cast<test::TestBlob*>(std::calloc(1, sizeof(test::TestBlob)));
    RpcNotify n(nullptr, static_cast<RpcNotifyFunction>(nullptr), static_cast<void*>(storage));
    // The storage constructor receives no type name, and Deserialize needs one to find the
    // decoder.
    n.m_replyTypeName = "TestBlob";
    // A length word of 3, three characters and one zero byte that pads to a four-byte boundary.
    Bytes blob = {0, 0, 0, 3, 'a', 'b', 'c', 0};
    n.Deserialize(blob.data(), static_cast<uint16_t>(blob.size()), 0);
    EXPECT_EQ(n.m_eNotifyState, eDataIsValid);
    EXPECT_EQ(n.m_replyObject, storage);
    EXPECT_EQ(storage->length, 3);
  }
  // The hook holds a reference to the local vector, so it must not outlive this function.
  common::SetLogHook(nullptr);
}

TEST_F(NotifyTest, IsRpcNotify) {
  EXPECT_FALSE(RpcNotify::IsRpcNotify(nullptr));
  // A non-null address is not enough to be accepted as a notify.
  uint32_t notANotify[64] = {};
  EXPECT_FALSE(RpcNotify::IsRpcNotify(notANotify));
  RpcNotify n(nullptr, static_cast<RpcNotifyFunction>(nullptr), static_cast<void*>(nullptr));
  EXPECT_TRUE(RpcNotify::IsRpcNotify(&n));
}

}  // namespace
