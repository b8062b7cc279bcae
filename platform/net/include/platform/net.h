// Stream sockets on the loopback interface with the shape of the class library's asynchronous
// socket: the thread that creates a socket owns it, and its accept, read, write and close
// notifications arrive on that thread as window messages (its loop must pump the platform/thread
// queue). Any thread may send through the connection's Channel, which stays valid after the socket
// is gone: what the socket takes at once is written by the sender without blocking, the rest is
// queued per connection and written by the owning thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/thread.h"

namespace net {

// Notification codes (the error argument is 0 or an errno value).
enum : int { FD_READ = 0x01, FD_WRITE = 0x02, FD_ACCEPT = 0x08, FD_CLOSE = 0x20 };

// Unsent output above this closes the connection, as a close by the peer would.
constexpr std::size_t kMaxUnsentBytes = 1u << 20;

// The output side of one connection; shared by the socket and every thread that sends.
class Channel {
 public:
  // Writes what the socket takes now when nothing is queued before it, and queues the rest for
  // the owning thread to write. False when the connection is closed, or when the unsent output
  // would pass kMaxUnsentBytes (the connection is then closed).
  bool Send(std::string_view bytes);
  bool IsOpen();
  std::size_t Unsent();

 private:
  friend class CAsyncSocket;
  std::mutex lock_;
  int fd_ = -1;
  std::uint32_t id_ = 0;
  win::HWND owner_ = nullptr;  // the owning thread's message target
  bool open_ = false;
  bool overflow_ = false;
  std::string out_;
};

// A readiness watch run by the owning thread's own loop (Qt's, for one): while enabled, calls its
// function on that thread, inside the loop, whenever the descriptor is readable.
class ReadWatch {
 public:
  virtual ~ReadWatch() = default;
  virtual void Enable(bool on) = 0;
};
using ReadWatchMaker = std::function<std::unique_ptr<ReadWatch>(int fd, std::function<void()> readable)>;

// From now on the calling thread's loop watches the sockets this thread makes for reading and
// accepting itself, instead of the poll thread posting it each notification (a thread switch less
// per read). Empty: back to the poll thread.
void WatchReadsInOwnLoop(ReadWatchMaker make);

class CAsyncSocket {
 public:
  CAsyncSocket();
  virtual ~CAsyncSocket();
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;

  // A listening socket bound to the address and port (0: a port of the system's choice).
  bool CreateListener(std::uint16_t port, int backlog = 5, const char* address = "127.0.0.1");
  // Takes the pending connection into `into`, which the calling thread then owns; its output is
  // sent without delay (no coalescing of small writes).
  bool Accept(CAsyncSocket& into);
  // Reads what is there: the count, 0 when the peer closed, -1 with errno (EAGAIN: nothing yet).
  int Receive(void* buffer, std::size_t length);
  // Queues output (see Channel::Send).
  bool Send(std::string_view bytes);
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  int Handle() const { return fd_; }
  std::uint16_t LocalPort() const;
  const std::shared_ptr<Channel>& GetChannel() const { return channel_; }
  // The user id of the process at the other end of an accepted loopback connection.
  bool PeerUid(uid_t* uid) const;

  // Runs one notification on the owning thread (the socket's message target calls it).
  void Notify(int event, int error);

 protected:
  virtual void OnAccept(int /*error*/) {}
  virtual void OnReceive(int /*error*/) {}
  virtual void OnClose(int /*error*/) {}

 private:
  void Attach(int fd, bool listening);
  void ArmRead();
  void WriteQueued();

  int fd_ = -1;
  bool listening_ = false;
  std::uint32_t id_ = 0;
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<ReadWatch> readWatch_;  // null: the poll thread watches
};

// The user id owning the TCP socket bound to (local address, local port) and connected to
// (remote address, remote port), from the kernel's socket diagnostics, else from /proc/net/tcp.
// IPv4, network order.
bool TcpSocketUid(std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
                  std::uint16_t remotePort, uid_t* uid);
// Only from /proc/net/tcp.
bool TcpSocketUidFromProc(std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
                          std::uint16_t remotePort, uid_t* uid);

}  // namespace net
