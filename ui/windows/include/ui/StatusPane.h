// The status pane at the bottom of the main dialog: three rows of the copier conditions that are
// set, in priority order, and a message line of the UI's own. It speaks a condition when it is
// first listed and, when the machine profile agrees, when it is cleared.
#pragma once

#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "ui/Views.h"

namespace ui {

class CTolviAppData;
struct CRequiredResources;

class CStatusPane : public QTreeWidget, public IStatusPane {
 public:
  static constexpr int kControlId = 1010;
  static constexpr int kRows = 4;
  static constexpr int kMessageRow = 3;

  explicit CStatusPane(CTolviAppData& app, QWidget* parent = nullptr);

  void InitPane();

  // IStatusPane
  void AddMessage(const CStatusMessage& msg) override;
  void RemoveMessage(int chain, int link, int extension) override;
  void RemoveAllMessages() override;
  void UpdateTrayFlags() override;
  void ShowMessage(const std::string& text, int seconds, bool speak, int category, int priority,
                   int purgeMode, bool flush) override;
  void ClearMessage(int category) override;

  const CStatusMessage* FindStatusMessage(int chain, int link, int extension) const;
  void UpdatePane();
  void RefreshMessageTexts();
  void SpeakMessages();
  bool IsJobBlocked(bool say);
  // True while a listed condition keeps the copier from copying at once: one that blocks every
  // job, or one that marks it not ready (saving power).
  bool HoldsCopierBack() const;
  // Marks the tray (0-9) as required by the job.
  bool IsTrayBlocked(int tray, bool say, CRequiredResources& required);
  void ShowMessageById(int id, int seconds, bool speak, int category, int priority, int purgeMode,
                       bool flush);
  void ClearMessageLine() override;
  void ExpireMessage();
  // Copies the job's needs into out, marking what the listed conditions say is not there; true
  // when something is missing.
  bool MarkMissingResources(const CRequiredResources& required, CRequiredResources& out) const;

  // What a row shows: its text and the text id it came from (0 when blank).
  std::string RowText(int row) const;
  int RowTextId(int row) const;
  const std::list<CStatusMessage>& Messages() const { return messages_; }

  // Tall enough for the header and the four rows as their texts wrap at the pane's width.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The tick count in ms (tests replace it).
  std::function<uint32_t()> m_tick;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  // The pane is always disabled yet is read: it shows its texts in the active colours.
  void changeEvent(QEvent* e) override;

 private:
  struct Line {
    bool inUse = false;
    uint32_t deadline = 0;  // 0: permanent
    int category = 0;
    std::string text;
  };
  void SetRow(int row, const std::string& text, int textId);
  int RowsHeight() const;
  // The rows measured again at the pane's width.
  void Rewrap();
  // The text of a message's id with the copier's description filled in; false when missing.
  bool LoadMessageText(int textId, const CStatusMessage& m, std::string& out, bool report);
  bool LoadStripped(int textId, const CStatusMessage& m, std::string& out);
  std::string BlockingText(const CStatusMap& row, const CStatusMessage& m);

  CTolviAppData& app_;
  std::list<CStatusMessage> messages_;
  Line line_;
  Line suspended_;
  bool adjustingPalette_ = false;
};

}  // namespace ui
