/*
 * Runs a line-based command channel on a Unix stream socket. One server thread polls the clients,
 * gathers their bytes into lines and gives finished lines to ControlTable::Execute, which picks a
 * handler by the leading words; the handler's answer goes back as one line. The handlers therefore
 * run on the server thread, and those of AddTrayCommands keep a reference to the machine, which
 * must outlive them. SendControl is the client side: one connection, one command, one answer.
 */
#include "sim/Control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/Logger.h"
#include "sim/Machine.h"

namespace sim {

namespace {

void Log(const std::string& text, const std::string& detail = std::string()) {
  PostLogMessage(LOG_TYPE_ERROR, "copier-sim control : " + text, detail.empty() ? nullptr : detail.c_str());
}

// Printable, short: how a refused line shows in a log record.
std::string Shown(const std::string& line) {
  std::string out;
  for (char c : line.substr(0, 200)) {
    // Through unsigned char, so bytes from 0x80 up do not turn negative where char is signed. An
    // escape byte 0x1b comes out as the four characters \x1b, so 200 bytes grow to 800 at most.
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  if (line.size() > 200) out += "...";
  return out;
}

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, hence >= and not >. An empty path would
  // start with a zero byte, which Linux does not take as a file name.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string ControlAnswer::Line() const {
  std::string line = ok ? "ok" : "error";
  if (!text.empty()) line += " " + text;
  // The newline ends an answer on the wire, so one inside the text would cut the answer short for
  // the reader and pass its rest off as another.
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      // Runs of separators give no empty words. The clear after the move puts the moved-from
      // string back into a known empty state.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The key is the list of words, so spacing in the command does not matter; adding the same words
// again replaces the handler.
void ControlTable::Add(const std::string& words, Handler handler) { commands_[SplitWords(words)] = std::move(handler); }

std::vector<std::string> ControlTable::Commands() const {
  std::vector<std::string> out;
  for (const auto& [words, handler] : commands_) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    out.push_back(text);
  }
  return out;
}

ControlAnswer ControlTable::Execute(const std::string& line) const {
  const std::vector<std::string> words = SplitWords(line);
  // The longest command whose words begin the line.
  const Handler* found = nullptr;
  size_t used = 0;
  for (const auto& [command, handler] : commands_) {
    // The size test comes first because std::equal would otherwise read past the end of words.
    // With "job" and "job state" both added, "job state 4" picks "job state" whatever the map's
    // order, and the handler gets just "4".
    if (command.size() <= words.size() && command.size() > used &&
        std::equal(command.begin(), command.end(), words.begin())) {
      found = &handler;
      used = command.size();
    }
  }
  ControlAnswer answer;
  if (words.empty()) {
    answer = ControlAnswer::Error("empty command");
  } else if (found == nullptr) {
    answer = ControlAnswer::Error("unknown command");
  } else {
    answer = (*found)(std::vector<std::string>(words.begin() + static_cast<long>(used), words.end()));
  }
  if (!answer.ok) Log("command refused: " + answer.text, Shown(line));
  return answer;
}

void AddLinkCommands(ControlTable& table, std::function<ControlAnswer()> down, std::function<ControlAnswer()> up) {
  // Wraps a function without parameters as a handler, so that "link down now" is refused before
  // the link is touched.
  auto bare = [](std::function<ControlAnswer()> f) {
    return [f = std::move(f)](const std::vector<std::string>& args) {
      return args.empty() ? f() : ControlAnswer::Error("no arguments expected");
    };
  };
  table.Add("link down", bare(std::move(down)));
  table.Add("link up", bare(std::move(up)));
}

namespace {

// A count from 0 written in decimal digits only.
bool Index(const std::string& text, size_t* value) {
  // Six digits at most keep the value to 999999, so stoul cannot throw and the later casts to
  // uint32_t lose nothing. The digit test also refuses the signs and leading blanks that stoul
  // would accept.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::stoul(text);
  return true;
}

}  // namespace

void AddTrayCommands(ControlTable& table, Machine& machine) {
  table.Add("tray medium", [&machine](const std::vector<std::string>& args) {
    size_t module = 0, tray = 0;
    if (args.size() != 3 || !Index(args[0], &module) || !Index(args[1], &tray) || (args[2] != "A4" && args[2] != "A3"))
      return ControlAnswer::Error("expected: tray medium MODULE TRAY A4|A3");
    return machine.SetTrayMedium(module, tray, args[2]) ? ControlAnswer::Ok() : ControlAnswer::Error("no such tray");
  });
  table.Add("tray fill", [&machine](const std::vector<std::string>& args) {
    size_t module = 0, tray = 0, sheets = 0;
    if ((args.size() != 2 && args.size() != 3) || !Index(args[0], &module) || !Index(args[1], &tray) ||
        (args.size() == 3 && !Index(args[2], &sheets)))
      return ControlAnswer::Error("expected: tray fill MODULE TRAY [SHEETS]");
    // Stays unset when SHEETS is left out, so the machine can tell that from an explicit 0.
    std::optional<uint32_t> count;
    if (args.size() == 3) count = static_cast<uint32_t>(sheets);
    return machine.FillTray(module, tray, count) ? ControlAnswer::Ok() : ControlAnswer::Error("no such tray");
  });
  // A machine held asleep (slow-to-wake with a long delay) wakes when the test says so.
  table.Add("wake", [&machine](const std::vector<std::string>& args) {
    if (!args.empty()) return ControlAnswer::Error("expected: wake");
    machine.WakeNow();
    return ControlAnswer::Ok();
  });
  // The machine's steps held (a job stands still at its state), and let go again.
  for (const bool hold : {true, false}) {
    table.Add(hold ? "steps hold" : "steps go", [&machine, hold](const std::vector<std::string>& args) {
      if (!args.empty()) return ControlAnswer::Error("no arguments expected");
      machine.HoldSteps(hold);
      return ControlAnswer::Ok();
    });
  }
  // The machine's notifications lost on their way to the PC, and sent again.
  for (const bool lose : {true, false}) {
    table.Add(lose ? "notify lose" : "notify send", [&machine, lose](const std::vector<std::string>& args) {
      if (!args.empty()) return ControlAnswer::Error("no arguments expected");
      machine.LoseNotifications(lose);
      return ControlAnswer::Ok();
    });
  }
  // The newest job, or the job of that number: "ok ID STATE PROCESSING MADE REQUESTED REASON TRAY"
  // (the completion reason once completed, else -1; the tray of its last copy as MODULE.TRAY, "-"
  // before its first), or "ok none" while there is no job.
  table.Add("job state", [&machine](const std::vector<std::string>& args) {
    size_t id = 0;
    if (args.size() > 1 || (args.size() == 1 && !Index(args[0], &id)))
      return ControlAnswer::Error("expected: job state [ID]");
    // Held by value, so the fields put into the answer below belong to one copy of the job.
    const std::optional<Job> job =
        args.empty() ? machine.NewestJob() : machine.GetJob(static_cast<uint32_t>(id));
    // Having no job yet is a normal answer to the bare command, but asking for a number that does
    // not exist is an error.
    if (!job) return args.empty() ? ControlAnswer::Ok("none") : ControlAnswer::Error("no such job");
    const std::string tray =
        job->usedModule < 0 ? "-"
                            : std::to_string(job->usedModule) + "." + std::to_string(job->usedTray);
    // An unfinished job with 2 of 5 copies made, the last from module 1, tray 3, ends in "2 5 -1
    // 1.3".
    return ControlAnswer::Ok(
        std::to_string(job->id) + " " + std::to_string(job->state) + " " +
        std::to_string(job->processingState) + " " + std::to_string(job->copiesCompleted) + " " +
        std::to_string(job->copiesRequested) + " " +
        std::to_string(job->state == kJobCompleted ? job->completionReason : -1) + " " + tray);
  });
  // How the copier treats a call of the PC from now on, as --call says at the start.
  table.Add("call", [&machine](const std::vector<std::string>& args) {
    if (args.size() != 1)
      return ControlAnswer::Error(
          "expected: call NAME=drop|undecodable|late:MS|lose-next|refuse|answer");
    std::string why;
    return machine.SetCallControl(args[0], &why) ? ControlAnswer::Ok() : ControlAnswer::Error(why);
  });
}

// ---------------------------------------------------------------------------------------------

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!MakeAddress(path, &address)) {
    *error = "bad control socket path " + path;
    return false;
  }
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link counts as something else than a socket and
  // is left alone. An old socket must go first, since bind fails on an existing path.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = "the control path " + path + " is taken by something else than a socket";
      return false;
    }
    ::unlink(path.c_str());  // left by an earlier run
  }
  // Non-blocking, so that accept4 in Run cannot hang when a client has gone again between poll and
  // accept.
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // bind creates the socket file with the mode the umask allows. The mask belongs to the whole
  // process, so it is put back right after.
  const mode_t old = ::umask(0077);  // owner only
  const bool bound = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound || ::listen(listener_, 8) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "cannot make the control socket " + path + ": " + std::strerror(errno);
    // Comes after the message is built, because the calls in Stop may change errno. Stop copes
    // with a half-made server: it skips negative descriptors and a thread that was not started.
    Stop();
    return false;
  }
  path_ = path;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The order matters: the byte in the pipe wakes poll, the join waits for Run to end, and the
