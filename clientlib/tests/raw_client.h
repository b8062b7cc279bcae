// A raw connection to the router's class, for a client that writes calls without reading.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "clientlib/TarnelClientLibP.h"
#include "platform/objlink.h"

class RawClient {
 public:
  explicit RawClient(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The service object, then a client channel from it.
    const std::uint32_t service = Object(Call(1, 0, tarnel::IID_IKivoXmlServiceP, 1, ""));
    if (service != 0) channel_ = Object(Call(2, service, tarnel::IID_IKivoXmlServiceP, 3, ""));
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  std::uint32_t channel() const { return channel_; }
  int fd() const { return fd_; }

  // A call frame: kind, call, object, interface, method, then the arguments (their count first).
  static std::string Call(std::uint32_t call, std::uint32_t object, win::REFIID iid,
                          std::uint32_t method, const std::string& args) {
    std::string b(1, '\x01');
    b.append(reinterpret_cast<const char*>(&call), 4);
    b.append(reinterpret_cast<const char*>(&object), 4);
    b.append(reinterpret_cast<const char*>(&iid), 16);
    b.append(reinterpret_cast<const char*>(&method), 4);
    b += args.empty() ? std::string(4, '\0') : args;
    const auto n = static_cast<std::uint32_t>(b.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + b;
  }
  // XmlNotify(text, 0)'s arguments.
  static std::string NotifyArgs(const std::string& text) {
    const std::uint32_t count = 2, len = static_cast<std::uint32_t>(text.size()), magic = 0;
    std::string a(reinterpret_cast<const char*>(&count), 4);
    a += "\x08";
    a += '\0';
    a.append(reinterpret_cast<const char*>(&len), 4);
    a += text;
    a += "\x03";
    a.append(reinterpret_cast<const char*>(&magic), 4);
    return a;
  }

 private:
  // Sends a creating call and reads its answer: the object's id, 0 on failure.
  std::uint32_t Object(const std::string& call) {
    if (::write(fd_, call.data(), call.size()) != static_cast<ssize_t>(call.size())) return 0;
    std::uint32_t len = 0;
    std::string body;
    if (!Read(reinterpret_cast<char*>(&len), 4) || len > 4096) return 0;
    body.resize(len);
    // kind, call, result, count, then the object: type, kind, id, interface.
    std::uint32_t id = 0;
    if (Read(body.data(), len) && len == 1u + 4 + 4 + 4 + 1 + 1 + 4 + 16)
      std::memcpy(&id, body.data() + 15, 4);
    return id;
  }
  bool Read(char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  std::uint32_t channel_ = 0;
};
