// A screen reader's view of Tolvi over AT-SPI: on an X server of its own (Xvfb, xcb platform) with
// this run's own session bus and accessibility bus, every control that Tab reaches in the main
// dialog's three pages, each option dialog and the user-number window is read by a probe
// (python3-pyatspi) as it gets the focus: its role, its label as its name, its help (F4's) as its
// description, a list's item as its text on arrival and after Down (with the change heard). The
// tab list is named and described as a control is, no focusable object goes unnamed, a list's
// item is its selection and is drawn where its character extents say, and a job changes few
// control states. Skipped only where pyatspi or the accessibility bus launcher is absent.
#include <signal.h>
#include <unistd.h>

#include <set>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QComboBox>
#include <QProcess>
#include <QTabBar>

#include "WindowsFixture.h"
#include "XDesktop.h"
#include "ui/ConfirmTray.h"
#include "ui/Covers.h"
#include "ui/Preferences.h"
#include "ui/TolviDlg.h"
#include "ui/TransparencyDividers.h"
#include "ui/TripleA.h"

namespace uitest {
namespace {

constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

// The system's Python, where its pyatspi package lives (a Python of the user's own may lack it).
QString Python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

XDesktop* g_desktop = nullptr;
std::string g_skip, g_why;

class AccessibilityTest : public WindowsFixture {
 protected:
  static void SetUpTestSuite() {
    if (QProcess::execute(Python(), {"-c", "import pyatspi"}) != 0) {
      g_skip = "python3-pyatspi is not installed";
      return;
    }
    if (!fs::exists(kBusLauncher)) {
      g_skip = "at-spi2-core (the accessibility bus launcher) is not installed";
      return;
    }
    g_desktop = new XDesktop;
    if (!g_desktop->Start("a11y", &g_why)) return;
    if (g_desktop->bus.Address().empty()) {
      g_skip = "dbus-daemon is not installed";
      return;
    }
    if (g_desktop->bus.StartAccessibility(&g_why).empty()) return;
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    unsetenv("NO_AT_BRIDGE");
  }
  static void TearDownTestSuite() {
    delete g_desktop;
    g_desktop = nullptr;
  }
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    ASSERT_TRUE(g_why.empty()) << g_why;
    WindowsFixture::SetUp();
    Build("B", false);
    app_.m_pMainDlg = model_.get();
    SetTraysOneToConfirm();
    probe_.setProgram(Python());
    probe_.setArguments({QString(COPIER_SOURCE_DIR) + "/ui/windows/tests/atspi_probe.py",
                         QString::number(QCoreApplication::applicationPid())});
    probe_.start();
    ASSERT_TRUE(probe_.waitForStarted(30000));
  }
  void TearDown() override {
    if (probe_.state() != QProcess::NotRunning) {
      probe_.write("quit\n");
      if (!probe_.waitForFinished(30000)) probe_.kill();
      probe_.waitForFinished(30000);
    }
    if (!g_skip.empty() || !g_why.empty()) return;
    WindowsFixture::TearDown();
  }
  // What the probe reads of the focused object; serves the probe's requests meanwhile.
  QJsonObject Focused() { return Ask("focus"); }
  // The probe's answer to a request; serves the probe's requests meanwhile.
  QJsonObject Ask(const std::string& request) {
    probe_.write((request + "\n").c_str());
    QDeadlineTimer limit(90000);
    while (!probe_.canReadLine() && !limit.hasExpired() && probe_.state() == QProcess::Running)
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!probe_.canReadLine()) return {{"error", "no answer: " + QString(probe_.readAllStandardError())}};
    return QJsonDocument::fromJson(probe_.readLine()).object();
  }
  // The label and help a control's text section gives it.
  std::pair<std::string, std::string> Expected(int id) {
    char section[16];
    std::snprintf(section, sizeof section, "Str%05d", id);
    std::string name, help;
    texts_->ReadIniString(section, "Name", "", name, 256, false);
    texts_->ReadIniString(section, "Verbose", "", help, 4096, false);
    std::erase(name, '&');
    return {name, help};
  }
  // What the probe heard since the last sync, once it heard the window named by a new mark. The
  // process sends a name change only once it knows that someone listens for it (a probe just
  // started may not be known yet, and a fast build names its first mark before): a mark not heard
  // is followed by another until one is; every fourth one unheard, the probe registers anew (the
  // process may have missed its listeners).
  QJsonObject Sync(QWidget* window) {
    const QString name = window->accessibleName();
    QJsonObject heard;
    QDeadlineTimer limit(120000);  // a guard against a hang only
    for (int unheard = 0;; ++unheard) {
      if (unheard > 0 && unheard % 4 == 0) Ask("listen");
      window->setAccessibleName(QString("mark %1").arg(++marks_));
      heard = Ask("sync mark " + std::to_string(marks_) + " 5");
      if (!heard.value("error").toString().startsWith("the mark") || limit.hasExpired()) break;
    }
    window->setAccessibleName(name);
    return heard;
  }
  // Down in the focused list (Up at its last item); what was heard by the time the item changed.
  QJsonObject StepList(QWidget* window, QComboBox* list, const std::string& what) {
    const int before = list->currentIndex();
    Sync(window);
    Key(before == list->count() - 1 ? Qt::Key_Up : Qt::Key_Down);
    if (!QTest::qWaitFor([&] { return list->currentIndex() != before; }, 120000)) {
      ADD_FAILURE() << what << ": the key did not reach the list";
      return {};
    }
    const QJsonObject heard = Sync(window);
    EXPECT_FALSE(heard.contains("error")) << what << ": " << heard["error"].toString().toStdString();
    return heard;
  }
  // The key back to the item the list held before StepList.
  void StepListBack(QComboBox* list, int before, const std::string& what) {
    Key(before == list->count() - 1 ? Qt::Key_Down : Qt::Key_Up);
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->currentIndex() == before; }, 120000)) << what;
  }
  // The focused list's item is its text on arrival, and after Down (Up at the last item) the new
  // item is its text and was heard as inserted; the key back gives the item back.
  void ReadListItems(QWidget* window, QComboBox* list, const QJsonObject& seen, const std::string& what) {
    EXPECT_EQ(seen["value"].toString(), list->currentText()) << what;
    EXPECT_FALSE(list->currentText().isEmpty()) << what;
    if (list->count() < 2) return;
    const int before = list->currentIndex();
    const QJsonObject heard = StepList(window, list, what);
    if (list->currentIndex() == before) return;
    const QString item = list->currentText();
    bool inserted = false;
    for (const QJsonValue& e : heard["inserted"].toArray())
      inserted = inserted || (e.toArray()[1].toString() == list->accessibleName() && e.toArray()[2].toString() == item);
    EXPECT_TRUE(inserted) << what << " " << item.toStdString() << " not heard: "
                          << QJsonDocument(heard["inserted"].toArray()).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_EQ(Focused()["value"].toString(), item) << what;
    StepListBack(list, before, what);
  }
  // No shown focusable object of the process is without a name.
  void ExpectNoneUnnamed(const std::string& what) {
    const QJsonObject unnamed = Ask("unnamed");
    EXPECT_FALSE(unnamed.contains("error")) << what;
    EXPECT_TRUE(unnamed["objects"].toArray().isEmpty())
        << what << ": " << QJsonDocument(unnamed["objects"].toArray()).toJson(QJsonDocument::Compact).toStdString();
  }
  // Tab from the focused control round the window's order back to it, reading each control as
  // it is reached; gives the order.
  std::vector<int> ReadByTab(QWidget* window, QWidget* first, const std::string& what) {
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window, 120000)) << what;
    first->setFocus();
    QApplication::processEvents();
    std::vector<int> order;
    for (int i = 0; i < 40; ++i) {
      if (i > 0) {
        // A key reaches the window once the accessibility bus let it by (a reader may take it).
        QWidget* was = QApplication::focusWidget();
        Key(Qt::Key_Tab);
        if (!QTest::qWaitFor([&] { return QApplication::focusWidget() != was; }, 120000)) {
          ADD_FAILURE() << what << ": Tab did not move the focus";
          break;
        }
      }
      QApplication::processEvents();
      QWidget* f = QApplication::focusWidget();
      const int id = f && ui::ControlId(f) == ui::kComboEditId ? ui::ControlId(f->parentWidget()) : ui::ControlId(f);
      if (!order.empty() && id == order[0]) break;
      order.push_back(id);
      const QJsonObject seen = Focused();
      EXPECT_FALSE(seen.contains("error")) << what << " " << id << ": " << seen["error"].toString().toStdString();
      auto [name, help] = Expected(id);
      if (id == ui::IMainWindow::kTabControl) {
        // The focused page tab is read by its own text.
        auto* tabs = static_cast<QTabBar*>(QApplication::focusWidget());
        name = tabs->tabText(tabs->currentIndex()).remove('&').toStdString();
      }
      const std::string role = seen["role"].toString().toStdString();
      EXPECT_FALSE(role.empty() || role == "unknown" || role == "filler") << what << " " << id << ": " << role;
      EXPECT_FALSE(name.empty()) << what << " " << id;
      EXPECT_EQ(seen["name"].toString().toStdString(), name)
          << what << " " << id << " (" << role << ") "
          << QJsonDocument(seen["all"].toArray()).toJson(QJsonDocument::Compact).toStdString();
      EXPECT_EQ(seen["description"].toString().toStdString(), help) << what << " " << id;
      EXPECT_FALSE(help.empty()) << what << " " << id;
      if (QComboBox* list = ListOf(f)) ReadListItems(window, list, seen, what + " " + std::to_string(id));
    }
    return order;
  }
  // What the probe reads of the focused object's text once the focus is on the list and its text
  // is the item; the last reading when that did not come.
  QJsonObject TextOf(QComboBox* list, const QString& item) {
    QJsonObject seen;
    QDeadlineTimer limit(60000);
    do {
      seen = Ask("text");
      if (seen["name"].toString() == list->accessibleName() && seen["text"].toString() == item) break;
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    } while (!limit.hasExpired());
    return seen;
  }
  static QRect RectOf(const QJsonValue& v) {
    const QJsonArray a = v.toArray();
    return a.size() == 4 ? QRect(a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt()) : QRect();
  }
  // A list's text as a reader reviews it: the item is its whole selection (a reader says an
  // inserted text of an object that is no edit only when it is selected too), and each
  // character has extents of its own, left to right on one line inside the list, where a point
  // finds it again (flat review reads a text by its extents, and reads the list's name in its
  // place when they are empty). Gives the line the item takes on the screen.
  QRect ExpectSelectedAndPlaced(const QJsonObject& seen, const QString& item, const std::string& what) {
    EXPECT_FALSE(seen.contains("error")) << what << ": " << seen["error"].toString().toStdString();
    EXPECT_EQ(seen["text"].toString(), item) << what;
    const QJsonArray selections = seen["selections"].toArray();
    EXPECT_EQ(selections.size(), 1) << what << ": " << QJsonDocument(selections).toJson(QJsonDocument::Compact).toStdString();
    if (!selections.isEmpty()) {
      const QJsonArray first = selections[0].toArray();
      EXPECT_EQ(first[0].toInt(), 0) << what;
      EXPECT_EQ(first[1].toInt(), item.size()) << what;
      EXPECT_EQ(first[2].toString(), item) << what;
    }
    const QJsonArray chars = seen["chars"].toArray();
    EXPECT_EQ(chars.size(), item.size()) << what;
    const QRect box = RectOf(seen["extents"]);
    QRect line, before;
    for (int i = 0; i < chars.size(); ++i) {
      const QRect c = RectOf(chars[i]);
      const std::string at = what + " character " + std::to_string(i) + " '" + item.mid(i, 1).toStdString() + "'";
      EXPECT_FALSE(c.isEmpty()) << at;
      EXPECT_TRUE(box.contains(c)) << at << " (" << c.x() << "," << c.y() << " " << c.width() << "x" << c.height()
                                   << ") outside the list (" << box.x() << "," << box.y() << " " << box.width() << "x"
                                   << box.height() << ")";
      if (i > 0) {
        EXPECT_GE(c.left(), before.right() + 1) << at;
        EXPECT_EQ(c.top(), before.top()) << at;
        EXPECT_EQ(c.height(), before.height()) << at;
      }
      EXPECT_EQ(seen["offsets"].toArray()[i].toInt(), i) << at;
      line |= c;
      before = c;
    }
    return line;
  }
  // The focused list read after Down (Up at the last item): the new item is inserted before the
  // old one goes (a reader that sees its selection removed says so), the changes heard turn the
  // old item into the new one, the new item is the selection and placed, and every pixel the
  // change drew lies on the old or the new item's line.
  void ReadListChange(QWidget* window, QComboBox* list, const std::string& what) {
    const QString old = list->currentText();
    const QRect oldLine = ExpectSelectedAndPlaced(TextOf(list, old), old, what + " on arrival");
    const QImage drawn = list->grab().toImage();
    const int before = list->currentIndex();
    const QJsonObject heard = StepList(window, list, what);
    if (list->currentIndex() == before) return;
    const QString item = list->currentText();
    QString text = old;
    bool first = true;
    for (const QJsonValue& v : heard["edits"].toArray()) {
      const QJsonArray e = v.toArray();
      if (e[2].toString() != list->accessibleName()) continue;
      const QString kind = e[0].toString(), part = e[3].toString();
      const int at = e[4].toInt();
      if (first) {
        EXPECT_EQ(kind.toStdString(), "insert") << what << ": the old item went before the new one came";
      }
      first = false;
      if (kind == "insert") {
        text.insert(at, part);
      } else {
        EXPECT_EQ(text.mid(at, part.size()), part) << what << ": removed at " << at;
        text.remove(at, part.size());
      }
    }
    EXPECT_FALSE(first) << what << ": no change heard";
    EXPECT_EQ(text, item) << what << ": the changes heard, from " << old.toStdString();
    const QRect line = ExpectSelectedAndPlaced(TextOf(list, item), item, what + " after a key");
    // Where the two items' pixels differ, one of them is drawn.
    const QImage now = list->grab().toImage();
    const QPoint origin = list->mapToGlobal(QPoint(0, 0));
    const QRect lines = (oldLine | line).translated(-origin).adjusted(-2, -2, 2, 2);
    int changed = 0;
    QPoint outside(-1, -1);
    for (int y = 0; y < std::min(drawn.height(), now.height()); ++y)
      for (int x = 0; x < std::min(drawn.width(), now.width()); ++x)
        if (drawn.pixel(x, y) != now.pixel(x, y)) {
          ++changed;
          if (!lines.contains(x, y) && outside.x() < 0) outside = QPoint(x, y);
        }
    EXPECT_GT(changed, 0) << what;
    EXPECT_LT(outside.x(), 0) << what << ": drawn at " << outside.x() << "," << outside.y() << ", outside the lines "
                              << lines.x() << "," << lines.y() << " " << lines.width() << "x" << lines.height();
    StepListBack(list, before, what);
  }
  static QComboBox* ListOf(QWidget* w) {
    if (!w) return nullptr;
    if (auto* list = qobject_cast<QComboBox*>(w)) return list;
    return ui::ControlId(w) == ui::kComboEditId ? qobject_cast<QComboBox*>(w->parentWidget()) : nullptr;
  }
  QProcess probe_;
  int marks_ = 0;
};

