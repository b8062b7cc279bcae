// The main dialog's status pane in its smallest form: the listed status messages, the message
// line, and the blocking and missing-resource tests that Start Job and Job Details ask of it.
#pragma once

#include <QListWidget>

#include <string>
#include <vector>

#include "ui/Views.h"

namespace ui {

class CTolviAppData;
struct CRequiredResources;

class CMainStatusPane : public QListWidget, public IStatusPane {
 public:
  static constexpr int kControlId = 1010;

  CMainStatusPane(CTolviAppData& app, QWidget* parent = nullptr);

  void AddMessage(const CStatusMessage& msg) override;
  void RemoveMessage(int chain, int link, int extension) override;
  void RemoveAllMessages() override;
  void UpdateTrayFlags() override;
  void ShowMessage(const std::string& text, int seconds, bool speak, int category, int priority, int purgeMode,
                   bool flush) override;
  void ClearMessage(int category) override;

  // Timer 2: the line's time-out.
  void ExpireMessage();
  void SpeakMessages();
  void RefreshMessageTexts() {}
  bool IsJobBlocked(bool say);
  bool IsTrayBlocked(int tray, bool say, CRequiredResources& required);
  // Copies required into out and marks what the listed messages report missing.
  bool MarkMissingResources(const CRequiredResources& required, CRequiredResources& out);
  // The missing items (or all required ones) spoken.
  void SpeakResources(const CRequiredResources& r, bool onlyMissing, bool describeTrays);

  const std::vector<CStatusMessage>& Messages() const { return messages_; }
  std::string LineText() const { return line_; }
  int LineCategory() const { return lineCategory_; }

 private:
  void Redraw();
  const CStatusMap* Row(const CStatusMessage& m);

  CTolviAppData& app_;
  std::vector<CStatusMessage> messages_;
  std::string line_;
  int lineCategory_ = 0;
  long long lineDeadline_ = 0;
  bool suspended_ = false;
  std::string suspendedText_;
  int suspendedCategory_ = 0;
};

}  // namespace ui
