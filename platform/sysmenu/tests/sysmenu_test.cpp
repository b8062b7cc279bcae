/*
 * Drives the window menu with simulated keys on real windows and checks what opens, what runs and
 * where focus ends up. The fixture builds a fresh window and menu for each test, while the
 * application is shared by all of them. Tests wait for a window to become active before sending
 * keys, since focus depends on it.
 */
#include "platform/sysmenu.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

namespace {

// QApplication keeps a reference to argc and uses argv throughout its life, so both are globals
// rather than locals.
int argc = 1;
char arg0[] = "sysmenu_test";
char* argv[] = {arg0, nullptr};

// Kept to the end of the process: Qt's input devices cannot be torn down after main returns.
QApplication& App() {
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// A window with a button (Space would click it) and an edit, and its menu with one entry.
struct MenuFixture : ::testing::Test {
  std::unique_ptr<QDialog> window;
  QPushButton* button = nullptr;
  QLineEdit* edit = nullptr;
  sysmenu::SystemMenu* menu = nullptr;
  int clicks = 0, chosen = 0;

  void SetUp() override {
    // The application must exist before any widget is made.
    App();
    window = std::make_unique<QDialog>();
    auto* layout = new QVBoxLayout(window.get());
    button = new QPushButton("Start", window.get());
    edit = new QLineEdit(window.get());
    layout->addWidget(button);
    layout->addWidget(edit);
    QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
    // Owned by the window, so resetting the window in TearDown deletes it too.
    menu = new sysmenu::SystemMenu(window.get());
    menu->AppendEntry("&About Sample...", 0x10, [this] { ++chosen; });
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    button->setFocus();
  }
  void TearDown() override {
    // A popup left open by a failed test would make the key filter ignore Alt+Space in the next
    // one.
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    window.reset();
  }

  QMenu* OpenMenu(QWidget* focus) {
    // The key is delivered synchronously, so the popup can be asked for at once; null means no
    // menu opened.
    QTest::keyClick(focus, Qt::Key_Space, Qt::AltModifier);
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
  }
};

TEST_F(MenuFixture, AltSpaceOpensTheMenuWithCloseAndTheEntriesSpokenWithoutMnemonicMarks) {
  QMenu* open = OpenMenu(button);
  ASSERT_EQ(open, menu->Menu());
  EXPECT_EQ(clicks, 0) << "the Space reached the button";
  const QList<QAction*> actions = open->actions();
  // Close, the separator AppendEntry puts first, and the entry itself.
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), "&Close\tAlt+F4");
  EXPECT_EQ(sysmenu::SystemMenu::CommandId(actions[0]), sysmenu::SystemMenu::kCloseCommand);
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), "&About Sample...");
  EXPECT_EQ(sysmenu::SystemMenu::CommandId(actions[2]), 0x10);
  EXPECT_EQ(open->activeAction(), actions[0]);
  EXPECT_EQ(open->pos(), window->mapToGlobal(QPoint(0, 0)));

  QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(open);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->role(), QAccessible::PopupMenu);
  std::vector<std::string> names;
  for (int i = 0; i < acc->childCount(); ++i) {
    if (acc->child(i)->role() != QAccessible::Separator) names.push_back(acc->child(i)->text(QAccessible::Name).toStdString());
  }
  ASSERT_EQ(names.size(), 2u);
  // rfind from position 0 is a prefix test: only the start is compared, so a shortcut text after
  // "Close" doesn't matter.
  EXPECT_EQ(names[0].rfind("Close", 0), 0u) << names[0];
  EXPECT_EQ(names[1], "About Sample...");
}

TEST_F(MenuFixture, ArrowsAndEnterOrTheMnemonicRunTheEntry) {
  QMenu* open = OpenMenu(edit);
  ASSERT_NE(open, nullptr);
  // Down goes from index 0 to index 2, passing over the separator at 1.
  QTest::keyClick(open, Qt::Key_Down);
  EXPECT_EQ(open->activeAction(), open->actions()[2]);
  QTest::keyClick(open, Qt::Key_Return);
  EXPECT_EQ(chosen, 1);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

  open = OpenMenu(edit);
  ASSERT_NE(open, nullptr);
  // Inside an open menu the mnemonic letter works without Alt.
  QTest::keyClick(open, Qt::Key_A);
  EXPECT_EQ(chosen, 2);
  EXPECT_TRUE(window->isVisible());
}

TEST_F(MenuFixture, EscapeClosesTheMenuAndGivesTheFocusBack) {
  edit->setFocus();
  QMenu* open = OpenMenu(edit);
  ASSERT_NE(open, nullptr);
  QTest::keyClick(open, Qt::Key_Escape);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_EQ(chosen, 0);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), edit);
}

