// The option dialogs over a stand-in main window whose tab control (1011) places them; the model
// sends status changes to the dialog in front.
#pragma once

#include <QLineEdit>

#include "WindowsFixture.h"
#include "ui/About.h"

namespace uitest {

inline std::string Alt(const std::string& letter, const std::string& name) { return ui::AltShortcutMarkup(letter, name); }

class OptionFixture : public WindowsFixture {
 protected:
  void SetUp() override {
    WindowsFixture::SetUp();
    options_->m_bControlType = false;
    options_->m_bValueInfo = false;
    options_->m_bVerboseHelp = false;
    main_ = std::make_unique<QWidget>();
    main_->setGeometry(100, 100, 800, 600);
    tab_ = new QWidget(main_.get());
    ui::SetControlId(tab_, ui::IMainWindow::kTabControl);
    tab_->setGeometry(20, 40, 500, 400);
    main_->show();
    // The model's status changes reach the dialog in front.
    window_.onCall = [this](const std::string& c) {
      if (c == "CloseSubDialog" && tolvi_->m_pCurrentDialog) tolvi_->m_pCurrentDialog->close();
    };
  }
  void TearDown() override {
    window_.onCall = nullptr;
    window_.current = nullptr;
    open_.reset();
    main_.reset();
    WindowsFixture::TearDown();
  }
  // Builds the dialog over the main window, shows it and lets its first control take the focus.
  template <class D, class... A>
  D* Show(A&&... args) {
    window_.current = nullptr;
    open_.reset();
    auto d = std::make_unique<D>(*tolvi_, main_.get(), std::forward<A>(args)...);
    D* raw = d.get();
    open_ = std::move(d);
    window_.current = raw;
    raw->show();
    raw->activateWindow();
    QApplication::processEvents();
    return raw;
  }
  // The ids focused by n presses of Tab (or Shift+Tab).
  std::vector<int> Walk(int n, bool back = false) {
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
      Key(Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
      ids.push_back(ui::ControlId(QApplication::focusWidget()));
    }
    return ids;
  }
  // Focus moved by the user to the control.
  void FocusOn(ui::CTolviDialog* d, int id) {
    QWidget* w = d->Control(id);
    ASSERT_NE(w, nullptr) << id;
    w->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
  }
  void Press(ui::CTolviDialog* d, int buttonId) {
    auto* b = qobject_cast<QPushButton*>(d->Control(buttonId));
    ASSERT_NE(b, nullptr) << buttonId;
    b->click();
    QApplication::processEvents();
  }
  ui::CTolviComboBox* Combo(ui::CTolviDialog* d, int id) { return dynamic_cast<ui::CTolviComboBox*>(d->Control(id)); }
  std::vector<std::string> Items(ui::CTolviDialog* d, int id) {
    std::vector<std::string> t;
    auto* c = Combo(d, id);
    for (int i = 0; c && i < c->count(); ++i) t.push_back(c->itemText(i).toStdString());
    return t;
  }
  std::string Str(int id) { return texts_->IniString(id); }

  std::unique_ptr<QWidget> main_;
  QWidget* tab_ = nullptr;
  std::unique_ptr<ui::CTolviDialog> open_;
};

}  // namespace uitest
