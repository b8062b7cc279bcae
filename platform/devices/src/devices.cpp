// What both sources share: the serial port naming, problem reports and the USB id texts; and the
// fake source.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "PollThread.h"
#include "platform/devices.h"
#include "platform/serial.h"

namespace devices {

namespace {

std::mutex g_sinkLock;
// Guarded by g_sinkLock. While it is empty, problems go to stderr.
DeviceProblemSink g_sink;

constexpr int kMaxPortNumber = 255;

// An absolute path to a terminal device. A terminal held exclusively by another program
// (EBUSY) is still a terminal.
bool IsTerminalPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  // stat follows links, so a link to a terminal passes. A regular file or folder is turned away
  // here without being opened.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // O_NONBLOCK keeps the open from waiting for a modem's carrier, and O_NOCTTY keeps the terminal
  // from becoming this process's controlling one.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY;
  const bool tty = isatty(fd) != 0;
  close(fd);
  return tty;
}

// At most four digits, so the value fits 16 bits and the cast loses nothing. from_chars takes
// neither "0x" nor a sign. *out is written only on success.
bool ParseHex16(std::string_view text, std::uint16_t* out) {
  if (text.empty() || text.size() > 4) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // The digits must reach the end of the text: "12g" stops at 'g' and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

void SetDeviceProblemSink(DeviceProblemSink sink) {
  std::lock_guard<std::mutex> hold(g_sinkLock);
  g_sink = std::move(sink);
}

// The sink is copied under the lock and called after its release, so a sink may itself report a
// problem or set another sink without a deadlock. A sink that is being replaced can still receive
// a report already under way.
void ReportDeviceProblem(const std::string& text) {
  DeviceProblemSink sink;
  {
    std::lock_guard<std::mutex> hold(g_sinkLock);
    sink = g_sink;
  }
  if (sink) {
    sink(text);
  } else {
    std::fprintf(stderr, "devices: %s\n", text.c_str());
  }
}

// Only the fixed 22 characters go through the buffer; the name is appended afterwards, so its
// length is not limited by it. 0x4f9 and 0x42 with the name "a" give USB\VID_04F9&PID_0042\a.
std::string UsbDeviceId(std::uint16_t vendor, std::uint16_t product, const std::string& name) {
  char text[64];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\", vendor, product);
  return text + name;
}

// "4f9/42/100" has its slashes at 3 and 6, so the vendor is "4f9" and the product "42". The second
// slash may be missing, and what follows it is not checked. On false, *vendor may already have
// been set.
bool ParseUsbProduct(const std::string& text, std::uint16_t* vendor, std::uint16_t* product) {
  const auto a = text.find('/');
  if (a == std::string::npos) return false;
  const auto b = text.find('/', a + 1);
  const std::string_view all(text);
  const std::string_view p = b == std::string::npos ? all.substr(a + 1) : all.substr(a + 1, b - a - 1);
  return ParseHex16(all.substr(0, a), vendor) && ParseHex16(p, product);
}

// Asks the source once for its ttys, then tries the numbers from 1 up to kMaxPortNumber, which
// puts COM10 after COM7.
std::vector<std::string> DeviceSource::SerialPorts() {
  const std::vector<TtyDevice> ttys = TtyDevices();
  std::vector<std::string> names;
  std::set<std::string> reached;
  for (int n = 1; n <= kMaxPortNumber; ++n) {
    const std::string name = "COM" + std::to_string(n);
    const std::string path = win::CommPortDevicePath(name.c_str());
    const std::string uartPath = "/dev/ttyS" + std::to_string(n - 1);
    bool listed = false;
    // The default path (COM10 is /dev/ttyS9) counts only when the source marks that node as a
    // UART. A number without one is passed over silently, or one call could report hundreds of
    // unused ports.
    if (path == uartPath) {
      listed = std::any_of(ttys.begin(), ttys.end(), [&](const TtyDevice& t) { return t.uart && t.devNode == path; });
    } else if (IsTerminalPath(path)) {
      listed = true;
    } else {
      ReportDeviceProblem(name + " names " + path + ", which is not an absolute path to a terminal; not listed");
    }
    if (listed) {
      names.push_back(name);
      reached.insert(path);
    }
  }
  for (const TtyDevice& t : ttys) {
    // Nodes are compared as text with the paths of the listed ports. /dev/ttyS2 with uart=0 ends
    // up here too, because COM3 was not listed for it.
    if (!reached.count(t.devNode)) ReportDeviceProblem("serial device " + t.devNode + " has no port number; not listed");
  }
  return names;
}

// ---------------------------------------------------------------------------------------------
// The fake source
// ---------------------------------------------------------------------------------------------

namespace {

// The ids stay zero in a tty record that gives none; ReadRecord demands both for usb.
struct Record {
  std::string subsystem;
  std::string devNode;
  bool uart = false;
  bool configured = false;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
};

// A record file, or nothing (reported) when it is not one.
std::optional<Record> ReadRecord(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;  // gone meanwhile
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // Refuses an oversized file before parsing it. If the size cannot be had, the count in the loop
  // below decides.
  if (!ec && size > kMaxDeviceRecordBytes) {
    ReportDeviceProblem("device record " + file.filename().string() + ": longer than " +
                        std::to_string(kMaxDeviceRecordBytes) + " bytes; skipped");
    return std::nullopt;
  }
  Record r;
  bool hasVendor = false, hasProduct = false;
  std::string line;
  auto bad = [&](const std::string& why) {
    ReportDeviceProblem("device record " + file.filename().string() + ": " + why + "; skipped");
    return std::nullopt;
  };
  std::size_t read = 0;
  while (std::getline(in, line)) {
    // It may grow while it is read.
    read += line.size() + 1;
    // read counts a newline for each line, even when the last one has none, hence the extra 1: a
    // file of 65536 bytes without a final newline counts as 65537 and still passes.
    if (read > kMaxDeviceRecordBytes + 1) return bad("longer than " + std::to_string(kMaxDeviceRecordBytes) + " bytes");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) return bad("line without '='");
    // Only the first '=' splits, so a value may contain more of them. Unknown keys are ignored,
    // and the last of a repeated key holds.
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "subsystem") {
      r.subsystem = value;
    } else if (key == "devnode") {
      r.devNode = value;
    } else if (key == "uart") {
      r.uart = value == "1";
    } else if (key == "configured") {
      r.configured = value == "1";
    } else if (key == "vendor") {
      if (!ParseHex16(value, &r.vendor)) return bad("bad vendor id");
      hasVendor = true;
    } else if (key == "product") {
      if (!ParseHex16(value, &r.product)) return bad("bad product id");
      hasProduct = true;
    }
  }
  if (r.subsystem != "tty" && r.subsystem != "usb") return bad("no subsystem tty or usb");
  if (r.devNode.empty() || r.devNode[0] != '/') return bad("no absolute devnode");
  // PATH_MAX includes the closing null, so a path has at most PATH_MAX - 1 characters.
  if (r.devNode.size() >= PATH_MAX) return bad("devnode longer than a path can be");
  if (r.subsystem == "usb" && (!hasVendor || !hasProduct)) return bad("no vendor or product id");
  return r;
}

bool IsRecordName(const std::string& name) { return !name.empty() && name[0] != '.'; }

// Turns inotify events on the folder into UsbEvents. A deleted record can no longer be read, so
// known_ keeps the ids by file name. Owns the inotify descriptor.
class FakeMonitor : public DeviceMonitor {
 public:
  FakeMonitor(const std::string& folder, int inotifyFd, UsbEventFn fn)
      : folder_(folder), inotify_(inotifyFd), fn_(std::move(fn)) {
    std::error_code ec;
    // WatchUsb set the watch before this scan, so a record that arrives meanwhile is queued and
    // not lost. Records found here are remembered without calling fn_. The scan ends before the
    // thread starts, so known_ needs no lock.
    for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) Remember(e.path().filename().string());
    thread_ = std::make_unique<PollThread>(inotify_, [this] { OnEvents(); });
  }
  ~FakeMonitor() override {
    // Joins the thread before its descriptor is closed. The monitor must therefore not be
    // destroyed from its own callback, where the thread would join itself.
    thread_.reset();
    close(inotify_);
  }

