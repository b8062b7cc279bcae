// ONC RPC version 2 call and reply headers, rpcbind GETADDR and universal addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "apixdr/XdrStream.h"

namespace devlink {

inline constexpr uint32_t kRpcMsgCall = 0;
inline constexpr uint32_t kRpcMsgReply = 1;
inline constexpr uint32_t kRpcVersion = 2;
inline constexpr uint32_t kReplyAccepted = 0;
inline constexpr uint32_t kAcceptSuccess = 0;
inline constexpr uint32_t kRpcbindProgram = 100000;
inline constexpr uint32_t kRpcbindVersion = 3;
inline constexpr uint32_t kRpcbindGetAddr = 3;
inline constexpr uint16_t kRpcCallHeaderSize = 40;
inline constexpr uint16_t kRpcReplyHeaderSize = 24;
inline constexpr uint16_t kGetAddrCallSize = 64;
inline constexpr uint16_t kRpcBufferSize = 1024;
inline constexpr size_t kUniversalAddressMax = 100;

struct RpcCallHeader {
  uint32_t xid = 0;
  uint32_t messageType = kRpcMsgCall;
  uint32_t rpcVersion = kRpcVersion;
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
  uint8_t credential[8] = {};
  uint8_t verifier[8] = {};
};

struct RpcReplyHeader {
  uint32_t xid = 0;
  uint32_t messageType = kRpcMsgReply;
  uint32_t replyState = kReplyAccepted;
  uint8_t verifier[8] = {};
  uint32_t acceptState = kAcceptSuccess;
};

bool XdrRpcCallHeader(XdrStream* stream, RpcCallHeader* header);
bool XdrRpcReplyHeader(XdrStream* stream, RpcReplyHeader* header);

// Decoding straight from received bytes (false when fewer bytes than the header).
bool DecodeCallHeader(const uint8_t* bytes, size_t length, RpcCallHeader* header);
bool DecodeReplyHeader(const uint8_t* bytes, size_t length, RpcReplyHeader* header);

// The process's transaction counter (one per RPC layer).
class TransactionCounter {
 public:
  uint32_t Next() { return value_.fetch_add(1, std::memory_order_relaxed); }
  void Reset() { value_.store(0); }

 private:
  std::atomic<uint32_t> value_{0};
};

// Call bytes: the header followed by the already encoded arguments.
std::vector<uint8_t> BuildCall(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure,
                               const uint8_t* args, size_t argsLength);
// The 64-byte GETADDR call.
std::vector<uint8_t> BuildGetAddrCall(uint32_t xid, uint32_t program, uint32_t version);
// An accepted, successful reply, followed by the given result bytes.
std::vector<uint8_t> BuildReply(uint32_t xid, const uint8_t* results = nullptr, size_t resultsLength = 0);
// The GETADDR answer for a port.
std::vector<uint8_t> BuildGetAddrReply(uint32_t xid, uint16_t port, uint16_t ownAddress);
// The universal address of a GETADDR answer (after the 24-byte header); false when undecodable.
bool DecodeUniversalAddress(const uint8_t* bytes, size_t length, std::string* address);

// N.0.L.H with N the PC's own network address.
std::string FormatUniversalAddress(uint16_t port, uint16_t ownAddress);
// L + 256 * H; 0 for anything that is not of that form.
uint16_t ParseUniversalAddress(const char* text);

}  // namespace devlink
