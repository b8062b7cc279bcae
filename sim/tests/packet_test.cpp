// The simulator's USB device and RNDIS side in process: control requests, datagrams from the PC and
// packets to it, with the bad input that each drops.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "Translate.h"
#include "common/Logger.h"
#include "fake_copier.h"
#include "link/RpcMessages.h"
#include "platform/test_time.h"
#include "sim/Rndis.h"
#include "sim/Usb.h"

using fake::Bytes;
using fake::NetworkPacket;
using fake::RpcCall;
using gavrel::GetBe16;
using gavrel::GetBe32;

namespace {

// Collects log records of the test's own process. The hook captures this, so the destructor
// removes it before the members go away. Tests declare it ahead of the device or link, which are
// therefore destroyed while the hook is still in place.
class Logs {
 public:
  Logs() {
    common::SetLogHook([this](const common::LogRecordView& r) {
      // Records can arrive from a thread other than the test's, so the append here and the read in
      // Take share one lock.
      std::lock_guard<std::mutex> l(lock_);
      text_ += r.info + "\n";
    });
  }
  ~Logs() { common::SetLogHook(nullptr); }
  // Callers count on getting just the records logged since the previous call, which ties a message
  // to the table row that caused it.
  std::string Take() {
    std::lock_guard<std::mutex> l(lock_);
    return std::move(text_);
  }

 private:
  std::mutex lock_;
  std::string text_;
};

constexpr uint32_t kPc = 0x7F00000A, kCopy = 0x7F00000B;

// An IPv4 datagram from the PC to the copy controller (checksum computed unless given).
Bytes Datagram(uint16_t source, uint16_t dest, const Bytes& payload, int checksum = -1, uint32_t from = kPc) {
  // 28 bytes are a 20-byte IPv4 header and an 8-byte UDP header. 0x45 means version 4 with a
  // header of 5 words, and protocol 17 is UDP. The IP total length and header checksum stay zero.
  Bytes d(28, 0);
  d[0] = 0x45;
  d[9] = 17;
  fake::Put32(&d[12], from);
  fake::Put32(&d[16], kCopy);
  fake::Put16(&d[20], source);
  fake::Put16(&d[22], dest);
  fake::Put16(&d[24], static_cast<uint16_t>(8 + payload.size()));
  d.insert(d.end(), payload.begin(), payload.end());
  // Done last, because the checksum covers the ports, length and payload written above, while its
  // own field is still zero. A negative argument asks for the computed value; 0 is stored as it
  // is, which in UDP means that no checksum was sent.
  fake::Put16(&d[26], checksum >= 0 ? static_cast<uint16_t>(checksum)
                                    : gavrel::ComputeUDPChecksum(payload.size(), from, kCopy, &d[20]));
  return d;
}

// Gives a test a fresh packet stack in the copy controller's role with the PC as its peer. It is
// declared before the device or link built on stack.link, and so outlives it.
struct Side {
  sim::PacketStack stack{devlink::NET_ADDR_COPY_CONTROLLER, {devlink::NET_ADDR_PC}};
};

}  // namespace

