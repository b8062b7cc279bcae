/*
 * Each call loads the whole file afresh into a list of classified lines and works on that list;
 * nothing is cached. Lookups find the first matching section and walk its lines up to the next
 * section header. Writing edits the same list and puts out the raw text of each line, including
 * those the reader skips, then swaps the new file in by rename. The state shared between calls is
 * the problem sink with its mutex.
 */
#include "platform/profile.h"
#include "platform/read_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <fstream>
#include <sstream>
#include <vector>

namespace win {
namespace {

// Function-local, so that a sink can be set from another file's static initialiser.
std::mutex& SinkLock() {
  static std::mutex m;
  return m;
}
ProfileProblemSink& Sink() {
  static ProfileProblemSink s;
  return s;
}

void Problem(const std::string& text) {
  // The lock is held while the sink runs, so reports come one at a time. The mutex is not
  // recursive: a sink must not set another sink or make a profile call that reports a problem.
  std::lock_guard<std::mutex> lock(SinkLock());
  if (Sink()) Sink()(text);
}

bool SameName(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // lambda takes unsigned char since tolower is undefined for negative values.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// One line of a file as the reader sees it.
struct Line {
  // kText: a line without '=' inside a section (help texts); only whole-section reads see it.
  enum Kind { kBlank, kSection, kEntry, kText, kBad } kind = kBlank;
  std::string name;   // section or key
  std::string value;  // entry value, quotes removed
  std::string raw;    // the line as it stands in the file
};

// Classifies one line without knowing what stands before it; ReadLines adds the rule that entries
// need a section. The raw text is kept for every kind, because that is what gets written back.
Line ParseLine(const std::string& raw) {
  Line l;
  l.raw = raw;
  if (raw.find('\0') != std::string::npos) {
    l.kind = Line::kBad;
    return l;
  }
  std::string t = Trim(raw);
  // Comments share kBlank with empty lines; only raw tells them apart.
  if (t.empty() || t[0] == ';') return l;
  if (t[0] == '[') {
    size_t close = t.find(']');
    if (close == std::string::npos) {
      l.kind = Line::kBad;
      return l;
    }
    // Anything after the bracket is ignored: "[ Main ] x" names the section "Main".
    l.kind = Line::kSection;
    l.name = Trim(t.substr(1, close - 1));
    return l;
  }
  size_t eq = t.find('=');
  if (eq == std::string::npos) {
    l.kind = Line::kText;
    l.value = t;
    return l;
  }
  if (eq == 0) {
    l.kind = Line::kBad;
    return l;
  }
  l.kind = Line::kEntry;
  l.name = Trim(t.substr(0, eq));
  // The first "=" splits the line, so "a = b=c" gives "a" and "b=c". A ";" inside the value is
  // part of it.
  l.value = Trim(t.substr(eq + 1));
  // A lone quote character is too short to be a pair and stays. Trimming came before, so white
  // space inside the quotes survives.
  if (l.value.size() >= 2 && (l.value.front() == '"' || l.value.front() == '\'') &&
      l.value.back() == l.value.front())
    l.value = l.value.substr(1, l.value.size() - 2);
  return l;
}

// The writer needs the difference: a missing file is created, an unreadable one is left alone.
enum class Load { kOk, kMissing, kUnreadable };

// Reads a file into lines. A missing file is quiet; an unreadable one is reported.
Load ReadLines(const std::string& fileName, std::vector<Line>& lines, bool report) {
  lines.clear();
  if (fileName.empty()) return Load::kMissing;
  if (::access(fileName.c_str(), F_OK) != 0) return Load::kMissing;
  std::string text;
  if (!ReadWholeFile(fileName, text)) {
    if (report) Problem("profile: cannot read " + fileName + ": " + std::strerror(errno));
    return Load::kUnreadable;
  }
  // With the byte order mark left in place, a section header on the first line would not start
  // with "[" and would not be recognised.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::istringstream ls(text);
  std::string raw;
  bool inSection = false;
  size_t number = 0;
  while (std::getline(ls, raw)) {
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Line l = ParseLine(raw);
    if (l.kind == Line::kSection) inSection = true;
    // Entries and texts before the first section are turned into bad lines, so they are reported
    // and no lookup finds them.
    if ((l.kind == Line::kEntry || l.kind == Line::kText) && !inSection) l.kind = Line::kBad;
    if (l.kind == Line::kBad && report)
      Problem("profile: " + fileName + " line " + std::to_string(number) +
              " is not a section, a key or a comment; skipped");
    // Bad lines stay in the list, so a later write keeps them.
    lines.push_back(std::move(l));
  }
  return Load::kOk;
}

// Index of the first line of the first section with that name, or npos.
size_t FindSection(const std::vector<Line>& lines, const std::string& section) {
  // Later sections of the same name are never reached, so their keys stay hidden.
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].kind == Line::kSection && SameName(lines[i].name, section)) return i;
  return std::string::npos;
}

// Calls f(index) for each entry line of the section starting at 'start'; f returns false to stop.
template <typename F>
void ForEachEntry(const std::vector<Line>& lines, size_t start, F f) {
  // The start must be a found section: npos + 1 wraps to 0 and would walk the lines before the
  // first section. Callers test for npos first.
  for (size_t i = start + 1; i < lines.size() && lines[i].kind != Line::kSection; ++i)
    if (lines[i].kind == Line::kEntry && !f(i)) return;
}

std::optional<std::string> Lookup(const std::vector<Line>& lines, const std::string& section,
                                  const std::string& key) {
  size_t s = FindSection(lines, section);
  if (s == std::string::npos) return std::nullopt;
  std::optional<std::string> found;
  // The first matching key ends the walk. A key with an empty value is found and gives "", so
  // string callers do not fall back to the default.
  ForEachEntry(lines, s, [&](size_t i) {
    if (!SameName(lines[i].name, key)) return true;
    found = lines[i].value;
    return false;
  });
  return found;
}

// Copies a list of names as NUL-separated texts ended by a second NUL, cut to fit.
DWORD CopyList(const std::vector<std::string>& names, char* buffer, DWORD size) {
  // Sizes 0 and 1 are handled apart because size - 2 would wrap below.
  if (size == 0) return 0;
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  // A character or separator is written only while pos + 2 < size, which leaves room for two
  // closing NULs. For "ab" and "c", size 7 takes the whole list and returns 5; size 5 stops before
  // the "c", ends with NULs at 3 and 4 and returns 3.
  DWORD pos = 0;
  for (const auto& n : names) {
    for (char c : n) {
      if (pos + 2 >= size) {
        buffer[pos] = '\0';
        buffer[pos + 1] = '\0';
        return size - 2;
      }
      buffer[pos++] = c;
    }
    if (pos + 2 >= size) {
      buffer[pos] = '\0';
      buffer[pos + 1] = '\0';
      return size - 2;
    }
    buffer[pos++] = '\0';
  }
  buffer[pos] = '\0';
  return pos;
}

std::vector<std::string> SectionNames(const std::vector<Line>& lines) {
  std::vector<std::string> names;
  // Names that differ only in case count as one, and the first spelling is kept.
  for (const auto& l : lines)
    if (l.kind == Line::kSection &&
        std::none_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, l.name); }))
      names.push_back(l.name);
  return names;
}

