/*
 * Finds, reads and edits elements in XML text by scanning for angle brackets, without building a
 * tree. ReadTag cuts out one tag, and FindElement pairs tags by counting the nesting of a single
 * name. The lookup, insert-after and delete functions then work on the offsets it returns, while
 * InsertIntoElement needs just one tag and scans for itself. GetElementText and GetElementInt
 * expect text that already starts at the element, such as GetElementByTag returns. A missing text
 * is an empty optional, answered with nullopt, false, -1 or 0, depending on the function.
 */
#include "common/XmlTagHelpers.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

enum class Kind { Start, End, Empty };

struct Tag {
  Kind kind;
  std::size_t lt;  // position of "<"
  std::size_t gt;  // position of ">"
  std::string_view name;
};

// The tag whose "<" is at lt; false when no ">" follows.
bool ReadTag(std::string_view t, std::size_t lt, Tag& tag) {
  std::size_t gt = t.find('>', lt + 1);
  if (gt == npos) return false;
  tag.lt = lt;
  tag.gt = gt;
  std::size_t b = lt + 1;
  tag.kind = Kind::Start;
  if (b < gt && t[b] == '/') {
    tag.kind = Kind::End;
    ++b;
  } else if (t[gt - 1] == '/') {
    // For "<>" the character before gt is the "<" itself, so the tag stays a Start with an empty
    // name.
    tag.kind = Kind::Empty;
  }
  std::size_t e = b;
  while (e < gt && t[e] != ' ' && t[e] != '/') ++e;
  // Reduced to its first run of non-white characters.
  while (b < e && IsSpace(t[b])) ++b;
  // A tab or line break does not stop the loop that finds e, so this second run cuts there: in
  // "<Item\tid=1>" e reaches the ">", and r stops at the tab, leaving "Item".
  std::size_t r = b;
  while (r < e && !IsSpace(t[r])) ++r;
  // The name is a view into the scanned text and dies with any change to that text.
  tag.name = t.substr(b, r - b);
  return true;
}

// A wanted name without a colon ignores the prefix of the scanned one: "Error" matches "s:Error"
// and "Error". A wanted "s:Error" matches that spelling only. Case counts.
bool Matches(std::string_view scanned, std::string_view wanted) {
  if (wanted.find(':') == npos) {
    if (auto colon = scanned.find(':'); colon != npos) scanned.remove_prefix(colon + 1);
  }
  return scanned == wanted;
}

// Offsets into the scanned text, valid until it is edited. For an empty element that completes
// itself, both pairs describe the same tag.
struct Element {
  std::size_t beginLt, beginGt;  // the first matching tag
  std::size_t endLt, endGt;      // the tag that completes the element
};

// The first element of the name, nesting of that name counted. An end tag met at depth 0 is
// stray and ignored. With emptyAsStart an empty element opens a level like a start tag.
bool FindElement(std::string_view t, std::string_view name, bool emptyAsStart, Element& el) {
  int depth = 0;
  bool begun = false;
  Tag tag;
  for (std::size_t pos = t.find('<'); pos != npos; pos = t.find('<', tag.gt + 1)) {
    // No ">" after this "<" means none further on either, so no later tag can exist.
    if (!ReadTag(t, pos, tag)) return false;
    if (!Matches(tag.name, name)) continue;
    if (tag.kind == Kind::End && depth == 0) continue;
    if (!begun) {
      begun = true;
      el.beginLt = tag.lt;
      el.beginGt = tag.gt;
    }
    bool closes = false;
    // In "<a><a></a></a>" the depth goes 1, 2, 1, 0, so the second end tag completes the element
    // and not the first.
    if (tag.kind == Kind::End) closes = --depth == 0;
    else if (tag.kind == Kind::Empty && !emptyAsStart) closes = depth == 0;
    else ++depth;
    if (closes) {
      el.endLt = tag.lt;
      el.endGt = tag.gt;
      return true;
    }
  }
  // A start tag whose end never comes is not an element, even though el has been partly filled;
  // callers use el only after true.
  return false;
}

bool Usable(const char* name, const Bstr& text) {
  return name != nullptr && *name != '\0' && text && !text->empty();
}

// The result is built apart before text is replaced, so newText may be the very string held by
// text. The offset may equal the size, which appends.
bool InsertAt(Bstr& text, std::size_t at, const std::string& newText) {
  std::string out;
  out.reserve(text->size() + newText.size());
  out.append(*text, 0, at).append(newText).append(*text, at, npos);
  text = std::move(out);
  return true;
}

}  // namespace

// Returns nullopt when nothing is found and an empty string when the element is there without
// content. For "<a>x</a>" the offsets are 0, 2, 4 and 7: the whole is 8 characters from 0, the
// content 1 character from 3.
Bstr GetElementByTag(const char* name, const Bstr& text, bool contentOnly) {
  if (!Usable(name, text)) return std::nullopt;
  Element el;
  if (!FindElement(*text, name, false, el)) return std::nullopt;
  if (!contentOnly) return text->substr(el.beginLt, el.endGt + 1 - el.beginLt);
  std::size_t b = el.beginGt + 1;
  // "<a></a>" has endLt 3 equal to b, and "<a/>" has endLt 0 below b; the subtraction further down
  // would wrap for the latter.
  if (el.endLt <= b) return std::string();  // an empty element
  return text->substr(b, el.endLt - b);
}

