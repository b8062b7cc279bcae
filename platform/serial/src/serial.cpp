/*
 * Maps port names to terminal devices, opens them in raw non-blocking mode, and moves bytes with
 * time limits built on event waits. Handles are keys into g_ports, guarded by g_tableLock; each
 * entry shares a Port with the calls now using it. An operation on an open port first takes a
 * PortUse, which counts it in, and CloseCommPort removes the entry, sets the wake event and waits
 * for that count to reach zero before it closes the descriptor. ReadComm and WriteComm differ only
 * in the system call they hand to Transfer, which owns the loop, the deadline and the result
 * codes.
 */
#include "platform/serial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/module_path.h"
#include "platform/profile.h"

namespace win {
namespace {

constexpr int kMaxPortNumber = 255;
constexpr const char* kSettingsSection = "Ports";
constexpr const char* kDefaultSettingsName = "ports.ini";

// Held by shared_ptr from the table and from each PortUse, so the structure outlives its table
// entry while a call still runs. The lock guards active and closing.
struct Port {
  int fd = -1;
  HANDLE readable = nullptr;  // fd events for the waits
  HANDLE writable = nullptr;
  HANDLE wake = nullptr;      // set by CloseCommPort
  std::mutex lock;
  std::condition_variable idle;
  int active = 0;             // calls in progress
  bool closing = false;
  COMMTIMEOUTS timeouts;
  DWORD inQueue = 0;
  DWORD outQueue = 0;
};

std::mutex g_tableLock;
std::map<HCOMM, std::shared_ptr<Port>> g_ports;
// Handles are plain numbers that are never dereferenced: the first port gets 0x5e100, the next
// 0x5e104. Counting on instead of reusing a number makes a stale handle miss in the table rather
// than reach a newer port.
std::uintptr_t g_nextHandle = 0x5e100;
// Guarded by g_tableLock too. Empty selects the default file.
std::string g_settingsFile;

// Holds a port for one call; fails when the handle is unknown or the port is closing.
class PortUse {
 public:
  // The table lock is dropped before the port lock is taken, so a slow port never holds up lookups
  // of others. CloseCommPort may run between the two steps: the copied pointer keeps the Port
  // alive, and the closing flag then turns this call away.
  explicit PortUse(HCOMM h) {
    {
      std::lock_guard<std::mutex> hold(g_tableLock);
      auto it = g_ports.find(h);
      if (it != g_ports.end()) port_ = it->second;
    }
    if (port_) {
      std::lock_guard<std::mutex> hold(port_->lock);
      if (port_->closing) {
        port_.reset();
      } else {
        ++port_->active;
      }
    }
    if (!port_) SetLastError(ERROR_INVALID_HANDLE);
  }
  // The last call out wakes CloseCommPort. The guard is a local, so it unlocks before the member
  // port_ gives up its reference, and the mutex is never destroyed while held.
  ~PortUse() {
    if (!port_) return;
    std::lock_guard<std::mutex> hold(port_->lock);
    if (--port_->active == 0) port_->idle.notify_all();
  }
  PortUse(const PortUse&) = delete;
  PortUse& operator=(const PortUse&) = delete;
  Port* operator->() const { return port_.get(); }
  explicit operator bool() const { return port_ != nullptr; }

