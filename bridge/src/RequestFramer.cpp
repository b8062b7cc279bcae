/*
 * Works through the bytes one by one and keeps everything unfinished in the caller's state, so a
 * request split over several reads gives the same frame as one read whole. EndLine moves a
 * finished line into the frame, and EndFrame hands the frame out or, after an overflow, only
 * resets for the next one.
 */
#include "RequestFramer.h"

namespace {

constexpr std::string_view kCloseTag = "</client-request>";

void EndFrame(RequestFramerState& s, FramedReads& out) {
  if (!s.discarding && s.frame.find_first_not_of(" \t\n") != std::string::npos) out.frames.push_back(s.frame);
  s.frame.clear();
  s.discarding = false;
}

void EndLine(RequestFramerState& s, FramedReads& out) {
  if (s.line.empty() && !s.closeSeen) return;
  const bool complete = s.closeSeen || s.line.find(kCloseTag) != std::string::npos;
  s.closeSeen = false;
  if (!s.discarding) {
    s.frame += s.line;
    s.frame += '\n';
  }
  s.line.clear();
  if (complete) EndFrame(s, out);
}

}  // namespace

FramedReads FrameClientRequests(RequestFramerState& s, std::string_view bytes) {
  FramedReads out;
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      EndLine(s, out);
    } else if (c == '\0') {
      EndLine(s, out);
      EndFrame(s, out);
    } else {
      s.line += c;
      if (s.discarding) {
        // Only the tail that may still hold the closing tag is kept.
        if (s.line.ends_with(kCloseTag)) s.closeSeen = true;
        // Past 34 characters only the last 17 stay, the length of the closing tag; closeSeen
        // remembers a tag that this cuts away.
        if (s.line.size() > 2 * kCloseTag.size()) s.line.erase(0, s.line.size() - kCloseTag.size());
      } else if (s.frame.size() + s.line.size() + 1 > kMaxFrameChars) {
        ++out.dropped;
        s.discarding = true;
        s.closeSeen = s.line.find(kCloseTag) != std::string::npos;
        s.frame.clear();
      }
    }
  }
  return out;
}