Bstr GetElementText(const Bstr& element) {
  if (!element) return std::nullopt;
  std::string_view t = *element;
  std::size_t i = 0;
  while (i < t.size() && (t[i] == '<' || t[i] == ' ' || t[i] == '\t')) ++i;
  std::size_t nb = i;
  while (i < t.size() && t[i] != ' ' && t[i] != '\t' && t[i] != '>') ++i;
  std::string_view outer = t.substr(nb, i - nb);
  i = t.find('>', i);
  // Without any ">" the copy loop gets nothing and the result is an empty string.
  i = i == npos ? t.size() : i + 1;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  while (i < t.size() && (t[i] == '\r' || t[i] == '\n')) ++i;

  std::string out;
  bool inTag = false, inEndName = false, closed = false;
  std::string endName;
  // Both are positions in out, not in t, since they are used to cut out.
  std::size_t latestTag = 0, lastInnerEnd = npos;
  for (; i < t.size(); ++i) {
    char c = t[i];
    out.push_back(c);
    if (c == '<') {
      inTag = true;
      inEndName = false;
      endName.clear();
      latestTag = out.size() - 1;
    } else if (inTag && c == '>') {
      inTag = false;
      // The end tag has already been copied by now, so out is cut back to where its "<" went in.
      if (inEndName && endName == outer) {
        out.resize(latestTag);
        closed = true;
        break;
      }
      lastInnerEnd = out.size() - 1;
    } else if (inTag && c == '/') {
      inEndName = true;
      endName.clear();
    } else if (inEndName && c != ' ' && c != '\t') {
      endName.push_back(c);
    }
  }
  // With child elements, the white space before the outer end tag is replaced by one line break:
  // "<a><b>1</b>\r\n  </a>" gives "<b>1</b>\r\n". Plain text is returned as copied.
  if (closed && out.find('<') != npos && lastInnerEnd != npos) {
    out.resize(lastInnerEnd + 1);
    out += "\r\n";
  }
  return out;
}

// Returns -1 when no number starts right after the first ">", so a stored -1 looks the same as a
// failure. "<n>12ab</n>" gives 12, and "<n> 12</n>" gives -1 because leading blanks are not
// skipped.
int GetElementInt(const Bstr& element) {
  if (!element) return -1;
  std::string_view t = *element;
  std::size_t b = t.find('>');
  if (b == npos) return -1;
  ++b;
  std::size_t e = t.find('<', b);
  std::string_view v = t.substr(b, e == npos ? npos : e - b);
  if (v.empty() || !(std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-')) return -1;
  std::size_t i = 0;
  bool neg = v[0] == '-';
  if (neg) ++i;
  long long n = 0;
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
    n = n * 10 + (v[i] - '0');
    // One more than INT_MAX is let through so that "-2147483648" comes out exactly. Stopping here
    // also keeps n far from overflowing, however many digits follow.
    if (n > static_cast<long long>(INT_MAX) + 1) break;  // saturates below
  }
  if (neg) n = -n;
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// Orders by bytes after trimming white space at both ends. A missing side gives 0, the same answer
// as equality.
int CompareTrimmed(const Bstr& a, const Bstr& b) {
  if (!a || !b) return 0;
  auto trim = [](std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view x = trim(*a), y = trim(*b);
  std::size_t n = std::min(x.size(), y.size());
  int c = n ? std::memcmp(x.data(), y.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  // With a common beginning the shorter text sorts first: "ab" comes before "abc".
  if (x.size() < y.size()) return -1;
  if (y.size() < x.size()) return 1;
  return 0;
}

bool HasErrorOrElement(const Bstr& text, const char* name) {
  if (!text) return false;
  if (GetElementByTag("Error", text, false)) return true;
  // Without a name, the presence of any text is enough.
  if (name == nullptr) return true;
  return GetElementByTag(name, text, false).has_value();
}

bool InsertAfterElement(const char* name, Bstr& text, const Bstr& newText) {
  if (!Usable(name, text) || !newText) return false;
  Element el;
  // Passing true makes "<a/>" open a level, so it is found only if a later "</a>" brings the depth
  // back to 0.
  if (!FindElement(*text, name, true, el)) return false;
  return InsertAt(text, el.endGt + 1, *newText);
}

bool InsertIntoElement(const char* name, Bstr& text, const Bstr& newText) {
  if (!Usable(name, text) || !newText) return false;
  std::string_view t = *text;
  Tag tag;
  for (std::size_t pos = t.find('<'); pos != npos; pos = t.find('<', tag.gt + 1)) {
    if (!ReadTag(t, pos, tag)) return false;
    // The new text goes ahead of existing content. InsertAt replaces the string under t and tag,
    // so neither may be used after it.
    if (Matches(tag.name, name)) return InsertAt(text, tag.gt + 1, *newText);
  }
  return false;
}

bool DeleteElement(const char* name, Bstr& text) {
  if (!Usable(name, text)) return false;
  Element el;
  if (!FindElement(*text, name, true, el)) return false;
  // Only the first element of the name goes; later ones stay.
  text->erase(el.beginLt, el.endGt + 1 - el.beginLt);
  return true;
}

// Wraps a text that has no Errors element in one: "<Error/>" ends up between the start and end
// tags of the skeleton. A missing text gives the bare skeleton.
Bstr EnsureErrorsElement(Bstr text, const char* skeleton) {
  if (GetElementByTag("Errors", text, false)) return text;
  Bstr out = std::string(skeleton ? skeleton : "<Errors ver =\"1.0\"></Errors>");
  if (!text) return out;
  // A skeleton without an Errors tag has no place for the text, so the text comes back unwrapped.
  if (!InsertIntoElement("Errors", out, text)) return text;
  return out;
}
