// The codec frame: stream, transfers, primitives, composite operations, XML writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "XdrTestSupport.h"
#include "apixdr/XdrPrimitives.h"
#include "apixdr/XdrStream.h"

using namespace apixdr::test;

namespace {

// Drives the codecs directly on an XdrStream over small buffers and checks the bytes moved, the
// value in memory and the XML text together. Reset selects the operation, buffer and capacity and
// zeroes the byte count, but keeps the text, the depth and the root object. That is why a free
// pass can follow a decode on the same stream, and why tests that compare text start with a new
// stream. A decoder given a null address allocates the value and leaves it in m_pRootObject for
// the caller to free. The single-value codecs run from a table of PrimCase rows, the composite
// ones from cases inside their tests.
struct PrimCase {
  const char* what;
  XdrProc proc;
  int32_t op;           // kEncode or kDecode
  uint32_t memory;      // in-memory value (its low bytes), the input when encoding
  uint32_t memSize;     // width in memory
  const char* wire;     // wire bytes: output when encoding, input when decoding
  const char* xml;      // text written
  bool newlineAfter;    // newline pending afterwards (it starts true)
};

// The wire form is four bytes in each row, whatever the width in memory. Decoding 00012345 as a
// two-byte integer stores 0x2345, yet the text is 74565, the full 0x12345: text comes from the
// wire value, not from the stored one.
const PrimCase kPrimCases[] = {
    {"natural above 65535 keeps low 16 bits, renders all", XdrNatural, XdrStream::kDecode, 5, 2,
     "00010005", "65541", false},
    {"integer sign-extends", XdrInteger, XdrStream::kEncode, 0xFFFE, 2, "fffffffe", "-2", false},
    {"integer keeps low 16 bits", XdrInteger, XdrStream::kDecode, 0x2345, 2, "00012345", "74565",
     false},
    {"short integer from 255", XdrShortInteger, XdrStream::kDecode, 0xFF, 1, "000000ff", "255",
     false},
    {"short natural keeps low 8 bits", XdrShortNatural, XdrStream::kDecode, 0, 1, "00000100",
     "256", false},
    {"boolean 256 renders false", XdrBoolean, XdrStream::kEncode, 256, 4, "00000100", "false",
     false},
    {"boolean 1 renders true", XdrBoolean, XdrStream::kDecode, 1, 4, "00000001", "true", false},
    {"long integer negative", XdrLongInteger, XdrStream::kDecode, 0xFFFFFFFF, 4, "ffffffff", "-1",
     false},
    {"UINT is signed", XdrUINT, XdrStream::kDecode, 0xFFFFFFFE, 4, "fffffffe", "-2", false},
    {"long natural", XdrLongNatural, XdrStream::kDecode, 0xFFFFFFFF, 4, "ffffffff", "4294967295",
     false},
    {"enum writes no text", XdrEnum, XdrStream::kEncode, 7, 4, "00000007", "", false},
    {"float: bytes, no text, newline kept", XdrFloat, XdrStream::kEncode, 0x3F800000, 4,
     "3f800000", "", true},
    {"second name of float", XdrLongNatural2, XdrStream::kDecode, 0x40490FDB, 4, "40490fdb", "",
     true},
};

}  // namespace

TEST(Primitives, Table) {
  for (const PrimCase& c : kPrimCases) {
    SCOPED_TRACE(c.what);
    Bytes wire = FromHex(c.wire);
    // The 0xEE filling makes a byte the encoder failed to write show up in the comparison.
    Bytes buf(4, 0xEE);
    uint8_t mem[4] = {0, 0, 0, 0};
    XdrStream s;
    if (c.op == XdrStream::kEncode) {
      // Copies the low bytes of the value, which relies on a little-endian host: 0xFFFE with width
      // 2 becomes FE FF, the in-memory form of -2.
      std::memcpy(mem, &c.memory, c.memSize);
      s.Reset(XdrStream::kEncode, buf.data(), 4);
      ASSERT_EQ(c.proc(&s, mem), 1);
      EXPECT_EQ(Hex(buf), Hex(wire));
    } else {
      s.Reset(XdrStream::kDecode, wire.data(), 4);
      ASSERT_EQ(c.proc(&s, mem), 1);
      // Starts at zero because just memSize bytes are copied in; the upper bytes must not hold
      // leftovers when compared with c.memory.
      uint32_t got = 0;
      std::memcpy(&got, mem, c.memSize);
      EXPECT_EQ(got, c.memory);
      // mem began as zeros, so a store wider than the type is visible here: writing 00010005 as
      // four bytes would put a 1 in mem[2].
      for (uint32_t i = c.memSize; i < 4; ++i) EXPECT_EQ(mem[i], 0) << "wrote past the value";
    }
    EXPECT_EQ(s.m_nBytesDone, 4);
    // A codec that writes no text leaves the stream's placeholder in place, so an empty
    // expectation maps to "Xml is empty".
    EXPECT_EQ(s.GetXml(), *c.xml ? c.xml : "Xml is empty");
    EXPECT_EQ(s.m_bNewlinePending, c.newlineAfter);
  }
}