TEST(SimUsbDevice, ControlRequestsAndTheBadOnes) {
  Logs logs;
  Side side;
  sim::UsbDevice device(side.stack.link, sim::FaultConfig{});
  // Builds a two-byte little-endian length followed by carried zero bytes. The two can disagree:
  // send(100, 40) announces 100 bytes and brings 40. With send(1023, 1023) the prefix makes 1025
  // bytes, one more than the 1024 passed to Control.
  auto send = [](size_t length, size_t carried) {
    Bytes in{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    in.resize(2 + carried, 0);
    return in;
  };
  const Bytes packet = NetworkPacket(3, 1, RpcCall(7, 0x20000004, 1, 0));
  // The high length byte is fixed at 0, so this packet has to stay below 256 bytes.
  Bytes good{static_cast<uint8_t>(packet.size()), 0};
  good.insert(good.end(), packet.begin(), packet.end());
  struct Case {
    const char* what;
    usb::DWORD code;
    Bytes input;
    bool ok;
    const char* log;
  } cases[] = {
      {"device status", usb::IOCTL_KV_GET_DEVICE_STATUS, Bytes(1024, 0xFF), true, ""},
      {"close", usb::IOCTL_KV_CLOSE_DEVICE, Bytes(8, 0), true, ""},
      {"a packet", usb::IOCTL_KV_SEND_ELT_PACKET, good, true, ""},
      {"no length", usb::IOCTL_KV_SEND_ELT_PACKET, Bytes(1, 30), false, "bad packet length"},
      {"shorter than the headers", usb::IOCTL_KV_SEND_ELT_PACKET, send(10, 10), false, "bad packet length"},
      {"longer than the buffer", usb::IOCTL_KV_SEND_ELT_PACKET, send(1023, 1023), false, "bad packet length"},
      {"longer than carried", usb::IOCTL_KV_SEND_ELT_PACKET, send(100, 40), false, "bad packet length"},
      {"unknown code", 0x220040, Bytes(8, 0), false, "unknown control request"},
  };
  for (const Case& c : cases) {
    usb::DeviceServer::ControlResult r = device.Control(c.code, c.input, 1024);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    // find with an empty text succeeds on any log, so the rows with "" check the result alone and
    // the refused rows also check the reason.
    EXPECT_NE(logs.Take().find(c.log), std::string::npos) << c.what;
    if (c.code == usb::IOCTL_KV_GET_DEVICE_STATUS) {
      // The request went in filled with 0xFF, so a 0 here cannot be an echo of the input. Using
      // at() turns a short output into a test failure instead of a read past its end.
      EXPECT_EQ(r.output.at(2), 0) << "ready";
    }
  }

  usb::DeviceServer::ControlResult ping = device.Control(usb::IOCTL_KV_GET_PING_DESCRIPTOR, Bytes(1024, 0), 1024);
  ASSERT_TRUE(ping.ok);
  EXPECT_EQ(ping.output.at(1), 0x12);
  // The shift binds tighter than the OR: byte 2 is the low half of the marker and byte 3 the high
  // half.
  EXPECT_EQ(ping.output.at(2) | ping.output.at(3) << 8, usb::kPingAliveMarker);

  sim::FaultConfig silent;
  // With this fault the ping request itself fails, rather than returning a descriptor with a
  // different marker.
  silent.silentPings = true;
  Side other;
  sim::UsbDevice quiet(other.stack.link, silent);
  EXPECT_FALSE(quiet.Control(usb::IOCTL_KV_GET_PING_DESCRIPTOR, Bytes(1024, 0), 1024).ok);
}

// The device is seen unplugged only once it is gone, so a return made at once serves it afresh,
// round after round.
TEST(SimUsbDevice, SeenUnpluggedOnlyOnceGoneAndServedAgainOnItsReturn) {
  Side side;
  sim::UsbDevice device(side.stack.link, sim::FaultConfig{});
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;
  // Tries a real connection and drops it at once, so the answer comes from the socket and not from
  // the device's own flags.
  auto served = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(addr.sun_path, device.Path().c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    // This call only asks; the loop below waits for Vanished. Yielding instead of sleeping makes
    // the connection attempt follow closely on the change, which would expose a flag raised while
    // the socket still accepts. The deadline turns a hang into a failed assertion.
    device.RequestVanish();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!device.Vanished() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_TRUE(device.Vanished());
    EXPECT_FALSE(served());
    // Called with no pause after the device is seen gone, so nothing left from the old socket may
    // block the new one.
    ASSERT_TRUE(device.Return(&error)) << error;
    EXPECT_TRUE(served());
  }
}

// Frames that break the device socket's framing (here a body over the size cap) close their
// connection with a log record.
TEST(SimUsbDevice, OversizedFramesAreLogged) {
  char folder[] = "/tmp/sim-usb-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // Set before the device is built and started, so that its socket goes into this test's folder.
  setenv("COPIER_USB_DIR", folder, 1);
  Logs logs;
  Side side;
  sim::UsbDevice device(side.stack.link, sim::FaultConfig{});
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, device.Path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Just one body byte follows the announced length, so the refusal has to come from the length
  // and not from a body read in full.
  const uint8_t oversized[] = {0xFF, 0xFF, 0xFF, 0x7F, 1};
  ASSERT_EQ(::send(fd, oversized, sizeof oversized, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof oversized));
  char c[16];
  // Discards whatever arrives until recv reports the end of the connection or an error, which is
  // how the device's close is noticed.
  while (::recv(fd, c, sizeof c, 0) > 0) {
  }
  ::close(fd);
  std::string text;
  // The record may come later than the close, hence the polling. Each Take is appended to text,
  // since a record handed out once does not come back in the next call.
  win::TestWaitUntil([&] { return (text += logs.Take()).find("malformed frame") != std::string::npos; }, 30000,
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
  EXPECT_NE(text.find("malformed frame"), std::string::npos) << text;
  unsetenv("COPIER_USB_DIR");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

TEST(SimRndis, DatagramsFromThePcBecomePacketsOfTheDeviceRole) {
  Logs logs;
  Side side;
  sim::RndisLink link(side.stack.link, sim::RndisSettings{}, sim::FaultConfig{});
  const Bytes getAddr = devlink::BuildGetAddrCall(9, 0x30000008, 1);
  struct Case {
    const char* what;
    Bytes datagram;
    uint16_t sourcePort, destPort;
    // In an RPC call the program number follows the transaction id, message type and RPC version,
    // at byte 12. The GETADDR call carries the program asked about as its first argument, after a
    // 40-byte call header with empty credentials.
    size_t programAt;  // in the payload; 0: none checked
    uint32_t program;
  } cases[] = {
      {"a call to a program", Datagram(0x1005, 0xD001, RpcCall(1, 0x30000004, 1, 2)), 0x1005, 0x1001, 12, 0x20000004},
      {"a call without the offset", Datagram(0xC400, 0xD001, RpcCall(1, 0x20000004, 1, 2)), 0xC400, 0x1001, 12, 0},
      {"beyond the device programs", Datagram(0x1005, 0xD001, RpcCall(1, 0x30000400, 1, 2)), 0x1005, 0x1001, 12, 0},
      {"rpcbind GETADDR", Datagram(0x1006, 50000, getAddr), 0x1006, 111, 40, 0x20000008},
      {"a reply from the PC's rpcbind", Datagram(50000, 0xD002, Bytes(28, 0)), 111, 0x1002, 0, 0},
      {"no checksum", Datagram(0x1005, 0xD001, RpcCall(1, 0x30000004, 1, 2), 0), 0x1005, 0x1001, 12, 0x20000004},
  };
  // Expected mapping: port 0xD001 becomes 0x1001, 50000 becomes 111, and program 0x30000004 loses
  // 0x10000000 to become 0x20000004. A program outside the offset range is still forwarded, but
  // with number 0. The PC's own client ports pass unchanged.
  for (const Case& c : cases) {
    Bytes packet = link.FromPc(c.datagram.data(), c.datagram.size());
    // The 28 bytes of IP and UDP headers give way to 26 bytes of packet headers, and the payload
    // keeps its length.
    ASSERT_EQ(packet.size(), 26 + c.datagram.size() - 28) << c.what;
    EXPECT_EQ(GetBe16(&packet[0]), 3) << c.what;
    EXPECT_EQ(GetBe16(&packet[2]), 1) << c.what;
    EXPECT_EQ(GetBe16(&packet[16]), c.sourcePort) << c.what;
    EXPECT_EQ(GetBe16(&packet[18]), c.destPort) << c.what;
    if (c.programAt != 0) {
      EXPECT_EQ(GetBe32(&packet[26 + c.programAt]), c.program) << c.what;
    }
  }
  EXPECT_EQ(logs.Take(), "");

  Bytes longerUdp = Datagram(0x1005, 0xD001, RpcCall(1, 0x30000004, 1, 2));
  // The checksum is not recomputed after this change, yet the expected message is about the
  // length, so the length has to be checked before the checksum.
  fake::Put16(&longerUdp[24], 100);
  Bytes options = Datagram(0x1005, 0xD001, RpcCall(1, 0x30000004, 1, 2));
  const Bytes headersOnly = Datagram(1, 2, {});
  // A header length of 6 words is 24 bytes, which leaves 4 bytes of options after the fixed 20.
  options[0] = 0x46;
  struct Bad {
    const char* what;
    Bytes datagram;
    const char* log;
  } bad[] = {
      {"shorter than the IP header", Bytes(12, 0x45), "shorter than its headers"},
      {"shorter than the UDP header", Bytes(headersOnly.begin(), headersOnly.begin() + 24), "shorter than its headers"},
      {"UDP length beyond the datagram", longerUdp, "UDP length"},
      {"bad checksum", Datagram(0x1005, 0xD001, RpcCall(1, 0x30000004, 1, 2), 0x1234), "bad checksum"},
      {"IP options", options, "IP options"},
      {"no payload", Datagram(0x1005, 0xD001, {}), "empty datagram"},
      {"not from the PC", Datagram(0x1005, 0xD001, RpcCall(1, 0x30000004, 1, 2), -1, 0x7F00000C), ""},
  };
  for (const Bad& b : bad) {
    // An empty result is how FromPc reports a dropped datagram. The row with a foreign sender
    // expects no particular message, just the drop.
    EXPECT_TRUE(link.FromPc(b.datagram.data(), b.datagram.size()).empty()) << b.what;
    EXPECT_NE(logs.Take().find(b.log), std::string::npos) << b.what;
  }
}

TEST(SimRndis, PacketsToThePcBecomeDatagrams) {
  Logs logs;
  Side side;
  sim::RndisLink link(side.stack.link, sim::RndisSettings{}, sim::FaultConfig{});
  // Skips the 8-byte UDP header and the 24-byte header of an accepted RPC reply to reach the
  // address string.
  auto universal = [](const Bytes& udp) {
    std::string address;
    EXPECT_TRUE(devlink::DecodeUniversalAddress(&udp[8 + 24], udp.size() - 8 - 24, &address));
    return address;
  };
  // ToPc returns the UDP header and payload without an IP header, so the two addresses the
  // checksum also covers are supplied here.
  auto checksumOk = [](const Bytes& udp) {
    return GetBe16(&udp[6]) == gavrel::ComputeUDPChecksum(udp.size() - 8, kCopy, kPc, udp.data());
  };

  // rpcbind's answers: the port at this controller in the standard form; none when unregistered.
  Bytes udp = link.ToPc(NetworkPacket(1, 3, devlink::BuildGetAddrReply(5, 0x1001, 1), 111, 0x1006));
  ASSERT_GE(udp.size(), 8u);
  EXPECT_EQ(GetBe16(&udp[0]), 50000);
  EXPECT_EQ(GetBe16(&udp[2]), 0x1006);
  EXPECT_EQ(GetBe16(&udp[4]), udp.size());
  // The last two numbers are the port's high and low bytes: 0x1001 is announced as 0xD001, and
  // 0xD0 is 208, giving 208.1.
  EXPECT_EQ(universal(udp), "127.0.0.11.208.1");
  EXPECT_TRUE(checksumOk(udp));
  // Port 0 in the reply means unregistered, and it has to stay an empty address rather than be
  // shifted into a port that looks real.
  EXPECT_EQ(universal(link.ToPc(NetworkPacket(1, 3, devlink::BuildGetAddrReply(5, 0, 1), 111, 0x1006))), "");

  // A reply from a program's port; a call to the PC's rpcbind.
  udp = link.ToPc(NetworkPacket(1, 3, Bytes(28, 1), 0x1001, 0xC400));
  EXPECT_EQ(GetBe16(&udp[0]), 0xD001);
  EXPECT_EQ(GetBe16(&udp[2]), 0xC400);
  EXPECT_TRUE(checksumOk(udp));
  udp = link.ToPc(NetworkPacket(1, 3, Bytes(64, 2), 0x1003, 111));
  EXPECT_EQ(GetBe16(&udp[2]), 50000);

  // Fragments of one message leave as one datagram.
  Bytes first = NetworkPacket(1, 3, Bytes(500, 3), 0x1001, 0x1005);
  // The mark in byte 14 makes ToPc hold the 500 bytes and return nothing. The next packet, without
  // the mark, completes the message: 500 + 100 bytes of payload behind one UDP header. Bytes 499
  // and 500 check the seam.
  first[14] = devlink::kTransportTypeFragment;
  EXPECT_TRUE(link.ToPc(first).empty());
  udp = link.ToPc(NetworkPacket(1, 3, Bytes(100, 4), 0x1001, 0x1005));
  ASSERT_EQ(udp.size(), 8u + 600u);
  EXPECT_EQ(udp[8 + 499], 3);
  EXPECT_EQ(udp[8 + 500], 4);
  EXPECT_EQ(logs.Take(), "");

  // What cannot go: too long for the PC's receive buffer; not for the PC.
  first[14] = devlink::kTransportTypeFragment;
  link.ToPc(first);
  // Together the two pieces hold 1000 bytes, where the 600 above still fitted; the whole message
  // is dropped, not cut.
  EXPECT_TRUE(link.ToPc(NetworkPacket(1, 3, Bytes(500, 4), 0x1001, 0x1005)).empty());
  EXPECT_NE(logs.Take().find("too long"), std::string::npos);
  EXPECT_TRUE(link.ToPc(NetworkPacket(1, 1, Bytes(28, 1), 0x1001, 0x1005)).empty());
  EXPECT_NE(logs.Take().find("not for the PC"), std::string::npos);
}

TEST(SimRndis, ProgramOffsetText) {
  // Hexadecimal and decimal are both accepted, and 268435456 equals 0x10000000. 0x100000000 is one
  // past the 32-bit range, and 0x1g is refused because the whole text has to be a number.
  struct Case {
    const char* text;
    bool ok;
    uint32_t offset;
  } cases[] = {{"0x10000000", true, 0x10000000}, {"0", true, 0}, {"268435456", true, 0x10000000},
               {"", false, 0},           {"-1", false, 0}, {"0x100000000", false, 0}, {"0x1g", false, 0}};
  for (const Case& c : cases) {
    uint32_t offset = 7;
    EXPECT_EQ(sim::ParseProgramOffset(c.text, &offset), c.ok) << c.text;
    // After a refusal the test makes no demand on the output value.
    if (c.ok) {
      EXPECT_EQ(offset, c.offset) << c.text;
    }
  }
}
