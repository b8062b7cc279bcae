// Every text of every window readable: each visible control's text colour against its background,
// both taken from the real widget's palette in the state it is drawn in, at least 4.5:1; and a
// desktop's high-contrast palette is kept.
#include <QLabel>
#include <QPushButton>
#include <QTabBar>

#include "WindowsFixture.h"
#include "ui/ConfirmTray.h"
#include "ui/Covers.h"
#include "ui/Preferences.h"
#include "ui/StatusPane.h"
#include "ui/TolviDlg.h"
#include "ui/TransparencyDividers.h"
#include "ui/TripleA.h"

namespace uitest {
namespace {

// Measures text contrast on live windows. A list of factories makes the windows one after another,
// each is shown, and its child widgets are checked by the colours their palette gives them. The
// main pages come from MainPage and stand on their own, while the dialogs take the plain widget
// from Main as their parent. Both tests go through ExpectReadable, which needs a window that is
// already shown because it skips invisible widgets.
class ContrastTest : public WindowsFixture {
 protected:
  void SetUp() override {
    WindowsFixture::SetUp();
    Build("B", false);
    app_.m_pMainDlg = model_.get();
    SetTraysOneToConfirm();
  }
  void TearDown() override {
    main_.reset();
    // The palette belongs to the application and outlives the test, so a high-contrast one left in
    // place would colour the windows of later tests.
    QApplication::setPalette(QPalette());
    WindowsFixture::TearDown();
  }
  using Make = std::function<std::unique_ptr<QWidget>()>;
  std::unique_ptr<QWidget> MainPage(int page) {
    auto d = std::make_unique<ui::CTolviDlg>(*tolvi_);
    d->OnInitDialog();
    // The state is set before UpdateControls so that the update works from state 5 and not from
    // what OnInitDialog left.
    d->Model().m_nConnectionState = 5;
    d->UpdateControls();
    d->SelectTab(page, true);
    auto& pane = static_cast<ui::CStatusPane&>(d->StatusPane());
    pane.ShowMessage("The copier is ready to copy.", 0, false, 2, 50, 3, false);
    pane.AddMessage(ui::CStatusMessage{7, 501, 0, 50, 10011, 11011, 0x06, 1, false});
    return d;
  }
  std::vector<std::pair<std::string, Make>> Windows(QWidget* main) {
    // The entries are factories, so a window exists only once its turn comes. They hold the main
    // pointer by value, so that widget must outlive the windows made from it.
    return {
        {"main page 1", [=, this] { return MainPage(0); }},
        {"main page 2", [=, this] { return MainPage(1); }},
        {"main page 3", [=, this] { return MainPage(2); }},
        {"confirm tray", [=, this] { return std::make_unique<ui::CConfirmTray>(*tolvi_, main); }},
        {"preferences", [=, this] { return std::make_unique<ui::COptionDialog>(*tolvi_, main); }},
        {"covers", [=, this] { return std::make_unique<ui::CCoversDlg>(*tolvi_, main, 1, 1, 2); }},
        {"covers2", [=, this] { return std::make_unique<ui::CCovers2Dlg>(*tolvi_, main, 3, 1, 2, 1, 2); }},
        {"dividers", [=, this] { return std::make_unique<ui::CTransparencyDividersDlg>(*tolvi_, main, 1, 2); }},
        {"user number", [=, this] { return std::make_unique<ui::TRIPLEA>(texts_->Language(), main); }},
    };
  }
  // The colours a control's text is drawn in: (text, background).
  static std::pair<QColor, QColor> Colours(const QWidget* w) {
    // The group follows the enabled state alone, so a disabled control is measured in its greyed
    // colours and has to reach the same ratio.
    const QPalette& p = w->palette();
    const QPalette::ColorGroup g = w->isEnabled() ? QPalette::Active : QPalette::Disabled;
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractItemView*>(w))
      return {p.color(g, QPalette::Text), p.color(g, QPalette::Base)};
    // An editable combo box draws its text like an edit field. This test has to come before the
    // next one, which would take any combo box as a button.
    if (auto* c = qobject_cast<const QComboBox*>(w); c && c->isEditable())
      return {p.color(g, QPalette::Text), p.color(g, QPalette::Base)};
    if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QComboBox*>(w) || qobject_cast<const QTabBar*>(w))
      return {p.color(g, QPalette::ButtonText), p.color(g, QPalette::Button)};
    return {p.color(g, w->foregroundRole()), p.color(g, w->backgroundRole())};
  }
  // Every visible control with a text; fails with the colours of each that is not readable.
  void ExpectReadable(QWidget* window, const std::string& name) {
    int checked = 0;
    for (QWidget* w : window->findChildren<QWidget*>()) {
      // Item views stay in even with no window text, since what they show is in their items.
      if (!w->isVisible() || (ui::WindowText(w).empty() && !qobject_cast<QAbstractItemView*>(w))) continue;
      if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w) && !qobject_cast<QComboBox*>(w) &&
          !qobject_cast<QLineEdit*>(w) && !qobject_cast<QTabBar*>(w) && !qobject_cast<QAbstractItemView*>(w))
        continue;
      auto [fg, bg] = Colours(w);
      ++checked;
      EXPECT_GE(ui::ContrastRatio(fg, bg), 4.5)
          << name << ": " << w->metaObject()->className() << " '" << ui::WindowText(w) << "' " << fg.name().toStdString()
          << " on " << bg.name().toStdString() << (w->isEnabled() ? "" : " (disabled)");
    }
    // Without this count a window whose controls were all skipped would pass unchecked.
    EXPECT_GT(checked, 0) << name;
  }
  // The widget is made on the first call and reused until TearDown, so the dialogs of one test
  // share a parent.
  QWidget* Main() {
    if (!main_) {
      main_ = std::make_unique<QWidget>();
      main_->setGeometry(40, 40, 900, 700);
      auto* tab = new QWidget(main_.get());
      ui::SetControlId(tab, ui::IMainWindow::kTabControl);
      tab->setGeometry(20, 40, 600, 500);
    }
    main_->show();
    return main_.get();
  }
  std::unique_ptr<QWidget> main_;
};

