/*
 * Builds the XML copy-job request from the settings in a CCopyJob, with small helpers that turn
 * list selections into values. List items are indexes into the tables below, read through At,
 * which answers an item out of range with the first row. CopyJobRequest appends the elements to
 * one string in document order and leaves out the output-format block when neither covers nor
 * dividers are chosen. Nothing here keeps state between calls.
 */
#include "ui/CopyJob.h"

#include <cstdio>

namespace ui {

namespace {

// The result is cut to 511 bytes, so longer elements must be appended in pieces. The arguments go
// through varargs: their types must match the format, and a std::string must be passed as c_str().
template <typename... A>
std::string Printf(const char* fmt, A... a) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, a...);
  return buf;
}

const char* const kStapling[] = {"staples='0'", "staples='1' staple-location='top-left'",
                                 "staples='2' staple-location='left'"};
const struct {
  int from, to;
  const char* rotate;
} kPlex[] = {{1, 1, "false"}, {1, 2, "false"}, {1, 2, "true"}, {2, 1, "false"}, {2, 2, "false"}, {2, 2, "true"}};
// Item 1 is the automatic setting, which CopyJobRequest handles before it looks here, so its 0 is
// not written.
const int kPercent[] = {100, 0, 25, 64, 78, 129, 154, 200};
const char* const kOriginalSize[] = {"auto-dadf", "manual-platen", "mixed-size"};
const int kPresetSizes[][2] = {{216, 140}, {279, 216}, {356, 216}, {432, 279},
                               {297, 210}, {420, 297}, {210, 148}, {330, 216}};
const char* const kCoversType[] = {"", "front", "back", "both"};
const char* const kSingleImage[] = {"none", "1-side", "2-sides", "2-sides-rotate"};
const char* const kSeparateImage[] = {"none", "side-1", "side-2", "side-2-rotate", "2-sides", "2-sides-rotate"};
const char* const kDividers[] = {"", "blank", "imaged"};

template <typename T, size_t N>
const T& At(const T (&table)[N], int i) {
  return table[i >= 0 && static_cast<size_t>(i) < N ? i : 0];
}

}  // namespace

int PlexTo(int twoSidedItem) { return At(kPlex, twoSidedItem).to; }

// Item 3 goes from two sides to one and gives 0; item 1 without the feeder flag gives 1 while
// jobState is 0 and 2 otherwise.
int PlatenValue(bool feederFlag, int twoSidedItem, int jobState) {
  if (feederFlag || PlexTo(twoSidedItem) != 2) return 0;
  return jobState == 0 ? 1 : 2;
}

// On false x and y keep their old values. Item 1 gives 279 by 216, or 216 by 279 when turned.
bool PresetOriginalSize(int sizeItem, bool turned, int& x, int& y) {
  if (sizeItem < 0 || sizeItem > 7) return false;
  x = kPresetSizes[sizeItem][0];
  y = kPresetSizes[sizeItem][1];
  if (turned) std::swap(x, y);
  return true;
}

// The cast drops the fraction instead of rounding: 8.5 inches is 215.9 and gives 215.
int InchesToMillimetres(double inches) { return static_cast<int>(static_cast<float>(inches) * 25.4); }

// The values are integers or words from the fixed tables, so none needs XML escaping; a free text
// added here would.
std::string CopyJobRequest(const CCopyJob& j) {
  const auto& plex = At(kPlex, j.twoSided);
  std::string re;
  // Item 1 is automatic, a negative item takes the typed percentage, and others come from the
  // table: item 3 writes 64.
  if (j.reduceEnlarge == 1)
    re = "<re auto='true' />";
  else
    re = Printf("<re auto='false' percent='%d' />", j.reduceEnlarge < 0 ? j.typedPercent : At(kPercent, j.reduceEnlarge));
  const std::string tray = j.stockTray == kAutoTray ? "auto" : std::to_string(j.stockTray);
  std::string text = "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job'>\n    <copy-job>\n";
  text += Printf("        <basic-copy quantity='%d' stock-tray='%s' platen='%d'>\n", j.quantity, tray.c_str(), j.platen);
  text += Printf("            <output collated='%s' %s />\n", j.collated ? "true" : "false", At(kStapling, j.stapling));
  text += Printf("            <plex from='%d' to='%d' rotate-side-two='%s' />\n", plex.from, plex.to, plex.rotate);
  text += "            " + re + "\n        </basic-copy>\n";
  const char* size = At(kOriginalSize, j.originalInput);
  text += "        ";
  // Only the manual platen item carries explicit dimensions; the other inputs close the element at
  // once.
  if (j.originalInput == 1)
    text += Printf("        <image-adjust offsetting='true' original-size='%s' original-type='auto'>\n"
                   "            <original-size-xy x='%d' y='%d' />\n        </image-adjust>",
                   size, j.x, j.y);
  else
    text += Printf("        <image-adjust offsetting='true' original-size='%s' original-type='auto' />", size);
  text += "\n";
  if (j.coversMode != 0 || j.dividers != 0) {
    text += "                <output-format>\n";
    if (j.coversMode != 0) {
      const char* type = At(kCoversType, j.coversMode);
      text += "            ";
      // Shared covers use one image and one tray for the whole type. Separate covers write only
      // the sides that the mode has.
      if (!j.separateCovers)
        text += Printf("<covers type='%s' image='%s' location='%d' />", type, At(kSingleImage, j.coversImage),
                       j.coversTray);
      else if (j.coversMode == 1)
        text += Printf("<covers type='%s' front-image='%s' front-location='%d' />", type,
                       At(kSeparateImage, j.frontImage), j.frontTray);
      else if (j.coversMode == 2)
        text += Printf("<covers type='%s' back-image='%s' back-location='%d' />", type,
                       At(kSeparateImage, j.backImage), j.backTray);
      else
        text += Printf("<covers type='%s' front-image='%s' front-location='%d' back-image='%s' back-location='%d' />",
                       type, At(kSeparateImage, j.frontImage), j.frontTray, At(kSeparateImage, j.backImage),
                       j.backTray);
      text += "\n";
    }
    if (j.dividers != 0)
      text += Printf("            <transparencies dividers='%s' trans-location='%d' div-location='%d' />\n",
                     At(kDividers, j.dividers), j.stockTray, j.dividersTray);
    text += "        </output-format>\n";
  }
  text += "    </copy-job>\n</client-request>\n";
  return text;
}

}  // namespace ui
