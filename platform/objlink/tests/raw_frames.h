// Frames written and read by hand on raw connections to the test server (objlink_test_server), for
// the tests of what a peer's frames may hold there.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "remote_fixture.h"

namespace objlinktest {

constexpr std::uint32_t kEcho = 3, kAdd = 4;

// A call of `method` on `object`, its arguments encoded (their count first).
inline std::string CallFrame(std::uint32_t call, std::uint32_t object, std::uint32_t method, const std::string& args) {
  std::string b(1, '\x01');
  b.append(reinterpret_cast<const char*>(&call), 4);
  b.append(reinterpret_cast<const char*>(&object), 4);
  b.append(reinterpret_cast<const char*>(&IID_ITestObj), 16);
  b.append(reinterpret_cast<const char*>(&method), 4);
  return Frame(b + args);
}

inline std::string TextArg(const std::string& text) {
  const std::uint32_t count = 1, len = static_cast<std::uint32_t>(text.size());
  std::string a(reinterpret_cast<const char*>(&count), 4);
  a += '\x08';  // a text, not null
  a += '\x00';
  a.append(reinterpret_cast<const char*>(&len), 4);
  return a + text;
}

inline std::string IntArgs(std::int32_t x, std::int32_t y) {
  const std::uint32_t count = 2;
  std::string a(reinterpret_cast<const char*>(&count), 4);
  for (std::int32_t v : {x, y}) {
    a += '\x03';
    a.append(reinterpret_cast<const char*>(&v), 4);
  }
  return a;
}

// The body of the next frame on fd; empty when the connection ended.
inline std::string ReadBody(int fd) {
  std::uint32_t len = 0;
  if (!ReadExactly(fd, reinterpret_cast<char*>(&len), 4) || len == 0 || len > kMaxFrameBytes) return "";
  std::string body(len, '\0');
  return ReadExactly(fd, body.data(), len) ? body : "";
}

// Creates a test object over a raw connection: its id there, 0 on failure.
inline std::uint32_t CreateRaw(int fd) {
  const std::string create = Request(0, IID_ITestObj, 1);
  if (::write(fd, create.data(), create.size()) != static_cast<ssize_t>(create.size())) return 0;
  const std::string body = ReadBody(fd);
  // kind, call, result, count, then the object: type, kind, id, interface.
  std::uint32_t id = 0;
  if (body.size() == 1u + 4 + 4 + 4 + 1 + 1 + 4 + 16) std::memcpy(&id, body.data() + 15, 4);
  return id;
}

// Writes `frames` over and over on fd from a thread of its own, until `total` bytes are written
// or a write fails; reads nothing.
class Writer {
 public:
  Writer(int fd, std::string frames, std::size_t total)
      : thread_([this, fd, frames = std::move(frames), total] {
          std::size_t at = 0;
          while (sent_ < total) {
            const ssize_t n = ::send(fd, frames.data() + at, frames.size() - at, MSG_NOSIGNAL);
            if (n < 0) {
              if (errno == EINTR) continue;
              failed_ = true;
              break;
            }
            sent_ += static_cast<std::size_t>(n);
            at = (at + static_cast<std::size_t>(n)) % frames.size();
          }
          ended_ = true;
        }) {}
  ~Writer() { thread_.join(); }
  bool ended() const { return ended_; }
  bool failed() const { return failed_; }
  std::size_t sent() const { return sent_; }

 private:
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> ended_{false}, failed_{false};
  std::thread thread_;
};

inline std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace objlinktest
