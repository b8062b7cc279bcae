// The characters an XML text may hold. XmlEscape (XmlScanner.h) also writes every byte that does
// not begin one (bad UTF-8, NUL and other controls) as U+FFFD.
#pragma once

#include <string>
#include <string_view>

// The text with every byte that does not begin a character XML allows written as U+FFFD; markup
// stays as it is.
std::string XmlWellFormedBytes(std::string_view text);
inline constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";
