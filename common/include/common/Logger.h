// Log posting: the one logging call of every program, and the program's logger object that the
// outside log viewer listens to.
#pragma once

#include <functional>
#include <string>

#include "platform/objlink.h"

// Log types: a 5-bit set.
enum : unsigned {
  LOG_TYPE_CONNECTION = 1,
  LOG_TYPE_MESSAGE = 2,
  LOG_TYPE_MESSAGE_IO = 3,
  LOG_TYPE_TRACE = 4,
  LOG_TYPE_ERROR = 8,
  LOG_TYPE_TRACE_ERROR = 12,
  LOG_TYPE_RESERVED = 16,
  LOG_TYPE_ALL = 31,
};

// Posts one record; either text may be null. Never blocks on the log's consumers.
// Returns true when the record was posted; false when it was dropped (the queue is full, or
// nobody listens).
bool PostLogMessage(unsigned type, const char* info, const char* msg);
inline bool PostLogMessage(unsigned type, const std::string& info, const char* msg = nullptr) {
  return PostLogMessage(type, info.c_str(), msg);
}
inline bool PostLogMessage(unsigned type, const std::string& info, const std::string& msg) {
  return PostLogMessage(type, info.c_str(), msg.c_str());
}
inline bool PostLogMessage(unsigned type, const char* info, const std::string& msg) {
  return PostLogMessage(type, info, msg.c_str());
}

// Tells every sink of every logger LoggerExiting, on the logger thread; true when done within
// kShutdownLoggingTimeoutMs.
bool ShutdownLogging();
// Creates the program's own logger and hands it to the running outside log viewer; false when
// no viewer runs or the registration call fails.
bool RegisterWithLogServer();
// A new logger, created through the logger class factory (its IUnknown).
win::HRESULT CreateLocalLogger(win::IUnknown** logger, bool lockApp);
// The name carried by every LogEvent and the registration; "NoName" until set.
void SetLogAppName(const char* name);
std::string GetLogAppName();

constexpr win::DWORD kShutdownLoggingTimeoutMs = 12000;
// Each call into a log viewer (its sinks, its registration) waits at most this long; a viewer that
// misses it is cut off, with an error record and a line on standard error.
constexpr win::DWORD kLogViewerCallLimitMs = 5000;
// Records waiting for the logger thread, at most: more are dropped (counted, and the count logged).
// Error records (type bit 8) may take a quarter more of each.
constexpr std::size_t kMaxQueuedLogRecords = 20000;
constexpr std::size_t kMaxQueuedLogBytes = 16u << 20;
constexpr const char* kLogViewerProgId = "FennixP.FennixIfaceP";
constexpr const char* kLoggerProgId = "ClientLibP.Logger";
constexpr std::uint32_t kLogRecordTag = 0x76120944;
constexpr std::uint32_t kLogShutdownRecordTag = 0x33669876;

inline constexpr win::CLSID CLSID_LoggerP = win::MakeGuid("{CF75AF52-4428-4ACD-8E7E-6CC726EFAB3C}");
inline constexpr win::IID IID_ILoggerP = win::MakeGuid("{E9A538FF-26AD-4698-93A9-BF0E15C07C68}");
inline constexpr win::IID DIID_ILoggerNotifyP = win::MakeGuid("{377EB5D3-6FC1-4CAA-9E9C-25D8889F2076}");  // dispid 1 LogEvent(type, info, msg, time, appName), 2 LoggerExiting()

struct ILoggerP : win::IUnknown {
  virtual win::HRESULT EnableLog(win::LONG type) = 0;   // slot 3
  virtual win::HRESULT DisableLog(win::LONG type) = 0;  // slot 4
  virtual win::HRESULT SetLockApp(win::LONG bLock) = 0; // slot 5

 protected:
  ~ILoggerP() = default;
};

// Makes ILoggerP and ILoggerNotifyP known to the marshaller (done by the logger itself; the log
// viewer calls it too).
void RegisterLoggerInterfaces();

namespace common {

// One delivered record; null texts arrive as absent (has_info / has_msg false).
struct LogRecordView {
  unsigned type;
  bool has_info;
  std::string info;
  bool has_msg;
  std::string msg;
  unsigned time;
};

// Every record (after masking) also goes, synchronously at post time, to this hook: tests install
// one to read them. Passing an empty function removes the hook.
using LogHook = std::function<void(const LogRecordView&)>;
void SetLogHook(LogHook hook);
bool DeliverToHook(const LogRecordView& rec);

}  // namespace common