 private:
  std::shared_ptr<Port> port_;
};

// Folds errno values into the few codes callers tell apart; one that is not listed becomes
// ERROR_GEN_FAILURE.
DWORD ErrorFromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
      return ERROR_ACCESS_DENIED;
    case EWOULDBLOCK:
      return ERROR_SHARING_VIOLATION;
    case EIO:
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Returns 0 for whatever is not a valid name, which works because port numbers start at 1.
// "\\.\COM12" loses its four-character prefix, and the digits then give 1 and 1 * 10 + 2 = 12.
int PortNumber(const char* name) {
  if (name == nullptr) return 0;
  std::string_view n(name);
  if (n.starts_with("\\\\.\\")) n.remove_prefix(4);
  // "COM" with one to three digits is 4 to 6 characters, so the number below stays under 1000 and
  // cannot overflow.
  if (n.size() < 4 || n.size() > 6) return 0;
  if ((n[0] != 'C' && n[0] != 'c') || (n[1] != 'O' && n[1] != 'o') || (n[2] != 'M' && n[2] != 'm')) return 0;
  int number = 0;
  for (char c : n.substr(3)) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  // A leading zero is refused, so "COM01" is not a second spelling of "COM1". "COM256" passes the
  // length test and fails here.
  if (n[3] == '0' || number < 1 || number > kMaxPortNumber) return 0;
  return number;
}

struct SpeedEntry {
  DWORD baud;
  speed_t speed;
};
constexpr SpeedEntry kSpeeds[] = {{110, B110},       {300, B300},       {600, B600},       {1200, B1200},
                                  {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
                                  {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}};

// Raises or drops a modem line; a device without modem lines (a pseudo-terminal) is left alone.
void SetModemLine(int fd, int line, bool on) {
  // These requests touch only the bits passed in, so changing DTR leaves RTS as it was.
  if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) != 0) {
    // ENOTTY / EINVAL: no modem lines on this device.
  }
}

// The steady clock keeps a limit unaffected by changes to the system time.
std::chrono::steady_clock::time_point Deadline(DWORD timeoutMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Rounds down to whole milliseconds. The clamp matters because a negative count cast to the
// unsigned DWORD would become a very long wait.
DWORD Remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
}

// One read or write loop: moves bytes while the fd is ready, waits otherwise.
template <typename Move>
DWORD Transfer(HCOMM h, DWORD size, DWORD* transferred, DWORD timeoutMs, bool wakeOnMessage, bool reading,
               Move move) {
  // The count is kept locally and copied out at the end, so transferred may be null. It is zeroed
  // first so that a bad handle also reports no bytes moved.
  DWORD done = 0;
  if (transferred) *transferred = 0;
  PortUse port(h);
  if (!port) return COMM_IO_FAILED;
  // With INFINITE the deadline is a filler that is never consulted: the wait below is given
  // INFINITE itself.
  const auto deadline = Deadline(timeoutMs == INFINITE ? 0 : timeoutMs);
  // The order fixes the meaning of the wait results below: index 0 is the close, 1 the descriptor,
  // and 2, one past the array, a posted message.
  HANDLE waits[2] = {port->wake, reading ? port->readable : port->writable};
  DWORD result = COMM_IO_DONE;
  while (done < size) {
    // Moving comes before waiting, so bytes that are ready are taken even with a limit of 0, and
    // the messages and the clock are looked at only once the line has nothing to give.
    ssize_t n = move(port->fd, done, size - done);
    if (n > 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    // With VMIN at 1, a non-blocking read of an idle line fails with EAGAIN, so a count of 0 means
    // the other end hung up.
    if (n == 0 && reading) {
      SetLastError(ERROR_BROKEN_PIPE);
      result = COMM_IO_FAILED;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLastError(ErrorFromErrno(errno));
      result = COMM_IO_FAILED;
      break;
    }
    MSG msg;
    // Catches a message that was queued before the wait began. PM_NOREMOVE leaves it for the
    // caller's own message loop.
    if (wakeOnMessage && PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      result = COMM_IO_MESSAGE;
      break;
    }
    const DWORD wait = timeoutMs == INFINITE ? INFINITE : Remaining(deadline);
    DWORD w = wakeOnMessage ? MsgWaitForMultipleObjectsEx(2, waits, wait, QS_ALLPOSTMESSAGE, MWMO_INPUTAVAILABLE)
                            : WaitForMultipleObjects(2, waits, false, wait);
    if (w == WAIT_OBJECT_0) {
      SetLastError(ERROR_OPERATION_ABORTED);
      result = COMM_IO_FAILED;
      break;
    }
    if (w == WAIT_OBJECT_0 + 2) {
      result = COMM_IO_MESSAGE;
      break;
    }
    if (w == WAIT_TIMEOUT) {
      // One last try: the line may have become ready just as the limit ran out.
      n = move(port->fd, done, size - done);
      if (n > 0) {
        done += static_cast<DWORD>(n);
        // Late bytes do not end the call by themselves. If more are still wanted, the loop goes on
        // with a remaining time of 0 until the line runs dry.
        continue;
      }
      SetLastError(ERROR_TIMEOUT);
      result = COMM_IO_TIMEOUT;
      break;
    }
    // Only the descriptor's event leads back to another move. Other results end the call, with the
    // last error as the wait left it.
    if (w != WAIT_OBJECT_0 + 1) {
      result = COMM_IO_FAILED;
      break;
    }
  }
  if (transferred) *transferred = done;
  return result;
}

}  // namespace

void SetCommPortSettingsFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_tableLock);
  g_settingsFile = path;
}

