// The copy-job request as the UI writes it: the values chosen in the main dialog, in the form of
// the request's attributes, and the request text.
#pragma once

#include <string>

#include "ui/Trays.h"

namespace ui {

struct CCopyJob {
  int quantity = 1;
  int stockTray = kAutoTray;  // a tray number, or kAutoTray
  int platen = 0;             // 0, 1 or 2
  bool collated = true;
  int stapling = 0;        // stapling list item: 0 none, 1 one staple top left, 2 two staples left
  int twoSided = 0;        // two-sided list item 0-5
  int reduceEnlarge = 0;   // reduce/enlarge list item 0-7, or -1 for a typed value
  int typedPercent = 100;  // the typed value, a whole number
  int originalInput = 0;   // 0 feeder, 1 manual platen, 2 mixed sizes
  int x = 0, y = 0;        // manual platen size in whole millimetres
  int coversMode = 0;      // 0 none, 1 front, 2 back, 3 both
  bool separateCovers = false;
  int coversImage = 0, coversTray = -1;
  int frontImage = 0, frontTray = -1, backImage = 0, backTray = -1;
  int dividers = 0, dividersTray = -1;  // 0 none, 1 blank, 2 imaged
};

// The two-sided item's sides of the copies (1 or 2).
int PlexTo(int twoSidedItem);
// The platen pass: 1 for the first pass and 2 for the next of a two-sided job on the platen.
int PlatenValue(bool feederFlag, int twoSidedItem, int jobState);
// The preset original size (item 0-7) in millimetres, turned with orientation item 1.
bool PresetOriginalSize(int sizeItem, bool turned, int& x, int& y);
// Inches to whole millimetres as the request carries them (cut, not rounded).
int InchesToMillimetres(double inches);

std::string CopyJobRequest(const CCopyJob& job);

}  // namespace ui
