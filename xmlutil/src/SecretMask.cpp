#include "xmlutil/SecretMask.h"

#include "xmlutil/XmlScanner.h"

namespace {

constexpr std::string_view kAccountRequest = "TripleAGetAccountV1";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view LocalName(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool IsPinName(std::string_view name) {
  const std::string_view local = LocalName(name);
  return local == "pin" || local == "pinNumber";
}

// Character data: leading and trailing blanks kept, anything else becomes the mask.
void AppendMasked(std::string& out, std::string_view data) {
  std::size_t b = 0;
  while (b < data.size() && IsSpace(data[b])) ++b;
  std::size_t e = data.size();
  while (e > b && IsSpace(data[e - 1])) --e;
  out.append(data.substr(0, b));
  if (e > b) out.append(kSecretMask);
  out.append(data.substr(e));
}

// Copies the start tag at `start` with the values of its PIN attributes masked; quotes are
// honoured, so a ">" inside a value does not end the tag. Returns the position after the tag
// (the text's end when it is cut off).
std::size_t CopyStartTag(std::string_view t, std::size_t start, std::string& out) {
  std::size_t p = start + 1;
  while (p < t.size() && !IsSpace(t[p]) && t[p] != '>' && t[p] != '/') ++p;
  out.append(t.substr(start, p - start));
  while (p < t.size()) {
    const char c = t[p];
    if (c == '>') {
      out.push_back(c);
      return p + 1;
    }
    if (c == '"' || c == '\'') {  // a value
      std::size_t close = t.find(c, p + 1);
      const std::size_t end = close == std::string_view::npos ? t.size() : close + 1;
      out.append(t.substr(p, end - p));
      p = end;
      continue;
    }
    if (IsSpace(c) || c == '/') {
      out.push_back(c);
      ++p;
      continue;
    }
    // An attribute name, then perhaps = and a value.
    std::size_t n = p;
    while (n < t.size() && !IsSpace(t[n]) && t[n] != '=' && t[n] != '>' && t[n] != '/') ++n;
    const std::string_view name = t.substr(p, n - p);
    std::size_t q = n;
    while (q < t.size() && IsSpace(t[q])) ++q;
    if (q < t.size() && t[q] == '=') {
      ++q;
      while (q < t.size() && IsSpace(t[q])) ++q;
    }
    out.append(t.substr(p, q - p));
    p = q;
    if (q >= t.size() || (t[q] != '"' && t[q] != '\'') || !IsPinName(name)) continue;
    const char quote = t[q];
    const std::size_t close = t.find(quote, q + 1);
    out.push_back(quote);
    if (close > q + 1) out.append(kSecretMask);
    if (close == std::string_view::npos) return t.size();
    out.push_back(quote);
    p = close + 1;
  }
  return p;
}

}  // namespace

std::string MaskSecrets(std::string_view t) {
  const bool account = t.find(kAccountRequest) != std::string_view::npos;
  if (!account && t.find("pin") == std::string_view::npos) return std::string(t);
  std::string out;
  out.reserve(t.size());
  std::size_t cursor = 0;  // everything before it is in out
  int masked = 0;          // open elements since a secret's start tag
  XmlToken tok;
  for (;;) {
    std::size_t scan = cursor;
    if (!NextXmlTag(t, scan, tok)) break;
    const std::string_view between = t.substr(cursor, tok.start - cursor);
    if (masked > 0) {
      AppendMasked(out, between);
    } else {
      out.append(between);
    }
    if (tok.kind == XML_TAG_END) {
      out.append(t.substr(tok.start, tok.end - tok.start));
      cursor = tok.end;
      if (masked > 0) --masked;
      continue;
    }
    cursor = CopyStartTag(t, tok.start, out);
    if (cursor == 0 || t[cursor - 1] != '>') continue;  // cut off
    if (cursor >= 2 && t[cursor - 2] == '/') continue;  // empty element, quote-aware
    if (masked > 0) {
      ++masked;
    } else if (IsPinName(tok.name) || (account && LocalName(tok.name) == "ParameterList")) {
      masked = 1;
    }
  }
  // A start tag cut off by the end of the text may still carry a PIN attribute.
  const std::size_t lt = t.find('<', cursor);
  if (lt != std::string_view::npos && lt + 1 < t.size() && t[lt + 1] != '/' && t[lt + 1] != '!' && t[lt + 1] != '?') {
    const std::string_view between = t.substr(cursor, lt - cursor);
    if (masked > 0) {
      AppendMasked(out, between);
    } else {
      out.append(between);
    }
    cursor = CopyStartTag(t, lt, out);
  }
  if (masked > 0) {
    AppendMasked(out, t.substr(cursor));
  } else {
    out.append(t.substr(cursor));
  }
  return out;
}

Bstr MaskSecrets(const Bstr& text) {
  if (!text) return Bstr();
  return Bstr(MaskSecrets(std::string_view(*text)));
}
