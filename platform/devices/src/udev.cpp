// The machine's own devices through libudev: the tty and usb subsystems and a udev monitor.
#include <libudev.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PollThread.h"
#include "platform/devices.h"

namespace devices {

namespace {

// libudev returns null for a missing property or attribute, which std::string cannot be built
// from.
std::string Text(const char* s) { return s ? s : ""; }

// Owns one reference each to the udev context and the monitor. thread_ is declared last, so
// monitor_ and fn_ are ready before the thread can call OnEvent.
class UdevMonitor : public DeviceMonitor {
 public:
  UdevMonitor(udev* u, udev_monitor* m, UsbEventFn fn)
      : udev_(u), monitor_(m), fn_(std::move(fn)),
        thread_(std::make_unique<PollThread>(udev_monitor_get_fd(m), [this] { OnEvent(); })) {}
  ~UdevMonitor() override {
    // The thread is joined first, since it may be inside OnEvent using the monitor. The context
    // goes last.
    thread_.reset();
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }

 private:
  void OnEvent() {
    udev_device* dev = udev_monitor_receive_device(monitor_);
    if (dev == nullptr) return;
    const std::string action = Text(udev_device_get_action(dev));
    // Other actions, such as "bind" or "change", are neither an arrival nor a removal and are
    // dropped.
    if (action == "add" || action == "remove") {
      UsbEvent ev;
      ev.removal = action == "remove";
      // PRODUCT travels with the event, so it can be read after the device is gone. If it does not
      // parse, the event is still passed on, with hasIds false.
      ev.hasIds = ParseUsbProduct(Text(udev_device_get_property_value(dev, "PRODUCT")), &ev.vendor, &ev.product);
      fn_(ev);
    }
    udev_device_unref(dev);
  }

  udev* udev_;
  udev_monitor* monitor_;
  UsbEventFn fn_;
  std::unique_ptr<PollThread> thread_;
};

// Owns the context reference it is given and releases it on destruction.
class UdevSource : public DeviceSource {
 public:
  explicit UdevSource(udev* u) : udev_(u) {}
  ~UdevSource() override { udev_unref(udev_); }

  std::vector<UsbDevice> UsbDevices(std::uint16_t vendor, std::uint16_t product) override {
    std::vector<UsbDevice> out;
    char vid[8], pid[8];
    // sysfs writes the ids as four lower-case hex digits and the match is on text, so 0x4f9 must
    // become "04f9".
    std::snprintf(vid, sizeof vid, "%04x", vendor);
    std::snprintf(pid, sizeof pid, "%04x", product);
    udev_enumerate* e = udev_enumerate_new(udev_);
    if (e == nullptr) return out;
    udev_enumerate_add_match_subsystem(e, "usb");
    // Leaves out the interfaces of a device, which are in the usb subsystem as well.
    udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device");
    udev_enumerate_add_match_sysattr(e, "idVendor", vid);
    udev_enumerate_add_match_sysattr(e, "idProduct", pid);
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
      udev_device* dev = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
      // A device may vanish between the scan and this call.
      if (dev == nullptr) continue;
      const std::string node = Text(udev_device_get_devnode(dev));
      if (!node.empty()) {
        // The attribute is empty while the device has no configuration; "0" counts as not
        // configured too.
        const std::string config = Text(udev_device_get_sysattr_value(dev, "bConfigurationValue"));
        out.push_back(UsbDevice{UsbDeviceId(vendor, product, Text(udev_device_get_sysname(dev))), node,
                                !config.empty() && config != "0"});
      }
      udev_device_unref(dev);
    }
    // The list entries belong to the enumeration, so it is released only after the loop.
    udev_enumerate_unref(e);
    return out;
  }

  std::unique_ptr<DeviceMonitor> WatchUsb(UsbEventFn fn) override {
    // The monitor gets a context of its own: libudev objects are not for use from several threads
    // at once, and the monitor may then outlive this source.
    udev* u = udev_new();
    // "udev" delivers events after udevd has handled them, when the device node is set up. The
    // filter has to be in place before receiving is enabled.
    udev_monitor* m = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
    if (m == nullptr || udev_monitor_filter_add_match_subsystem_devtype(m, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(m) < 0) {
      if (m) udev_monitor_unref(m);
      if (u) udev_unref(u);
      ReportDeviceProblem("the udev monitor cannot start; USB device changes are not seen");
      return nullptr;
    }
    return std::make_unique<UdevMonitor>(u, m, std::move(fn));
  }

 protected:
  // Serial devices: a ttyS port the kernel found a UART behind, or a tty with a device of its own
  // (USB and other serial adapters). Virtual terminals have no device and are left out.
  std::vector<TtyDevice> TtyDevices() override {
    std::vector<TtyDevice> out;
    udev_enumerate* e = udev_enumerate_new(udev_);
    if (e == nullptr) return out;
    udev_enumerate_add_match_subsystem(e, "tty");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
      udev_device* dev = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
      if (dev == nullptr) continue;
      const std::string name = Text(udev_device_get_sysname(dev));
      const std::string node = Text(udev_device_get_devnode(dev));
      if (!node.empty() && udev_device_get_parent(dev) != nullptr) {
        // A prefix test: "ttyS0" matches, "ttyUSB0" does not. The latter is added with uart false,
        // so SerialPorts lists it only through a ports.ini entry.
        if (name.rfind("ttyS", 0) == 0) {
          const char* type = udev_device_get_sysattr_value(dev, "type");
          // The type attribute reads 0 for a port without a UART; such ports are left out
          // entirely.
          if (type != nullptr && std::atoi(type) != 0) out.push_back(TtyDevice{node, true});
        } else {
          out.push_back(TtyDevice{node, false});
        }
      }
      udev_device_unref(dev);
    }
    udev_enumerate_unref(e);
    return out;
  }

 private:
  udev* udev_;
};

}  // namespace

std::unique_ptr<DeviceSource> OpenUdevSource() {
  udev* u = udev_new();
  if (u == nullptr) {
    ReportDeviceProblem("udev cannot be used; no devices are found");
    return nullptr;
  }
  // The source takes over the reference from udev_new.
  return std::make_unique<UdevSource>(u);
}

}  // namespace devices
