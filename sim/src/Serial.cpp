/*
 * Provides the two ends of a simulated serial line and what lies between them. SerialLinkEnd runs
 * the serial driver: outgoing frames are posted to session_ and given to the driver there, and the
 * driver's blocks and send results come back through the same session to the network. Pty makes a
 * pseudo-terminal, and Relay carries frames between two terminal masters with one thread per
 * direction, adding faults, line speed and traffic records. PcLine joins a Pty and a Relay into a
 * PC-side line that can be opened, hung up and opened again.
 */
#include "sim/Serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/Logger.h"
#include "link/SerialLinkDriver.h"

namespace sim {

using devlink::NetworkDataPacket;

SerialLinkEnd::SerialLinkEnd(devlink::NetworkDriverList* list)
    : net_(devlink::kSerialDriverName, devlink::kSerialDriverId, devlink::elt::kMaxRxPacket,
           [this](const uint8_t* frame, uint16_t length, int32_t id) { return Transmit(frame, length, id); }, this,
           list),
      support_(nullptr, this, nullptr) {}

SerialLinkEnd::~SerialLinkEnd() { Close(); }

// A driver already in place is closed first. The new one is published in driver_ only after it has
// opened, so session tasks do not meet a half-opened driver. Success does not set commOk_; that
// waits for the driver's own commOK status.
bool SerialLinkEnd::Open(int port) {
  Close();
  const std::string info =
      "<?xml version=\"1.0\"?>\n<TarnelDoc>\n<kivoConxInfo:ConnectionInfo>\n<machine><Yarro/></machine>\n"
      "<type><serial><port>" + std::to_string(port) +
      "</port></serial></type>\n</kivoConxInfo:ConnectionInfo>\n</TarnelDoc>\n";
  auto driver = std::make_unique<devlink::CVoskSerialDriver>(&support_);
  if (!driver->Open(&info)) return false;
  std::lock_guard<std::mutex> l(lock_);
  driver_ = std::move(driver);
  return true;
}

void SerialLinkEnd::Close() {
  std::unique_ptr<devlink::CVoskSerialDriver> driver;
  {
    std::lock_guard<std::mutex> l(lock_);
    // Taken out under the lock but shut down outside it, so KeepAlive and the session tasks are
    // not held up meanwhile. A Transmit task that runs now finds no driver and reports its frame
    // as failed.
    driver = std::move(driver_);
  }
  if (driver) driver->ShutDownDriver();
  driver.reset();
  // The frames the driver still had will get no status from it: their senders (the transport's
  // endpoints, which send one message at a time) hear of them as failed, or they would wait for ever.
  session_.Post([this] { net_.FailPending(); });
  session_.Drain();
  // Cleared after the driver is destroyed, so a last commOK from it cannot leave the flag set.
  commOk_ = false;
}

bool SerialLinkEnd::KeepAlive(int port) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (driver_ && driver_->IsAlive()) return true;
  }
  // The lock must be released by now, because Open and the Close inside it take it again.
  return Open(port);
}

void SerialLinkEnd::SetNetwork(devlink::Network* network) {
  network_ = network;
  net_.SetNetwork(network);
}

// True means that the frame was accepted, not sent; the outcome follows as a TxStatus with the
// same id. The frame is copied because the task may run after the caller's buffer is gone.
bool SerialLinkEnd::Transmit(const uint8_t* frame, uint16_t length, int32_t id) {
  // Driver calls are made from one thread, as the driver box does.
  session_.Post([this, id, f = std::vector<uint8_t>(frame, frame + length)] {
    bool queued = false;
    {
      std::lock_guard<std::mutex> l(lock_);
      if (driver_) queued = driver_->Send(f.data(), static_cast<uint16_t>(f.size()), id);
    }
    // The driver will report nothing for a frame it did not take, so the failure is told here and
    // the id still gets its answer.
    if (!queued) net_.TxStatus(0, id);
  });
  return true;
}

// Null is refused, while an empty block is accepted and then ignored. The bytes are copied for the
// later task, which uses whichever network is set when it runs.
bool SerialLinkEnd::PostBlockInFromDriver(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr) return false;
  std::vector<uint8_t> block(bytes, bytes + length);
  session_.Post([this, b = std::move(block)] {
    devlink::Network* network = network_.load();
    if (network != nullptr && !b.empty()) network->Notify(NetworkDataPacket::FromBlock(b.data(), b.size()));
  });
  return true;
}

