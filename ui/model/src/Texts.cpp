/*
 * Supplies the texts of the user interface from two sources: an ini file read by section and key,
 * and a language file of id=text lines held in memory. Ini reads go through Lookup, which caches
 * the answer, and ReadIniString, which puts a default in place of a missing key and may report it.
 * Reports are queued to the Qt event loop, so the reporter does not run in the middle of a lookup.
 * The free functions at the end put language strings and fonts on dialogs.
 */
#include "ui/Texts.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/Logger.h"
#include "platform/profile.h"
#include "ui/Views.h"

namespace ui {

namespace {
// Passed as the default of a profile read, so getting it back means the key is absent. A key that
// really holds this word counts as absent too.
constexpr const char* kMissing = "nonesuch";
// A "Translate" entry with this value is handled like one that does not exist.
constexpr const char* kUntranslated = "gleeble";
// These sizes include a terminating zero, so a text may have one byte less, here 4095.
constexpr size_t kTextBuffer = 4096;
constexpr size_t kNameBuffer = 256;
constexpr size_t kTranslateBuffer = 512;
constexpr size_t kSectionBuffer = 32767;

// Control 42 has its texts in section "Str00042".
std::string ControlSection(int controlId) {
  char s[32];
  std::snprintf(s, sizeof s, "Str%05d", controlId);
  return s;
}
}  // namespace

// "aé" is three bytes. Cut to 2, n first points at the second byte of "é", steps back to 1 and
// gives "a", not half a character.
std::string CutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t n = maxBytes;
  // Back up over continuation bytes to the start of the character that does not fit.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// The old strings go first, so a file that cannot be opened leaves the table empty. Bad lines are
// logged and skipped, and the result is still true.
bool CLanguageStrings::Load(const std::string& path) {
  strings_.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    PostLogMessage(LOG_TYPE_ERROR, "Language strings not loaded: cannot open the file", path);
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Binary mode leaves the '\r' of Windows line ends in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    size_t eq = line.find('=');
    char* end = nullptr;
    long id = eq == std::string::npos ? 0 : std::strtol(line.c_str(), &end, 10);
    // The number has to run right up to the '=': "12=Yes" is taken, "12 =Yes" and "12x=Yes" are
    // not. The missing '=' is tested first because end is still null in that case.
    if (eq == std::string::npos || end != line.c_str() + eq || id <= 0 || id > 0x7FFFFFFF) {
      PostLogMessage(LOG_TYPE_ERROR, "Language strings: line " + std::to_string(number) +
                                         " is not id=text; skipped", path);
      continue;
    }
    // emplace keeps the first text when an id occurs twice.
    strings_.emplace(static_cast<int>(id), CutUtf8(line.substr(eq + 1), kTextBuffer - 1));
  }
  return true;
}

std::string CLanguageStrings::Get(int id) const {
  auto it = strings_.find(id);
  return it == strings_.end() ? std::string() : it->second;
}

// A null language is replaced by an empty one, so language_ can be used without a check. alive_ is
// a token whose end tells a queued call that this object is gone.
CTexts::CTexts(std::string iniPath, std::shared_ptr<const CLanguageStrings> language)
    : iniPath_(std::move(iniPath)),
      language_(language ? std::move(language) : std::make_shared<CLanguageStrings>()),
      alive_(std::make_shared<int>(0)) {}

void CTexts::SetMissingKeyReporter(std::function<void(const std::string&)> reporter) {
  reporter_ = std::move(reporter);
}

void CTexts::ShowPendingReports() {
  postScheduled_ = false;
  // The list is taken over before the reporter runs. The reporter may ask for texts itself, and a
  // key found missing then goes to the fresh list and gets its own post.
  auto texts = std::move(pending_);
  pending_.clear();
  for (const auto& t : texts)
    if (reporter_) reporter_(t);
}

