// copier-sim's runtime control channel: a Unix-domain stream socket; each line is one command,
// answered by one line, "ok" (perhaps with a text) or "error <reason>".
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct ControlAnswer {
  bool ok = true;
  std::string text;  // the reason of an error; optional words after "ok"

  static ControlAnswer Ok(std::string text = std::string()) { return {true, std::move(text)}; }
  static ControlAnswer Error(std::string reason) { return {false, std::move(reason)}; }
  std::string Line() const;  // "ok", "ok <text>" or "error <reason>", no line feed
};

// The commands: each is one or more words ("link down", "tray fill"), the words after them are its
// arguments. Handlers run on the channel's thread, one command at a time.
class ControlTable {
 public:
  using Handler = std::function<ControlAnswer(const std::vector<std::string>& args)>;

  // Adds a command; a second one with the same words replaces the first.
  void Add(const std::string& words, Handler handler);
  // The answer to one line; an unknown or empty command, or a handler's error, is also logged.
  ControlAnswer Execute(const std::string& line) const;
  std::vector<std::string> Commands() const;

 private:
  std::map<std::vector<std::string>, Handler> commands_;
};

std::vector<std::string> SplitWords(const std::string& line);

// "link down" and "link up", neither with arguments.
void AddLinkCommands(ControlTable& table, std::function<ControlAnswer()> down, std::function<ControlAnswer()> up);

class Machine;
// Tray changes on demand: "tray medium MODULE TRAY A4|A3" and "tray fill MODULE TRAY [SHEETS]"
// (module and tray counted from 0 in the machine's lists); each is reported like any other change.
// Also "job state [ID]": the newest job's (or that job's) id, state, processing state, copies made
// and requested, completion reason and the tray of its last copy;
// "call NAME=drop|undecodable|late:MS|lose-next|refuse|answer": how the copier treats that call
// from now on;
// "wake": the machine leaves power saving at once; "steps hold" and "steps go": the machine's steps
// stop changing anything, and take up again; "notify lose" and "notify send": the machine's
// notifications are lost on their way to the PC, and sent again.
void AddTrayCommands(ControlTable& table, Machine& machine);

// Serves a table on a socket at a path (made afresh, owner only) until Stop or destruction.
class ControlServer {
 public:
  static constexpr size_t kMaxLine = 4096;  // a longer line is refused whole

  explicit ControlServer(const ControlTable& table) : table_(table) {}
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  bool Start(const std::string& path, std::string* error);
  void Stop();

 private:
  void Run();

  const ControlTable& table_;
  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The client side (tests, tools): sends one command and reads its answer line; false when the
// channel cannot be reached or does not answer within the limit.
bool SendControl(const std::string& path, const std::string& command, std::string* answer, int limitMs = 20000);

}  // namespace sim
