// The copier's machine configuration as one XML text (root "MachineConfig"): filled section by
// section by the mark configuration sequence, written to MachineConfig.xml at the end of a run,
// completed with a numbered per-tray summary ("trayInfo"), and kept up to date by the copier's
// tray change reports. Used on the session controller's thread only.
#pragma once

#include <cstdint>
#include <string>

class CCfgInfoDoc {
 public:
  // newTrayReading: trays were read with the 16-attribute request (config.xml "IsUseNewAPI").
  explicit CCfgInfoDoc(bool newTrayReading = false) : newReading_(newTrayReading) {}

  void BeginDocument();
  // A tab, the text and CR LF.
  void AddLine(const std::string& text);
  void AppendText(const std::string& text) { text_ += text; }
  // Closes the root and writes the text to <DataDir>/MachineConfig.xml through a temporary file
  // renamed into place. A file that cannot be written is logged; the document is complete either way.
  bool WriteDocument();
  const std::string& GetXml() const { return text_; }
  size_t Length() const { return text_.size(); }
  void Truncate(size_t length) { text_.resize(length); }
  // The link went down: nothing of the old configuration is kept.
  void Clear() {
    text_.clear();
    complete_ = false;
  }
  bool Complete() const { return complete_; }

  // Builds the trayInfo section from MarkTrayLOAValues and places it as the root's last child
  // (in place of an earlier one). A missing or inconsistent tray attribute leaves the text as it was.
  bool CreateXMLTraySection();
  // The tray number the operator sees for a tray id; -1 when the engine has no such tray.
  int32_t TrayIdToTrayNum(int32_t train, int32_t stack, int32_t location) const;
  // A copier tray change report ("<TrayChangedReport>...</TrayChangedReport>"); true when the
  // document changed (and trayInfo was rebuilt).
  bool UpdateDocWithReportedTrayInfo(const std::string& report);

  void SetEngineModuleType(int32_t type) { engineType_ = type; }
  void SetSecondModuleType(int32_t type) { secondType_ = type; }
  void SetThirdModuleType(int32_t type) { thirdType_ = type; }
  int32_t EngineModuleType() const { return engineType_; }
  bool OldTrayMapping() const { return oldTrayMapping_; }
  bool NewTrayReading() const { return newReading_; }

 private:
  // Rewrites MarkTrayLOAValues: in the values of the reported tray, each element named by a
  // replacement gets the replacement's content.
  struct Replacement {
    const char* element;
    std::string content;
  };
  bool RewriteTray(const Replacement* replacements, size_t count, int32_t train, int32_t stack, int32_t location);
  bool updateMediumSelectionInfo(const std::string& info, int32_t train, int32_t stack, int32_t location);
  bool updateTrayActiveStateInfo(const std::string& info, int32_t train, int32_t stack, int32_t location);
  bool updateMediumSizeListInfo(const std::string& info, int32_t train, int32_t stack, int32_t location);

  std::string text_;
  bool complete_ = false;
  bool newReading_;
  bool oldTrayMapping_ = false;
  int32_t engineType_ = 0, secondType_ = 0, thirdType_ = 0;
};
