/*
 * Delivers readiness of non-blocking TCP sockets to their owning thread and looks up which user
 * holds a connection. Attaching a descriptor gives it a fresh id, enters it in the owner's
 * thread-local table and arms it for reading, with the poll thread or a watch in the owner's loop.
 * A ready descriptor is disarmed and leads to Notify, which runs the handler and arms reading
 * again. Output goes through a mutex-guarded channel: what the kernel does not take is queued, and
 * the owner drains it on FD_WRITE. Attach and Close touch the thread-local table, so they must run
 * on the owning thread.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace net {
namespace {

// The event takes the low 8 bits and the errno value the bits above: FD_CLOSE with ENOBUFS (105 on
// Linux) travels as 0x20 | 105 << 8 = 0x6920.
constexpr win::UINT WM_NET_NOTIFY = win::WM_USER + 0x7E0;  // wParam socket id, lParam event | error << 8

// Messages and watches name a socket by this number and not by its descriptor, which the kernel
// reuses after a close, so a late notification cannot reach a newer socket.
std::atomic<std::uint32_t> g_nextId{1};

// The sockets of one owning thread and the message target their notifications go to.
struct OwnerThread {
  win::HWND hwnd = nullptr;
  // Raw pointers: Attach enters them and Close, which the destructor also runs, takes them out.
  std::map<std::uint32_t, CAsyncSocket*> sockets;
  ReadWatchMaker makeReadWatch;
};
// One table per thread, so lookups need no lock; a socket closed on another thread would not be
// found here.
thread_local OwnerThread t_owner;

win::HWND OwnerWindow() {
  if (t_owner.hwnd == nullptr || !win::IsWindow(t_owner.hwnd)) {
    t_owner.hwnd = win::CreateWindow("NetSocketWindow", nullptr,
                                     [](win::HWND h, win::UINT msg, win::WPARAM w, win::LPARAM l) -> win::LRESULT {
                                       if (msg != WM_NET_NOTIFY) return win::DefWindowProc(h, msg, w, l);
                                       // A message may still be queued when its socket closes; its
                                       // id is then no longer in the table and the message is
                                       // dropped.
                                       auto it = t_owner.sockets.find(static_cast<std::uint32_t>(w));
                                       if (it != t_owner.sockets.end()) {
                                         it->second->Notify(static_cast<int>(l & 0xFF), static_cast<int>(l >> 8));
                                       }
                                       return 0;
                                     });
  }
  return t_owner.hwnd;
}

bool PostNotify(win::HWND hwnd, std::uint32_t id, int event, int error) {
  return win::PostMessage(hwnd, WM_NET_NOTIFY, id, static_cast<win::LPARAM>(event | (error << 8)));
}

// One thread for the process that polls every armed socket and posts one notification per
// arming to the socket's owner; the owner arms again once it has taken the notification.
class Poller {
 public:
  static Poller& Instance() {
    static Poller* p = new Poller;  // lives to process exit: owners may close at static destruction
    return *p;
  }

  // Adds to the events already armed, so waiting for output does not cancel waiting for input. The
  // wake-up makes a running poll start over with the new set.
  void Arm(std::uint32_t id, int fd, win::HWND hwnd, short events) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      Watch& w = watches_[id];
      w.fd = fd;
      w.hwnd = hwnd;
      w.events = static_cast<short>(w.events | events);
    }
    Wake();
  }
  void Forget(std::uint32_t id) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      watches_.erase(id);
    }
    Wake();
  }

 private:
  struct Watch {
    int fd = -1;
    win::HWND hwnd = nullptr;
    short events = 0;
  };

  // The thread starts in the constructor body, when the mutex, the map and the wake descriptor
  // declared below are already initialised.
  Poller() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { std::thread([this] { Run(); }).detach(); }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<std::uint32_t> ids;
    for (;;) {
      // Slot 0 is the wake descriptor, with 0 as a filler id, so that fds[i] and ids[i] speak of
      // the same socket from index 1 on.
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.assign(1, 0);
      {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto& [id, w] : watches_) {
          // A fully disarmed socket is left out: poll reports POLLHUP and POLLERR even for an
          // empty event mask and would return at once, again and again.
          if (w.events == 0) continue;
          fds.push_back(pollfd{w.fd, w.events, 0});
          ids.push_back(id);
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t v;
        // One read resets the eventfd counter, however many wake-ups were added since the last
        // round.
        [[maybe_unused]] ssize_t n = read(wake_, &v, sizeof v);
      }
      std::lock_guard<std::mutex> hold(lock_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = watches_.find(ids[i]);
        // The lock was free during poll, so the watch may have been forgotten meanwhile; its
        // result is then skipped.
        if (it == watches_.end() || it->second.fd != fds[i].fd) continue;
        Watch& w = it->second;
        const short ready = fds[i].revents;
        bool posted = true;
        // Hang-up and error count as readable, because the owner learns of the end or the error by
        // reading.
        if ((w.events & POLLIN) && (ready & (POLLIN | POLLHUP | POLLERR))) {
          // Disarmed before posting: poll is level-triggered and would otherwise report the same
          // unread bytes in every round until the owner gets to them.
          w.events = static_cast<short>(w.events & ~POLLIN);
          posted = PostNotify(w.hwnd, ids[i], FD_READ, 0);
        }
        if (posted && (w.events & POLLOUT) && (ready & (POLLOUT | POLLHUP | POLLERR))) {
          w.events = static_cast<short>(w.events & ~POLLOUT);
          posted = PostNotify(w.hwnd, ids[i], FD_WRITE, 0);
        }
        if (!posted) watches_.erase(it);  // the owner is gone
      }
    }
  }

  std::mutex lock_;
  std::map<std::uint32_t, Watch> watches_;
  int wake_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Channel
// ---------------------------------------------------------------------------------------------
bool Channel::Send(std::string_view bytes) {
  win::HWND owner;
  std::uint32_t id;
  bool wasEmpty;
  {
    // Held across the send as well, so bytes of two senders cannot interleave and Close cannot
    // close the descriptor in the middle of a write.
    std::lock_guard<std::mutex> hold(lock_);
    if (!open_ || overflow_) return false;
    // Nothing waits before it: the sender writes what the socket takes at once, without blocking,
    // and only the rest waits for the owning thread.
    if (out_.empty() && fd_ >= 0 && !bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // would end the process.
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return true;  // the peer is gone: the read side reports the close
      }
      if (bytes.empty()) return true;
    }
    // Counts what is left after the direct write. With 1,000,000 bytes queued, 65,536 more make
    // 1,065,536, above 1,048,576, and are refused; a sum of exactly the limit is still queued.
    if (out_.size() + bytes.size() > kMaxUnsentBytes) {
      // Later calls return false at the top, so FD_CLOSE is posted once; the socket itself stays
      // open until its owner handles that message.
      overflow_ = true;
      owner = owner_;
      id = id_;
      out_.clear();
      PostNotify(owner, id, FD_CLOSE, ENOBUFS);
      return false;
    }
    // Only the step from empty to non-empty posts FD_WRITE. While bytes are queued, that message
    // or the POLLOUT arming made by WriteQueued is still to come, and it will find the added bytes
    // too.
    wasEmpty = out_.empty();
    out_.append(bytes);
    owner = owner_;
    id = id_;
  }
  if (wasEmpty) PostNotify(owner, id, FD_WRITE, 0);
  return true;
}

bool Channel::IsOpen() {
  std::lock_guard<std::mutex> hold(lock_);
  return open_ && !overflow_;
}

std::size_t Channel::Unsent() {
  std::lock_guard<std::mutex> hold(lock_);
  return out_.size();
}

// ---------------------------------------------------------------------------------------------
// CAsyncSocket
// ---------------------------------------------------------------------------------------------
CAsyncSocket::CAsyncSocket() : channel_(std::make_shared<Channel>()) {}

CAsyncSocket::~CAsyncSocket() { Close(); }

// The table entry and the channel are filled in before arming, since a notification is looked up
// by id. A listener's channel stays closed and refuses output.
void CAsyncSocket::Attach(int fd, bool listening) {
  fd_ = fd;
  listening_ = listening;
  id_ = g_nextId++;
  win::HWND hwnd = OwnerWindow();
  t_owner.sockets[id_] = this;
  {
    // The channel object is kept from one connection to the next, so another thread may already
    // hold it.
    std::lock_guard<std::mutex> hold(channel_->lock_);
    channel_->fd_ = listening ? -1 : fd;
    channel_->id_ = id_;
    channel_->owner_ = hwnd;
    channel_->open_ = !listening;
    channel_->overflow_ = false;
    channel_->out_.clear();
  }
  if (t_owner.makeReadWatch) {
    // The callback keeps the id and not the pointer, so that it finds nothing once the socket is
    // closed.
    const std::uint32_t id = id_;
    readWatch_ = t_owner.makeReadWatch(fd_, [id] {
      auto it = t_owner.sockets.find(id);
      if (it == t_owner.sockets.end()) return;
      // Must come before Notify, which enables the watch again at its end; the other order would
      // leave the socket deaf.
      it->second->readWatch_->Enable(false);  // one notification per arming, as from the poll thread
      it->second->Notify(FD_READ, 0);
    });
  }
  ArmRead();
}

void CAsyncSocket::ArmRead() {
  if (readWatch_) {
    readWatch_->Enable(true);
  } else {
    Poller::Instance().Arm(id_, fd_, t_owner.hwnd, POLLIN);
  }
}

// Affects sockets attached from now on; those already attached keep the way of watching they have.
void WatchReadsInOwnLoop(ReadWatchMaker make) { t_owner.makeReadWatch = std::move(make); }

bool CAsyncSocket::CreateListener(std::uint16_t port, int backlog, const char* address) {
  Close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Lets the port be bound again while old connections on it linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(fd, backlog) != 0) {
    // close may overwrite errno, and the caller should see why binding or listening failed.
    const int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  Attach(fd, true);
  return true;
}

// Takes one connection per call. Others still pending keep the listener readable, so arming it
// again after OnAccept brings the next notification.
bool CAsyncSocket::Accept(CAsyncSocket& into) {
  if (fd_ < 0 || !listening_) return false;
  int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return false;
  // Output goes out in whole messages: without this a message written while the one before is
  // not yet acknowledged waits for the peer's delayed acknowledgement (some 40 ms).
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Reached only after a successful accept, so a failed call leaves the connection held by `into`
  // untouched.
  into.Close();
  into.Attach(fd, false);
  return true;
}

int CAsyncSocket::Receive(void* buffer, std::size_t length) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  const ssize_t n = recv(fd_, buffer, length, MSG_DONTWAIT);
  return static_cast<int>(n);
}

bool CAsyncSocket::Send(std::string_view bytes) { return channel_->Send(bytes); }

// The watch, the poll entry and the table entry go first, and the channel drops the descriptor
// under its lock before the kernel closes it; otherwise a sender could write into an unrelated
// file that was given the same number. A second call returns at once, and output still queued is
// discarded.
void CAsyncSocket::Close() {
  if (fd_ < 0) return;
  readWatch_.reset();
  Poller::Instance().Forget(id_);
  t_owner.sockets.erase(id_);
  {
    std::lock_guard<std::mutex> hold(channel_->lock_);
    channel_->open_ = false;
    channel_->fd_ = -1;
    channel_->out_.clear();
  }
  ::close(fd_);
  fd_ = -1;
}

std::uint16_t CAsyncSocket::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool CAsyncSocket::PeerUid(uid_t* uid) const {
  sockaddr_in local{}, peer{};
  socklen_t a = sizeof local, b = sizeof peer;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
      getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &b) != 0 || local.sin_family != AF_INET) {
    return false;
  }
  // The peer's socket is bound to our remote end and connected to our local end.
  return TcpSocketUid(peer.sin_addr.s_addr, peer.sin_port, local.sin_addr.s_addr, local.sin_port, uid);
}

void CAsyncSocket::WriteQueued() {
  bool again = false;
  {
    std::lock_guard<std::mutex> hold(channel_->lock_);
    while (!channel_->out_.empty() && channel_->fd_ >= 0) {
      const ssize_t n = send(channel_->fd_, channel_->out_.data(), channel_->out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        channel_->out_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // An interrupted send is simply tried again; a full socket buffer ends the loop and waits
        // for POLLOUT.
        again = errno != EINTR;
        if (again) break;
      } else {
        channel_->out_.clear();  // the peer is gone; the read side reports the close
        break;
      }
    }
  }
  // Goes to the poll thread even when the owner's loop watches reads, because a ReadWatch knows
  // nothing of writing.
  if (again) Poller::Instance().Arm(id_, fd_, t_owner.hwnd, POLLOUT);
}

void CAsyncSocket::Notify(int event, int error) {
  // A handler may destroy this object, so the id is copied and looked up in the table before any
  // member is touched again. A handler that closes and attaches anew gets a new id, which also
  // stops a second arming here.
  const std::uint32_t id = id_;
  auto alive = [id] { return t_owner.sockets.count(id) != 0; };
  switch (event) {
    case FD_READ: {
      if (listening_) {
        OnAccept(error);
        if (alive() && fd_ >= 0) ArmRead();
        return;
      }
      char probe;
      // Peeks one byte to tell data from the end of the stream or an error, and leaves it in place
      // for OnReceive.
      const ssize_t n = recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        OnReceive(0);
        if (alive() && fd_ >= 0) ArmRead();
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        ArmRead();
      } else {
        // The handler runs while the socket is still open; Close follows unless the handler did
        // it.
        OnClose(n == 0 ? 0 : errno);
        if (alive()) Close();
      }
      return;
    }
    case FD_WRITE:
      WriteQueued();
      return;
    case FD_CLOSE:
      OnClose(error);
      if (alive()) Close();
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Socket diagnostics
// ---------------------------------------------------------------------------------------------
// The same from the kernel's table of TCP sockets, where socket diagnostics are not offered.
bool TcpSocketUidFromProc(std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
                          std::uint16_t remotePort, uid_t* uid) {
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (!f) return false;
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "%08X:%04X", localAddr, ntohs(localPort));
  std::snprintf(remote, sizeof remote, "%08X:%04X", remoteAddr, ntohs(remotePort));
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    char l[64], r[64];
    unsigned long owner = 0;
    // The skipped fields are the slot, then state, queues, timer and retransmits before the user
    // id. The heading line has no number there and fails the count of 3.
    if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu", l, r, &owner) == 3 && std::strcmp(l, local) == 0 &&
        std::strcmp(r, remote) == 0) {
      *uid = static_cast<uid_t>(owner);
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

namespace {

bool TcpSocketUidFromDiag(std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
                          std::uint16_t remotePort, uid_t* uid) {
  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } request{};
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up one socket from the addresses and ports instead of
  // listing its table.
  request.nlh.nlmsg_flags = NLM_F_REQUEST;
  request.req.sdiag_family = AF_INET;
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  request.req.id.idiag_sport = localPort;
  request.req.id.idiag_dport = remotePort;
  request.req.id.idiag_src[0] = localAddr;
  request.req.id.idiag_dst[0] = remoteAddr;
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (sendto(nl, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    alignas(nlmsghdr) char buffer[8192];
    // At most two seconds of waiting, so a reply that never comes cannot hang the owning thread.
    timeval tv{2, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const ssize_t n = recv(nl, buffer, sizeof buffer, 0);
    if (n > 0) {
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // A refusal arrives as NLMSG_ERROR, which ends the loop with false and sends TcpSocketUid
        // on to /proc/net/tcp.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        *uid = m->idiag_uid;
        found = true;
        break;
      }
    }
  }
  ::close(nl);
  return found;
}

}  // namespace

bool TcpSocketUid(std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
                  std::uint16_t remotePort, uid_t* uid) {
  if (uid == nullptr) return false;
  return TcpSocketUidFromDiag(localAddr, localPort, remoteAddr, remotePort, uid) ||
         TcpSocketUidFromProc(localAddr, localPort, remoteAddr, remotePort, uid);
}

}  // namespace net
