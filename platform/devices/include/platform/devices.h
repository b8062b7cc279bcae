// Serial ports, modems and USB devices as the port helper asks for them, with a watcher of USB
// arrival and removal. Two sources: the machine's own devices through libudev, and a fake source
// for tests (a folder of device records).
//
// Serial ports are "COM n" names under the serial port mapping of platform/serial: a port whose
// ports.ini entry names an absolute path to a terminal, or, without an entry, /dev/ttyS<n-1> when
// the source shows a real UART there. A serial device that no port number reaches is reported as
// a problem and not listed.
//
// Fake source records: one file per device in the folder (names starting with '.' are not
// records), "key=value" lines:
//   subsystem=tty   devnode=/dev/ttyS3   uart=1            a serial device (uart: a real UART)
//   subsystem=usb   devnode=/dev/bus/usb/001/004   vendor=0abc   product=0123   configured=1
// A record longer than kMaxDeviceRecordBytes, or with a devnode of PATH_MAX characters or more, is
// reported and skipped. Records are read again only when their file changed.
// While a file ".stall" exists in the folder, an enumeration waits for it to go (and shows that
// it waits by a file ".stalled").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devices {

constexpr std::size_t kMaxDeviceRecordBytes = 64u << 10;

struct UsbDevice {
  std::string deviceId;  // "USB\VID_xxxx&PID_xxxx\<name>"
  std::string devNode;   // the device node
  bool configured = false;
};

// One arrival or removal of a USB device. The ids come from the event itself (a removal has no
// attributes left to read); hasIds is false when the event carried none.
struct UsbEvent {
  bool removal = false;
  bool hasIds = false;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
};
using UsbEventFn = std::function<void(const UsbEvent&)>;

// Watches for USB device events until destroyed; the callback runs on the monitor's own thread.
class DeviceMonitor {
 public:
  virtual ~DeviceMonitor() = default;
};

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // "COMn" names of the serial ports, in port-number order.
  std::vector<std::string> SerialPorts();
  // The USB devices with that vendor and product id, in enumeration order.
  virtual std::vector<UsbDevice> UsbDevices(std::uint16_t vendor, std::uint16_t product) = 0;
  // A running watcher, or null when it cannot start (reported as a problem).
  virtual std::unique_ptr<DeviceMonitor> WatchUsb(UsbEventFn fn) = 0;

 protected:
  struct TtyDevice {
    std::string devNode;
    bool uart = false;
  };
  virtual std::vector<TtyDevice> TtyDevices() = 0;
};

// The machine's devices; null when udev cannot be used (reported as a problem).
std::unique_ptr<DeviceSource> OpenUdevSource();
// The records in folder; null when it is not a folder (reported as a problem).
std::unique_ptr<DeviceSource> OpenFakeSource(const std::string& folder);

// Where problems go (unreadable records, unnamed serial devices, a watcher that cannot start).
using DeviceProblemSink = std::function<void(const std::string&)>;
void SetDeviceProblemSink(DeviceProblemSink sink);
void ReportDeviceProblem(const std::string& text);

// "USB\VID_xxxx&PID_xxxx\<name>" (upper-case hex).
std::string UsbDeviceId(std::uint16_t vendor, std::uint16_t product, const std::string& name);
// A udev PRODUCT property "vid/pid/bcd" (hex): false when it is not one.
bool ParseUsbProduct(const std::string& text, std::uint16_t* vendor, std::uint16_t* product);

}  // namespace devices
