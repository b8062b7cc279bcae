// The UI's words: numbered and per-control texts of Tolvi.ini, its [Translate] table and whole
// help sections, and the language strings that replace the language library (a file of
// "id=text" lines). Texts are UTF-8; buffer limits count bytes and cut at a character boundary.
// A missing key is reported by a message box (one per key in a row), shown after the lookup
// has returned, never inside it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/TextFormat.h"

namespace ui {

// Language string ids with a fixed role.
constexpr int kLangMissingKeyFormat = 10123;
constexpr int kLangValueHelpFormat = 10212;
constexpr int kLangMissingText = 10213;
constexpr int kLangFontSwitch = 10216;

// The language strings, loaded once from a file. A file that does not load is an empty table
// (every string empty), with a log record.
class CLanguageStrings {
 public:
  bool Load(const std::string& path);
  std::string Get(int id) const;  // empty when missing
  bool Has(int id) const { return strings_.count(id) != 0; }
  const std::map<int, std::string>& All() const { return strings_; }

 private:
  std::map<int, std::string> strings_;
};

// Cuts a text to at most max bytes without splitting a UTF-8 character.
std::string CutUtf8(const std::string& text, size_t maxBytes);

class CTexts {
 public:
  CTexts(std::string iniPath, std::shared_ptr<const CLanguageStrings> language);

  // Receives the missing-key message's text; called from the event loop after the lookup
  // returned (directly from ShowPendingReports when no Qt application runs).
  void SetMissingKeyReporter(std::function<void(const std::string&)> reporter);
  // Shows reports still waiting (the event loop does this on its own).
  void ShowPendingReports();

  const std::string& GetIniPath() const { return iniPath_; }
  const CLanguageStrings& Language() const { return *language_; }
  std::string LoadLanguageString(int id) const { return language_->Get(id); }

  // True when found; otherwise out is the default text cut to the buffer size.
  bool ReadIniString(const std::string& section, const std::string& key,
                     const std::string& defaultText, std::string& out, size_t bufferSize,
                     bool reportMissing);
  bool LoadIniString(int id, std::string& out, bool reportMissing);
  // Found text of [Strings] id, or the missing-text string, reported.
  std::string IniString(int id);

  void GetControlName(int controlId, std::string& out);
  void GetControlType(int controlId, std::string& out);
  void GetControlHelp(int controlId, std::string& out, bool brief);
  bool GetControlShortcut(int controlId, std::string& out);
  bool GetValueHelp(int controlId, const std::string& valueText, std::string& out);

  std::string TranslateText(const std::string& key);
  void TranslateParenthesized(std::string& text);
  // The lines of a whole section, each one utterance.
  std::vector<std::string> ReadIniSection(const std::string& section);

  // Formats [Strings] id with the values (missing key reported).
  std::string FormatString(int id, const std::vector<FormatArg>& args);
  std::string FormatLanguageString(int id, const std::vector<FormatArg>& args) const;

 private:
  void ReportMissing(const std::string& section, const std::string& key);

  // Tolvi.ini as looked up so far (section and key, lower-cased): the file is installation
  // data, read once per key.
  std::optional<std::string> Lookup(const std::string& section, const std::string& key);

  std::string iniPath_;
  std::map<std::string, std::optional<std::string>> cache_;
  std::shared_ptr<const CLanguageStrings> language_;
  std::string lastReported_;
  std::vector<std::string> pending_;
  bool postScheduled_ = false;
  std::function<void(const std::string&)> reporter_;
  std::shared_ptr<int> alive_;  // lets a posted report see that the texts are gone
};

class IComboBox;
class IDialogControls;

struct ControlText {
  int controlId;
  int langId;
};
// Language strings (at most 199 bytes) onto the controls the dialog has; others are skipped.
void SetControlTexts(IDialogControls& dialog, const CLanguageStrings& lang, const std::vector<ControlText>& table);
void SetWindowTextFromLanguage(IDialogControls& dialog, const CLanguageStrings& lang, int langId);
void SetControlFonts(IDialogControls& dialog, const std::vector<int>& controlIds);
// The font rule of every dialog: language string 10216 "0" keeps the template fonts.
void ApplyFontRule(IDialogControls& dialog, const CLanguageStrings& lang, const std::vector<int>& controlIds);
void FillComboFromStringIds(const CLanguageStrings& lang, IComboBox& combo, const std::vector<int>& ids);

bool IsZeroString(const std::string& text);
// The leading decimal number of the text, 0.0 when none.
double WideToDouble(const std::string& text);

}  // namespace ui
