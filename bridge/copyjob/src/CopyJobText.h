// Small text helpers of the copy job's code.
#pragma once

#include <string>

#include "platform/bstr.h"

// The text without white space at both ends.
inline std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// A null text as an empty one.
inline std::string Str(const Bstr& value) { return value ? *value : std::string(); }