TEST_F(MenuFixture, AboutEntryShowsItsLineAndOkReturns) {
  // A window icon makes the box add a second label; it has no text, so the joined label texts are
  // still just the line.
  window->setWindowIcon(QIcon(QPixmap(16, 16)));
  // B is the mnemonic here because the fixture's own entry already uses A.
  QAction* entry = menu->AppendAboutEntry("A&bout Box...", "About Sample", "Sample Version 1.0");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(sysmenu::SystemMenu::CommandId(entry), sysmenu::SystemMenu::kAboutCommand);
  QMenu* open = OpenMenu(button);
  ASSERT_NE(open, nullptr);
  QString title, lines;
  // Queued before the entry is chosen, because the dialog's exec blocks the key click below. The
  // timer fires inside exec's event loop, reads the dialog and dismisses it; without it the test
  // would hang.
  QTimer::singleShot(0, [&] {
    QWidget* about = QApplication::activeModalWidget();
    if (about == nullptr) return;
    title = about->windowTitle();
    for (QLabel* l : about->findChildren<QLabel*>()) lines += l->text();
    // Return sent to the dialog presses its default button, OK.
    QTest::keyClick(about, Qt::Key_Return);
  });
  // Comes back only after the dialog has closed, so title and lines are filled by then.
  QTest::keyClick(open, Qt::Key_B);
  EXPECT_EQ(title, "About Sample");
  EXPECT_EQ(lines, "Sample Version 1.0");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_TRUE(window->isVisible());
  // Activation goes through the window system and may arrive later, so it is waited for before
  // focus is checked.
  EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_EQ(QApplication::focusWidget(), button);
}

TEST_F(MenuFixture, CloseClosesTheWindow) {
  QMenu* open = OpenMenu(button);
  ASSERT_NE(open, nullptr);
  // Close is already active when the menu opens, so Return alone chooses it.
  QTest::keyClick(open, Qt::Key_Return);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(chosen, 0);
}

TEST_F(MenuFixture, OtherKeysAndWindowsWithoutAMenuAreLeftAlone) {
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
  };
  // Each differs from Alt+Space in one respect or more: no modifier, one modifier too many,
  // another key.
  for (const Case& c : {Case{Qt::Key_Space, Qt::NoModifier}, Case{Qt::Key_Space, Qt::AltModifier | Qt::ControlModifier},
                        Case{Qt::Key_F4, Qt::NoModifier}}) {
    QTest::keyClick(edit, c.key, c.mods);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << c.key;
  }
  // An empty entry text appends nothing.
  EXPECT_EQ(menu->AppendEntry("", 0x11, [] {}), nullptr);
  // Still the three from SetUp: the empty text is turned away before a separator is added.
  EXPECT_EQ(menu->Menu()->actions().size(), 3);

  QDialog plain;
  auto* field = new QLineEdit(&plain);
  plain.show();
  plain.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&plain));
  field->setFocus();
  // The same filter sees this key, but finds no menu listed for the window and lets it pass.
  QTest::keyClick(field, Qt::Key_Space, Qt::AltModifier);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(MenuFixture, AModalWindowOverTheWindowKeepsItsMenuShut) {
  // A child of the fixture's window, yet on the stack: it is destroyed when the test body ends,
  // before TearDown deletes its parent.
  QDialog modal(window.get());
  auto* field = new QLineEdit(&modal);
  modal.setModal(true);
  modal.show();
  modal.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&modal));
  // Keys that still reach the window underneath open nothing.
  QTest::keyClick(button, Qt::Key_Space, Qt::AltModifier);
  // The button's window has a menu, but the active modal widget is another window.
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Space, Qt::AltModifier);
  // Here the key goes to the modal window itself, which has no menu.
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

// A program's own key filter installed after the menus' sees Alt+Space first and may take it.
TEST_F(MenuFixture, AKeyFilterInstalledAfterTheMenusSeesTheKeyFirst) {
  struct Taker : QObject {
    bool take = false;
    int seen = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      // Only presses of Space count, so its release doesn't raise the number.
      if (e->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(e)->key() != Qt::Key_Space) return false;
      ++seen;
      return take;
    }
  } taker;
  // Does nothing here, as the menu made in SetUp already installed the filter; a second one is
  // never added.
  sysmenu::SystemMenu::InstallKeyFilter();
  // Qt calls the filter installed last first. The taker is removed from the application when it is
  // destroyed at the end of the test.
  qApp->installEventFilter(&taker);
  taker.take = true;
  QTest::keyClick(button, Qt::Key_Space, Qt::AltModifier);
  // The press was counted once and swallowed, so the menus' filter never got it.
  EXPECT_EQ(taker.seen, 1);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  taker.take = false;
  // Now the taker counts the press but returns false, so it goes on to the menus' filter and the
  // menu opens.
  EXPECT_EQ(OpenMenu(button), menu->Menu());
  EXPECT_EQ(taker.seen, 2);
}

}  // namespace
