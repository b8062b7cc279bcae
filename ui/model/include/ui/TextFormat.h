// Filling format texts that come from files. A format is checked against the kinds of the
// arguments its caller passes (%d/%i/%u/%x an integer, %s a text, %f/%g/%e a real, with flags,
// width and precision; %% a percent sign); a format that asks for more arguments than given or
// for another kind is not filled: the caller gets it back unfilled and a log record.
// Texts from the user, the bridge or numbers are escaped for speech markup; our own texts
// (Markup) join as they are.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace ui {

struct FormatArg {
  enum Kind { kInt, kText, kMarkup, kReal } kind;
  long long i = 0;
  std::string s;
  double d = 0;

  FormatArg(int v) : kind(kInt), i(v) {}
  FormatArg(long long v) : kind(kInt), i(v) {}
  FormatArg(double v) : kind(kReal), d(v) {}
  // A text from outside (the user, the bridge): escaped where the result is speech markup.
  static FormatArg Text(std::string v) { FormatArg a(0); a.kind = kText; a.s = std::move(v); return a; }
  // One of our own texts, markup kept.
  static FormatArg Markup(std::string v) { FormatArg a(0); a.kind = kMarkup; a.s = std::move(v); return a; }
};

// The argument kinds a format asks for, one letter each ('d', 's', 'f'); false with the reason
// when it holds a conversion we do not fill (%n, %p, %c, '*', length modifiers other than l).
bool FormatKinds(const std::string& format, std::string& kinds, std::string* why = nullptr);

// Fills the format. With escape set, kText arguments are escaped for XML. On a mismatch the
// format is returned unfilled and a log record names the format and the kinds.
std::string FormatText(const std::string& format, const std::vector<FormatArg>& args,
                       bool escape = true);

// XML escaping of &, <, > and quotes, for texts joined into speech markup.
std::string EscapeForSpeech(const std::string& text);

// The text with its first letter, past any leading markup, in upper case: a sentence whose
// first word is a phrase filled in.
std::string Sentence(std::string text);

}  // namespace ui
