/*
 * Implements the framing for both ends and the client side of the device socket. CreateFile
 * connects, exchanges the Open frames and enters the connection in a table under a new number;
 * DeviceIoControl and ReadFile look that number up and hold the connection by shared_ptr while
 * they block. CloseHandle can thus remove the entry from another thread and end the wait by
 * shutting the socket down. The link probe answers from the settings file first and falls back to
 * enumerating devices or testing a local address.
 */
#include "internal.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/profile.h"

namespace usb {

// ---------------------------------------------------------------------------------------------
// Framing
// ---------------------------------------------------------------------------------------------
std::vector<std::uint8_t> EncodeFrame(FrameKind kind, const void* data, std::size_t size) {
  // The length field counts the kind byte but not itself: 3 data bytes give a body of 4 and a
  // frame of 8. The caller keeps size + 1 within kMaxFrameBody, or the receiver rejects the frame.
  std::vector<std::uint8_t> out(5 + size);
  PutLe32(out.data(), static_cast<std::uint32_t>(size + 1));
  out[4] = static_cast<std::uint8_t>(kind);
  if (size) std::memcpy(out.data() + 5, data, size);
  return out;
}

static bool KnownKind(std::uint8_t k) { return k >= 1 && k <= 6; }

long DecodeFrame(const std::uint8_t* data, std::size_t size, Frame* frame) {
  if (size < 4) return 0;
  std::uint32_t body = GetLe32(data);
  // Length and kind are judged as soon as their bytes are there, so a bad header is reported at
  // once instead of waiting for a body that may never come. The output frame is written only when
  // a whole frame is present.
  if (body == 0 || body > kMaxFrameBody) return -1;
  if (size >= 5 && !KnownKind(data[4])) return -1;
  if (size < 4 + static_cast<std::size_t>(body)) return 0;
  frame->kind = static_cast<FrameKind>(data[4]);
  frame->data.assign(data + 5, data + 4 + body);
  return static_cast<long>(4 + body);
}

// Blocks until the socket has taken everything, looping because send may accept only a part. After
// a false result the peer may hold half a frame.
bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

static bool ReadExact(int fd, std::uint8_t* p, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(fd, p + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // A peer that closes in the middle counts as a failure too, so a partial message is never
    // passed on as whole.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadFrame(int fd, Frame* frame) {
  std::uint8_t head[5];
  if (!ReadExact(fd, head, 4)) return false;
  std::uint32_t body = GetLe32(head);
  // Checked before the resize, so a bad length cannot cause a huge allocation: at most 65551 bytes
  // are reserved. After a failure the stream may stand inside a frame, which is why callers shut
  // it down.
  if (body == 0 || body > kMaxFrameBody) return false;
  if (!ReadExact(fd, head + 4, 1) || !KnownKind(head[4])) return false;
  frame->kind = static_cast<FrameKind>(head[4]);
  frame->data.resize(body - 1);
  return body == 1 || ReadExact(fd, frame->data.data(), body - 1);
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // When the credentials cannot be read, the peer counts as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// ---------------------------------------------------------------------------------------------
// Device folder and enumeration
// ---------------------------------------------------------------------------------------------
std::string DeviceFolder() {
  // A variable that is set but empty is treated like a missing one.
  if (const char* d = std::getenv("COPIER_USB_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/copier-usb";
  return "/tmp/copier-usb-" + std::to_string(::getuid());
}

std::string DevicePath(const std::string& interfaceClass, int index) {
  return DeviceFolder() + "/" + interfaceClass + "." + std::to_string(index);
}

// Returns a connected descriptor that the caller owns, or -1. The peer check matters on this side
// too: another user could have made a socket at this path under /tmp.
static int ConnectTo(const std::string& socketPath) {
  sockaddr_un addr{};
  if (socketPath.size() >= sizeof(addr.sun_path)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || !PeerIsSameUser(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> GetDeviceInterfaces(const std::string& interfaceClass) {
  std::vector<std::pair<int, std::string>> found;
  std::string folder = DeviceFolder();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {};
  std::string prefix = interfaceClass + ".";
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string index = name.substr(prefix.size());
    // At most four digits keep the index within 0..9999, well inside what atoi can return.
    if (index.size() > 4 || !std::all_of(index.begin(), index.end(), ::isdigit)) continue;
    std::string path = folder + "/" + name;
    int fd = ConnectTo(path);
    if (fd < 0) continue;  // a stale socket: the device is not present
    ::close(fd);
    found.emplace_back(std::atoi(index.c_str()), path);
  }
  ::closedir(dir);
  // Sorted by number, so index 10 comes after 2; sorting the names would put it before.
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& f : found) paths.push_back(f.second);
  return paths;
}

// ---------------------------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------------------------
namespace {

struct Connection {
  int fd = -1;
  bool isDevice = false;
  std::mutex io;  // one request or read at a time
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

std::mutex g_tableLock;
std::map<HANDLE, std::shared_ptr<Connection>> g_table;
// Numbers are counted up and not handed out again, so a closed handle is not found later under
// someone else's connection. Guarded by g_tableLock.
HANDLE g_nextHandle = 0x100;

std::shared_ptr<Connection> Find(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_tableLock);
  auto it = g_table.find(h);
  return it == g_table.end() ? nullptr : it->second;
}

}  // namespace

HANDLE CreateFile(const std::string& path) {
  std::string socketPath = path;
  std::string pipe;
  // A path ending in ".0\PIPE04" gives the socket path up to ".0" and the pipe "PIPE04". A
  // trailing or second backslash is refused, since an empty pipe name would open the device
  // itself.
  if (std::size_t bs = path.find('\\'); bs != std::string::npos) {
    socketPath = path.substr(0, bs);
    pipe = path.substr(bs + 1);
    if (pipe.empty() || pipe.find('\\') != std::string::npos) return INVALID_HANDLE_VALUE;
  }
  int fd = ConnectTo(socketPath);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  auto conn = std::make_shared<Connection>();
  conn->fd = fd;
  conn->isDevice = pipe.empty();
  Frame reply;
  if (!WriteAll(fd, EncodeFrame(FrameKind::Open, pipe.data(), pipe.size())) || !ReadFrame(fd, &reply) ||
      reply.kind != FrameKind::OpenReply || reply.data.size() != 4 || GetLe32(reply.data.data()) != 0) {
    // The connection is not in the table yet, so its destructor closes the socket here.
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> lock(g_tableLock);
  HANDLE h = g_nextHandle++;
  g_table[h] = std::move(conn);
  return h;
}

bool DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned) {
  if (returned) *returned = 0;
  auto conn = Find(device);
  // The largest input makes a body of 1 + 8 + 65536 = 65545 bytes, which still fits under the cap
  // of 65552.
  if (!conn || !conn->isDevice || inSize > 65536 || (inSize && !in) || (outSize && !out)) return false;
  std::vector<std::uint8_t> body(8 + inSize);
  PutLe32(body.data(), code);
  PutLe32(body.data() + 4, outSize);
  if (inSize) std::memcpy(body.data() + 8, in, inSize);
  // Frames carry no request number, so a reply is matched to its request only by order. Holding
  // the lock over both the write and the read keeps two threads from taking each other's reply.
  std::lock_guard<std::mutex> lock(conn->io);
  Frame reply;
  if (!WriteAll(conn->fd, EncodeFrame(FrameKind::Control, body.data(), body.size())) ||
      !ReadFrame(conn->fd, &reply) || reply.kind != FrameKind::ControlReply || reply.data.size() < 4) {
    ::shutdown(conn->fd, SHUT_RDWR);  // out of step with the device: no later request may use it
    return false;
  }
  std::size_t n = reply.data.size() - 4;
  // A refusal is a complete exchange and leaves the handle usable, unlike the framing failure
  // above. The size check keeps an oversized reply from running past the caller's buffer.
  if (GetLe32(reply.data.data()) != 0 || n > outSize) return false;
  if (n) std::memcpy(out, reply.data.data() + 4, n);
  if (returned) *returned = static_cast<DWORD>(n);
  return true;
}

bool ReadFile(HANDLE pipe, void* buffer, DWORD size, DWORD* read) {
  if (read) *read = 0;
  auto conn = Find(pipe);
  if (!conn || conn->isDevice || (size && !buffer)) return false;
  // Held while the read blocks, so a second reader of the same pipe queues up here.
  std::lock_guard<std::mutex> lock(conn->io);
  Frame frame;
  if (!ReadFrame(conn->fd, &frame) || (frame.kind != FrameKind::Interrupt && frame.kind != FrameKind::Bulk)) {
    ::shutdown(conn->fd, SHUT_RDWR);
    return false;
  }
  // The frame has been taken off the socket whole, so the next read starts at the following
  // message.
  if (frame.data.size() > size) return false;  // overrun: the message is discarded
  if (!frame.data.empty()) std::memcpy(buffer, frame.data.data(), frame.data.size());
  if (read) *read = static_cast<DWORD>(frame.data.size());
  return true;
}

bool CloseHandle(HANDLE handle) {
  std::shared_ptr<Connection> conn;
  {
    // The connection's io lock is deliberately not taken: a blocked reader holds it, and waiting
    // for it would prevent the very shutdown that wakes that reader. Erasing under the table lock
    // lets just one of two closers succeed.
    std::lock_guard<std::mutex> lock(g_tableLock);
    auto it = g_table.find(handle);
    if (it == g_table.end()) return false;
    conn = std::move(it->second);
    g_table.erase(it);
  }
  // Wakes a reader blocked on it; the descriptor closes with the last user.
  ::shutdown(conn->fd, SHUT_RDWR);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Link probe
// ---------------------------------------------------------------------------------------------
static bool IsLocalAddress(const std::string& dotted) {
  // Binding a UDP socket to an address succeeds when the machine owns it. Broadcast and the
  // wildcard are excluded first because bind accepts them as well, and an empty setting already
  // fails in inet_pton.
  in_addr a{};
  if (::inet_pton(AF_INET, dotted.c_str(), &a) != 1 || a.s_addr == INADDR_BROADCAST || a.s_addr == INADDR_ANY)
    return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

DWORD LinkProbe(int ordinal, const std::string& settingsFile) {
  if (ordinal != 1 && ordinal != 2) return 0;
  std::string v = win::GetProfileValue("Pontix", ordinal == 1 ? "USBLink" : "RNDISLink", "auto", settingsFile);
  if (v == "1") return 1;
  if (v == "0") return 0;
  // Reached for "auto", a missing key or any value other than "1" and "0".
  if (ordinal == 1) return GetDeviceInterfaces(kCopierInterfaceClass).empty() ? 0 : 1;
  return IsLocalAddress(win::GetProfileValue("RNDIS", "LaptopIPAddress", "", settingsFile)) ? 1 : 0;
}

bool ChooseLink(int ordinal, const std::string& settingsFile) {
  // If the first write fails the second is not tried. An ordinal other than 1 or 2 sets both links
  // to "0".
  return win::WritePrivateProfileString("Pontix", "USBLink", ordinal == 1 ? "1" : "0", settingsFile.c_str()) &&
         win::WritePrivateProfileString("Pontix", "RNDISLink", ordinal == 2 ? "1" : "0", settingsFile.c_str());
}

}  // namespace usb
