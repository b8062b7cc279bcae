/*
 * Asks for a user number in a small modal dialog with a masked edit and an Enter button. The text
 * reaches m_strUserNumber only through accept, so the caller reads it after an accepted result.
 */
#include "ui/TripleA.h"

#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/About.h"
#include "ui/Controls.h"
#include "ui/FocusFrame.h"
#include "ui/Texts.h"
#include "ui/TolviApp.h"

namespace ui {

TRIPLEA::TRIPLEA(const CLanguageStrings& lang, QWidget* parent) : QDialog(parent), frame_(new CFocusFrame(this)) {
  InstallAccessibleLists();
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* prompt = new QLabel("Enter Your User Number and Touch Enter", this);
  // The id -1 is the key by which SetControlTexts below finds the prompt for its language text.
  SetControlId(prompt, -1);
  // A plain edit: Esc keeps what was typed (the keyboard model consumes it).
  edit_ = new QLineEdit(this);
  SetControlId(edit_, kNumberEdit);
  edit_->setEchoMode(QLineEdit::Password);
  edit_->setMaxLength(kMaxNumber);
  auto* enter = new CBoldButton(1, "&Enter", this);
  enter->setDefault(true);
  connect(enter, &QPushButton::clicked, this, &TRIPLEA::accept);
  layout->addWidget(prompt);
  layout->addWidget(edit_);
  layout->addWidget(enter);
  setWindowTitle("Dialog");
  setProperty(CTolviApp::kHelpSectionProperty, "UserNumberHelp");
  setProperty(CTolviApp::kShortcutsSectionProperty, "UserNumberShortcuts");
  CDialogControls controls(this);
  SetWindowTextFromLanguage(controls, lang, 10064);
  SetControlTexts(controls, lang, {{1, 10065}, {-1, 10066}});
  ApplyFontRule(controls, lang, {1, kNumberEdit});
  if (CTolviApp* app = CTolviApp::Instance(); app && app->Data().m_pTexts) SetAccessibleTexts(app->Data().Texts(), this);
}

void TRIPLEA::accept() {
  // The edit takes no more than the limit; a longer text is refused all the same.
  std::string number = edit_->text().toStdString();
  // The size counts UTF-8 bytes, so a non-ASCII character uses more than one of the limit.
  if (number.size() > static_cast<size_t>(kMaxNumber)) return;
  m_strUserNumber = number;
  QDialog::accept();
}

// Accepting and rejecting both end here, so ReturnKeys runs either way, after the dialog has
// closed.
void TRIPLEA::done(int result) {
  QDialog::done(result);
  ReturnKeys(*this);
}

}  // namespace ui
