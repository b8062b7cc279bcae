// The shipped texts of the option dialogs: every control that takes the focus has its spoken
// name, type, help and shortcut; captions, labels and list items come from the language file; and
// walking each dialog with every speech option on, asking each control for its value, value
// information and help, finds no text missing.
#include <QLabel>

#include "OptionFixture.h"
#include "ui/ConfirmTray.h"
#include "ui/Covers.h"
#include "ui/Preferences.h"
#include "ui/TransparencyDividers.h"

namespace uitest {
namespace {

class OptionTextsTest : public OptionFixture {
 protected:
  void SetUp() override {
    OptionFixture::SetUp();
    Build("B", false);
    app_.m_pMainDlg = model_.get();
    SetTray(1, 216, 279, 0, 0, 2);
    SetTray(2, 150, 250, 4, 0, 1);  // a size of its own: the custom size edits show
    app_.m_trays[2].flags = ui::kTrayConfirm;
  }
  void Check(ui::CTolviDialog* d) {
    SCOPED_TRACE(d->TemplateId());
    options_->m_bValueInfo = options_->m_bVerboseHelp = options_->m_bControlType = true;
    EXPECT_FALSE(d->windowTitle().isEmpty());
    int focusable = 0;
    for (QWidget* w : d->findChildren<QWidget*>()) {
      const int id = ui::ControlId(w);
      if (auto* l = qobject_cast<QLabel*>(w)) {
        EXPECT_FALSE(l->text().isEmpty()) << id;
      }
      if (auto* c = qobject_cast<QComboBox*>(w)) {
        for (int i = 0; i < c->count(); ++i) EXPECT_FALSE(c->itemText(i).isEmpty()) << id << " item " << i;
      }
      if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisible()) continue;
      ++focusable;
      char section[16];
      std::snprintf(section, sizeof section, "Str%05d", id);
      std::string out;
      for (const char* key : {"Name", "Type", "Brief", "Verbose"})
        EXPECT_TRUE(texts_->ReadIniString(section, key, "", out, 512, false)) << section << " " << key;
    }
    Spoken();
    for (int i = 0; i <= focusable; ++i) {
      Key(Qt::Key_Tab);
      for (int k : {Qt::Key_F2, Qt::Key_F3, Qt::Key_F4, Qt::Key_F5}) Key(k);
    }
    for (int k : {Qt::Key_F1, Qt::Key_F6, Qt::Key_F7}) Key(k);
    QApplication::processEvents();
    for (const std::string& s : Spoken()) EXPECT_EQ(s.find(texts_->LoadLanguageString(ui::kLangMissingText)), std::string::npos) << s;
    EXPECT_TRUE(missingReports_.empty()) << missingReports_.front();
    missingReports_.clear();
  }
};

TEST_F(OptionTextsTest, EveryDialogHasItsTexts) {
  Check(Show<ui::COptionDialog>());
  Check(Show<ui::CConfirmTray>());
  Check(Show<ui::CCoversDlg>(3, 1, -1));
  Check(Show<ui::CCovers2Dlg>(3, 4, -1, 1, -1));
  Check(Show<ui::CTransparencyDividersDlg>(2, -1));
  for (const char* section : {"COptionsHelp", "OptionsShortcuts", "ConfirmHelp", "ConfirmShortcuts", "CoversHelp",
                              "CoversShortcuts", "CTransparencyDividersHelp", "TransparencyDividersShortcuts"})
    EXPECT_FALSE(texts_->ReadIniSection(section).empty()) << section;
  // Every [Strings] text these dialogs say.
  std::vector<int> ids = {28, 39, 40, 41, 55, 56, 57, 58, 60, 61, 62, 63, 64, 65, 66, 94, 95, 96, 100, 101, 2101};
  for (int id = 2911; id <= 2916; ++id) ids.push_back(id);
  std::string s;
  for (int id : ids) EXPECT_TRUE(texts_->LoadIniString(id, s, false)) << id;
}

}  // namespace
}  // namespace uitest
