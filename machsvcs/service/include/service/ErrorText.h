// Error descriptions of machine services from the string table "MasterStrings.xml".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace machsvcs {

// The table's text of the number with its placeholders (%d, %u, %lu, %s, %X, %x) filled in order
// by the given values, already written as text; a placeholder without a value is left empty and
// "%%" is one percent sign. The text is never used as a format string.
std::string ErrorText(int32_t number, const std::vector<std::string>& values = {});
// The same on a given text.
std::string FillPlaceholders(const std::string& text, const std::vector<std::string>& values);
// A parser's error code as the %X placeholder shows it.
std::string HexNumber(long code);

}  // namespace machsvcs
