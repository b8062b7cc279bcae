// What the main dialog's source files share: log helpers, text ids, job state words.
#pragma once

#include <cstdio>
#include <string>

#include "common/Logger.h"
#include "ui/TextFormat.h"

namespace ui::dlg {

inline void Trace(const std::string& info, const std::string& msg = {}) {
  PostLogMessage(LOG_TYPE_TRACE, info, msg.empty() ? nullptr : msg.c_str());
}
inline void Error(const std::string& info, const std::string& msg = {}) {
  PostLogMessage(LOG_TYPE_ERROR, info, msg.empty() ? nullptr : msg.c_str());
}
template <typename... A>
std::string Printf(const char* fmt, A... a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a...);
  return buf;
}
inline FormatArg M(const std::string& s) { return FormatArg::Markup(s); }

// Language strings of the job's progress and the stapling list.
inline constexpr int kUndescribedReason = 117, kUnnumberedJobRefused = 118,
                     kLinkLostJobEndUnknown = 119, kLostJobStillHeld = 125,
                     kLostJobNotReported = 126, kJobNotReached = 127, kHeldJobNotDeleted = 136,
                     kProgramLostJobEndUnknown = 143;
// The copies-made sentences 24-26 and 85-87 as what the copier last reported: the same ids plus this.
inline constexpr int kLastReportedOffset = 3000;
// The cancelled end with the copies made, each as 24-26 and 85-87: with the tray, without it.
inline constexpr int kCancelledFromTray = 161, kCancelledNoTray = 164;
// "waiting for the next original", said as the job's state ([Strings] 23).
inline constexpr int kAwaitsOriginalWord = 2256;
inline constexpr int kLangProgress = 10161, kLangBypassInUse = 10162, kLangErrorsDefault = 10159,
                     kLangTerminatedDefault = 10160, kLangStaplingNone = 10163,
                     kLangStapling1 = 10164, kLangStapling2 = 10165, kLangAccountRefused = 10157,
                     kLangAccountAccepted = 10158, kLangAwaitsOriginal = 10116;

struct JobStateText {
  const char* word;
  int id;
};
inline constexpr JobStateText kJobStateTexts[] = {
    {"Waiting for information", 10110}, {"unknown", 10111},   {"pending", 10112},
    {"processing", 10113},              {"scanning", 10114},  {"printing", 10115},
    {"Wait For Client", 10116},         {"paused", 10117},    {"completed", 10118},
    {"completed - errors", 10119},      {"completed - terminated", 10120},
    {"cancelled", 10121},               {"held", 10122},
};

}  // namespace ui::dlg
