// The model's fixture with a QApplication on the offscreen platform, the application object with
// its keyboard model, and a small dialog with one control of each kind.
#pragma once

#include <QApplication>
#include <QContextMenuEvent>
#include <QPushButton>
#include <QTest>
#include <QtTest/qtestkeyboard.h>
#include <QVBoxLayout>
#include <QWindow>

#include <chrono>
#include <functional>

#include "UiFixture.h"
#include "ui/Controls.h"
#include "ui/TolviApp.h"
#include "ui/TolviDialog.h"

namespace uitest {

// Control ids of the test dialog.
constexpr int kList = 1106, kZoom = 1112, kEdit = 1101, kStart = 1005, kTab = 1011;

struct TestDialog : ui::CTolviDialog, ui::IMainDialogKeys {
  std::vector<std::string> calls;
  ui::CTolviComboBox* list;
  ui::CZoomComboBox* zoom;
  ui::CTolviEditBox* edit;
  QPushButton* start;
  ui::CTolviTabCtrl* tab;

  TestDialog(ui::CTolviApp& app, int templateId, QWidget* parent = nullptr)
      : CTolviDialog(app, templateId, parent) {
    auto* l = new QVBoxLayout(this);
    tab = new ui::CTolviTabCtrl(kTab, this);
    for (const char* t : {"&1 Basic", "&2 Finishing", "Ad&vanced"}) tab->addTab(QString::fromUtf8(t));
    list = new ui::CTolviComboBox(kList, this);
    list->addItems({"Tray 1", "Tray 2", "Tray 3", "Tray 4", "Tray 5"});
    zoom = new ui::CZoomComboBox(kZoom, this);
    zoom->setEditable(true);
    zoom->addItems({"100%", "50%", "200%"});
    edit = new ui::CTolviEditBox(kEdit, this);
    edit->setText("1");
    start = new QPushButton("Start Job", this);
    ui::SetControlId(start, kStart);
    for (QWidget* w : std::initializer_list<QWidget*>{tab, list, zoom, edit, start}) l->addWidget(w);
    QObject::connect(edit, &QLineEdit::textEdited, [this](const QString& t) {
      calls.push_back("edited " + t.toStdString());
    });
  }
  void Call(std::string c) { calls.push_back(std::move(c)); }
  void SpeakHelp() override { Call("SpeakHelp"); }
  void SpeakShortcuts() override { Call("SpeakShortcuts"); }
  void SpeakAllControls() override { Call("SpeakAllControls"); }
  void SpeakPageSummary() override { Call("SpeakPageSummary"); }
  void SayTabName() override { Call("SayTabName"); }
  void SaySystemStatus() override { Call("SaySystemStatus"); }
  void UpdateControls() override { Call("UpdateControls"); }
  // IMainDialogKeys
  bool tabEnabled = true;
  void SelectTab(int page, bool) override {
    if (tabEnabled) Call("SelectTab " + std::to_string(page));
  }
  void PageKey(int page) override { Call(tabEnabled ? "SelectTab " + std::to_string(page) : "PageRefused"); }
  void ResetJobSettings() override { Call("ResetJobSettings"); }
  bool StartJobReady() override { return start->isVisible() && start->isEnabled(); }
  void StartJobFromKey() override { Call(StartJobReady() ? "StartJob" : "StartJobRefused"); }
  bool AltChordNotTaken(QChar) override { return false; }
  ui::CTolviComboBox* ZoomCombo() override { return zoom; }
  bool PagesEnabled() override { return tabEnabled; }
};

// The highlight's pixels in the control as it draws itself now (a selection drawn).
inline int HighlightPixels(QWidget* w) {
  const QImage image = w->grab().toImage();
  const QRgb active = w->palette().color(QPalette::Active, QPalette::Highlight).rgb() | 0xff000000u;
  const QRgb inactive = w->palette().color(QPalette::Inactive, QPalette::Highlight).rgb() | 0xff000000u;
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y) | 0xff000000u;
      n += p == active || p == inactive;
    }
  return n;
}

// The one QApplication of a test program (offscreen unless the test chose a platform).
inline void EnsureQApplication() {
  if (qApp) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char arg0[] = "ui_windows_test";
  static char* argv[] = {arg0, nullptr};
  new QApplication(argc, argv);
}

