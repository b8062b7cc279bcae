/*
 * Serves one device interface on a Unix socket. A single poll thread accepts clients, gathers
 * their bytes into frames and answers opens and control requests, while pushes arrive on the
 * callers' threads. Replies and pushes both go through Send, which queues under the connection's
 * outLock, writes what the socket takes at once and leaves the rest to the poll thread.
 * Connections are held by shared_ptr, so a descriptor stays open until the last poll round or push
 * that uses it has let go.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "internal.h"

namespace usb {

namespace {

// Bytes that may wait for one client; a client that lets more pile up is closed.
constexpr std::size_t kMaxQueuedBytes = 16 * (4 + kMaxFrameBody);
// The most reply output a control request may ask for: a reply frame holds no more.
constexpr std::size_t kMaxControlOutput = kMaxFrameBody - 5;

// The descriptor is closed in the destructor and not in Drop, so its number cannot be reused by a
// new socket while another thread still holds this Conn. The input buffer has no lock because the
// poll thread alone touches it.
struct Conn {
  int fd = -1;
  bool opened = false;  // opened and pipe: under the server's lock
  std::string pipe;     // "" = the device
  std::vector<std::uint8_t> in;
  std::mutex outLock;              // out and closed
  std::vector<std::uint8_t> out;   // written when the socket takes it
  bool closed = false;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }

  // Writes what the socket takes now (outLock held); false when the connection is broken.
  bool Flush() {
    std::size_t done = 0;
    while (done < out.size()) {
      // MSG_DONTWAIT keeps a full socket from blocking the caller while it holds outLock;
      // MSG_NOSIGNAL turns a write to a gone peer into an error instead of a SIGPIPE that would
      // end the process.
      ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done));
    return true;
  }
  // Decides whether poll asks for POLLOUT. Asking with an empty queue would make poll return at
  // once, round after round, since an idle socket is writable.
  bool Waiting() {
    std::lock_guard<std::mutex> g(outLock);
    return !closed && !out.empty();
  }
  bool Closed() {
    std::lock_guard<std::mutex> g(outLock);
    return closed;
  }
};

}  // namespace

struct DeviceServer::Impl {
  std::string interfaceClass;
  int index = 0;
  ControlHandler handler;
  std::string bulkPipe, interruptPipe;
  ProblemSink problems;

  // This lock and a connection's outLock are not held together: each path releases one before it
  // takes the other. Keep it so, or two threads can deadlock.
  mutable std::mutex lock;  // conns, problems
  std::vector<std::shared_ptr<Conn>> conns;
  int listenFd = -1;
  int wakeFd = -1;  // a new poll round: bytes wait to be written, or the server stops
  std::atomic<bool> stopping{false};
  std::thread thread;

  // The sink is copied and then called without the lock, so it may itself call OpenCount or
  // SetProblemSink. It runs on the poll thread or on a pushing thread.
  void Problem(const std::string& text) {
    ProblemSink sink;
    {
      std::lock_guard<std::mutex> g(lock);
      sink = problems;
    }
    if (sink) sink(text);
  }

  // The eventfd adds up its writes, so several wakes before the poll thread runs end in one read
  // and one new round.
  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wakeFd, &one, sizeof(one));
  }

  // Queues bytes for a client and writes what its socket takes now; the poll thread writes the
  // rest. Never blocks: a client over its bound is closed with a log record. False when closed.
  bool Send(const std::shared_ptr<Conn>& c, const std::vector<std::uint8_t>& bytes) {
    std::size_t waiting = 0;
    bool broken = false, overflow = false;
    {
      std::lock_guard<std::mutex> g(c->outLock);
      if (c->closed) return false;
      waiting = c->out.size();
      // The bound is 16 * 65556 = 1048896 bytes. A message that would pass it is not queued even
      // in part, so the stream never holds a cut frame from here.
      overflow = waiting + bytes.size() > kMaxQueuedBytes;
      if (!overflow) {
        c->out.insert(c->out.end(), bytes.begin(), bytes.end());
        broken = !c->Flush();
        waiting = c->out.size();
      }
    }
    // Reported and dropped only after outLock is released, because Drop takes it again and
    // std::mutex is not recursive.
    if (overflow) {
      Problem("usb device: a client does not read (" + std::to_string(waiting) +
              " bytes waiting), connection closed");
    }
    if (overflow || broken) {
      Drop(c);
      return false;
    }
    // The poll thread may be asleep on a set built without POLLOUT for this client; waking it
    // rebuilds the set.
    if (waiting > 0) Wake();
    return true;
  }

  bool Reply(const std::shared_ptr<Conn>& c, FrameKind kind, const std::vector<std::uint8_t>& body) {
    return Send(c, EncodeFrame(kind, body.data(), body.size()));
  }

  // Handles one frame from a client; false closes the connection.
  bool Handle(const std::shared_ptr<Conn>& conn, const Frame& f) {
    Conn& c = *conn;
    bool opened;
    std::string openPipe;
    {
      std::lock_guard<std::mutex> g(lock);
      opened = c.opened;
      openPipe = c.pipe;
    }
    if (!opened) {
      if (f.kind != FrameKind::Open) return false;
      std::string pipe(f.data.begin(), f.data.end());
      bool known = pipe.empty() || pipe == bulkPipe || pipe == interruptPipe;
      if (known) {
        // Marked open before the client learns it, so that pushes right after reach it.
        std::lock_guard<std::mutex> g(lock);
        c.opened = true;
        c.pipe = pipe;
      }
      // Reply stands first in the &&, so an unknown pipe is answered with status 2 before the
      // false result closes the connection.
      std::vector<std::uint8_t> status(4);
      PutLe32(status.data(), known ? 0 : 2);
      return Reply(conn, FrameKind::OpenReply, status) && known;
    }
    // Once open, a pipe connection may send nothing more, and a device connection only control
    // requests holding at least the code and the output size, 4 bytes each.
    if (!openPipe.empty() || f.kind != FrameKind::Control || f.data.size() < 8) return false;
    DWORD code = GetLe32(f.data.data());
    DWORD outSize = GetLe32(f.data.data() + 4);
    std::vector<std::uint8_t> body(4);
    // The largest reply is 65552 - 5 = 65547 output bytes, after the kind byte and the status. A
    // larger request gets status 1 without reaching the handler, and the connection stays open.
    if (outSize > kMaxControlOutput) {
      Problem("usb device: control request " + std::to_string(code) + " asks for " + std::to_string(outSize) +
              " reply bytes, more than " + std::to_string(kMaxControlOutput) + ": refused");
      PutLe32(body.data(), 1);
      return Reply(conn, FrameKind::ControlReply, body);
    }
    std::vector<std::uint8_t> input(f.data.begin() + 8, f.data.end());
    // Runs on the poll thread with no lock held: the handler may push reports itself, but other
    // clients wait until it returns. An empty handler refuses the request.
    ControlResult r = handler ? handler(code, input, outSize) : ControlResult{false, {}};
    if (r.output.size() > outSize) r.output.resize(outSize);
    PutLe32(body.data(), r.ok ? 0 : 1);
    body.insert(body.end(), r.output.begin(), r.output.end());
    return Reply(conn, FrameKind::ControlReply, body);
  }

  // Sets closed first, so that a Send on another thread queues nothing more, then shuts the socket
  // down and takes the connection off the list. A second Drop of the same connection finds nothing
  // left to erase.
  void Drop(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard<std::mutex> g(c->outLock);
      c->closed = true;
      c->out.clear();
    }
    ::shutdown(c->fd, SHUT_RDWR);
    std::lock_guard<std::mutex> g(lock);
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (*it == c) {
        conns.erase(it);
        break;
      }
    }
  }

  void Run() {
    for (;;) {
      std::vector<std::shared_ptr<Conn>> snapshot;
      {
        std::lock_guard<std::mutex> g(lock);
        snapshot = conns;
      }
      // Slot 0 is the wake descriptor and slot 1 the listener, so snapshot[i] belongs to fds[i +
      // 2]. A client accepted in this round is polled from the next one.
      std::vector<pollfd> fds{{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
      for (auto& c : snapshot) fds.push_back({c->fd, static_cast<short>(POLLIN | (c->Waiting() ? POLLOUT : 0)), 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wakeFd, &count, sizeof(count));
        // Stop sets the flag before it wakes, so the round that reads the wake also sees the flag.
        if (stopping) return;
      }
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          if (!PeerIsSameUser(fd)) {
            Problem("usb device: refused a connection from another user");
            ::close(fd);
          } else {
            auto c = std::make_shared<Conn>();
            c->fd = fd;
            std::lock_guard<std::mutex> g(lock);
            conns.push_back(std::move(c));
          }
        }
      }
      for (std::size_t i = 0; i < snapshot.size(); ++i) {
        if (!fds[i + 2].revents) continue;
        auto& c = snapshot[i];
        if (fds[i + 2].revents & POLLOUT) {
          std::unique_lock<std::mutex> g(c->outLock);
          const bool broken = !c->closed && !c->Flush();
          g.unlock();
          if (broken) {
            Drop(c);
            continue;
          }
        }
        // A hangup also goes on to recv, which hands over bytes still buffered before it returns
        // 0.
        if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::uint8_t buf[4096];
        ssize_t n = ::recv(c->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          Drop(c);
          continue;
        }
        c->in.insert(c->in.end(), buf, buf + n);
        // One recv may bring part of a frame or several. Opening the device takes 5 bytes: with 4
        // of them the decoder returns 0 and the bytes stay in the buffer, and the fifth completes
        // the frame.
        for (;;) {
          Frame f;
          long used = DecodeFrame(c->in.data(), c->in.size(), &f);
          if (used == 0) break;
          if (used < 0 || !Handle(c, f)) {
            if (!c->Closed()) {  // else closed already, with its own record
              Problem(used < 0 ? "usb device: malformed frame, connection closed"
                               : "usb device: unexpected request, connection closed");
              Drop(c);
            }
            break;
          }
          c->in.erase(c->in.begin(), c->in.begin() + used);
        }
      }
    }
  }

  // Targets are copied so that the sends run without the lock, which Drop needs if a send fails.
  bool Push(const std::string& pipe, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::shared_ptr<Conn>> targets;
    {
      std::lock_guard<std::mutex> g(lock);
      for (auto& c : conns)
        if (c->opened && c->pipe == pipe) targets.push_back(c);
    }
    bool any = false;
    // Send stands left of the ||, so each target gets the message even after an earlier one has
    // succeeded.
    for (auto& c : targets) any = Send(c, bytes) || any;
    return any;
  }

  // The thread is joined before the descriptors close, because its poll uses them. Clearing the
  // flag lets Start run a new thread later. After a failed Start there is no thread, and only the
  // descriptors that were made are closed.
  void Stop() {
    if (thread.joinable()) {
      stopping = true;
      Wake();
      thread.join();
      stopping = false;
    }
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard<std::mutex> g(lock);
      all.swap(conns);
    }
    for (auto& c : all) ::shutdown(c->fd, SHUT_RDWR);
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    listenFd = wakeFd = -1;
  }
};

DeviceServer::DeviceServer(std::string interfaceClass, int index, ControlHandler handler, std::string bulkPipe,
                           std::string interruptPipe)
    : impl_(std::make_unique<Impl>()) {
  impl_->interfaceClass = std::move(interfaceClass);
  impl_->index = index;
  impl_->handler = std::move(handler);
  impl_->bulkPipe = std::move(bulkPipe);
  impl_->interruptPipe = std::move(interruptPipe);
}

DeviceServer::~DeviceServer() { Vanish(); }

void DeviceServer::SetProblemSink(ProblemSink sink) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->problems = std::move(sink);
}

bool DeviceServer::Start() {
  if (impl_->thread.joinable()) return true;
  std::string folder = DeviceFolder();
  ::mkdir(folder.c_str(), 0700);
  path_ = DevicePath(impl_->interfaceClass, impl_->index);
  sockaddr_un addr{};
  // The path must leave room for its terminating zero. The unlink that follows removes a leftover
  // socket file, on which bind would fail.
  if (path_.size() >= sizeof(addr.sun_path)) return false;
  ::unlink(path_.c_str());
  impl_->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (impl_->listenFd < 0 || impl_->wakeFd < 0 ||
      ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(impl_->listenFd, 16) != 0) {
    impl_->Stop();
    return false;
  }
  impl_->thread = std::thread([this] { impl_->Run(); });
  return true;
}

bool DeviceServer::SendInterruptReport(const std::vector<std::uint8_t>& report) {
  return impl_->Push(impl_->interruptPipe, EncodeFrame(FrameKind::Interrupt, report.data(), report.size()));
}

bool DeviceServer::SendBulkBlock(const std::vector<std::uint8_t>& block) {
  return impl_->Push(impl_->bulkPipe, EncodeFrame(FrameKind::Bulk, block.data(), block.size()));
}

bool DeviceServer::SendRawToInterruptPipe(const std::vector<std::uint8_t>& bytes) {
  return impl_->Push(impl_->interruptPipe, bytes);
}

int DeviceServer::OpenCount(const std::string& pipe) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  int n = 0;
  for (auto& c : impl_->conns) n += (c->opened && c->pipe == pipe) ? 1 : 0;
  return n;
}

void DeviceServer::Vanish() {
  // Read before Stop, whose join makes the thread no longer joinable. A repeated call therefore
  // does not unlink a path that another server may have bound since.
  bool wasServing = impl_->thread.joinable();
  impl_->Stop();
  if (wasServing) ::unlink(path_.c_str());
}

}  // namespace usb
