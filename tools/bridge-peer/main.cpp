// bridge-peer: a scripted stand-in for the bridge's UI socket, for tests of the UI.
//
//   bridge-peer --port N --script FILE [--record FILE] [--stamps FILE]
//
// Listens on 127.0.0.1:N (0: any free port), prints "listening <port>", accepts one connection
// and runs the script, one command a line ('#' comments). Texts take \n, \t, \\ and \0 escapes.
//   send TEXT               one write
//   send-cut A,B,... TEXT   the text cut at those byte offsets, one write each, 50 ms apart
//   repeat N TEXT           the text N times in one write
//   wait-request TEXT       waits (30 s at most) for a request holding TEXT
//   sleep MS
//   close                   closes the connection and ends
// Every request received (the texts between NULs) is written to the record file, one a line,
// line feeds as \n, with pin attribute values masked. After the script the peer keeps reading
// until the client closes. The stamps file gets, for each send, the steady clock in microseconds
// before the write (benchmarks time the trip with it).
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_conn = -1;
std::string g_pending;            // bytes of a request not yet ended by its NUL
std::vector<std::string> g_requests;
std::ofstream g_record;
std::ofstream g_stamps;

std::string Unescape(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      o += s[i];
      continue;
    }
    char c = s[++i];
    o += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
  }
  return o;
}

std::string MaskPins(std::string t) {
  for (const char* a : {"pin='", "pin=\""}) {
    size_t p = 0;
    while ((p = t.find(a, p)) != std::string::npos) {
      size_t v = p + 5, e = t.find(a[4], v);
      if (e == std::string::npos) e = t.size();
      t.replace(v, e - v, "****");
      p = v + 4;
    }
  }
  return t;
}

void Record(const std::string& req) {
  g_requests.push_back(req);
  if (!g_record.is_open()) return;
  std::string line;
  for (char c : MaskPins(req)) line += c == '\n' ? std::string("\\n") : std::string(1, c);
  g_record << line << '\n';
  g_record.flush();
}

// Reads what has arrived, waiting up to ms; false when the client closed.
bool Pump(int ms) {
  pollfd p{g_conn, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return true;
  char buf[65536];
  ssize_t n = ::recv(g_conn, buf, sizeof buf, 0);
  if (n <= 0) return false;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == '\0') {
      Record(g_pending);
      g_pending.clear();
    } else {
      g_pending += buf[i];
    }
  }
  return true;
}

bool SendAll(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(g_conn, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "bridge-peer: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  std::string script, record;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    else if (a == "--script") script = argv[i + 1];
    else if (a == "--record") record = argv[i + 1];
    else if (a == "--stamps") g_stamps.open(argv[i + 1], std::ios::trunc);
    else return Fail("unknown argument " + a);
  }
  if (port < 0 || port > 65535 || port == 50000 || port == 50800 || script.empty())
    return Fail("usage: bridge-peer --port N --script FILE [--record FILE] (N not 50000 or 50800)");
  std::ifstream in(script);
  if (!in) return Fail("cannot read " + script);
  if (!record.empty()) {
    g_record.open(record, std::ios::trunc);
    if (!g_record) return Fail("cannot write " + record);
  }
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0)
    return Fail(std::string("cannot listen: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  g_conn = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  if (g_conn < 0) return Fail("accept failed");

  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls2(line);
    std::string cmd;
    ls2 >> cmd;
    std::string rest;
    std::getline(ls2, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (cmd == "send") {
      const auto stamp = std::chrono::steady_clock::now().time_since_epoch();
      if (!SendAll(Unescape(rest))) return Fail("send failed");
      if (g_stamps.is_open())
        g_stamps << std::chrono::duration_cast<std::chrono::microseconds>(stamp).count() << std::endl;
    } else if (cmd == "send-cut") {
      size_t sp = rest.find(' ');
      std::string text = Unescape(rest.substr(sp + 1));
      std::vector<size_t> cuts;
      std::istringstream cs(rest.substr(0, sp));
      std::string c;
      while (std::getline(cs, c, ',')) cuts.push_back(std::strtoul(c.c_str(), nullptr, 10));
      size_t from = 0;
      cuts.push_back(text.size());
      for (size_t cut : cuts) {
        if (cut < from || cut > text.size()) return Fail("bad cut on line " + std::to_string(number));
        if (!SendAll(text.substr(from, cut - from))) return Fail("send failed");
        from = cut;
        Pump(50);
      }
    } else if (cmd == "repeat") {
      size_t sp = rest.find(' ');
      int n = std::atoi(rest.substr(0, sp).c_str());
      std::string one = Unescape(rest.substr(sp + 1)), all;
      for (int i = 0; i < n; ++i) all += one;
      if (!SendAll(all)) return Fail("send failed");
    } else if (cmd == "wait-request") {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      auto seen = [&] {
        for (auto& r : g_requests)
          if (r.find(rest) != std::string::npos) return true;
        return false;
      };
      while (!seen()) {
        if (std::chrono::steady_clock::now() > end) return Fail("no request holding " + rest);
        if (!Pump(50)) return Fail("client closed while waiting for " + rest);
      }
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
    } else if (cmd == "close") {
      ::close(g_conn);
      return 0;
    } else {
      return Fail("unknown command on line " + std::to_string(number) + ": " + cmd);
    }
  }
  while (Pump(1000)) {
  }
  ::close(g_conn);
  return 0;
}
