// The accounting user-number dialog: a plain modal dialog (not on the dialog stack, no speech of
// its own) whose edit shows a mask for each character of the number.
#pragma once

#include <QDialog>
#include <QLineEdit>

#include <string>

namespace ui {

class CFocusFrame;
class CLanguageStrings;

class TRIPLEA : public QDialog {
 public:
  static constexpr int kTemplate = 145;
  static constexpr int kNumberEdit = 1051;
  static constexpr int kMaxNumber = 20;

  explicit TRIPLEA(const CLanguageStrings& lang, QWidget* parent = nullptr);
  void accept() override;
  void done(int result) override;
  // The number entered, set on OK; empty otherwise.
  const std::string& UserNumber() const { return m_strUserNumber; }
  QLineEdit* NumberEdit() { return edit_; }
  const CFocusFrame& FocusFrame() const { return *frame_; }

 private:
  std::string m_strUserNumber;
  QLineEdit* edit_;
  CFocusFrame* frame_;
};

}  // namespace ui
