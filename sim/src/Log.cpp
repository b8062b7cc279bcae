/*
 * Writes log records to a file, one line each, and registers the program with the log server for
 * as long as a LogViewer lives. Open installs a hook that formats and flushes each record under
 * lock_, so records from several threads don't mix.
 */
#include "sim/Log.h"

#include <cerrno>
#include <cstring>

#include "common/Logger.h"

namespace sim {

namespace {

// One record on one line.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
  return out;
}

}  // namespace

LogFile::~LogFile() {
  if (file_ == nullptr) return;
  // The hook writes to file_, so it is taken away before the file is closed.
  common::SetLogHook(nullptr);
  std::fclose(file_);
}

bool LogFile::Open(const std::string& path, std::string* error) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    *error = "cannot write the log " + path + ": " + std::strerror(errno);
    return false;
  }
  common::SetLogHook([this](const common::LogRecordView& r) {
    std::lock_guard<std::mutex> hold(lock_);
    std::fprintf(file_, "[%u] %u %s | %s\n", r.time, r.type, OneLine(r.info).c_str(), OneLine(r.msg).c_str());
    std::fflush(file_);
  });
  return true;
}

LogViewer::LogViewer() {
  SetLogAppName("copier-sim");
  shown_ = RegisterWithLogServer();
}

LogViewer::~LogViewer() {
  if (shown_) ShutdownLogging();
}

}  // namespace sim
