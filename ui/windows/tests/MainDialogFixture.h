// The real main dialog on the offscreen platform, over the echo texts, with three trays and
// recorders in place of the application's bridge start and of the option dialogs.
#pragma once

#include <chrono>
#include <functional>

#include "WindowsFixture.h"
#include "ui/TolviDlg.h"

namespace uitest {

class MainDialogFixture : public WindowsFixture {
 protected:
  using D = ui::CTolviDlg;

  void SetUp() override {
    WindowsFixture::SetUp();
    tolvi_->m_startBridge = [this] {
      ++bridgeStarts_;
      return startBridge_ ? startBridge_() : true;
    };
    SetTray(1, 216, 279, 0, 0, 2);   // letter, plain
    SetTray(2, 148, 210, 0, 0, 3);   // narrow, plain
    SetTray(3, 216, 279, 4, 0, 4);   // letter, transparencies
    SetTray(5, 216, 279, 6, 0, 5);   // letter, a type copied on one side only
  }
  void TearDown() override {
    dlg_.reset();
    WindowsFixture::TearDown();
  }
  // The dialog, initialised and shown; usable makes it configured and ready.
  D& Open(bool usable = true) {
    ui::CMainDialogHooks hooks;
    hooks.runCovers = [this](int& m, int& i, int& t) { return covers_ && covers_(m, i, t); };
    hooks.bridgeEnded = [this] { return bridgeEnded_ && bridgeEnded_(); };
    hooks.runDividers = [this](int& d, int& t) { return dividers_ && dividers_(d, t); };
    dlg_ = std::make_unique<D>(*tolvi_, hooks);
    dlg_->OnInitDialog();
    dlg_->show();
    dlg_->activateWindow();
    QApplication::processEvents();
    if (usable) MakeUsable();
    SpokenWithValues();
    return *dlg_;
  }
  void MakeUsable() {
    dlg_->Model().m_nConnectionState = 5;
    dlg_->UpdateControls();
    QApplication::processEvents();
  }
  void SetState(int connection, bool dropped, int job) {
    dlg_->Model().m_nConnectionState = connection;
    dlg_->Model().m_bDroppedByUs = dropped;
    dlg_->Model().m_nJobState = job;
    dlg_->UpdateControls();
    QApplication::processEvents();
  }
  QWidget* Ctl(int id) { return dlg_->Ctl(id); }
  ui::CTolviComboBox* ComboOf(int id) { return static_cast<ui::CTolviComboBox*>(Ctl(id)); }
  QLineEdit* EditOf(int id) { return static_cast<QLineEdit*>(Ctl(id)); }
  bool Shown(int id) { return Ctl(id)->isVisibleTo(dlg_.get()); }
  bool Enabled(int id) { return Ctl(id)->isEnabled(); }
  int Focused() { return dlg_->FocusedControl(); }
  void FocusOn(int id) { Focus(Ctl(id)); }
  // Selects the list item whose data is the tray.
  void SelectTray(int tray) {
    QComboBox* c = ComboOf(D::kTray);
    c->setCurrentIndex(c->findData(tray));
  }
  std::string JoinedSpoken() {
    std::string all;
    for (auto& s : Spoken()) all += s + "\n";
    return all;
  }

  std::unique_ptr<D> dlg_;
  int bridgeStarts_ = 0;
  std::function<bool()> startBridge_;
  std::function<bool()> bridgeEnded_;
  std::function<bool(int&, int&, int&)> covers_;
  std::function<bool(int&, int&)> dividers_;
};

}  // namespace uitest
