// The paper and tray catalogue: the ten trays as the copier last reported them, the standard
// paper sizes and how a measured size matches one, and the names, descriptions and list fillers
// of trays, sizes, colours and paper types.
#pragma once

#include <array>
#include <string>

namespace ui {

class CTolviAppData;
class IComboBox;

constexpr int kTrayCount = 10;
constexpr int kAutoTray = 999;

// Tray flags set from status codes.
enum : int { kTrayConfirm = 1, kTrayText2116 = 2, kTrayBlocked = 4, kTrayText2117 = 8 };

struct CTray {
  int id = -1;  // -1: absent
  int width = 0;
  int height = 0;
  int paperType = 0;
  int paperColor = 0;
  int priority = 0;
  int assignment = 0;
  int flags = 0;
  int state = 0;
  bool Present() const { return id != -1; }
};
using CTrayTable = std::array<CTray, kTrayCount>;

struct CPaperSize {
  int length;  // the long edge, mm
  int width;   // the short edge, mm
  const char* name;
};
constexpr int kPaperSizeCount = 31;
const CPaperSize& GetPaperSize(int row);  // row kPaperSizeCount is the terminator {-1, -1}

struct CPaperColor {
  int code;
  int langId;
};
constexpr int kPaperColorCount = 20;
extern const CPaperColor kPaperColors[kPaperColorCount + 1];

// ORs into the tray (0-9) the tray flags that a status map row's flags give.
void ApplyStatusFlags(CTrayTable& table, int tray, int rowFlags);
// The present tray with the lowest priority value (the lower number on a tie); -1 when none.
int GetPreferredTray(const CTrayTable& table);
void CopyTrayTable(CTrayTable& dest, const CTrayTable& src);
void ResetTrayTable(CTrayTable& table);
bool GetTraySize(const CTrayTable& table, int tray, int& width, int& height);
bool IsSameSize(const CTrayTable& table, int a, int b);
bool GetTrayFlagText(CTolviAppData& app, const CTrayTable& table, int tray, std::string& text);
void DumpMediaSizeRanges(CTolviAppData& app);

int SizeMatchDistance(int a, int b, int rowWidth, int rowLength, bool& rotated);
int FindNearestPaperSize(int x, int y, int& lengthDiff, int& widthDiff, bool& flag);
std::string FormatPaperSize(CTolviAppData& app, int width, int height, bool& portrait);
std::string GetPaperSizeNameExact(CTolviAppData& app, int width, int height, bool& portrait);

bool GetPaperColorName(CTolviAppData& app, int colour, std::string& text);
void GetPaperTypeName(CTolviAppData& app, int type, std::string& text, bool lowerCase, bool plural);
void GetTrayName(CTolviAppData& app, int tray, std::string& text, bool lowerFirst);
void GetTrayNameForSentence(CTolviAppData& app, int tray, std::string& text, bool lowerFirst);
void GetTrayValueText(CTolviAppData& app, int tray, std::string& text);
void GetTrayDescription(CTolviAppData& app, int tray, std::string& text, int mode);

// FillTrayCombo flags.
enum : int {
  kFillAutoTray = 0x01,
  kFillTransparencyOnly = 0x02,
  kFillMainOnly = 0x04,
  kFillConfirmOnly = 0x08,
  kFillNameOnly = 0x10,
  kFillNoInserter = 0x20,
};
bool FillTrayCombo(CTolviAppData& app, IComboBox& combo, const CTrayTable& table,
                   bool keepSelection, int flags);
int PopulateSizeList(CTolviAppData& app, IComboBox& combo, int height, int width, bool& exact);
int PopulateSizeListBothOrientations(CTolviAppData& app, IComboBox& combo, int height, int width,
                                     int largestSide);
void FillPaperColorCombo(CTolviAppData& app, IComboBox& combo, int colour);
void FillPaperTypeCombo(CTolviAppData& app, IComboBox& combo, int type, int tray);

}  // namespace ui