void CTexts::ReportMissing(const std::string& section, const std::string& key) {
  // Only the key is compared, so "Name" missing for two controls in a row gives one report.
  if (key == lastReported_) return;
  lastReported_ = key;
  std::string text = FormatLanguageString(
      kLangMissingKeyFormat, {FormatArg::Markup(key), FormatArg::Markup(section), FormatArg::Markup(iniPath_)});
  // The language file may lack the format as well; this wording needs no lookup.
  if (text.empty()) text = "Missing key " + key + " in section " + section + " of " + iniPath_;
  PostLogMessage(LOG_TYPE_ERROR, "Missing text", text);
  pending_.push_back(text);
  // One post shows everything pending when it runs, so a second is not needed. Without a Qt
  // application the texts just stay in pending_.
  if (postScheduled_ || !QCoreApplication::instance()) return;
  postScheduled_ = true;
  std::weak_ptr<int> alive = alive_;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, alive] {
        // The token is tested before this is touched, as the object may be destroyed while the
        // call waits in the queue.
        if (alive.lock()) ShowPendingReports();
      },
      Qt::QueuedConnection);
}

// Section and key are joined and lowered into one cache key, so "Name" and "NAME" share an entry.
// Absent keys are cached too, which means a change to the ini file after the first read of a key
// is not seen.
std::optional<std::string> CTexts::Lookup(const std::string& section, const std::string& key) {
  std::string k = section + '\n' + key;
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = cache_.find(k);
  if (it != cache_.end()) return it->second;
  std::optional<std::string> v;
  std::string read = win::GetProfileValue(section, key, kMissing, iniPath_);
  if (read != kMissing) v = read;
  cache_.emplace(std::move(k), v);
  return v;
}

// Returns whether the key exists. If not, out gets the default, cut to the same size, so it is set
// in both cases.
bool CTexts::ReadIniString(const std::string& section, const std::string& key,
                           const std::string& defaultText, std::string& out, size_t bufferSize,
                           bool reportMissing) {
  size_t max = bufferSize ? bufferSize - 1 : 0;
  if (auto v = Lookup(section, key)) {
    out = CutUtf8(*v, max);
    return true;
  }
  if (reportMissing) ReportMissing(section, key);
  out = CutUtf8(defaultText, max);
  return false;
}

bool CTexts::LoadIniString(int id, std::string& out, bool reportMissing) {
  char key[16];
  // Text 22 is stored under the key "00022".
  std::snprintf(key, sizeof key, "%05d", id);
  return ReadIniString("Strings", key, LoadLanguageString(kLangMissingText), out, kTextBuffer,
                       reportMissing);
}

std::string CTexts::IniString(int id) {
  std::string s;
  LoadIniString(id, s, true);
  return s;
}

void CTexts::GetControlName(int controlId, std::string& out) {
  ReadIniString(ControlSection(controlId), "Name", LoadLanguageString(kLangMissingText), out,
                kNameBuffer, true);
}

void CTexts::GetControlType(int controlId, std::string& out) {
  ReadIniString(ControlSection(controlId), "Type", LoadLanguageString(kLangMissingText), out,
                kNameBuffer, true);
}

// A missing brief text is reported, and the verbose one is then used in its place.
void CTexts::GetControlHelp(int controlId, std::string& out, bool brief) {
  const std::string missing = LoadLanguageString(kLangMissingText);
  if (brief && ReadIniString(ControlSection(controlId), "Brief", missing, out, kTextBuffer, true))
    return;
  ReadIniString(ControlSection(controlId), "Verbose", missing, out, kTextBuffer, true);
}

bool CTexts::GetControlShortcut(int controlId, std::string& out) {
  const std::string missing = LoadLanguageString(kLangMissingText);
  ReadIniString(ControlSection(controlId), "Shortcut", missing, out, kTextBuffer, false);
  // Absence is recognised by the default text coming back, so a shortcut with that same wording
  // counts as none.
  if (out == missing) {
    out.clear();
    return false;
  }
  return true;
}

