// The texts that are filled with values, and the kinds of values each caller passes ('d' an
// integer, 's' a text, 'f' a real). Texts marked optional may leave their one value out.
#pragma once

#include <string>
#include <vector>

namespace ui {

struct FormattedText {
  int first, last;  // an id range
  const char* kinds;
  bool optional;
};

const std::vector<FormattedText>& FormattedIniStrings();
const std::vector<FormattedText>& FormattedLanguageStrings();

// Whether a text with these conversion kinds suits the callers of that id (true for ids no
// caller fills).
bool FormatSuitsCallers(const std::vector<FormattedText>& table, int id, const std::string& kinds);

}  // namespace ui
