#include "xmlutil/XmlScanner.h"

#include "xmlutil/XmlChars.h"

namespace {

constexpr std::size_t npos = kXmlNoPos;
constexpr int kMaxPathRounds = 15;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Past a declaration, processing instruction, comment or character-data section that starts at
// p (just after "<"); false when none starts there. Without its terminator: the end of the text.
bool SkipMarkupSection(std::string_view t, std::size_t p, std::size_t& after) {
  std::string_view rest = t.substr(p);
  std::string_view terminator;
  std::size_t from = 0;
  if (rest.substr(0, 1) == "?") {
    terminator = "?>";
    from = 1;
  } else if (rest.substr(0, 3) == "!--") {
    terminator = "-->";
    from = 3;
  } else if (rest.substr(0, 8) == "![CDATA[") {
    terminator = "]]>";
    from = 8;
  } else {
    return false;
  }
  std::size_t e = rest.find(terminator, from);
  after = e == npos ? t.size() : p + e + terminator.size();
  return true;
}

// Past the tag name that starts at p; npos when the text ends first.
std::size_t SkipTagName(std::string_view t, std::size_t p) {
  if (p < t.size() && t[p] == '/') ++p;
  while (p < t.size() && !IsSpace(t[p]) && t[p] != '>' && t[p] != '/') ++p;
  return p < t.size() ? p : npos;
}

// The position of the ">" that ends the tag; npos when none.
std::size_t SkipToTagEnd(std::string_view t, std::size_t p) { return t.find('>', p); }

// Past the end tag that closes the element named `name` whose start tag ends at the cursor,
// counting nested elements of the same name. False when the text ends first.
bool FindClosingTag(std::string_view t, std::size_t& cursor, std::string_view name,
                    XmlToken& close) {
  int depth = 1;
  while (NextXmlTag(t, cursor, close)) {
    if (close.name != name) continue;
    if (close.kind == XML_TAG_START) {
      ++depth;
    } else if (close.kind == XML_TAG_END && --depth == 0) {
      return true;
    }
  }
  return false;
}

struct Match {
  XmlToken tag;
  XmlElementExtent extent;
};

// Finds the element named by the first `named` steps. Each step is looked for among the
// children of the element matched at the level before; when an end tag closes an element being
// searched in, the search returns to that level and looks for its step among the following
// siblings. An empty element matches only as the last step. With needExtent the last element
// must be complete.
bool Descend(std::string_view t, XmlPathStep* steps, int named, bool allowStar, bool needExtent,
             Match& m) {
  if (named <= 0) return false;
  // A name that is nowhere in the text names no tag: a miss without tokenising the text.
  const std::string_view last = steps[named - 1].step;
  if (!(allowStar && last == "*") && t.find(last) == std::string_view::npos) return false;
  std::size_t cursor = 0;
  int level = 0;
  XmlToken tok;
  while (NextXmlTag(t, cursor, tok)) {
    if (tok.kind == XML_TAG_END) {
      for (int l = level - 1; l >= 0; --l) {
        if (tok.name == steps[l].matched) {
          level = l;
          break;
        }
      }
      continue;
    }
    std::string_view step = steps[level].step;
    if ((allowStar && step == "*") || tok.name == step) {
      steps[level].matched = tok.name;
      if (level == named - 1) {
        m.tag = tok;
        if (!needExtent) return true;
        std::size_t c = tok.start;
        return FindElementExtent(t, c, m.extent);
      }
      if (tok.kind == XML_TAG_START) ++level;
      continue;
    }
    if (tok.kind == XML_TAG_START) {
      XmlToken close;
      if (!FindClosingTag(t, cursor, tok.name, close)) return false;
    }
  }
  return false;
}

bool IsMarker(std::string_view step) {
  return !step.empty() && (step[0] == '^' || step[0] == '$');
}

// Number of leading steps that name elements.
int NamedSteps(const XmlPathStep* steps, int count) {
  int n = 0;
  while (n < count && !steps[n].step.empty() && !IsMarker(steps[n].step)) ++n;
  return n;
}

// Back over the characters before pos up to a line feed or a ">".
std::size_t LineStart(std::string_view t, std::size_t pos) {
  while (pos > 0 && t[pos - 1] != '\n' && t[pos - 1] != '>') --pos;
  return pos;
}

// Past the rest of the line from pos: its line feed included, unless a "<" or the end comes first.
std::size_t PastLine(std::string_view t, std::size_t pos) {
  while (pos < t.size() && t[pos] != '\n' && t[pos] != '<') ++pos;
  if (pos < t.size() && t[pos] == '\n') ++pos;
  return pos;
}

std::string Splice(std::string_view t, std::size_t at, std::string_view add) {
  std::string out;
  out.reserve(t.size() + add.size());
  out.append(t.substr(0, at)).append(add).append(t.substr(at));
  return out;
}

}  // namespace