// The main dialog's three pages, each control as Tab reaches it.
TEST_F(AccessibilityTest, EveryMainPageControlIsReadByItsLabelAndHelp) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const std::vector<int> buttons = {1000, 1003, 1004, 1005, 1006, 1013, 1012, 1014, 1008};
  const std::vector<std::vector<int>> pages = {
      {1101, 1104, 1106, 1108, 1110, 1112}, {1202, 1204, 1206}, {1301, 1302}};
  for (int page = 0; page < 3; ++page) {
    ui::CTolviDlg main(*tolvi_);
    main.OnInitDialog();
    main.Model().m_nConnectionState = 5;
    main.UpdateControls();
    main.SelectTab(page, true);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main, 30000));
    const std::vector<int> order =
        ReadByTab(&main, main.Control(pages[page][0]), "main page " + std::to_string(page + 1));
    // The page's controls in their order, then the buttons shown.
    std::vector<int> expected;
    for (const auto& ids : {pages[page], buttons})
      for (int id : ids)
        if (main.Control(id)->isVisible()) expected.push_back(id);
    std::vector<int> reached;
    for (int id : order)
      if (std::find(expected.begin(), expected.end(), id) != expected.end()) reached.push_back(id);
    EXPECT_EQ(reached, expected) << "page " << page + 1;
    // The tab list by its label and help, as any control.
    auto [tabName, tabHelp] = Expected(ui::IMainWindow::kTabControl);
    const QJsonObject tabs = Ask("tablist");
    EXPECT_EQ(tabs["name"].toString().toStdString(), tabName) << tabs["error"].toString().toStdString();
    EXPECT_EQ(tabs["description"].toString().toStdString(), tabHelp);
    ExpectNoneUnnamed("main page " + std::to_string(page + 1));
    main.close();
    Spoken();
  }
}