// For the two send results the value is the frame's id, passed on with 1 for done and 0 for
// failed. For the comm status it is the line state, and each reported loss adds to commLosses_.
// Other kinds are accepted without effect.
bool SerialLinkEnd::PostDriverStatus(int32_t kind, int32_t value) {
  switch (kind) {
    case devlink::kDriverStatusComm:
      if (value == devlink::commOK) commOk_ = true;
      if (value == devlink::commLoss) {
        commOk_ = false;
        ++commLosses_;
      }
      break;
    case devlink::kDriverStatusTxDone:
    case devlink::kDriverStatusTxFailed:
      session_.Post([this, kind, value] { net_.TxStatus(kind == devlink::kDriverStatusTxDone ? 1 : 0, value); });
      break;
    default:
      break;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

Pty::~Pty() { Close(); }

bool Pty::Open(std::string* error) {
  Close();
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    *error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
    Close();
    return false;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    *error = "cannot name the pseudo-terminal";
    Close();
    return false;
  }
  path = name;
  // Holding the terminal side open keeps its settings between peers. Without it, reads on the
  // master would fail once the last peer had closed.
  keeper = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (keeper < 0 || tcgetattr(keeper, &t) != 0) {
    *error = "cannot open " + path;
    Close();
    return false;
  }
  cfmakeraw(&t);  // no echo or line editing before the peer sets the line up
  tcsetattr(keeper, TCSANOW, &t);
  // With a non-blocking master a full terminal gives EAGAIN, so WriteAll can look at its stop flag
  // instead of hanging in write.
  int flags = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, flags | O_NONBLOCK);
  return true;
}

void Pty::Close() {
  if (keeper >= 0) ::close(keeper);
  if (master >= 0) ::close(master);
  // The -1 marks make Close repeatable: Open begins with it and the destructor ends with it. The
  // path keeps its old text.
  keeper = master = -1;
}

