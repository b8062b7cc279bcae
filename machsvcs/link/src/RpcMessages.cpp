/*
 * Builds and parses RPC call and reply messages, and the dotted text in which an rpcbind answer
 * carries a port. One field list per header serves both directions, because the mode of the stream
 * decides whether the fields are written or read. The Build functions encode a header, copy out
 * the bytes written and append arguments or results that are already encoded. The Decode functions
 * check the length first and then read the header alone, leaving the body to the caller.
 */
#include "link/RpcMessages.h"

#include <cstdio>
#include <cstring>

#include "apixdr/XdrPrimitives.h"

namespace devlink {
namespace {

// Makes the int result a bool, so that a field list can be chained with && and stops at the first
// field that fails.
bool Word(XdrStream* s, uint32_t* v) { return XdrLongNatural2(s, v) != 0; }

class Encoder {
 public:
  Encoder() { stream_.Reset(XdrStream::kEncode, buffer_, kRpcBufferSize); }
  XdrStream* Stream() { return &stream_; }
  // Copies only the part of the buffer that was written, so the result does not depend on the
  // encoder's lifetime.
  std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(buffer_, buffer_ + stream_.m_nBytesDone); }

 private:
  uint8_t buffer_[kRpcBufferSize] = {};
  XdrStream stream_;
};

}  // namespace

// The order of the fields is their order on the wire: six words of 4 bytes, then 8 bytes of
// credential and 8 of verifier, 40 bytes in all.
bool XdrRpcCallHeader(XdrStream* s, RpcCallHeader* h) {
  return Word(s, &h->xid) && Word(s, &h->messageType) && Word(s, &h->rpcVersion) && Word(s, &h->program) &&
         Word(s, &h->version) && Word(s, &h->procedure) && XdrOpaque(s, h->credential, 8) != 0 &&
         XdrOpaque(s, h->verifier, 8) != 0;
}

bool XdrRpcReplyHeader(XdrStream* s, RpcReplyHeader* h) {
  return Word(s, &h->xid) && Word(s, &h->messageType) && Word(s, &h->replyState) &&
         XdrOpaque(s, h->verifier, 8) != 0 && Word(s, &h->acceptState);
}

// The stream is limited to the header size, so a longer packet is fine and its arguments stay
// unread. The message type is decoded but not judged here; callers compare it themselves.
bool DecodeCallHeader(const uint8_t* bytes, size_t length, RpcCallHeader* h) {
  if (bytes == nullptr || length < kRpcCallHeaderSize) return false;
  XdrStream s;
  s.Reset(XdrStream::kDecode, const_cast<uint8_t*>(bytes), kRpcCallHeaderSize);
  return XdrRpcCallHeader(&s, h);
}

bool DecodeReplyHeader(const uint8_t* bytes, size_t length, RpcReplyHeader* h) {
  if (bytes == nullptr || length < kRpcReplyHeaderSize) return false;
  XdrStream s;
  s.Reset(XdrStream::kDecode, const_cast<uint8_t*>(bytes), kRpcReplyHeaderSize);
  return XdrRpcReplyHeader(&s, h);
}

// Fields not set here keep the defaults of RpcCallHeader. The arguments must already be in XDR
// form, since they are appended unchanged; null or zero length gives a call of the header alone.
std::vector<uint8_t> BuildCall(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                               const uint8_t* args, size_t argsLength) {
  RpcCallHeader h;
  h.xid = xid;
  h.program = program;
  h.version = version;
  h.procedure = procedure;
  Encoder e;
  XdrRpcCallHeader(e.Stream(), &h);
  std::vector<uint8_t> out = e.Bytes();
  if (args != nullptr && argsLength != 0) out.insert(out.end(), args, args + argsLength);
  return out;
}

std::vector<uint8_t> BuildGetAddrCall(uint32_t xid, uint32_t program, uint32_t version) {
  Encoder e;
  Word(e.Stream(), &program);
  Word(e.Stream(), &version);
  uint8_t zero[16] = {};
  XdrOpaque(e.Stream(), zero, sizeof zero);
  std::vector<uint8_t> args = e.Bytes();
  return BuildCall(xid, kRpcbindProgram, kRpcbindVersion, kRpcbindGetAddr, args.data(), args.size());
}

std::vector<uint8_t> BuildReply(uint32_t xid, const uint8_t* results, size_t resultsLength) {
  RpcReplyHeader h;
  h.xid = xid;
  Encoder e;
  XdrRpcReplyHeader(e.Stream(), &h);
  std::vector<uint8_t> out = e.Bytes();
  if (results != nullptr && resultsLength != 0) out.insert(out.end(), results, results + resultsLength);
  return out;
}

std::vector<uint8_t> BuildGetAddrReply(uint32_t xid, uint16_t port, uint16_t ownAddress) {
  Encoder e;
  std::string addr = FormatUniversalAddress(port, ownAddress);
  uint32_t len = static_cast<uint32_t>(addr.size());
  Word(e.Stream(), &len);
  uint8_t body[32] = {};
  std::memcpy(body, addr.data(), addr.size());
  XdrOpaque(e.Stream(), body, static_cast<uint16_t>((addr.size() + 3) & ~size_t{3}));
  std::vector<uint8_t> results = e.Bytes();
  return BuildReply(xid, results.data(), results.size());
}

bool DecodeUniversalAddress(const uint8_t* bytes, size_t length, std::string* address) {
  if (bytes == nullptr || length < 4) return false;
  uint32_t len = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  // The subtraction cannot wrap, as at least 4 bytes were required above. Padding after the text
  // is neither needed nor checked.
  if (len > 65535 || len > length - 4) return false;
  address->assign(reinterpret_cast<const char*>(bytes + 4), len);
  return true;
}

std::string FormatUniversalAddress(uint16_t port, uint16_t ownAddress) {
  char text[20];
  std::snprintf(text, sizeof text, "%u.0.%u.%u", static_cast<unsigned>(ownAddress & 0xFF),
                static_cast<unsigned>(port & 0xFF), static_cast<unsigned>(port >> 8));
  return text;
}

uint16_t ParseUniversalAddress(const char* text) {
  if (text == nullptr) return 0;
  size_t n = std::strlen(text);
  if (n == 0 || n > kUniversalAddressMax) return 0;
  // Fields separated by dots; the third and fourth carry the port's low and high byte.
  unsigned field[4] = {};
  int fieldIndex = 0;
  int digits = 0;
  // The loop includes the terminating zero, so the last field passes the same test for missing
  // digits as one ended by a dot.
  for (size_t i = 0; i <= n; ++i) {
    char c = text[i];
    if (c == '.' || c == '\0') {
      if (fieldIndex >= 2 && digits == 0) return 0;
      if (c == '\0') break;
      if (++fieldIndex > 3) break;  // anything after the fourth field is ignored
      digits = 0;
      continue;
    }
    if (fieldIndex < 2) continue;  // the first two fields are not examined
    // At most three digits keep a field at 999 or below, so it cannot overflow before the test
    // against 255 at the end.
    if (c < '0' || c > '9' || ++digits > 3) return 0;
    field[fieldIndex] = field[fieldIndex] * 10 + static_cast<unsigned>(c - '0');
  }
  if (fieldIndex < 3 || field[2] > 255 || field[3] > 255) return 0;
  return static_cast<uint16_t>(field[2] + 256 * field[3]);
}

}  // namespace devlink
