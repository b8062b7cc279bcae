// A private folder for one test or benchmark of the port helper: the object link's runtime folder,
// the settings folder (Zindle.ini with the fake device source and the copier's id vid_0abc&pid_0001,
// ports.ini) and the source's device records. Removed by the destructor.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

class ZindleFolder {
 public:
  ZindleFolder() {
    char tmpl[] = "/tmp/zindle-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    std::filesystem::create_directories(dir / "dev");
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("COPIER_SETTINGS_DIR", dir.c_str(), 1);
    Settings("");
    Ports("");
  }
  ~ZindleFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ZindleFolder(const ZindleFolder&) = delete;
  ZindleFolder& operator=(const ZindleFolder&) = delete;

  // Zindle.ini: the fake source, the copier's id as Device1, then extra lines.
  void Settings(const std::string& extra) {
    std::ofstream(dir / "Zindle.ini") << "[Devices]\nSource=fake\nFolder=" << (dir / "dev").string()
                                      << "\n[USB]\nDevice1=vid_0abc&pid_0001\n"
                                      << extra;
  }
  // ports.ini's [Ports] lines ("COM1=/dev/pts/4\n").
  void Ports(const std::string& lines) { std::ofstream(dir / "ports.ini") << "[Ports]\n" << lines; }
  // A device record, written whole (a rename) so that the watcher never sees half of one.
  void Record(const std::string& name, const std::string& text) {
    std::ofstream(dir / "dev" / ".tmp") << text;
    std::filesystem::rename(dir / "dev" / ".tmp", dir / "dev" / name);
  }
  void Remove(const std::string& name) { std::filesystem::remove(dir / "dev" / name); }
  static std::string UsbRecord(const std::string& node, const std::string& product = "0001", bool configured = true) {
    return "subsystem=usb\ndevnode=" + node + "\nvendor=0abc\nproduct=" + product + "\nconfigured=" +
           (configured ? "1" : "0") + "\n";
  }
  // The copier at node comes (a record "copier") or goes.
  void Copier(const std::string& node, bool present) {
    if (present) {
      Record("copier", UsbRecord(node));
    } else {
      Remove("copier");
    }
  }

  std::filesystem::path dir;
};