 private:
  // The ids of a USB record, kept for its removal.
  std::optional<Record> Remember(const std::string& name) {
    if (!IsRecordName(name)) return std::nullopt;
    auto r = ReadRecord(std::filesystem::path(folder_) / name);
    if (r && r->subsystem == "usb") {
      known_[name] = *r;
      return r;
    }
    return std::nullopt;
  }
  // One read can return several events of varying length. Those that do not fit stay queued, and
  // the next poll calls back again.
  void OnEvents() {
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = read(inotify_, buffer, sizeof buffer);
    for (ssize_t off = 0; n > 0 && off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
      // The header plus the padded name leads to the next event; ev still points at the current
      // one.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      const std::string name = ev->len ? ev->name : "";
      // Acts on the close after writing or the rename into the folder, not on creation, when the
      // file would still be empty.
      if (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        if (auto r = Remember(name)) fn_(UsbEvent{false, true, r->vendor, r->product});
      } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
        auto it = known_.find(name);
        if (it != known_.end()) {
          // Copied first, as erase destroys the entry.
          const Record r = it->second;
          known_.erase(it);
          fn_(UsbEvent{true, true, r.vendor, r.product});
        }
      }
    }
  }

  std::string folder_;
  int inotify_;
  UsbEventFn fn_;
  std::map<std::string, Record> known_;
  std::unique_ptr<PollThread> thread_;
};