// Tries the exact value first, then the pattern "Val *", then the control's verbose help. The last
// case returns false although out is filled.
bool CTexts::GetValueHelp(int controlId, const std::string& valueText, std::string& out) {
  const std::string section = ControlSection(controlId);
  const std::string def =
      FormatLanguageString(kLangValueHelpFormat, {FormatArg::Text(TranslateText(valueText))});
  if (ReadIniString(section, "Val " + valueText, def, out, kTextBuffer, false)) return true;
  std::string text;
  if (ReadIniString(section, "Val *", def, text, kTextBuffer, false)) {
    // The words on both sides of the first '|' are singular and plural. "Prints %s copy|copies
    // now" becomes "Prints 1 copy now" for the value 1 and "Prints 3 copies now" for 3. The choice
    // comes before the value is filled in, so a '|' in the value has no effect on it.
    size_t bar = text.find('|');
    if (bar != std::string::npos) {
      size_t space = text.rfind(' ', bar);
      size_t start = space == std::string::npos ? 0 : space + 1;
      size_t after = text.find(' ', bar);
      size_t end = after == std::string::npos ? text.size() : after;
      std::string word = (std::atoi(valueText.c_str()) == 1)
                             ? text.substr(start, bar - start)
                             : text.substr(bar + 1, end - bar - 1);
      text = text.substr(0, start) + word + text.substr(end);
    }
    out = FormatText(text, {FormatArg::Text(valueText)});
    return true;
  }
  PostLogMessage(LOG_TYPE_TRACE,
                 "Couldn't find value help, sec " + section + ", val " + valueText);
  GetControlHelp(controlId, out, false);
  return false;
}

std::string CTexts::TranslateText(const std::string& key) {
  auto v = Lookup("Translate", key);
  if (!v || *v == kUntranslated) return key;
  return CutUtf8(*v, kTranslateBuffer - 1);
}

// The parentheses are dropped: "Size (A4) on" becomes "Size ", the translation of "A4" and " on".
// With no closing one, the rest of the text is the key.
void CTexts::TranslateParenthesized(std::string& text) {
  // Iterative: each "(key)" in turn, every character around them kept.
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = text.find('(', pos);
    if (open == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, open - pos);
    size_t close = text.find(')', open + 1);
    if (close == std::string::npos) {
      out += TranslateText(text.substr(open + 1));
      break;
    }
    out += TranslateText(text.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  text = std::move(out);
}

std::vector<std::string> CTexts::ReadIniSection(const std::string& section) {
  std::vector<std::string> lines;
  size_t total = 0;
  for (auto& l : win::GetProfileSectionLines(section, iniPath_)) {
    // The added one stands for each line's terminator. Reading stops at the first line that would
    // overflow, so the result holds whole lines.
    total += l.size() + 1;
    if (total > kSectionBuffer) break;
    lines.push_back(std::move(l));
  }
  return lines;
}

std::string CTexts::FormatString(int id, const std::vector<FormatArg>& args) {
  return FormatText(IniString(id), args);
}

std::string CTexts::FormatLanguageString(int id, const std::vector<FormatArg>& args) const {
  return FormatText(LoadLanguageString(id), args);
}

namespace {
constexpr size_t kControlTextMax = 199;
}

// Controls the dialog lacks are passed over, so a table may list more than a dialog has. An
// unknown language id sets an empty text.
void SetControlTexts(IDialogControls& dialog, const CLanguageStrings& lang, const std::vector<ControlText>& table) {
  for (const auto& c : table)
    if (dialog.HasControl(c.controlId)) dialog.SetControlText(c.controlId, CutUtf8(lang.Get(c.langId), kControlTextMax));
}

void SetWindowTextFromLanguage(IDialogControls& dialog, const CLanguageStrings& lang, int langId) {
  dialog.SetWindowText(CutUtf8(lang.Get(langId), kControlTextMax));
}

void SetControlFonts(IDialogControls& dialog, const std::vector<int>& controlIds) {
  for (int id : controlIds)
    if (dialog.HasControl(id)) dialog.SetControlFont(id);
}

void ApplyFontRule(IDialogControls& dialog, const CLanguageStrings& lang, const std::vector<int>& controlIds) {
  // Only a text of exactly "0" turns the fonts off; a missing string reads as empty and leaves
  // them on.
  if (!IsZeroString(lang.Get(kLangFontSwitch))) SetControlFonts(dialog, controlIds);
}

void FillComboFromStringIds(const CLanguageStrings& lang, IComboBox& combo, const std::vector<int>& ids) {
  // An unknown id still adds an entry, an empty one, so the number of entries matches the ids.
  for (int id : ids) combo.AddString(lang.Get(id));
}

bool IsZeroString(const std::string& text) { return text == "0"; }

// Reads the number at the start of the text and gives 0 when there is none.
double WideToDouble(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace ui
