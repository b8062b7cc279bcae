// The About dialog (the version over a picture, spoken when it opens) and the bold button every
// accessible dialog's buttons are drawn with.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QPushButton>

#include <string>

namespace ui {

class CTexts;
class CSpeechQueue;

class CBoldButton : public QPushButton {
 public:
  explicit CBoldButton(int id, const QString& text = {}, QWidget* parent = nullptr);
  bool m_bDefault = false;  // drawn with a monochrome frame

 protected:
  void paintEvent(QPaintEvent* e) override;
  // Enter presses the focused button, as Space does.
  void keyPressEvent(QKeyEvent* e) override;
};

// "<[Strings] 1004 with major and minor>[.c][.d][pre-release text]".
std::string FormatVersionText(CTexts& texts, int major, int minor, int c, int d, bool preRelease);
// The build's version ("a.b.c.d") as the version text; empty when it does not parse.
std::string BuildVersionText(CTexts& texts);

class CAboutDlg : public QDialog {
 public:
  static constexpr int kTemplate = 100;
  static constexpr int kVersionMark = 1047;

  // picture: bitmap 140's file; a missing one leaves the background plain (logged).
  CAboutDlg(CTexts& texts, CSpeechQueue& speech, const std::string& picture, QWidget* parent = nullptr);
  const std::string& VersionText() const { return version_; }
  void done(int result) override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  // Enter is the OK command: it closes the window (its OK button is hidden).
  void keyPressEvent(QKeyEvent* e) override;

 private:
  CTexts& texts_;
  std::string version_;
  QPixmap picture_;
  QWidget* mark_;
};

}  // namespace ui
