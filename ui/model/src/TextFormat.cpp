/*
 * Fills printf-style formats from a list of typed values, with the format checked at run time
 * because it comes from outside the code. Parse cuts a format into conversions, and both
 * FormatKinds and FormatText build on its result. FormatText matches the conversions against the
 * values before it prints, so a bad format comes back unfilled instead of reaching snprintf.
 * Sentence is separate and capitalises a finished text.
 */
#include "ui/TextFormat.h"

#include <algorithm>
#include <cstdio>

#include "common/Logger.h"
#include "xmlutil/XmlScanner.h"

namespace ui {

namespace {

struct Conversion {
  size_t begin, end;  // the conversion's characters in the format, '%' to the letter
  char kind;          // 'd', 's', 'f' or '%'
};

// "Tray %02d: %s" gives {5, 9, 'd'} and {11, 13, 's'}. On failure out keeps the conversions found
// so far, so callers must look at the result first.
bool Parse(const std::string& f, std::vector<Conversion>& out, std::string* why) {
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    size_t b = i++;
    if (i >= f.size()) {
      if (why) *why = "a lone % at the end";
      return false;
    }
    if (f[i] == '%') {
      out.push_back({b, i + 1, '%'});
      continue;
    }
    while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) ++i;
    size_t digits = i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    if (i < f.size() && f[i] == '.') {
      ++i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    }
    // Width, dot and precision are counted together: "10.2" is four characters and passes,
    // "100.25" is six and fails.
    if (i - digits > 5) {
      if (why) *why = "a width or precision too large";
      return false;
    }
    while (i < f.size() && f[i] == 'l') ++i;
    if (i >= f.size()) {
      if (why) *why = "a conversion without its letter";
      return false;
    }
    char c = f[i];
    char kind = 0;
    if (c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X') kind = 'd';
    else if (c == 's') kind = 's';
    else if (c == 'f' || c == 'g' || c == 'e') kind = 'f';
    // Other letters, and '*' as a width, stop here, because FormatText has no value to pass for
    // them.
    if (!kind) {
      if (why) *why = std::string("the conversion %") + c + " is not filled";
      return false;
    }
    out.push_back({b, i + 1, kind});
  }
  return true;
}

}  // namespace

std::string EscapeForSpeech(const std::string& text) { return XmlEscape(text); }

// "%d of %s, 50%%" gives "ds". After a failure kinds is empty.
bool FormatKinds(const std::string& format, std::string& kinds, std::string* why) {
  std::vector<Conversion> conv;
  kinds.clear();
  if (!Parse(format, conv, why)) return false;
  for (const auto& c : conv)
    if (c.kind != '%') kinds += c.kind;
  return true;
}

// Values left over after the last placeholder are ignored. On a mismatch the format is returned as
// it is, "%%" included.
std::string FormatText(const std::string& format, const std::vector<FormatArg>& args, bool escape) {
  std::vector<Conversion> conv;
  std::string why;
  bool ok = Parse(format, conv, &why);
  size_t n = 0;
  if (ok) {
    for (const auto& c : conv) {
      if (c.kind == '%') continue;
      if (n >= args.size()) {
        ok = false;
        why = "more placeholders than the " + std::to_string(args.size()) + " values given";
        break;
      }
      const FormatArg& a = args[n++];
      bool match = (c.kind == 'd' && a.kind == FormatArg::kInt) ||
                   (c.kind == 'f' && a.kind == FormatArg::kReal) ||
                   (c.kind == 's' && (a.kind == FormatArg::kText || a.kind == FormatArg::kMarkup));
      if (!match) {
        ok = false;
        // n has already moved past the value, so it reads as a count from one.
        why = "placeholder " + std::to_string(n) + " does not take the value given";
        break;
      }
    }
  }
  if (!ok) {
    PostLogMessage(LOG_TYPE_ERROR, "Text format does not match its values (" + why + "); left unfilled",
                   format);
    return format;
  }
  std::string out;
  size_t pos = 0;
  n = 0;
  // Holds one printed number; snprintf cuts longer output at 511 characters.
  char buf[512];
  for (const auto& c : conv) {
    out.append(format, pos, c.begin - pos);
    pos = c.end;
    if (c.kind == '%') {
      out += '%';
      continue;
    }
    const FormatArg& a = args[n++];
    std::string spec = format.substr(c.begin, c.end - c.begin);
    if (c.kind == 'd') {
      // Every integer conversion is printed from a long long.
      spec.erase(std::remove(spec.begin(), spec.end(), 'l'), spec.end());
      // "%5d" becomes "%5lld", the length going in before the letter.
      spec.insert(spec.size() - 1, "ll");
      std::snprintf(buf, sizeof buf, spec.c_str(), a.i);
      out += buf;
    } else if (c.kind == 'f') {
      spec.erase(std::remove(spec.begin(), spec.end(), 'l'), spec.end());
      std::snprintf(buf, sizeof buf, spec.c_str(), a.d);
      out += buf;
    } else {
      // Markup values go in as they are; only plain text is escaped, and only when asked.
      std::string v = (escape && a.kind == FormatArg::kText) ? EscapeForSpeech(a.s) : a.s;
      // An 'l' left in "%ls" would make snprintf read the narrow string as a wide one.
      spec.erase(std::remove(spec.begin(), spec.end(), 'l'), spec.end());
      if (spec == "%s") {
        out += v;
      } else {
        // The first call only measures. The extra byte holds the terminator and is cut off again
        // below; a failed measurement gives an empty text.
        int len = std::snprintf(nullptr, 0, spec.c_str(), v.c_str());
        std::string t(static_cast<size_t>(len > 0 ? len : 0) + 1, '\0');
        std::snprintf(t.data(), t.size(), spec.c_str(), v.c_str());
        t.resize(static_cast<size_t>(len > 0 ? len : 0));
        out += t;
      }
    }
  }
  out.append(format, pos, std::string::npos);
  return out;
}

// Skips leading tags and spaces, so "<b> tray 1" becomes "<b> Tray 1". A first character outside
// a-z, or a tag that is not closed, leaves the text unchanged.
std::string Sentence(std::string text) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      const size_t end = text.find('>', i);
      if (end == std::string::npos) break;
      i = end + 1;
    } else if (text[i] == ' ') {
      ++i;
    } else {
      if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
      break;
    }
  }
  return text;
}

}  // namespace ui
