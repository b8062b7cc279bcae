// Error descriptions of machine services from the string table "MasterStrings.xml".
#pragma once

#include <cstddef>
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
inline constexpr std::size_t kRequestExcerptLimit = 200;
// At most `limit` bytes of a text from a request, around the byte at `at` (0-based), cut at
// character boundaries and marked "..." where cut: what an error description may echo.
std::string RequestExcerpt(const std::string& text, std::size_t at, std::size_t limit = kRequestExcerptLimit);

}  // namespace machsvcs
