/*
 * Presents a PacketLinkEnd to the PC as a USB device through a usb::DeviceServer. Packets from the
 * PC arrive as control requests in Control and go on to the link; packets from the link reach
 * ToPc, which announces each in an interrupt report and then sends it as a bulk block. A close
 * fault in either direction unplugs the device, and Return serves it again. vanishLock_ keeps
 * unplugging and returning apart.
 */
#include "sim/Usb.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/Logger.h"
#include "link/Rpc.h"

namespace sim {

namespace {

constexpr uint8_t kPingAnswer = 0x12;
constexpr uint8_t kPacketWaiting = 0x13;
constexpr size_t kEltHeaderSize = 26;    // network and transport headers
constexpr size_t kMaxSendPacket = 1022;  // the send request's buffer less its length field

void Log(const std::string& text, const std::string& detail = std::string()) {
  PostLogMessage(LOG_TYPE_ERROR, "copier-sim usb : " + text, detail);
}

}  // namespace

UsbDevice::UsbDevice(PacketLinkEnd& link, const FaultConfig& faults)
    : link_(link),
      faults_(faults),
      server_(usb::kCopierInterfaceClass, 0,
              [this](usb::DWORD code, const std::vector<uint8_t>& in, usb::DWORD outSize) {
                return Control(code, in, outSize);
              }) {
  server_.SetProblemSink([](const std::string& text) { Log(text); });
  link_.SetCarrier([this](std::vector<uint8_t> packet) { ToPc(std::move(packet)); });
}

UsbDevice::~UsbDevice() {
  {
    std::lock_guard<std::mutex> hold(vanishLock_);
    // The server goes first, so no further control request reaches the link while the carrier is
    // removed.
    server_.Vanish();
  }
  link_.SetCarrier(nullptr);  // also runs the tasks the server posted
}

bool UsbDevice::Start(std::string* error) {
  if (!server_.Start()) {
    *error = "cannot serve the USB device in " + usb::DeviceFolder();
    return false;
  }
  return true;
}

usb::DeviceServer::ControlResult UsbDevice::Control(usb::DWORD code, const std::vector<uint8_t>& in,
                                                    usb::DWORD outSize) {
  usb::DeviceServer::ControlResult r;
  r.output.assign(outSize, 0);  // device status 0: ready
  switch (code) {
    case usb::IOCTL_KV_GET_DEVICE_STATUS:
    case usb::IOCTL_KV_CLOSE_DEVICE:
      break;
    case usb::IOCTL_KV_GET_PING_DESCRIPTOR:
      // The answer fills bytes 1 to 3, so a smaller output buffer is refused.
      if (!faults_.AnswerPings() || outSize < 4) {
        r.ok = false;
        break;
      }
      r.output[1] = kPingAnswer;
      r.output[2] = static_cast<uint8_t>(usb::kPingAliveMarker);
      r.output[3] = static_cast<uint8_t>(usb::kPingAliveMarker >> 8);
      break;
    case usb::IOCTL_KV_SEND_ELT_PACKET: {
      // The length comes first, low byte first: 0x1A 0x00 means 26, the smallest length accepted.
      const size_t length = in.size() >= 2 ? size_t{in[0]} | size_t{in[1]} << 8 : 0;
      // The size test must come first: for fewer than two bytes, in.size() - 2 would wrap to a
      // huge number.
      if (in.size() < 2 || length < kEltHeaderSize || length > kMaxSendPacket || length > in.size() - 2) {
        Log("send request with a bad packet length: refused", devlink::HexDump(in.data(), std::min<size_t>(in.size(), 64)));
        r.ok = false;
        break;
      }
      std::vector<uint8_t> packet(in.begin() + 2, in.begin() + 2 + static_cast<long>(length));
      FaultInjector::Decision d = faults_.Next(packet);
      if (d.kind == FaultInjector::Decision::kClose) {
        // Posted to the link rather than done here, since this runs inside the server's own
        // callback and Vanish shuts that server down.
        RequestVanish();
        r.ok = false;
      } else if (d.kind != FaultInjector::Decision::kDrop) {
        // The request is answered only after the sleep, so the delay holds up the PC's call too.
        if (d.kind == FaultInjector::Decision::kDelay) std::this_thread::sleep_for(std::chrono::milliseconds(d.delayMs));
        link_.Received(std::move(packet));
      }
      break;
    }
    default:
      Log("unknown control request " + std::to_string(code) + ": refused");
      r.ok = false;
  }
  return r;
}

void UsbDevice::ToPc(std::vector<uint8_t> packet) {
  if (vanished_) return;
  FaultInjector::Decision d = faults_.Next(packet);
  if (d.kind == FaultInjector::Decision::kDrop) return;
  if (d.kind == FaultInjector::Decision::kDelay) std::this_thread::sleep_for(std::chrono::milliseconds(d.delayMs));
  // The last two bytes give the packet size, low byte first: 300 becomes 0x2C 0x01.
  const std::vector<uint8_t> report{0, kPacketWaiting, static_cast<uint8_t>(packet.size()),
                                    static_cast<uint8_t>(packet.size() >> 8)};
  server_.SendInterruptReport(report);
  if (d.kind == FaultInjector::Decision::kClose) {
    Vanish();  // announced, never delivered: gone in the middle of the transfer
    return;
  }
  server_.SendBulkBlock(packet);
}

void UsbDevice::RequestVanish() {
  link_.Post([this] { Vanish(); });
}

// Does nothing while the device is plugged in. If the server cannot start, vanished_ stays set and
// the call can be repeated.
bool UsbDevice::Return(std::string* error) {
  std::lock_guard<std::mutex> hold(vanishLock_);
  if (!vanished_) return true;
  if (!server_.Start()) {
    *error = "cannot serve the USB device in " + usb::DeviceFolder();
    return false;
  }
  vanished_ = false;
  return true;
}

void UsbDevice::Vanish() {
  // Seen unplugged only once it is: a return meanwhile would find the old device still served.
  std::lock_guard<std::mutex> hold(vanishLock_);
  // Both directions may ask for the unplugging; the second request finds it done.
  if (vanished_) return;
  Log("the device is unplugged");
  server_.Vanish();
  vanished_ = true;
}

}  // namespace sim
