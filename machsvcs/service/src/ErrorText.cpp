#include "service/ErrorText.h"

#include <cstdio>
#include <cstring>

#include "xmlutil/KivoErrorMgr.h"

namespace machsvcs {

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

std::string ErrorText(int32_t number, const std::vector<std::string>& values) {
  std::string text = CKivoStringMgr::Instance().GetString(number, "");
  if (text.empty()) text = "Error " + std::to_string(number);
  return FillPlaceholders(text, values);
}

}  // namespace machsvcs