std::vector<std::string> KeyNames(const std::vector<Line>& lines, const std::string& section) {
  std::vector<std::string> names;
  size_t s = FindSection(lines, section);
  if (s == std::string::npos) return names;
  ForEachEntry(lines, s, [&](size_t i) {
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& n) { return SameName(n, lines[i].name); }))
      names.push_back(lines[i].name);
    return true;
  });
  return names;
}

}  // namespace

void SetProfileProblemSink(ProfileProblemSink sink) {
  // Taking the same lock as Problem means that no report is still running in the old sink once it
  // is replaced. An empty sink turns reports off.
  std::lock_guard<std::mutex> lock(SinkLock());
  Sink() = std::move(sink);
}

std::string GetProfileValue(const std::string& section, const std::string& key,
                            const std::string& defaultValue, const std::string& fileName) {
  std::vector<Line> lines;
  // The file is read again on each call, so a malformed line is reported each time.
  if (ReadLines(fileName, lines, true) != Load::kOk) return defaultValue;
  return Lookup(lines, section, key).value_or(defaultValue);
}

DWORD GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, DWORD size, const char* fileName) {
  if (buffer == nullptr || size == 0) return 0;
  std::vector<Line> lines;
  bool loaded = fileName && ReadLines(fileName, lines, true) == Load::kOk;
  // A null section is tested before a null key, so with both null the section names are listed. An
  // unloaded file gives an empty list.
  if (section == nullptr) return CopyList(loaded ? SectionNames(lines) : std::vector<std::string>{}, buffer, size);
  if (key == nullptr) return CopyList(loaded ? KeyNames(lines, section) : std::vector<std::string>{}, buffer, size);
  std::optional<std::string> v;
  if (loaded) v = Lookup(lines, section, key);
  // The default loses trailing white space, as on Windows.
  std::string text = v ? *v : Trim(defaultValue ? defaultValue : "");
  // Size is at least 1 here, so size - 1 cannot wrap. "hello" with size 4 copies "hel" and returns
  // 3.
  DWORD n = static_cast<DWORD>(std::min<size_t>(text.size(), size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n;
}

UINT GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                          const char* fileName) {
  // Null names do not ask for a list here, unlike in GetPrivateProfileString; they give the
  // default.
  if (!section || !key || !fileName) return static_cast<UINT>(defaultValue);
  std::vector<Line> lines;
  if (ReadLines(fileName, lines, true) != Load::kOk) return static_cast<UINT>(defaultValue);
  std::optional<std::string> v = Lookup(lines, section, key);
  if (!v || v->empty()) return static_cast<UINT>(defaultValue);
  const char* p = v->c_str();
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = (*p++ == '-');
  // Unsigned arithmetic makes too many digits wrap instead of overflowing. "-5" gives 4294967291,
  // which reads as -5 once converted to a 32-bit int.
  uint32_t result = 0;
  for (; *p >= '0' && *p <= '9'; ++p) result = result * 10u + static_cast<uint32_t>(*p - '0');
  return negative ? 0u - result : result;
}

bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* fileName) {
  if (!section || !fileName || !*fileName) return false;
  std::vector<Line> lines;
  // Malformed lines are not reported here, since they are written back as they are. A missing file
  // leaves the list empty and is created below.
  if (ReadLines(fileName, lines, false) == Load::kUnreadable) {
    Problem(std::string("profile: cannot read ") + fileName + " to write it");
    return false;
  }
  size_t s = FindSection(lines, section);
  if (key == nullptr) {
    if (s == std::string::npos) return true;
    size_t end = s + 1;
    while (end < lines.size() && lines[end].kind != Line::kSection) ++end;
    lines.erase(lines.begin() + static_cast<long>(s), lines.begin() + static_cast<long>(end));
  } else {
    if (s == std::string::npos) {
      if (value == nullptr) return true;
      // A new section goes to the end of the file. ParseLine gives it the kind and raw text that
      // the steps below rely on.
      lines.push_back(ParseLine(std::string("[") + section + "]"));
      s = lines.size() - 1;
    }
    size_t at = std::string::npos;
    ForEachEntry(lines, s, [&](size_t i) {
      if (!SameName(lines[i].name, key)) return true;
      at = i;
      return false;
    });
    if (value == nullptr) {
      if (at != std::string::npos) lines.erase(lines.begin() + static_cast<long>(at));
    } else {
      // Only raw reaches the file, so quotes in the value are written as given and removed at the
      // next read.
      Line entry = ParseLine(std::string(key) + "=" + value);
      if (at != std::string::npos) {
        lines[at] = entry;
      } else {
        // After the section's last entry, before trailing blank lines.
        size_t pos = s + 1;
        // Comments are kBlank with text in raw, so they count as content. With the header at 0,
        // "a=1" at 1, a comment at 2 and an empty line at 3, pos ends at 3 and the entry goes
        // before the empty line.
        for (size_t i = s + 1; i < lines.size() && lines[i].kind != Line::kSection; ++i)
          if (lines[i].kind != Line::kBlank || !Trim(lines[i].raw).empty()) pos = i + 1;
        lines.insert(lines.begin() + static_cast<long>(pos), entry);
      }
    }
  }
  // Write beside the file and rename over it, so a failed write loses nothing.
  std::string tmp = std::string(fileName) + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (const auto& l : lines) out << l.raw << "\n";
    // Flushing brings errors of buffered writes into the stream state before it is tested. The
    // block then closes the file ahead of the rename.
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      Problem(std::string("profile: cannot write ") + fileName);
      return false;
    }
  }
  // The rename replaces the old file in one step, so a reader opens either the old contents or the
  // new. On failure the temporary file is removed.
  if (std::rename(tmp.c_str(), fileName) != 0) {
    std::remove(tmp.c_str());
    Problem(std::string("profile: cannot replace ") + fileName + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

std::vector<std::string> GetProfileSectionLines(const std::string& section,
                                               const std::string& fileName) {
  std::vector<std::string> result;
  std::vector<Line> lines;
  if (ReadLines(fileName, lines, true) != Load::kOk) return result;
  size_t s = FindSection(lines, section);
  if (s == std::string::npos) return result;
  // ForEachEntry would skip the text lines, so the section is walked here. The lines come from
  // raw, so quotes around values stay, unlike in Lookup.
  for (size_t i = s + 1; i < lines.size() && lines[i].kind != Line::kSection; ++i)
    if (lines[i].kind == Line::kEntry || lines[i].kind == Line::kText)
      result.push_back(Trim(lines[i].raw));
  return result;
}

std::vector<std::string> GetProfileSectionNames(const std::string& fileName) {
  std::vector<Line> lines;
  // The result can be ignored: ReadLines clears the list first, so a failed read gives no names.
  ReadLines(fileName, lines, true);
  return SectionNames(lines);
}

}  // namespace win
