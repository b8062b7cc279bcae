/*
 * Makes the wording of error answers: ErrorText looks a number up in the string manager and has
 * FillPlaceholders put the values in, while the other two helpers print a code in hex and cut a
 * long request down to the part around a position.
 */
#include "service/ErrorText.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "xmlutil/KivoErrorMgr.h"

namespace machsvcs {

// Values are used in order whatever the conversion letter: "%ld of %s, 5%%" with {"3", "A"} gives
// "3 of A, 5%". A placeholder without a value vanishes, and surplus values are ignored.
std::string FillPlaceholders(const std::string& text, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (j < text.size() && text[j] == 'l') ++j;
    if (j < text.size() && std::strchr("duxXs", text[j]) != nullptr) {
      if (next < values.size()) out += values[next];
      ++next;
      i = j;
      continue;
    }
    out += '%';  // not a placeholder: written as it stands
  }
  return out;
}

std::string HexNumber(long code) {
  char text[24];
  std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(code));
  return text;
}

std::string RequestExcerpt(const std::string& text, std::size_t at, std::size_t limit) {
  if (text.size() <= limit) return text;
  const auto continuation = [&](std::size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  std::size_t from = std::min(at, text.size()) > limit / 2 ? std::min(at, text.size()) - limit / 2 : 0;
  // Keeps the window full near the end: with 100 bytes, at 95 and limit 20, from falls from 85 to
  // 80. The loops below then narrow the window so that no UTF-8 character is split.
  from = std::min(from, text.size() - limit);
  std::size_t to = from + limit;
  while (continuation(from)) ++from;
  while (continuation(to)) --to;
  return (from > 0 ? "..." : "") + text.substr(from, to - from) + (to < text.size() ? "..." : "");
}

std::string ErrorText(int32_t number, const std::vector<std::string>& values) {
  std::string text = CKivoStringMgr::Instance().GetString(number, "");
  if (text.empty()) text = "Error " + std::to_string(number);
  return FillPlaceholders(text, values);
}

}  // namespace machsvcs
