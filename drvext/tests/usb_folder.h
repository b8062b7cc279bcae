// The USB device folder ($COPIER_USB_DIR) of a test or benchmark program: made and named once,
// before main, and removed at exit. Naming it again while a thread of the driver extension reads
// the environment (a timer re-opening the device) could crash the program.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace usbtest {

struct DeviceFolder {
  DeviceFolder() {
    char name[] = "/tmp/copier-usb-test-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    path = name;
    ::setenv("COPIER_USB_DIR", name, 1);
  }
  ~DeviceFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;  // empty when it could not be made
};

inline const DeviceFolder kDeviceFolder;

}  // namespace usbtest
