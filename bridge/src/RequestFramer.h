// Cuts the UI's byte stream into client-request frames, independent of how it was read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The frame buffer holds at most this many characters.
constexpr std::size_t kMaxFrameChars = 16383;

// What the stream has left unfinished between reads.
struct RequestFramerState {
  std::string frame;        // finished lines of the current frame, each ended by "\n"
  std::string line;         // the line being read
  bool discarding = false;  // the current frame grew too long; skipping to its end
  bool closeSeen = false;   // while discarding: the line being read held the closing tag
};

struct FramedReads {
  std::vector<std::string> frames;  // complete frames, in stream order
  int dropped = 0;                  // frames given up for their length
};

// Lines end at a run of carriage returns and line feeds; each line goes into the frame with one
// "\n". A frame is complete when a line holding "</client-request>" ends, or at a NUL byte (the
// UI ends every request with one); a frame of blanks only is no frame. A frame that would pass
// kMaxFrameChars is dropped, and the stream picks up after its end.
FramedReads FrameClientRequests(RequestFramerState& state, std::string_view bytes);
