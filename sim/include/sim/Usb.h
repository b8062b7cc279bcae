// The USB link of the simulated copier: the copier's USB device (served on a Unix socket by
// platform/usb's device side) carrying the ELT packets of a stack. Packets from the PC come as
// send requests; packets to the PC are announced by an interrupt report and follow as a bulk block.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb.h"
#include "sim/Faults.h"
#include "sim/PacketLink.h"

namespace sim {

class UsbDevice {
 public:
  UsbDevice(PacketLinkEnd& link, const FaultConfig& faults);
  ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // Serves the device (interface 0 of the copier's class); false when its socket cannot be made.
  bool Start(std::string* error);
  const std::string& Path() const { return server_.Path(); }
  // The device is unplugged (from any thread; done on the link's session thread).
  void RequestVanish();
  bool Vanished() const { return vanished_.load(); }
  // The device is plugged in again (from any thread but the link's); false when its socket cannot
  // be made.
  bool Return(std::string* error);

  // The device's answer to one control request (the server's thread).
  usb::DeviceServer::ControlResult Control(usb::DWORD code, const std::vector<uint8_t>& input, usb::DWORD outSize);

 private:
  void ToPc(std::vector<uint8_t> packet);
  void Vanish();

  PacketLinkEnd& link_;
  FaultInjector faults_;
  std::atomic<bool> vanished_{false};
  std::mutex vanishLock_;  // server_'s Vanish
  usb::DeviceServer server_;  // last member: stopped first
};

}  // namespace sim
