// copier-sim's log: every record the simulator posts (refused input above all) as a line in a
// file named by an option, and to the log viewer when one runs.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace sim {

class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Starts the file afresh and writes every record posted from now on, one line each:
  //   [time] type info | msg
  bool Open(const std::string& path, std::string* error);

 private:
  std::mutex lock_;
  std::FILE* file_ = nullptr;
};

// While it lives, the simulator's records also go to the log viewer, when one runs.
class LogViewer {
 public:
  LogViewer();
  ~LogViewer();
  LogViewer(const LogViewer&) = delete;
  LogViewer& operator=(const LogViewer&) = delete;

 private:
  bool shown_ = false;
};

}  // namespace sim
