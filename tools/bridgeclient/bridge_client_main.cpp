// bridge-client: talks the UI protocol to a running bridge.
//
//   bridge-client --port N [--timeout MS] [--script FILE] [STEP ...]
//
// Steps (from the script, one per line, or from the command line, one per argument):
//   send NAME [ARGS]   a request: Ping, refresh-status, status-registration, power-saver,
//                      power-saver-query, machine-config-request, trays-mediasize-range,
//                      paper-tray-config ID X Y COLOR TYPE, copy-job-status ACTION JOBID,
//                      triplea-query-mode JOBID, triplea-account PIN; or "raw TEXT" (\n \t \0)
//   expect TEXT        waits for a message holding TEXT that no earlier expect or type took, received
//                      before or after the ones they took (each message is taken once)
//   type TYPE          the same for a machine-message of that type
//   absent TEXT        fails if a message received so far holds TEXT
//   close              closes the connection
//   closed             waits for the bridge to close the connection
//   sleep MS           waits and collects
// Connecting is tried again until the time-out. Every message received is printed, each after a
// line "--- message". Exit status: 0 when every step passed, 1 when one failed (time-out or
// absent text found), 2 on bad usage or no connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "BridgeClient.h"

namespace {

using Clock = std::chrono::steady_clock;

class Session {
 public:
  Session(int fd, int timeoutMs) : fd_(fd), timeoutMs_(timeoutMs) {}

  bool Send(const std::string& text) {
    std::string bytes = text;
    bytes.push_back('\0');  // every request ends with a NUL
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until a message not taken yet holds pred (it is taken), or the time-out.
  bool WaitFor(const std::function<bool(const std::string&)>& pred) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (;;) {
      if (inbox_.Take(pred)) return true;
      if (!pending_.empty() && pred(pending_)) {
        Finish();
        if (inbox_.Take(pred)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || closed_) return false;
      ReadSome(static_cast<int>(std::min<long long>(left, 100)));
    }
  }

  bool WaitClosed() {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    while (!closed_ && Clock::now() < end) ReadSome(100);
    return closed_;
  }

  void Collect(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!closed_ && Clock::now() < end) ReadSome(50);
  }

  bool Any(const std::string& text) { return inbox_.Any(text) || pending_.find(text) != std::string::npos; }

  void Close() {
    Finish();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    closed_ = true;
  }
  void Finish() {
    const std::string last = splitter_.Flush();
    pending_.clear();
    if (!last.empty()) Print(last);
  }

 private:
  void ReadSome(int waitMs) {
    if (fd_ < 0) return;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) {
      // Quiet: what has arrived is taken as a whole message.
      if (!splitter_.Pending().empty()) Print(splitter_.Flush());
      pending_.clear();
      return;
    }
    char buf[65536];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
      Finish();
      closed_ = true;
      return;
    }
    for (const std::string& m : splitter_.Add(std::string(buf, static_cast<std::size_t>(n)))) Print(m);
    pending_ = splitter_.Pending();
  }
  void Print(const std::string& m) {
    std::cout << "--- message\n" << m << (m.empty() || m.back() != '\n' ? "\n" : "") << std::flush;
    inbox_.Add(m);
  }

  int fd_;
  int timeoutMs_;
  bool closed_ = false;
  MessageSplitter splitter_;
  Inbox inbox_;
  std::string pending_;
};

int Usage() {
  std::cerr << "usage: bridge-client --port N [--host ADDR] [--timeout MS] [--script FILE] [STEP ...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int timeoutMs = 10000;
  std::string host = "127.0.0.1";
  std::string script;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--port" || a == "--timeout" || a == "--script" || a == "--host") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--port") port = std::atoi(v.c_str());
      if (a == "--timeout") timeoutMs = std::atoi(v.c_str());
      if (a == "--host") host = v;
      if (a == "--script") {
        std::ifstream in(v);
        if (!in) {
          std::cerr << "bridge-client: cannot read " << v << "\n";
          return 2;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        script += ss.str();
      }
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      script += a + "\n";
    }
  }
  if (port <= 0 || port > 65535) return Usage();
  std::vector<Step> steps;
  std::string error;
  if (!ParseScript(script, &steps, &error)) {
    std::cerr << "bridge-client: " << error << "\n";
    return 2;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return Usage();
  // The bridge may still be starting: connects are tried again until the time-out.
  int fd = -1;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    const int e = errno;
    close(fd);
    if (Clock::now() >= end) {
      std::cerr << "bridge-client: cannot connect to " << host << ":" << port << ": " << std::strerror(e) << "\n";
      return 2;
    }
    usleep(100 * 1000);
  }
  Session session(fd, timeoutMs);
  for (const Step& s : steps) {
    bool ok = true;
    switch (s.kind) {
      case Step::Send:
        ok = session.Send(BuildRequest(s.words));
        break;
      case Step::Expect:
        ok = session.WaitFor([&](const std::string& m) { return m.find(s.words[0]) != std::string::npos; });
        break;
      case Step::ExpectType: {
        const std::string t = "<machine-message type='" + s.words[0] + "'";
        ok = session.WaitFor([&](const std::string& m) { return m.find(t) != std::string::npos; });
        break;
      }
      case Step::ExpectNot:
        ok = !session.Any(s.words[0]);
        break;
      case Step::Close:
        session.Close();
        break;
      case Step::ExpectClose:
        ok = session.WaitClosed();
        break;
      case Step::Sleep:
        session.Collect(std::atoi(s.words[0].c_str()));
        break;
    }
    if (!ok) {
      session.Finish();
      std::cerr << "bridge-client: step on line " << s.line << " failed\n";
      return 1;
    }
  }
  session.Finish();
  return 0;
}