// Each option dialog and the user-number window, each control as Tab reaches it.
TEST_F(AccessibilityTest, EveryDialogControlIsReadByItsLabelAndHelp) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  QWidget host;
  host.setGeometry(40, 40, 900, 700);
  auto* tab = new QWidget(&host);
  ui::SetControlId(tab, ui::IMainWindow::kTabControl);
  tab->setGeometry(20, 40, 600, 500);
  host.show();
  struct Dialog {
    const char* name;
    std::function<std::unique_ptr<QWidget>()> make;
    std::vector<int> order;
  };
  const std::vector<Dialog> dialogs = {
      {"preferences", [&] { return std::make_unique<ui::COptionDialog>(*tolvi_, &host); },
       {1402, 1415, 1411, 1404, 1413, 1406, 1407, 1408, 1410}},
      {"confirm tray", [&] { return std::make_unique<ui::CConfirmTray>(*tolvi_, &host); },
       {1502, 1504, 1506, 1508, 1516, 1517, 1518}},
      {"covers", [&] { return std::make_unique<ui::CCoversDlg>(*tolvi_, &host, 1, 1, 2); },
       {1702, 1704, 1706, 1707, 1708, 1709}},
      {"covers2", [&] { return std::make_unique<ui::CCovers2Dlg>(*tolvi_, &host, 3, 1, 2, 1, 2); },
       {1702, 1053, 1054, 1055, 1056, 1707, 1708, 1709}},
      {"dividers", [&] { return std::make_unique<ui::CTransparencyDividersDlg>(*tolvi_, &host, 1, 2); },
       {1602, 1604, 1605, 1606, 1607}},
      {"user number", [&] { return std::make_unique<ui::TRIPLEA>(texts_->Language(), &host); }, {1051, 1}},
  };
  for (const Dialog& d : dialogs) {
    std::unique_ptr<QWidget> w = d.make();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get(), 30000)) << d.name;
    QWidget* first = nullptr;
    for (QWidget* c : w->findChildren<QWidget*>())
      if (ui::ControlId(c) == d.order[0]) first = c;
    ASSERT_NE(first, nullptr) << d.name;
    EXPECT_EQ(ReadByTab(w.get(), first, d.name), d.order) << d.name;
    ExpectNoneUnnamed(d.name);
    w->close();
    Spoken();
  }
}