// descriptors close after that, so Run does not poll a closed or reused number. A second call
// finds nothing left to do. It must not be called from a handler, which would make the server
// thread join itself.
void ControlServer::Stop() {
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void ControlServer::Run() {
  struct Client {
    int fd;
    std::string pending;
    bool overlong = false;
  };
  std::vector<Client> clients;
  // Sends the whole line despite partial writes; the client sockets are non-blocking, so a full
  // buffer means waiting for room. Other clients wait meanwhile, hence the limit of 5 seconds per
  // wait. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
  // end the process.
  auto answer = [](int fd, const std::string& line) {
    const std::string text = line + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 5000) <= 0) return;  // a client that does not read loses its answer
      } else {
        return;
      }
    }
  };
  for (;;) {
    // Rebuilt for each round: two fixed entries, then the clients in order, so polled[i] belongs
    // to clients[i - 2]. A client accepted below goes to the end of clients and is first polled in
    // the next round.
    std::vector<pollfd> polled{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Client& c : clients) polled.push_back({c.fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polled[0].revents != 0) break;
    if (polled[1].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) clients.push_back({fd, {}, false});
    }
    // Removal waits until the loop is over, since erasing inside it would shift the clients
    // against their poll entries.
    std::vector<int> gone;
    for (size_t i = 2; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      Client& c = clients[i - 2];
      char buffer[1024];
      ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        gone.push_back(c.fd);
        continue;
      }
      // A read can hold part of a line or several lines. "wa" followed by "ke\nlink up\n" gives
      // two commands, answered in that order; the unfinished rest stays in pending for the next
      // read.
      for (ssize_t k = 0; k < n; ++k) {
        if (buffer[k] != '\n') {
          // Bytes beyond kMaxLine are dropped, which bounds the memory a client can take. The line
          // is refused at its newline, and the next one starts afresh.
          if (c.pending.size() < kMaxLine) {
            c.pending += buffer[k];
          } else {
            c.overlong = true;
          }
          continue;
        }
        if (c.overlong) {
          Log("command refused: line over " + std::to_string(kMaxLine) + " characters", Shown(c.pending));
          answer(c.fd, ControlAnswer::Error("line too long").Line());
        } else {
          answer(c.fd, table_.Execute(c.pending).Line());
        }
        c.pending.clear();
        c.overlong = false;
      }
    }
    for (int fd : gone) {
      ::close(fd);
      clients.erase(std::remove_if(clients.begin(), clients.end(), [fd](const Client& c) { return c.fd == fd; }),
                    clients.end());
    }
  }
  for (const Client& c : clients) ::close(c.fd);
}

// True means that a full answer line came, even one that says "error"; on false, answer is left as
// it was.
bool SendControl(const std::string& path, const std::string& command, std::string* answer, int limitMs) {
  sockaddr_un address;
  if (!MakeAddress(path, &address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const std::string line = command + "\n";
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string got;
  // One deadline for the whole answer: with a limit of 500 ms and 200 ms gone, the next poll waits
  // at most 300 ms. Connecting and sending come before it and are not counted.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (ok) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ok = false;
      break;
    }
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    // An end of the connection before the newline is a failure, even when part of an answer has
    // arrived.
    if (n <= 0) {
      ok = false;
    } else if (c == '\n') {
      break;
    } else {
      got += c;
    }
  }
  ::close(fd);
  if (ok) *answer = got;
  return ok;
}

}  // namespace sim