bool NextXmlTag(std::string_view t, std::size_t& cursor, XmlToken& token) {
  if (cursor > t.size()) {
    cursor = t.size();
    return false;
  }
  std::size_t p = cursor;
  for (;;) {
    std::size_t lt = p < t.size() ? t.find('<', p) : npos;
    if (lt == npos) return false;
    std::size_t q = lt + 1;
    int kind = XML_TAG_START;
    if (q < t.size() && t[q] == '/') {
      kind = XML_TAG_END;
      ++q;
    }
    std::size_t after;
    if (SkipMarkupSection(t, q, after)) {
      p = after;
      continue;
    }
    std::size_t nameEnd = SkipTagName(t, q);
    if (nameEnd == npos) return false;
    std::size_t gt = SkipToTagEnd(t, nameEnd);
    if (gt == npos) return false;
    if (t[gt - 1] == '/') kind = XML_TAG_EMPTY;
    token.name = t.substr(q, nameEnd - q);
    token.start = lt;
    token.end = gt + 1;
    token.kind = kind;
    cursor = gt + 1;
    return true;
  }
}

bool FindElementExtent(std::string_view t, std::size_t& cursor, XmlElementExtent& ext) {
  ext = XmlElementExtent();
  XmlToken tok;
  if (!NextXmlTag(t, cursor, tok)) return false;
  if (tok.kind == XML_TAG_EMPTY) {
    ext.empty = true;
    ext.start = tok.start;
    ext.end = tok.end;
    return true;
  }
  if (tok.kind != XML_TAG_START) return false;
  XmlToken close;
  if (!FindClosingTag(t, cursor, tok.name, close)) return false;
  ext.start = tok.start;
  ext.contentStart = tok.end;
  ext.contentEnd = close.start;
  ext.end = close.end;
  return true;
}

bool SplitXmlPath(std::string_view path, XmlPathStep* steps, int tableSize, int& count) {
  count = 0;
  if (path.empty() || path[0] != '/') return false;
  std::size_t i = 0;
  int n = 0;
  for (int round = 0; round < kMaxPathRounds; ++round) {
    if (i == path.size()) {
      count = n;
      return true;
    }
    if (path[i] != '/' || n >= tableSize) return false;
    std::size_t e = path.find('/', i + 1);
    if (e == npos) e = path.size();
    steps[n].step = path.substr(i + 1, e - i - 1);
    steps[n].matched = {};
    ++n;
    i = e;
  }
  return false;
}

Bstr GetXmlPath(const Bstr& text, const char* path, std::size_t* end) {
  if (end) *end = npos;
  if (!text || path == nullptr) return std::nullopt;
  XmlPathStep steps[kXmlPathTableSize];
  int count = 0;
  if (!SplitXmlPath(path, steps, kXmlPathTableSize, count)) return std::nullopt;
  int named = 0;
  while (named < count && !steps[named].step.empty()) ++named;
  bool contentOnly = named < count;
  Match m;
  if (!Descend(*text, steps, named, true, true, m)) return std::nullopt;
  if (end) *end = m.extent.end;
  const XmlElementExtent& x = m.extent;
  if (!contentOnly) return text->substr(x.start, x.end - x.start);
  if (x.empty) return std::string();
  return text->substr(x.contentStart, x.contentEnd - x.contentStart);
}

