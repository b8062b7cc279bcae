// Received datagrams through the RNDIS checks and translation, and the same bytes as an
// outgoing payload through the rewrite helpers. The first byte chooses: bit 0 makes the IP
// header and checksum valid so that the input reaches the payload checks; bits 1-2 pick the
// ports of the outgoing pass.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Translate.h"
#include "platform/thread.h"

using namespace gavrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const RndisAddresses a = [] {
    RndisAddresses r;
    r.laptop = "127.0.0.10";
    r.machine = "127.0.0.11";
    r.copyController = "127.0.0.11";
    r.networkController = "127.0.0.12";
    r.copyOffset = "0x10000000";
    return r;
  }();
  std::uint8_t mode = data[0];
  std::vector<std::uint8_t> d(data + 1, data + size);
  if (d.size() > kMaxReceivedDatagram) d.resize(kMaxReceivedDatagram);
  if ((mode & 1) && d.size() >= kIpHeaderSize + kUdpHeaderSize) {
    d[0] = 0x45;
    d[9] = 17;
    PutBe32(&d[12], IpValue(mode & 8 ? a.networkController : a.copyController));
    PutBe32(&d[16], IpValue(a.laptop));
    PutBe16(&d[26], ComputeUDPChecksum(d.size() - 28, GetBe32(&d[12]), GetBe32(&d[16]), &d[20]));
  }
  Identities ids;
  ids.AddReplyType(0x10FF, kMsgGetAddrCall);
  ids.AddReplyType(0x1005, kMsgTftpRrq);
  std::uint8_t elt[kMaxReceivedDatagram];
  TranslateReceivedDatagram(d.data(), d.size(), a, ids, elt, [](const GetAddrReplyResult&, std::uint32_t) {});

  static const std::uint16_t ports[4][2] = {{0x10FF, 50000}, {50000, 0x10FF}, {0x1005, 69}, {0x1005, 0xC400}};
  const auto& pp = ports[(mode >> 1) & 3];
  std::vector<std::uint8_t> p(data + 1, data + size);
  std::size_t n = p.size();
  p.resize(n + 24);
  std::uint32_t procedure = 0, block = 0;
  std::uint32_t kind = DecideMessageType(p.data(), n, pp[0], pp[1], ids, &procedure, &block);
  GetMessageTypeName(kind, procedure, block);
  ConvertRPCProgramNumber(p.data(), n, (mode >> 4) & 1, kind, a);
  ConvertRPCGetPortReply(p.data(), n, kind);
  ConvertRPCGetAddrCall(p.data(), n, p.size(), a.copyController, kind);
  return 0;
}