// Each list of the main dialog that a key changes, as a screen reader follows it: the item it
// shows is its selected text, placed where it is drawn, before and after Down or Up.
TEST_F(AccessibilityTest, AListsItemIsItsSelectionWhereItIsDrawn) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  ui::CTolviDlg main(*tolvi_);
  main.OnInitDialog();
  main.Model().m_nConnectionState = 5;
  main.UpdateControls();
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main, 30000));
  main.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&main, 30000));
  std::set<int> read;
  for (int page = 0; page < 3; ++page) {
    main.SelectTab(page, true);
    QApplication::processEvents();
    for (QComboBox* list : main.findChildren<QComboBox*>()) {
      const int id = ui::ControlId(list);
      if (id <= 0 || list->isEditable() || !list->isVisible() || !list->isEnabled() || list->count() < 2) continue;
      list->setFocus(Qt::TabFocusReason);
      ASSERT_TRUE(QTest::qWaitFor([&] { return list->hasFocus(); }, 30000)) << id;
      ReadListChange(&main, list, "page " + std::to_string(page + 1) + " list " + std::to_string(id));
      read.insert(id);
    }
  }
  // Two-sided and the paper tray at least.
  EXPECT_TRUE(read.count(1104) && read.count(1106)) << read.size() << " lists read";
  main.close();
  Spoken();
}

