/*
 * Records which placeholders the callers fill in for given text ids, so that a format can be
 * checked against them. The two tables hold id ranges with a string of kinds, and
 * FormatSuitsCallers compares a format's kinds with the range its id falls in.
 */
#include "ui/TextIds.h"

namespace ui {

// {24, 26, "sddsd", false} says that texts 24 to 26 take a text, two integers, a text and an
// integer, in that order.
const std::vector<FormattedText>& FormattedIniStrings() {
  static const std::vector<FormattedText> t = {
      {22, 22, "s", false},       {23, 23, "s", false},       {28, 28, "ss", false},
      {65, 65, "s", false},       {94, 94, "s", false},       {95, 96, "fff", false},       {100, 101, "ff", false},
      {69, 69, "dds", false},     {118, 118, "ds", false},       {1004, 1004, "dd", false},
      {2103, 2103, "sssssss", false}, {2104, 2104, "sssss", false}, {2107, 2108, "sss", false},
      {2114, 2114, "sssss", false},   {2115, 2115, "sss", false},   {2600, 2699, "d", true},
      {2700, 2799, "d", true},
      // A list's drop-down, opened and closed.
      {2520, 2521, "s", false},
      {71, 71, "ss", false}, {72, 72, "s", false}, {83, 83, "s", false}, {84, 84, "sss", false},
      // The main copy dialog.
      {9, 9, "s", false},         {20, 21, "s", false},       {24, 26, "sddsd", false},     {29, 31, "s", false},
      {36, 38, "s", false},       {45, 45, "ssssss", false},  {47, 48, "ss", false},        {50, 50, "sss", false},
      {51, 51, "ss", false},      {67, 67, "s", false},       {70, 70, "s", false},
      {85, 87, "sddd", false},    {3024, 3026, "sddsd", false}, {3085, 3087, "sddd", false},    {90, 90, "s", false},         {114, 114, "sssss", false},
      {130, 134, "s", false},
      {2899, 2899, "ssss", false}, {2901, 2901, "sss", false}, {2910, 2910, "s", false},    {2921, 2921, "ss", false},
      {2925, 2925, "s", false},
      // Status texts: the copier's description of the condition, where the text names it.
      {10000, 79999, "s", true},
  };
  return t;
}

// Kept apart from the ini table because the ids overlap: 10123 takes "sss" here but falls in the
// optional "s" range 10000 to 79999 there.
const std::vector<FormattedText>& FormattedLanguageStrings() {
  static const std::vector<FormattedText> t = {
      {10123, 10123, "sss", false}, {10147, 10147, "ff", false}, {10159, 10160, "d", true},
      {10161, 10161, "dss", false}, {10212, 10212, "s", false}, {10217, 10217, "ds", false},
  };
  return t;
}

bool FormatSuitsCallers(const std::vector<FormattedText>& table, int id, const std::string& kinds) {
  // The first range holding the id decides. Text 2650 may have "d" or no placeholder, while text
  // 22 must have its "s".
  for (const auto& f : table)
    if (id >= f.first && id <= f.last) return kinds == f.kinds || (f.optional && kinds.empty());
  // An id outside the listed ranges passes with whatever kinds it has.
  return true;
}

}  // namespace ui
