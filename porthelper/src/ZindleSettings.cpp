/*
 * Turns Zindle.ini into a ZindleSettings. Each value is checked on its own, and a bad one is
 * logged and leaves its default standing, so loading always yields usable settings.
 */
#include "ZindleSettings.h"

#include <cstdlib>
#include <regex>

#include "common/Logger.h"
#include "platform/module_path.h"
#include "platform/profile.h"

std::string SettingsFolder() {
  // A variable that is set but empty counts as unset.
  if (const char* d = std::getenv(kSettingsFolderVariable); d && *d) return d;
  return win::ModuleDirectory();
}

bool ParseUsbDeviceId(const std::string& text, UsbDeviceIds* out) {
  static const std::regex form("vid_([0-9a-f]{4})&pid_([0-9a-f]{4})", std::regex::icase);
  std::smatch m;
  // The whole text must match, and *out is written only after that, so a failed parse keeps the
  // caller's ids. Four hex digits always fit 16 bits.
  if (!std::regex_match(text, m, form)) return false;
  out->vendor = static_cast<std::uint16_t>(std::stoul(m[1].str(), nullptr, 16));
  out->product = static_cast<std::uint16_t>(std::stoul(m[2].str(), nullptr, 16));
  return true;
}

namespace {
void Bad(const std::string& file, const std::string& what) {
  PostLogMessage(LOG_TYPE_ERROR, "Zindle settings: " + what, file);
}
}  // namespace

ZindleSettings LoadZindleSettings(const std::string& file) {
  ZindleSettings s;
  for (std::size_t i = 0; i < s.usbDevices.size(); ++i) {
    const std::string key = "Device" + std::to_string(i + 1);
    const std::string v = win::GetProfileValue("USB", key, "", file);
    // A missing or empty key silently keeps the placeholder ids.
    if (v.empty()) continue;
    if (!ParseUsbDeviceId(v, &s.usbDevices[i])) Bad(file, "[USB] " + key + " is not vid_xxxx&pid_xxxx: " + v);
  }
  std::string ports = win::GetProfileValue("Modems", "Ports", "", file);
  // No leading zero and at most three digits, which keeps std::stoi below in range; COM255 passes,
  // COM07 and COM256 do not.
  static const std::regex portForm("COM([1-9][0-9]{0,2})");
  for (auto& c : ports)
    if (c == ',') c = ' ';
  for (std::size_t pos = 0; pos < ports.size();) {
    const std::size_t start = ports.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    // The last name has no blank after it, so npos is cut to the size. "COM3, COM4" has become
    // "COM3  COM4" and yields the ranges 0 to 4 and 6 to 10.
    const std::size_t end = std::min(ports.find(' ', start), ports.size());
    const std::string name = ports.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(name, m, portForm) && std::stoi(m[1].str()) <= 255) {
      s.modemPorts.push_back(name);
    } else {
      Bad(file, "[Modems] Ports holds " + name + ", not a port COM1 to COM255");
    }
    pos = end;
  }
  const std::string source = win::GetProfileValue("Devices", "Source", "udev", file);
  if (source == "fake") {
    const std::string folder = win::GetProfileValue("Devices", "Folder", "", file);
    // fakeSource is set only together with an absolute folder.
    if (!folder.empty() && folder[0] == '/') {
      s.fakeSource = true;
      s.fakeFolder = folder;
    } else {
      Bad(file, "[Devices] Folder must be an absolute folder for the fake source; udev is used");
    }
  } else if (source != "udev") {
    Bad(file, "[Devices] Source is udev or fake, not " + source + "; udev is used");
  }
  return s;
}
