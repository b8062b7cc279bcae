// SAPI markup to SSML.
#include <strings.h>

#include <cctype>

#include <string>

#include "common/Logger.h"
#include "platform/speech.h"
#include "platform/xml.h"

namespace speech {

namespace {

// Translates SAPI markup to SSML and gathers the bare text in the same walk over the parsed tree.
// Tag names are lower-cased first, because XML wants a closing tag in the case of its opening one,
// and a root element is put around the input, which may be loose text. When parsing fails, the
// tags are cut out and the rest is escaped, so the caller gets speakable SSML either way and false
// only tells that the markup was bad.
std::string Escape(const std::string& t) {
  std::string o;
  for (char c : t) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

bool Is(const std::string& name, const char* tag) { return strcasecmp(name.c_str(), tag) == 0; }

// An attribute by name, ignoring case.
std::string Attr(const xml::Node& n, const char* upper) {
  // Three spellings are tried in turn, for example MSEC, msec and Msec; LowerTagNames leaves
  // attribute names as they were.
  std::string lower, mixed;
  for (const char* p = upper; *p; ++p) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    mixed += p == upper ? *p : lower.back();
  }
  for (const std::string& k : {std::string(upper), lower, mixed})
    if (auto a = n.getAttribute(k)) return *a;
  return {};
}

void Walk(const xml::Node& parent, std::string& ssml, std::string& plain) {
  for (xml::Node n = parent.firstChild(); n; n = n.nextSibling()) {
    switch (n.nodeType()) {
      case xml::NodeType::Text:
      case xml::NodeType::CData: {
        std::string t = n.text();
        // The parser has decoded the text, so it is escaped again for SSML, while plain keeps the
        // bare character: "1 &lt; 2" stays so in ssml and is "1 < 2" in plain.
        ssml += Escape(t);
        plain += t;
        break;
      }
      case xml::NodeType::Element: {
        std::string name = n.nodeName();
        if (Is(name, "EMPH")) {
          ssml += "<emphasis>";
          Walk(n, ssml, plain);
          ssml += "</emphasis>";
        } else if (Is(name, "SPELL")) {
          ssml += "<say-as interpret-as=\"characters\">";
          Walk(n, ssml, plain);
          ssml += "</say-as>";
        } else if (Is(name, "SILENCE")) {
          // A missing or non-numeric length reads as 0. The limits turn -5 into 0 and 90000 into
          // 60000.
          long ms = std::strtol(Attr(n, "MSEC").c_str(), nullptr, 10);
          if (ms < 0) ms = 0;
          if (ms > 60000) ms = 60000;
          ssml += "<break time=\"" + std::to_string(ms) + "ms\"/>";
          // Keeps the words on both sides apart in the plain text.
          plain += ' ';
        } else {
          // PRON speaks its text (the SYM is a pronunciation hint we do not use); other SAPI
          // tags keep their text.
          Walk(n, ssml, plain);
        }
        break;
      }
      default:
        break;
    }
  }
}

// The text with everything between '<' and '>' removed.
std::string RemoveTags(const std::string& s) {
  std::string o;
  bool inTag = false;
  for (char c : s) {
    // A '>' outside a tag is kept; a '<' that is not closed drops the rest of the text.
    if (c == '<') inTag = true;
    else if (c == '>' && inTag) inTag = false;
    else if (!inTag) o += c;
  }
  return o;
}

// Tag names lower-cased, so that a tag may close in another case than it opened.
std::string LowerTagNames(const std::string& s) {
  std::string o = s;
  for (size_t i = 0; i < o.size(); ++i) {
    if (o[i] != '<') continue;
    size_t j = i + 1;
    if (j < o.size() && o[j] == '/') ++j;
    // Stops at the first non-letter, so attributes and their values keep their case.
    for (; j < o.size() && std::isalpha(static_cast<unsigned char>(o[j])); ++j)
      o[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(o[j])));
  }
  return o;
}

}  // namespace

bool SapiToSsml(const std::string& sapi, std::string& ssml, std::string* plain) {
  xml::Document doc = xml::Document::Create();
  std::string p;
  bool ok = doc.loadXML("<sapi>" + LowerTagNames(sapi) + "</sapi>");
  if (ok) {
    ssml = "<speak>";
    Walk(doc.documentElement(), ssml, p);
    ssml += "</speak>";
  } else {
    PostLogMessage(LOG_TYPE_ERROR, "Speech markup does not parse (" + doc.parseError().reason +
                                       "); spoken as plain text", sapi);
    p = RemoveTags(sapi);
    ssml = "<speak>" + Escape(p) + "</speak>";
  }
  if (plain) *plain = p;
  return ok;
}

std::string StripSapiMarkup(const std::string& sapi) {
  std::string ssml, plain;
  // Bad markup is logged by this call too.
  SapiToSsml(sapi, ssml, &plain);
  return plain;
}

}  // namespace speech