class WindowsFixture : public UiFixture {
 protected:
  void SetUp() override {
    EnsureQApplication();
    UiFixture::SetUp();
    Build();
    // Control texts (read lazily, so writing after the model was built is in time), ahead of
    // the shipped sections of the same controls.
    const std::string shipped = ReadFile(texts_->GetIniPath());
    std::ofstream ini(texts_->GetIniPath(), std::ios::trunc);
    ini << "[Str01106]\nName=&Paper tray\nType=list\nBrief=tray brief\nVerbose=tray verbose\n"
           "Shortcut=Alt P chooses the tray\nVal Tray 2=the second tray\n"
           "[Str01101]\nName=Quantity\nType=edit\nVerbose=quantity verbose\n"
           "[Str01011]\nName=Pages\nType=tab\nVal 1=finishing page\n"
        << shipped;
    ini.close();
    options_->m_bSpeech = true;
    app_.m_pMainDlg = model_.get();
    tolvi_ = std::make_unique<ui::CTolviApp>(app_);
  }
  void TearDown() override {
    dialogs_.clear();
    tolvi_.reset();
    UiFixture::TearDown();
  }
  // A shown dialog of the template, pushed on the stack, the first list focused.
  TestDialog* Open(int templateId) {
    dialogs_.push_back(std::make_unique<TestDialog>(*tolvi_, templateId));
    TestDialog* d = dialogs_.back().get();
    d->OnInitDialog();
    if (templateId == ui::CTolviApp::kMainTemplate) {
      tolvi_->m_pMainDialog = d;
      tolvi_->m_pMainKeys = d;
    }
    d->show();
    d->activateWindow();
    Focus(d->list);
    return d;
  }
  void Focus(QWidget* w) {
    w->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
  }
  void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* w = QApplication::focusWidget();
    ASSERT_NE(w, nullptr);
    QTest::keyClick(w, static_cast<Qt::Key>(key), mods);
  }
  // A key as the window system delivers it to the focused window, or to the one given (repeat:
  // one of a held key's auto-repeats), in a turn of the event loop of its own.
  void SendKey(QEvent::Type type, int key, bool repeat, Qt::KeyboardModifiers mods = Qt::NoModifier,
               QWindow* to = nullptr) {
    QWidget* w = QApplication::focusWidget();
    ASSERT_TRUE(to != nullptr || w != nullptr);
    QString text;
    if ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z)) text = QChar(key).toLower();
    if (key == Qt::Key_Return) text = "\r";
    qt_handleKeyEvent(to ? to : w->window()->windowHandle(), type, key, mods, text, repeat);
    QApplication::processEvents();
  }
  // A key pressed and let go, as the window system delivers it.
  void PressKey(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    SendKey(QEvent::KeyPress, key, false, mods);
    SendKey(QEvent::KeyRelease, key, false, mods);
  }
  // The menu key: the window system sends the key, then a keyboard context-menu request to the
  // focused control (Qt passes it on to the parents while none takes it).
  void MenuKey() {
    SendKey(QEvent::KeyPress, Qt::Key_Menu, false);
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr);
    QContextMenuEvent request(QContextMenuEvent::Keyboard, f->rect().center(), f->mapToGlobal(f->rect().center()));
    QApplication::sendEvent(f, &request);
    QApplication::processEvents();
    if (QApplication::focusWidget()) SendKey(QEvent::KeyRelease, Qt::Key_Menu, false);
  }
  // The key held for two seconds of auto-repeats (a press, then release and press pairs marked as
  // repeats), then let go.
  void HoldKey(int key) {
    SendKey(QEvent::KeyPress, key, false);
    for (int i = 0; i < 31; ++i) {
      SendKey(QEvent::KeyRelease, key, true);
      SendKey(QEvent::KeyPress, key, true);
    }
    SendKey(QEvent::KeyRelease, key, false);
  }
  // Runs the event loop until the condition holds; false when it never did.
  bool RunUntil(const std::function<bool()>& cond, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  std::unique_ptr<ui::CTolviApp> tolvi_;
  std::vector<std::unique_ptr<TestDialog>> dialogs_;
};

}  // namespace uitest