TEST(Primitives, FreeModeNoAddressVoidAndLongFloat) {
  XdrStream s;
  s.Reset(XdrStream::kFree, nullptr, 0);
  EXPECT_EQ(XdrLongNatural(&s, nullptr), 1);  // returns before allocating
  EXPECT_EQ(s.m_pRootObject, nullptr);
  uint8_t wire[4] = {0, 0, 0, 9};
  s.Reset(XdrStream::kDecode, wire, 4);
  // The same null address that was left alone in free mode now makes the decoder allocate four
  // bytes for the value 9.
  ASSERT_EQ(XdrLongNatural(&s, nullptr), 1);
  ASSERT_NE(s.m_pRootObject, nullptr);
  EXPECT_EQ(*static_cast<uint32_t*>(s.m_pRootObject), 9u);
  std::free(s.m_pRootObject);
  int x = 0;
  // XdrVoid succeeds and XdrLongFloat refuses under each of these operations, with or without an
  // address.
  for (int32_t op : {0, 1, 2}) {
    s.Reset(op, wire, 4);
    EXPECT_EQ(XdrVoid(&s, nullptr), 1);
    EXPECT_EQ(XdrVoid(&s, &x), 1);
    EXPECT_EQ(XdrLongFloat(&s, nullptr), 0);
    EXPECT_EQ(XdrLongFloat(&s, &x), 0);
  }
}

TEST(Stream, ConstructionResetAndText) {
  XdrStream s;
  EXPECT_EQ(s.GetXml(), "Xml is empty");
  EXPECT_EQ(s.m_nCapacity, 1024);
  // The starting depth of 2 is the reason expected texts here and in the golden tests begin with
  // two tabs.
  EXPECT_EQ(s.m_nDepth, 2);
  EXPECT_TRUE(s.m_bNewlinePending);
  s.BeginElement("a");
  s.WriteText("x");
  EXPECT_EQ(s.GetXml(), "\n\t\t<a>x");
  uint8_t buf[8];
  // Reset onto a new buffer does not clear the text, so the 1 encoded next is appended after "x".
  s.Reset(XdrStream::kEncode, buf, 8);
  uint32_t v = 1;
  ASSERT_EQ(XdrLongNatural(&s, &v), 1);
  s.Reset(XdrStream::kFree, nullptr, 0);
  EXPECT_EQ(s.m_nBytesDone, 0);
  // The depth is still 3 because element "a" was opened and never closed; Reset clears the byte
  // count but not the nesting.
  EXPECT_EQ(s.m_nDepth, 3);
  EXPECT_EQ(s.GetXml(), "\n\t\t<a>x1");  // exactly the bytes written, nothing more
}

TEST(Stream, TransferPastCapacityFailsAndKeepsCount) {
  uint8_t buf[8] = {};
  XdrStream s;
  // The capacity is one less than the real array, so the transfer that has to fail would still
  // stay inside buf if it were carried out.
  s.Reset(XdrStream::kEncode, buf, 7);
  uint32_t v = 0x01020304;
  // The value lies in memory as 04 03 02 01 on a little-endian host; reversing it gives the
  // big-endian wire order checked below.
  ASSERT_EQ(s.TransferReversed(&v, 4), 1);
  EXPECT_EQ(s.TransferReversed(&v, 4), 0);  // one byte too many
  EXPECT_EQ(s.m_nBytesDone, 4);
  EXPECT_EQ(Hex(Bytes(buf, buf + 4)), "01 02 03 04");
  // The refused transfer used up nothing, so the three bytes left of the seven can still be
  // filled.
  ASSERT_EQ(s.Transfer(&v, 3), 1);
  EXPECT_EQ(s.m_nBytesDone, 7);
  s.Reset(XdrStream::kFree, buf, 8);
  EXPECT_EQ(s.Transfer(&v, 1), 0);  // nothing moves in free mode
  // Near the 16-bit limit the sum does not wrap.
  std::vector<uint8_t> big(65535);
  s.Reset(XdrStream::kDecode, big.data(), 65535);
  // Setting the count directly leaves one byte of room. 65534 + 2 is 65536, which would become 0
  // in 16 bits and look as if it fitted.
  s.m_nBytesDone = 65534;
  EXPECT_EQ(s.Transfer(&v, 2), 0);
}