bool XmlPathExists(const Bstr& text, const char* path, std::size_t* position) {
  if (!text || path == nullptr) return false;
  XmlPathStep steps[kXmlPathTableSize];
  int count = 0;
  if (!SplitXmlPath(path, steps, kXmlPathTableSize, count)) return false;
  int named = 0;
  while (named < count && !steps[named].step.empty()) ++named;
  Match m;
  if (!Descend(*text, steps, named, false, false, m)) return false;
  if (position) *position = m.tag.end;
  return true;
}

Bstr InsertXmlAtPath(const Bstr& text, const Bstr& newText, const char* path) {
  if (!text || !newText || path == nullptr) return std::nullopt;
  std::string_view t = *text;
  XmlPathStep steps[kXmlPathTableSize];
  int count = 0;
  if (!SplitXmlPath(path, steps, kXmlPathTableSize, count) || count == 0) return std::nullopt;

  if (count == 1 && (steps[0].step.empty() || IsMarker(steps[0].step))) {
    std::size_t cursor = 0;
    XmlToken root;
    if (!NextXmlTag(t, cursor, root)) return std::nullopt;
    if (!steps[0].step.empty() && steps[0].step[0] == '$') {
      cursor = root.start;
      XmlElementExtent x;
      if (!FindElementExtent(t, cursor, x)) return std::nullopt;
      return Splice(t, PastLine(t, x.end), *newText);
    }
    return Splice(t, LineStart(t, root.start), *newText);
  }

  int named = NamedSteps(steps, count);
  if (named == 0) return std::nullopt;
  char marker = named < count && IsMarker(steps[named].step) ? steps[named].step[0] : 0;
  Match m;
  if (!Descend(t, steps, named, false, true, m)) return std::nullopt;
  const XmlElementExtent& x = m.extent;
  if (marker == 0) return Splice(t, LineStart(t, x.start), *newText);
  if (!x.empty) return Splice(t, marker == '^' ? x.contentStart : x.contentEnd, *newText);

  // Open the empty element: "<name .../>" becomes "<name ... >", new text, "</name>".
  std::size_t slash = x.end - 2;
  std::size_t at = marker == '^' ? x.end : PastLine(t, x.end);
  std::string out;
  out.reserve(t.size() + newText->size() + m.tag.name.size() + 4);
  out.append(t.substr(0, slash)).append(" ").append(t.substr(slash + 1, at - slash - 1));
  out.append(*newText).append("</").append(m.tag.name).append(">").append(t.substr(at));
  return out;
}

Bstr GetRootName(const Bstr& text) {
  if (!text) return std::nullopt;
  std::size_t cursor = 0;
  XmlToken tok;
  if (!NextXmlTag(*text, cursor, tok)) return std::nullopt;
  return std::string(tok.name);
}

void FreeBstr(Bstr& text) { text.reset(); }

namespace {
// The length of the UTF-8 sequence at text[i] when it encodes a character XML allows; else 0.
std::size_t XmlCharLength(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  std::size_t n;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  const char32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return n;
}

// Appends the character at text[i], or U+FFFD for a byte that begins none XML allows; the bytes used.
std::size_t AppendXmlChar(std::string& out, std::string_view text, std::size_t i) {
  const std::size_t n = XmlCharLength(text, i);
  if (n == 0) {
    out += kReplacementCharacter;
    return 1;
  }
  out.append(text.substr(i, n));
  return n;
}
}  // namespace

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: i += AppendXmlChar(out, text, i); continue;
    }
    ++i;
  }
  return out;
}

std::string XmlWellFormedBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) i += AppendXmlChar(out, text, i);
  return out;
}