TEST_F(ContrastTest, EveryTextIsReadableOnItsBackground) {
  for (auto& [name, make] : Windows(Main())) {
    std::unique_ptr<QWidget> w = make();
    w->show();
    QApplication::processEvents();
    ExpectReadable(w.get(), name);
    w->close();
    // Drops what this window said, so that it does not pile up for the next one.
    Spoken();
  }
}

TEST_F(ContrastTest, TheDesktopsHighContrastColoursAreKept) {
  // The constructor takes the button and the window colour and derives white window text from the
  // black window. The white button colour it starts with is replaced by black below.
  QPalette hc(Qt::white, Qt::black);  // white text on black
  hc.setColor(QPalette::Base, Qt::black);
  // Yellow is used for no other role here, so finding it in the pane proves that the desktop's own
  // text colour came through.
  hc.setColor(QPalette::Text, QColor(255, 255, 0));
  hc.setColor(QPalette::Button, Qt::black);
  hc.setColor(QPalette::ButtonText, Qt::white);
  QApplication::setPalette(hc);
  std::unique_ptr<QWidget> main = MainPage(0);
  main->show();
  QApplication::processEvents();
  ExpectReadable(main.get(), "main");
  auto* pane = main->findChild<ui::CStatusPane*>();
  ASSERT_NE(pane, nullptr);
  EXPECT_FALSE(pane->isEnabled());
  // setColor without a group fills all groups, so the disabled pane must show the same yellow on
  // black and not a dimmed pair.
  EXPECT_EQ(pane->palette().color(QPalette::Disabled, QPalette::Text), QColor(255, 255, 0));
  EXPECT_EQ(pane->palette().color(QPalette::Disabled, QPalette::Base), QColor(Qt::black));
  for (auto* b : main->findChildren<QPushButton*>())
    if (b->isVisible() && b->isEnabled()) {
      EXPECT_EQ(b->palette().color(QPalette::Active, QPalette::ButtonText), QColor(Qt::white));
    }
  main->close();
}

}  // namespace
}  // namespace uitest