TEST(Composite, SequenceCountsAndBounds) {
  // The rows with count 00010005 carry exactly five elements, so a count cut to 16 bits would
  // decode and return 1. The two long rows sit on either side of the maximum: ten elements pass,
  // eleven fail even though their bytes are present.
  struct Case {
    const char* wire;
    uint32_t max;
    int result;
  } cases[] = {
      {"0000000a" "00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008 "
       "00000009 0000000a", 10, 1},
      {"0000000b" "00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008 "
       "00000009 0000000a 0000000b", 10, 0},
      {"00010005 00000001 00000002 00000003 00000004 00000005", 10, 0},  // never cut to 16 bits
      {"00010005 00000001 00000002 00000003 00000004 00000005", 65535, 0},
      {"00000003 00000001 00000002", 10, 0},  // more elements than bytes
      {"00000000", 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    Bytes wire = FromHex(c.wire);
    XdrStream s;
    s.Reset(XdrStream::kDecode, wire.data(), uint16_t(wire.size()));
    // Both members start with junk, so the null and zero checks after a failure prove that the
    // codec cleared them and did not just leave them alone.
    apixdr::XdrSeq<uint32_t> seq{0xEEEE, reinterpret_cast<uint32_t*>(0x1)};
    EXPECT_EQ(XdrSequence(&s, &seq.elements, &seq.count, c.max, 4, XdrLongNatural), c.result);
    if (!c.result) {
      EXPECT_EQ(seq.elements, nullptr);
      EXPECT_EQ(seq.count, 0);
    }
    // The free pass runs after failed decodes too, and has to accept the null array with count 0
    // that they leave behind.
    s.Reset(XdrStream::kFree, nullptr, 0);
    EXPECT_EQ(XdrSequence(&s, &seq.elements, &seq.count, c.max, 4, XdrLongNatural), 1);
  }
  // Encoding: a null array with a count fails; the rendering has no value lines.
  uint8_t buf[64];
  XdrStream s;
  s.Reset(XdrStream::kEncode, buf, sizeof buf);
  apixdr::XdrSeq<uint32_t> seq{2, nullptr};
  EXPECT_EQ(XdrSequence(&s, &seq.elements, &seq.count, 10, 4, XdrLongNatural), 0);
  uint32_t two[2] = {5, 6};
  seq.elements = two;
  // A new stream, because Reset would keep any text the failed encode had left on s.
  XdrStream e;
  e.Reset(XdrStream::kEncode, buf, sizeof buf);
  ASSERT_EQ(XdrSequence(&e, &seq.elements, &seq.count, 10, 4, XdrLongNatural), 1);
  // When encoding, 5 and 6 run together with no separator and no count, followed by a single
  // newline.
  EXPECT_EQ(e.GetXml(), "56\n");
}

TEST(Composite, Strings) {
  uint8_t buf[64];
  char text[] = "hello";
  char* p = text;
  XdrStream s;
  s.Reset(XdrStream::kEncode, buf, sizeof buf);
  ASSERT_EQ(XdrString(&s, &p, 10), 1);
  // Length 5, the five characters, then three zero bytes that pad the data to a multiple of four:
  // 12 bytes in all.
  EXPECT_EQ(Hex(Bytes(buf, buf + s.m_nBytesDone)), "00 00 00 05 68 65 6c 6c 6f 00 00 00");
  // Decoding with maximum 4 fails before allocating anything.
  Bytes wire(buf, buf + 12);
  XdrStream d;
  d.Reset(XdrStream::kDecode, wire.data(), 12);
  // The junk pointer shows that a failed decode sets the output to null.
  char* out = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(XdrString(&d, &out, 4), 0);
  EXPECT_EQ(out, nullptr);
  // Only the length word was consumed; the check against the maximum comes before any character is
  // read.
  EXPECT_EQ(d.m_nBytesDone, 4);
  // A null string does not encode.
  char* none = nullptr;
  XdrStream n;
  n.Reset(XdrStream::kEncode, buf, sizeof buf);
  EXPECT_EQ(XdrString(&n, &none, 10), 0);
  // Markup characters are escaped; long strings render whole.
  std::string big(2000, 'z');
  big[0] = '&';
  big[1] = '<';
  big[2] = '>';
  // The encoding needs 4 + 2000 bytes and no padding, as 2000 is a multiple of four. The four
  // bytes to spare are handed to the decoder too, which leaves them unread.
  std::vector<uint8_t> wbuf(2008);
  char* bp = big.data();
  XdrStream e;
  e.Reset(XdrStream::kEncode, wbuf.data(), uint16_t(wbuf.size()));
  ASSERT_EQ(XdrString(&e, &bp, 65535), 1);
  XdrStream r;
  r.Reset(XdrStream::kDecode, wbuf.data(), uint16_t(wbuf.size()));
  char* back = nullptr;
  ASSERT_EQ(XdrString(&r, &back, 65535), 1);
  EXPECT_EQ(std::string(back), big);
  // Each escaped character stands for one of the 2000, leaving 1997 plain ones. Escaping affects
  // the text alone: the decoded string above equals the original.
  EXPECT_EQ(r.GetXml(), "&amp;&lt;&gt;" + std::string(1997, 'z'));
  EXPECT_TRUE(WellFormed(r.GetXml()));
  r.Reset(XdrStream::kFree, nullptr, 0);
  EXPECT_EQ(XdrString(&r, &back, 65535), 1);
  EXPECT_EQ(back, nullptr);
}

TEST(Composite, BytesOptionalFixedArrayAndFloatElement) {
  // Variable opaque "abc" renders as 3abc.
  Bytes wire = FromHex("00000003 61626300");
  XdrStream s;
  s.Reset(XdrStream::kDecode, wire.data(), uint16_t(wire.size()));
  apixdr::XdrBytesForm b{};
  ASSERT_EQ(XdrBytes(&s, &b.data, &b.length, 40), 1);
  EXPECT_EQ(s.GetXml(), "3abc");
  s.Reset(XdrStream::kFree, nullptr, 0);
  EXPECT_EQ(XdrBytes(&s, &b.data, &b.length, 40), 1);
  EXPECT_EQ(b.data, nullptr);
  // Length above the maximum, or beyond the bytes received, fails with nothing allocated.
  for (const char* hex : {"00000029 00000000", "00000008 61626300"}) {
    Bytes w = FromHex(hex);
    XdrStream d;
    d.Reset(XdrStream::kDecode, w.data(), uint16_t(w.size()));
    EXPECT_EQ(XdrBytes(&d, &b.data, &b.length, 40), 0) << hex;
    EXPECT_EQ(b.data, nullptr);
  }
  // Optional: absent renders false, present true and the value.
  for (const char* hex : {"00000000", "00000001 0000002a"}) {
    Bytes w = FromHex(hex);
    XdrStream d;
    d.Reset(XdrStream::kDecode, w.data(), uint16_t(w.size()));
    // Starts as junk so that the absent case has to store a null pointer for the check below to
    // hold.
    uint32_t* opt = reinterpret_cast<uint32_t*>(0x1);
    ASSERT_EQ(XdrOptional(&d, &opt, 4, XdrLongNatural), 1) << hex;
    // A four-byte wire holds just the zero flag. The eight-byte one adds 0x2a, rendered as 42
    // right after "true".
    EXPECT_EQ(d.GetXml(), w.size() == 4 ? "false" : "true42");
    EXPECT_EQ(opt != nullptr, w.size() == 8);
    d.Reset(XdrStream::kFree, nullptr, 0);
    EXPECT_EQ(XdrOptional(&d, &opt, 4, XdrLongNatural), 1);
    EXPECT_EQ(opt, nullptr);
  }
  // A float field renders an empty element whose end tag starts a new line.
  Bytes f = FromHex("3f800000");
  XdrStream d;
  d.Reset(XdrStream::kDecode, f.data(), 4);
  float fv = 0;
  d.BeginElement("f");
  // XdrFloat writes no text and leaves the newline pending, as its table rows expect, so
  // EndElement breaks the line before the end tag.
  ASSERT_EQ(XdrFloat(&d, &fv), 1);
  d.EndElement("f");
  EXPECT_EQ(d.GetXml(), "\n\t\t<f>\n\t\t</f>");
  EXPECT_EQ(fv, 1.0f);
  // Fixed arrays: value lines only when decoding.
  Bytes a = FromHex("00000001 00000002");
  uint32_t arr[2] = {};
  XdrStream ad;
  ad.Reset(XdrStream::kDecode, a.data(), 8);
  ASSERT_EQ(XdrFixedArray(&ad, arr, 2, 4, XdrLongNatural), 1);
  EXPECT_EQ(ad.GetXml(), "\n\t\t<value>1</value>\n\t\t<value>2</value>\n");
  uint8_t out[8];
  XdrStream ae;
  ae.Reset(XdrStream::kEncode, out, 8);
  // Encodes the array that the decode above has just filled, so both texts come from the same two
  // values.
  ASSERT_EQ(XdrFixedArray(&ae, arr, 2, 4, XdrLongNatural), 1);
  EXPECT_EQ(ae.GetXml(), "12\n");
}