class FakeSource : public DeviceSource {
 public:
  explicit FakeSource(std::string folder) : folder_(std::move(folder)) {}

  std::vector<UsbDevice> UsbDevices(std::uint16_t vendor, std::uint16_t product) override {
    std::vector<UsbDevice> out;
    for (const auto& [name, r] : Records()) {
      if (r.subsystem == "usb" && r.vendor == vendor && r.product == product) {
        out.push_back(UsbDevice{UsbDeviceId(vendor, product, name), r.devNode, r.configured});
      }
    }
    return out;
  }

  std::unique_ptr<DeviceMonitor> WatchUsb(UsbEventFn fn) override {
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 || inotify_add_watch(fd, folder_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
      if (fd >= 0) close(fd);
      ReportDeviceProblem("cannot watch the device folder " + folder_ + "; device changes are not seen");
      return nullptr;
    }
    // The monitor owns the descriptor from here on.
    return std::make_unique<FakeMonitor>(folder_, fd, std::move(fn));
  }

 protected:
  std::vector<TtyDevice> TtyDevices() override {
    std::vector<TtyDevice> out;
    for (const auto& [name, r] : Records()) {
      if (r.subsystem == "tty") out.push_back(TtyDevice{r.devNode, r.uart});
    }
    return out;
  }

 private:
  // The records in name order, after any stall has passed.
  std::map<std::string, Record> Records() {
    const std::filesystem::path stall = std::filesystem::path(folder_) / ".stall";
    std::error_code ec;
    if (std::filesystem::exists(stall, ec)) {
      const std::filesystem::path stalled = std::filesystem::path(folder_) / ".stalled";
      // Created before the report, so whoever sees the report finds the file there.
      std::ofstream{stalled};
      ReportDeviceProblem("device enumeration stalled");
      while (std::filesystem::exists(stall, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::filesystem::remove(stalled, ec);
    }
    // Only records that changed since the last look are read again.
    std::lock_guard<std::mutex> hold(cacheLock_);
    // Built from the files present now; the swap below thereby drops the entries of deleted
    // records.
    std::map<std::string, Cached> seen;
    std::map<std::string, Record> out;
    for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
      const std::string name = e.path().filename().string();
      struct stat st {};
      if (!IsRecordName(name) || ::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Taken before the file is read: if it changes in between, the next look finds another stamp
      // and reads it again.
      const Stamp stamp{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
      auto known = cache_.find(name);
      // A refused record is cached too, without a value, so its problem is not reported again
      // until the file changes.
      Cached entry = known != cache_.end() && known->second.stamp == stamp ? known->second : Cached{stamp, ReadRecord(e.path())};
      if (entry.record) out.emplace(name, *entry.record);
      seen.emplace(name, std::move(entry));
    }
    cache_.swap(seen);
    return out;
  }

  // What identifies one version of a record file.
  struct Stamp {
    // The inode tells apart a file renamed over the old one, and ctime moves even when mtime is
    // set back.
    ino_t inode;
    off_t size;
    time_t mtime;
    long mtimeNs;
    time_t ctime;
    long ctimeNs;
    bool operator==(const Stamp&) const = default;
  };
  struct Cached {
    Stamp stamp;
    std::optional<Record> record;  // none: not a record (reported when read)
  };

  std::string folder_;
  std::mutex cacheLock_;
  std::map<std::string, Cached> cache_;
};

}  // namespace

std::unique_ptr<DeviceSource> OpenFakeSource(const std::string& folder) {
  std::error_code ec;
  // With an error_code a failing check answers false instead of throwing.
  if (!std::filesystem::is_directory(folder, ec)) {
    ReportDeviceProblem("fake device folder " + folder + " does not exist");
    return nullptr;
  }
  return std::make_unique<FakeSource>(folder);
}

}  // namespace devices