// Replaces the whole file with one entry, for example "COM3=" and the device path under "[Ports]".
bool WritePortSettings(const std::string& file, int port, const std::string& devicePath, std::string* error) {
  std::ofstream out(file, std::ios::trunc);
  out << "[Ports]\nCOM" << port << "=" << devicePath << "\n";
  if (!out) {
    *error = "cannot write " + file;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

Relay::Relay(int pcMaster, int deviceMaster, const FaultConfig& faults, uint32_t bytesPerSecond)
    : pcMaster_(pcMaster), deviceMaster_(deviceMaster), faults_(faults), bytesPerSecond_(bytesPerSecond) {
  // poll ignores negative descriptors, so without a pipe the threads still run and see a stop
  // after at most one poll timeout when the line is idle.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Relay::~Relay() {
  Stop();
  // Only the wake pipe belongs to the relay; the two masters remain the caller's to close.
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Relay::Start() {
  stop_ = false;
  toDevice_ = std::thread([this] { Run(pcMaster_, deviceMaster_, false); });
  toPc_ = std::thread([this] { Run(deviceMaster_, pcMaster_, true); });
}

// The single byte is never read, so the pipe stays readable and wakes both threads.
void Relay::Stop() {
  stop_ = true;
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  if (toDevice_.joinable()) toDevice_.join();
  if (toPc_.joinable()) toPc_.join();
}

// Marks and wakes but does not join, because Emit calls it from a relay thread, which cannot wait
// for itself.
void Relay::RequestClose() {
  closed_ = true;
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
}

namespace {
// Continues after partial writes. While the terminal is full it waits at most 50 ms at a time, so
// a stop is soon noticed. False means stopped or failed, perhaps with part of the bytes written.
bool WriteAll(int fd, const uint8_t* bytes, size_t n, const std::atomic<bool>& stop) {
  while (n > 0) {
    ssize_t w = ::write(fd, bytes, n);
    if (w > 0) {
      bytes += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (stop) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    } else {
      return false;
    }
  }
  return true;
}
}  // namespace

// Passes on one frame and may sleep on the calling thread, so a delay holds up the later frames of
// the same direction but not those of the other.
void Relay::Emit(int to, bool towardPc, std::vector<uint8_t> frame, std::chrono::steady_clock::time_point& nextFree) {
  using namespace std::chrono;
  const FaultConfig& c = faults_.Config();
  // Tested before the injector is asked, so a silenced ping uses up no fault decision.
  if (towardPc && c.silentPings && frame.size() == 1 && (frame[0] & devlink::elt::kTypeMask) == devlink::elt::kTypePing)
    return;  // the copier keeps quiet on pings
  FaultInjector::Decision d = faults_.Next(frame);
  if (d.kind == FaultInjector::Decision::kClose) {
    RequestClose();
    return;
  }
  if (d.kind == FaultInjector::Decision::kDrop) return;
  if (d.kind == FaultInjector::Decision::kDelay) std::this_thread::sleep_for(milliseconds(d.delayMs));
  // A frame starts now or when the previous one has left the line, whichever is later.
  const auto start = std::max(steady_clock::now(), nextFree);
  auto end = start;
  if (bytesPerSecond_ != 0) {
    // The line is busy from the frame's first byte to its last; the far end acts on the whole frame.
    end = start + nanoseconds(uint64_t{1000000000} * frame.size() / bytesPerSecond_);
    nextFree = end;
    std::this_thread::sleep_until(end);
  }
  if (towardPc) ++framesToPc_;
  WriteAll(to, frame.data(), frame.size(), stop_);
  if (traffic_ != nullptr)  // after the write: the record costs the frame no time
    traffic_->Add({SteadyNs(start), SteadyNs(end), towardPc, KindOf(frame[0]), static_cast<uint32_t>(frame.size())});
}

// Splits the byte stream into ELT frames: one-byte frames (acknowledgements, pings) and data frames
// of flag, length, packet and check byte. A frame left unfinished for a while goes on as it is.
void Relay::Run(int from, int to, bool towardPc) {
  constexpr int kPartialFlushMs = 200;
  std::vector<uint8_t> frame;
  size_t need = 0;
  auto nextFree = std::chrono::steady_clock::now();
  uint8_t buffer[1024];
  while (!stop_ && !closed_) {
    pollfd p[2] = {{from, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, kPartialFlushMs);
    if (r < 0 && errno != EINTR) break;
    // Nothing arrived for 200 ms, so the unfinished frame goes out and the next byte counts as the
    // start of a new one.
    if (r == 0) {
      if (!frame.empty()) Emit(to, towardPc, std::move(frame), nextFree);
      frame.clear();
      need = 0;
      continue;
    }
    if ((p[0].revents & POLLIN) == 0) {
      if (p[0].revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no peer on the terminal yet
      continue;
    }
    // A close in the middle of the buffer also discards the bytes after it.
    for (ssize_t i = 0; i < n && !closed_; ++i) {
      uint8_t b = buffer[i];
      frame.push_back(b);
      if (frame.size() == 1) {
        if ((b & devlink::elt::kTypeMask) != devlink::elt::kTypeData) {
          Emit(to, towardPc, std::move(frame), nextFree);
          // A moved-from vector has no guaranteed content, so it is cleared before reuse.
          frame.clear();
        }
        continue;
      }
      // The length is known from the second byte on. The 3 stands for flag, length and check byte:
      // a 26-byte packet makes a 29-byte frame.
      if (frame.size() == 2) need = static_cast<size_t>(devlink::elt::PacketLength(frame[0], frame[1])) + 3;
      if (frame.size() == need) {
        Emit(to, towardPc, std::move(frame), nextFree);
        frame.clear();
        need = 0;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------

PcLine::PcLine(int deviceMaster, const FaultConfig& faults, uint32_t bytesPerSecond, TrafficLog* traffic,
               std::string linkPath)
    : deviceMaster_(deviceMaster),
      faults_(faults),
      bytesPerSecond_(bytesPerSecond),
      traffic_(traffic),
      linkPath_(std::move(linkPath)) {}

PcLine::~PcLine() { HangUp(); }

// Does nothing if the line is already up. A failed link closes the terminal again, so no half-open
// line remains.
bool PcLine::Open(std::string* error) {
  std::lock_guard<std::mutex> l(lock_);
  if (relay_) return true;
  if (!pty_.Open(error)) return false;
  if (!linkPath_.empty()) {
    // Made beside and renamed over: a PC opening the link meanwhile finds the old or the new one.
    const std::string fresh = linkPath_ + ".new";
    std::error_code ec;
    // A leftover from an earlier run would make create_symlink fail.
    std::filesystem::remove(fresh, ec);
    std::filesystem::create_symlink(pty_.path, fresh, ec);
    if (!ec) std::filesystem::rename(fresh, linkPath_, ec);
    if (ec) {
      *error = "cannot make the link " + linkPath_ + ": " + ec.message();
      pty_.Close();
      return false;
    }
  }
  relay_ = std::make_unique<Relay>(pty_.master, deviceMaster_, faults_, bytesPerSecond_);
  // Set before Start, so the threads have the log from their first frame.
  if (traffic_ != nullptr) relay_->SetTrafficLog(traffic_);
  relay_->Start();
  return true;
}

void PcLine::RequestClose() {
  std::lock_guard<std::mutex> l(lock_);
  if (relay_) relay_->RequestClose();
}

// True after RequestClose or a close fault in the relay, until HangUp removes the relay. The
// request itself leaves the terminal and the link in place.
bool PcLine::CloseRequested() {
  std::lock_guard<std::mutex> l(lock_);
  return relay_ && relay_->Closed();
}

// The threads are joined before the terminal closes, since they still use its master. Joining
// under lock_ cannot deadlock, because the relay threads do not take this lock.
void PcLine::HangUp() {
  std::lock_guard<std::mutex> l(lock_);
  if (!relay_) return;
  relay_->RequestClose();
  relay_->Stop();
  relay_.reset();
  // The link path goes with the terminal: its number may soon be another program's terminal.
  std::error_code ec;
  // Removed only if it is a symbolic link, so another file at that path is left alone.
  if (!linkPath_.empty() && std::filesystem::is_symlink(linkPath_, ec)) std::filesystem::remove(linkPath_, ec);
  pty_.Close();
}

bool PcLine::IsUp() {
  std::lock_guard<std::mutex> l(lock_);
  return relay_ != nullptr;
}

std::string PcLine::Path() {
  std::lock_guard<std::mutex> l(lock_);
  // pty_.path outlives the terminal, so the relay decides whether it still counts.
  return relay_ ? pty_.path : std::string();
}

}  // namespace sim