// A job's states as its notifications bring them, each with its refreshes: the controls change
// their state only when it changes (a job once flooded the bus with hundreds of such events, and
// a screen reader fell seconds behind).
TEST_F(AccessibilityTest, AJobChangesFewControlStates) {
  ui::CTolviDlg main(*tolvi_);
  main.OnInitDialog();
  main.Model().m_nConnectionState = 5;
  main.UpdateControls();
  main.SelectTab(0, true);
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main, 30000));
  main.Control(1101)->setFocus();
  ASSERT_FALSE(Sync(&main).contains("error"));
  for (auto [state, refreshes] : {std::pair{3, 10}, {4, 5}, {0, 1}}) {
    main.Model().m_nJobState = state;
    for (int i = 0; i < refreshes; ++i) main.UpdateControls();
  }
  const QJsonObject heard = Sync(&main);
  ASSERT_FALSE(heard.contains("error")) << heard["error"].toString().toStdString();
  // The page's controls (and their parts) change once on the way in and once on the way out,
  // enabled and sensitive each: some 120 events, far below the flood.
  EXPECT_LT(heard["states"].toInt(), 200)
      << QJsonDocument(heard["changed"].toArray()).toJson(QJsonDocument::Compact).toStdString();
  EXPECT_GT(heard["states"].toInt(), 0);
  main.close();
  Spoken();
}

}  // namespace
}  // namespace uitest