std::string CommPortDevicePath(const char* portName) {
  const int number = PortNumber(portName);
  if (number == 0) return {};
  std::string file;
  {
    std::lock_guard<std::mutex> hold(g_tableLock);
    file = g_settingsFile;
  }
  // With no setting for it, "COM7" yields /dev/ttyS6, since device numbers start at 0.
  if (file.empty()) file = ModuleDirectory() + "/" + kDefaultSettingsName;
  const std::string key = "COM" + std::to_string(number);
  return GetProfileValue(kSettingsSection, key, "/dev/ttyS" + std::to_string(number - 1), file);
}

HCOMM OpenCommPort(const char* portName) {
  const std::string path = CommPortDevicePath(portName);
  // An invalid port name arrives here as an empty path, so one test covers both a bad name and a
  // relative device path.
  if (path.empty() || path[0] != '/') {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // O_NOCTTY keeps the device from becoming the process's controlling terminal, and O_NONBLOCK
  // also stops open from waiting for a carrier.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  struct stat st {};
  // Checks the descriptor rather than the path, so the answer is about the very object that was
  // opened.
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // Taken before the line settings are touched, so a refused open leaves the holder's settings
  // alone. The errno is saved because close may overwrite it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    SetLastError(e == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrorFromErrno(e));
    return nullptr;
  }
  // Later opens now fail with EBUSY, reported as ERROR_ACCESS_DENIED. A privileged process can
  // still open the device and is then stopped by the flock above, with ERROR_SHARING_VIOLATION.
  ioctl(fd, TIOCEXCL);
  termios tio{};
  if (tcgetattr(fd, &tio) == 0) {
    cfmakeraw(&tio);
    // CLOCAL ignores the modem status lines, so a cable without carrier still works; CREAD enables
    // the receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
  }
  auto port = std::make_shared<Port>();
  port->fd = fd;
  port->readable = CreateFdEvent(fd, POLLIN);
  port->writable = CreateFdEvent(fd, POLLOUT);
  port->wake = CreateEvent(true, false);
  if (!port->readable || !port->writable || !port->wake) {
    if (port->readable) CloseHandle(port->readable);
    if (port->writable) CloseHandle(port->writable);
    if (port->wake) CloseHandle(port->wake);
    ioctl(fd, TIOCNXCL);
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(g_tableLock);
  auto h = reinterpret_cast<HCOMM>(g_nextHandle);
  g_nextHandle += 4;
  g_ports.emplace(h, std::move(port));
  return h;
}

// Erasing the entry under the table lock lets just one of several closers win and makes new calls
// fail at once. Calls that had already copied the pointer are either turned away by closing or
// counted in active.
bool CloseCommPort(HCOMM h) {
  std::shared_ptr<Port> port;
  {
    std::lock_guard<std::mutex> hold(g_tableLock);
    auto it = g_ports.find(h);
    if (it == g_ports.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    port = std::move(it->second);
    g_ports.erase(it);
  }
  std::unique_lock<std::mutex> hold(port->lock);
  port->closing = true;
  SetEvent(port->wake);
  // The wait releases the port lock, which the leaving calls need to count themselves out. Closing
  // the descriptor earlier could let its number be reused by another open while a call is still
  // reading from it.
  port->idle.wait(hold, [&] { return port->active == 0; });
  CloseHandle(port->readable);
  CloseHandle(port->writable);
  CloseHandle(port->wake);
  // Exclusive mode belongs to the terminal, not to the descriptor, and could outlast this close
  // while something else keeps the terminal alive, as the master end does for a pseudo-terminal.
  ioctl(port->fd, TIOCNXCL);
  close(port->fd);
  port->fd = -1;
  return true;
}

bool SetupComm(HCOMM h, DWORD inQueue, DWORD outQueue) {
  PortUse port(h);
  if (!port) return false;
  port->inQueue = inQueue;
  port->outQueue = outQueue;
  return true;
}

bool PurgeComm(HCOMM h, DWORD flags) {
  PortUse port(h);
  if (!port) return false;
  const bool rx = (flags & PURGE_RXCLEAR) != 0;
  const bool tx = (flags & PURGE_TXCLEAR) != 0;
  // Abort flags alone succeed without touching the queues.
  if (!rx && !tx) return true;
  if (tcflush(port->fd, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  return true;
}

bool GetCommProperties(HCOMM h, COMMPROP* properties) {
  PortUse port(h);
  if (!port) return false;
  if (properties == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  properties->dwMaxBaud = 230400;
  properties->dwProvCapabilities = PCF_INTTIMEOUTS | PCF_TOTALTIMEOUTS;
  properties->dwCurrentRxQueue = port->inQueue;
  properties->dwCurrentTxQueue = port->outQueue;
  return true;
}

bool GetCommState(HCOMM h, DCB* dcb) {
  PortUse port(h);
  if (!port) return false;
  termios tio{};
  if (dcb == nullptr || tcgetattr(port->fd, &tio) != 0) {
    SetLastError(dcb == nullptr ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno));
    return false;
  }
  *dcb = DCB{};
  const speed_t speed = cfgetospeed(&tio);
  // A speed outside the table leaves BaudRate at the 0 it was just reset to.
  for (const auto& s : kSpeeds) {
    if (s.speed == speed) dcb->BaudRate = s.baud;
  }
  switch (tio.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    default: dcb->ByteSize = 8; break;
  }
  dcb->Parity = (tio.c_cflag & PARENB) == 0 ? NOPARITY : (tio.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  dcb->StopBits = (tio.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
  dcb->fParity = (tio.c_iflag & INPCK) != 0;
  dcb->fOutxCtsFlow = (tio.c_cflag & CRTSCTS) != 0;
  // Under hardware flow control the driver moves RTS itself, so the line's momentary level is not
  // reported as a setting.
  dcb->fRtsControl = dcb->fOutxCtsFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
  dcb->fOutX = (tio.c_iflag & IXON) != 0;
  dcb->fInX = (tio.c_iflag & IXOFF) != 0;
  int lines = 0;
  if (ioctl(port->fd, TIOCMGET, &lines) == 0) {
    dcb->fDtrControl = (lines & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    if (!dcb->fOutxCtsFlow) dcb->fRtsControl = (lines & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  }
  return true;
}

bool SetCommState(HCOMM h, const DCB* dcb) {
  PortUse port(h);
  if (!port) return false;
  const SpeedEntry* speed = nullptr;
  if (dcb != nullptr) {
    for (const auto& s : kSpeeds) {
      if (s.baud == dcb->BaudRate) speed = &s;
    }
  }
  // Everything is checked before the device is touched, so a refused DCB changes nothing. CRTSCTS
  // switches both directions together, hence the last test: CTS flow control with
  // RTS_CONTROL_ENABLE is refused, as is RTS handshake without CTS.
  if (dcb == nullptr || speed == nullptr || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > EVENPARITY ||
      (dcb->StopBits != ONESTOPBIT && dcb->StopBits != TWOSTOPBITS) || dcb->fErrorChar || dcb->fNull ||
      dcb->fOutxDsrFlow || dcb->fDsrSensitivity || dcb->fDtrControl == DTR_CONTROL_HANDSHAKE ||
      dcb->fOutxCtsFlow != (dcb->fRtsControl == RTS_CONTROL_HANDSHAKE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  termios tio{};
  if (tcgetattr(port->fd, &tio) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  // Must precede the flags below: it sets eight data bits and clears PARENB and IXON, which would
  // undo the caller's choices.
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // The range check above keeps the index within 0 to 3; a ByteSize of 7 picks entry 2, CS7.
  tio.c_cflag |= kSizes[dcb->ByteSize - 5];
  if (dcb->Parity != NOPARITY) tio.c_cflag |= PARENB | (dcb->Parity == ODDPARITY ? PARODD : 0);
  if (dcb->StopBits == TWOSTOPBITS) tio.c_cflag |= CSTOPB;
  if (dcb->fOutxCtsFlow) tio.c_cflag |= CRTSCTS;
  if (dcb->fParity && dcb->Parity != NOPARITY) tio.c_iflag |= INPCK;
  if (dcb->fOutX) tio.c_iflag |= IXON;
  if (dcb->fInX) tio.c_iflag |= IXOFF;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed->speed);
  cfsetospeed(&tio, speed->speed);
  if (tcsetattr(port->fd, TCSANOW, &tio) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  SetModemLine(port->fd, TIOCM_DTR, dcb->fDtrControl == DTR_CONTROL_ENABLE);
  // Left to the driver when it uses RTS for flow control.
  if (!dcb->fOutxCtsFlow) SetModemLine(port->fd, TIOCM_RTS, dcb->fRtsControl == RTS_CONTROL_ENABLE);
  return true;
}

bool GetCommTimeouts(HCOMM h, COMMTIMEOUTS* timeouts) {
  PortUse port(h);
  if (!port || timeouts == nullptr) return false;
  *timeouts = port->timeouts;
  return true;
}

bool SetCommTimeouts(HCOMM h, const COMMTIMEOUTS* timeouts) {
  PortUse port(h);
  if (!port || timeouts == nullptr) return false;
  port->timeouts = *timeouts;
  return true;
}

DWORD ReadComm(HCOMM h, void* buffer, DWORD size, DWORD* transferred, DWORD timeoutMs, bool wakeOnMessage) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  return Transfer(h, size, transferred, timeoutMs, wakeOnMessage, true,
                  [bytes](int fd, DWORD at, DWORD n) { return read(fd, bytes + at, n); });
}

DWORD WriteComm(HCOMM h, const void* buffer, DWORD size, DWORD* transferred, DWORD timeoutMs,
                bool wakeOnMessage) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  return Transfer(h, size, transferred, timeoutMs, wakeOnMessage, false,
                  [bytes](int fd, DWORD at, DWORD n) { return write(fd, bytes + at, n); });
}

bool FlushCommBuffers(HCOMM h, DWORD timeoutMs) {
  PortUse port(h);
  if (!port) return false;
  const auto deadline = Deadline(timeoutMs == INFINITE ? 0 : timeoutMs);
  // The writable event tells of room in the buffer, not of an empty one, so the queue length is
  // polled. The wait on the wake event is also the 1 ms pause between polls. The queue is looked
  // at before the clock, so an empty buffer succeeds even with a limit of 0.
  for (;;) {
    int queued = 0;
    if (ioctl(port->fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
    if (timeoutMs != INFINITE && Remaining(deadline) == 0) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    if (WaitForSingleObject(port->wake, 1) == WAIT_OBJECT_0) {
      SetLastError(ERROR_OPERATION_ABORTED);
      return false;
    }
  }
}

}  // namespace win
