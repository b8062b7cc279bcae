// Zindle.ini: the copier's USB device ids, the modem ports and the device source.
//   [USB]      Device1..Device4 = vid_xxxx&pid_xxxx
//   [Modems]   Ports = COM names, separated by blanks or commas
//   [Devices]  Source = udev | fake, Folder = the fake source's folder (absolute)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The folder of the settings files: $COPIER_SETTINGS_DIR, else the program's own folder.
constexpr const char* kSettingsFolderVariable = "COPIER_SETTINGS_DIR";
std::string SettingsFolder();

struct UsbDeviceIds {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  friend bool operator==(const UsbDeviceIds&, const UsbDeviceIds&) = default;
};

struct ZindleSettings {
  // Ids that no device uses.
  std::array<UsbDeviceIds, 4> usbDevices{{{0xFFFF, 0xFFF0}, {0xFFFF, 0xFFF1}, {0xFFFF, 0xFFF2}, {0xFFFF, 0xFFF3}}};
  std::vector<std::string> modemPorts;
  bool fakeSource = false;
  std::string fakeFolder;
};

// Reads the file; a malformed value keeps its default and is logged.
ZindleSettings LoadZindleSettings(const std::string& file);
// "vid_xxxx&pid_xxxx" (either case).
bool ParseUsbDeviceId(const std::string& text, UsbDeviceIds* out);
