// Tolvi's windows as a low-vision user sees them, on a real X server (Xvfb, started here on a free
// display): each window drawn and saved as a PNG in the build's test-artifacts/ for a person to
// look at (screenshots/, or screenshots-x2/ when QT_SCALE_FACTOR=2 draws everything twice the
// size), and what such a user needs of it checked on its geometry: the window on the screen, each
// text within its control, the status pane's rows shown, the focused control framed and nothing
// else drawn focused. A window joins with one row of Windows().
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QLabel>
#include <QScreen>
#include <QTimer>

#include <sstream>

#include "PeerSession.h"
#include "WindowsFixture.h"
#include "XDesktop.h"
#include "ui/About.h"
#include "ui/ConfirmTray.h"
#include "ui/Covers.h"
#include "ui/FocusFrame.h"
#include "ui/Preferences.h"
#include "ui/StatusPane.h"
#include "ui/TolviDlg.h"
#include "ui/TransparencyDividers.h"
#include "ui/TripleA.h"

namespace uitest {
namespace {

XDesktop* g_desktop = nullptr;
std::string g_skip, g_why;

std::string Text(const QRect& r) {
  std::ostringstream o;
  o << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
  return o.str();
}
std::string Text(const QSize& s) { return std::to_string(s.width()) + "x" + std::to_string(s.height()); }
std::string Name(const QWidget* w) {
  return "control " + std::to_string(ui::ControlId(w)) + " \"" + ui::WindowText(w) + "\"";
}
// The control a focused widget stands for: an editable list for its edit part.
QWidget* ControlOf(QWidget* w) {
  return w && qobject_cast<QComboBox*>(w->parentWidget()) ? w->parentWidget() : w;
}
QRect RectIn(const QWidget* window, const QWidget* w) { return {w->mapTo(window, QPoint(0, 0)), w->size()}; }

// The status pane's four rows each within what the pane shows.
void ExpectRowsShown(const ui::CStatusPane& pane) {
  for (int r = 0; r < pane.topLevelItemCount(); ++r) {
    const QRect row = pane.visualItemRect(pane.topLevelItem(r));
    EXPECT_FALSE(row.isEmpty()) << "row " << r;
    EXPECT_TRUE(pane.viewport()->rect().contains(row))
        << "row " << r << " at " << Text(row) << " outside the pane's " << Text(pane.viewport()->rect());
    // Its text whole within it: as many lines as it wraps to inside the row's margins.
    const int margin = pane.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &pane) + 1;
    const QString text = pane.topLevelItem(r)->text(0);
    const QRect lines = pane.fontMetrics().boundingRect(QRect(0, 0, row.width() - 2 * margin, 100000),
                                                        Qt::TextWordWrap, text);
    EXPECT_LE(lines.height(), row.height()) << "row " << r << " \"" << text.toStdString() << "\"";
  }
}

// The window within the screen's free area; each control's text within the control (its size
// hint fits; a label that wraps is as tall as its lines at its width); the status pane's rows.
void ExpectReadable(QWidget* window, const std::string& what) {
  SCOPED_TRACE(what);
  const QRect free = window->screen()->availableGeometry();
  EXPECT_TRUE(free.contains(window->frameGeometry()))
      << "the window at " << Text(window->frameGeometry()) << " on a screen of " << Text(free);
  if (auto* pane = dynamic_cast<ui::CStatusPane*>(window)) ExpectRowsShown(*pane);
  for (QWidget* c : window->findChildren<QWidget*>()) {
    if (c->parentWidget() != window || !c->isVisibleTo(window)) continue;
    if (auto* pane = dynamic_cast<ui::CStatusPane*>(c)) ExpectRowsShown(*pane);
    auto* label = qobject_cast<QLabel*>(c);
    if (label && label->wordWrap()) {
      EXPECT_GE(c->height(), label->heightForWidth(c->width())) << Name(c) << " at " << Text(c->size());
    } else if (label || qobject_cast<QAbstractButton*>(c) || qobject_cast<QComboBox*>(c) ||
               qobject_cast<QLineEdit*>(c) || qobject_cast<QTabBar*>(c) || qobject_cast<QAbstractSpinBox*>(c)) {
      EXPECT_GE(c->width(), c->sizeHint().width()) << Name(c) << " at " << Text(c->size()) << " needs " << Text(c->sizeHint());
      EXPECT_GE(c->height(), c->sizeHint().height()) << Name(c) << " at " << Text(c->size()) << " needs " << Text(c->sizeHint());
    }
  }
}

// The focused control (the one given, when given) shown and framed within the window.
void ExpectFramed(QWidget* window, const ui::CFocusFrame& frame, int id, const std::string& what) {
  SCOPED_TRACE(what);
  QWidget* f = ControlOf(QApplication::focusWidget());
  ASSERT_TRUE(f && window->isAncestorOf(f)) << "the focus is not in the window";
  if (id != 0) {
    EXPECT_EQ(ui::ControlId(f), id);
  }
  EXPECT_TRUE(f->isVisible()) << Name(f);
  EXPECT_TRUE(ui::DrawnFocused(f)) << Name(f);
  EXPECT_EQ(frame.Framed(), f) << Name(f);
  const QRect control = RectIn(window, f);
  EXPECT_TRUE(window->rect().contains(control)) << Name(f) << " at " << Text(control);
  // The frame lies around the control, not over it.
  EXPECT_EQ(frame.FrameRect(), control.adjusted(-ui::CFocusFrame::kWidth, -ui::CFocusFrame::kWidth,
                                                ui::CFocusFrame::kWidth, ui::CFocusFrame::kWidth))
      << Name(f) << " at " << Text(control);
}

// No control of the window drawn focused, and no frame.
void ExpectNoneDrawnFocused(QWidget* window, const ui::CFocusFrame& frame, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_TRUE(frame.FrameRect().isEmpty()) << Text(frame.FrameRect());
  for (QWidget* c : window->findChildren<QWidget*>()) {
    if (c->window() == window) {
      EXPECT_FALSE(ui::DrawnFocused(c)) << Name(c);
      // Nor a selection drawn in an edit, which marks where typing goes.
      if (qobject_cast<QLineEdit*>(c) && c->isVisible()) {
        EXPECT_EQ(HighlightPixels(c), 0) << Name(ControlOf(c));
      }
    }
  }
}

// Notes what of the window is drawn focused at the moment a modal window blocks it, before the
// window system has moved the keys to that window.
struct WhenBlocked : QObject {
  QWidget* window;
  const ui::CFocusFrame& frame;
  bool blocked = false;
  std::vector<std::string> drawnFocused;
  WhenBlocked(QWidget* w, const ui::CFocusFrame& f) : window(w), frame(f) { window->installEventFilter(this); }
  ~WhenBlocked() override { window->removeEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o != window || e->type() != QEvent::WindowBlocked) return false;
    blocked = true;
    if (!frame.FrameRect().isEmpty()) drawnFocused.push_back("the frame at " + Text(frame.FrameRect()));
    for (QWidget* c : window->findChildren<QWidget*>())
      if (c->window() == window && ui::DrawnFocused(c)) drawnFocused.push_back(Name(c));
    return false;
  }
};

class ScreenshotTest : public WindowsFixture {
 protected:
  static void SetUpTestSuite() {
    if (e2e::FindProgram("Xvfb").empty()) {
      g_skip = "Xvfb is not installed";
      return;
    }
    g_desktop = new XDesktop;
    g_desktop->Start("xvfb", &g_why);
  }
  static void TearDownTestSuite() {
    delete g_desktop;
    g_desktop = nullptr;
  }
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    // A desktop that did not start fails each test with what was seen.
    ASSERT_TRUE(g_why.empty()) << g_why;
    WindowsFixture::SetUp();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    // The shipped texts, not the echo set.
    Build("B", false);
    app_.m_pMainDlg = model_.get();
  }
  void TearDown() override {
    main_.reset();
    WindowsFixture::TearDown();
  }
  // This run's pictures: each size has a folder of its own.
  static fs::path Out() {
    const qreal scale = QGuiApplication::primaryScreen()->devicePixelRatio();
    const fs::path out = fs::path(COPIER_BUILD_DIR) / "test-artifacts" /
                         (scale > 1 ? "screenshots-x" + std::to_string(qRound(scale)) : std::string("screenshots"));
    fs::create_directories(out);
    return out;
  }
  static void Save(QWidget* w, const std::string& name) {
    QApplication::processEvents();
    const fs::path file = Out() / (name + ".png");
    fs::remove(file);
    EXPECT_TRUE(w->grab().save(QString::fromStdString(file.string()))) << name;
    EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << name;
  }
  // Shown, and holding the keys: what the window system gives a window the user works in.
  static void ShowActive(QWidget* w, const std::string& what) {
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w, 120000)) << what;
    QApplication::processEvents();
  }
  // The main dialog, its connection timer stopped (tests connect it themselves), shown and active.
  ui::CTolviDlg& OpenMain() {
    main_ = std::make_unique<ui::CTolviDlg>(*tolvi_);
    main_->OnInitDialog();
    main_->ConnectTimer().stop();
    ShowActive(main_.get(), "the main dialog");
    return *main_;
  }
  void MakeUsable() {
    main_->Model().m_nConnectionState = 5;
    main_->UpdateControls();
    QApplication::processEvents();
  }
  // Each dialog over the main dialog, opened and closed while the edit `under` has the keys.
  void DialogsOverTheMainDialog(ui::CTolviDlg& d, int under);
  void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    WindowsFixture::Key(key, mods);
    QApplication::processEvents();
  }

  std::unique_ptr<ui::CTolviDlg> main_;
};

// What a window is made with: the application object, its data, and a main window to sit on
// (its tab control, 1011, places the option dialogs).
struct Context {
  ui::CTolviApp& app;
  ui::CTolviAppData& data;
  QWidget* main;
};

constexpr int kNoFocus = -1, kAnyControl = 0;

struct Window {
  const char* name;
  std::function<std::unique_ptr<QWidget>(Context&)> make;
  int focused;  // the control that has the keys once the window is active
};

// The main dialog, configured and ready, on one of its pages.
std::unique_ptr<QWidget> MainPage(Context& c, int page) {
  auto d = std::make_unique<ui::CTolviDlg>(c.app);
  d->OnInitDialog();
  d->ConnectTimer().stop();
  d->Model().m_nConnectionState = 5;
  d->UpdateControls();
  d->SelectTab(page, true);
  return d;
}

const ui::CFocusFrame* FrameOf(QWidget* w) {
  if (auto* d = dynamic_cast<ui::CTolviDialog*>(w)) return &d->FocusFrame();
  if (auto* t = dynamic_cast<ui::TRIPLEA*>(w)) return &t->FocusFrame();
  return nullptr;
}

// One row per window (and per page of the main dialog).
std::vector<Window> Windows() {
  return {
      {"about",
       [](Context& c) {
         return std::make_unique<ui::CAboutDlg>(c.data.Texts(), *c.data.m_pSpeech,
                                                std::string(COPIER_BIN_DIR) + "/Tolvi140.png", c.main);
       },
       kNoFocus},
      {"triplea", [](Context& c) { return std::make_unique<ui::TRIPLEA>(c.data.Texts().Language(), c.main); },
       ui::TRIPLEA::kNumberEdit},
      {"status-pane",
       [](Context& c) {
         auto pane = std::make_unique<ui::CStatusPane>(c.data);
         pane->AddMessage(ui::CStatusMessage{7, 501, 0, 50, 10011, 11011, 0x06, 1, false});
         pane->AddMessage(ui::CStatusMessage{11, 910, 0, 50, 10032, 11032, 0x21, -1, false});
         // A text longer than the pane is wide.
         pane->AddMessage(ui::CStatusMessage{7, 502, 0, 40, 13013, 0, 0x01, 5, false});
         pane->ShowMessage("The copier is ready to copy.", 0, false, 2, 50, 3, false);
         pane->resize(400, pane->sizeHint().height());
         return pane;
       },
       kNoFocus},
      {"confirm-tray", [](Context& c) { return std::make_unique<ui::CConfirmTray>(c.app, c.main); },
       ui::CConfirmTray::kTrayList},
      {"preferences", [](Context& c) { return std::make_unique<ui::COptionDialog>(c.app, c.main); }, 1402},
      {"covers", [](Context& c) { return std::make_unique<ui::CCoversDlg>(c.app, c.main, 1, 1, 2); },
       ui::CCoversDialogBase::kCoversList},
      {"covers2", [](Context& c) { return std::make_unique<ui::CCovers2Dlg>(c.app, c.main, 3, 1, 2, 1, 2); },
       ui::CCoversDialogBase::kCoversList},
      {"dividers", [](Context& c) { return std::make_unique<ui::CTransparencyDividersDlg>(c.app, c.main, 1, 2); },
       ui::CTransparencyDividersDlg::kDividersList},
      {"main-page-1", [](Context& c) { return MainPage(c, 0); }, kAnyControl},
      {"main-page-2", [](Context& c) { return MainPage(c, 1); }, kAnyControl},
      {"main-page-3", [](Context& c) { return MainPage(c, 2); }, kAnyControl},
  };
}

TEST_F(ScreenshotTest, EveryWindowIsDrawnReadable) {
  SetTraysOneToConfirm();
  // A stand-in main window within the screen at either size, its tab control where the main
  // dialog's is.
  QWidget main;
  main.setGeometry(20, 20, 560, 460);
  auto* tab = new QWidget(&main);
  ui::SetControlId(tab, ui::IMainWindow::kTabControl);
  tab->setGeometry(10, 40, 520, 400);
  main.show();
  Context context{*tolvi_, app_, &main};
  for (const Window& w : Windows()) {
    SCOPED_TRACE(w.name);
    std::unique_ptr<QWidget> widget = w.make(context);
    ASSERT_NO_FATAL_FAILURE(ShowActive(widget.get(), w.name));
    // The pane alone takes the height it asks for once shown, as the main dialog's layout gives it.
    if (auto* pane = dynamic_cast<ui::CStatusPane*>(widget.get())) {
      pane->resize(pane->width(), pane->sizeHint().height());
      QApplication::processEvents();
    }
    Save(widget.get(), w.name);
    ExpectReadable(widget.get(), w.name);
    if (w.focused != kNoFocus) {
      const ui::CFocusFrame* frame = FrameOf(widget.get());
      ASSERT_NE(frame, nullptr);
      ExpectFramed(widget.get(), *frame, w.focused, w.name);
    }
    widget->close();
    Spoken();
  }
}

// A dialog over the main dialog takes the keys at once: its first control has the focus and is
// framed, and nothing of the main dialog is drawn focused from the moment the dialog opens (nor
// the selected value of the edit it was on, Quantity's or Reduce/Enlarge's); a list the dialog
// hides takes its label with it. Closed, the main dialog's control is framed again, its value
// selected.
TEST_F(ScreenshotTest, ADialogOverTheMainDialogHoldsTheOnlyFocus) {
  SetTray(1, 216, 279, 0, 0, 2);
  SetTray(2, 148, 210, 0, 0, 3);
  SetTray(3, 216, 279, 4, 0, 4);
  ui::CTolviDlg& d = OpenMain();
  MakeUsable();
  ExpectFramed(&d, d.FocusFrame(), ui::CTolviDlg::kQuantity, "before");
  for (int under : {int(ui::CTolviDlg::kQuantity), int(ui::CTolviDlg::kZoom)})
    ASSERT_NO_FATAL_FAILURE(DialogsOverTheMainDialog(d, under));
}

void ScreenshotTest::DialogsOverTheMainDialog(ui::CTolviDlg& d, int under) {
  SCOPED_TRACE(under);
  d.SetFocusTo(under, false);
  QApplication::processEvents();
  QWidget* focused = QApplication::focusWidget();
  auto* list = qobject_cast<QComboBox*>(focused);
  QLineEdit* edit = list ? list->lineEdit() : qobject_cast<QLineEdit*>(focused);
  ASSERT_NE(edit, nullptr);
  ASSERT_GT(HighlightPixels(edit), 0) << "the test sees no selection drawn";
  struct Dialog {
    const char* name;
    std::function<std::unique_ptr<QDialog>()> make;
    int first;
    std::vector<int> hidden;  // lists hidden with their labels
    std::vector<int> shown;   // lists shown with their labels
  };
  ui::CTolviApp& app = *tolvi_;
  const std::vector<Dialog> dialogs = {
      {"preferences", [&] { return std::make_unique<ui::COptionDialog>(app, &d); }, 1402, {}, {1402, 1406}},
      {"covers-none", [&] { return std::make_unique<ui::CCoversDlg>(app, &d, 0, 0, -1); },
       ui::CCoversDialogBase::kCoversList, {ui::CCoversDlg::kImagesList, ui::CCoversDlg::kTrayList}, {}},
      {"covers", [&] { return std::make_unique<ui::CCoversDlg>(app, &d, 1, 1, -1); },
       ui::CCoversDialogBase::kCoversList, {}, {ui::CCoversDlg::kImagesList, ui::CCoversDlg::kTrayList}},
      {"covers2-front", [&] { return std::make_unique<ui::CCovers2Dlg>(app, &d, 1, 1, -1, 0, -1); },
       ui::CCoversDialogBase::kCoversList, {ui::CCovers2Dlg::kBackImages, ui::CCovers2Dlg::kBackTray},
       {ui::CCovers2Dlg::kFrontImages, ui::CCovers2Dlg::kFrontTray}},
      {"dividers-none", [&] { return std::make_unique<ui::CTransparencyDividersDlg>(app, &d, 0, -1); },
       ui::CTransparencyDividersDlg::kDividersList, {ui::CTransparencyDividersDlg::kTrayList}, {}},
      {"dividers", [&] { return std::make_unique<ui::CTransparencyDividersDlg>(app, &d, 1, -1); },
       ui::CTransparencyDividersDlg::kDividersList, {}, {ui::CTransparencyDividersDlg::kTrayList}},
      {"triplea", [&] { return std::make_unique<ui::TRIPLEA>(app.Texts().Language(), &d); },
       ui::TRIPLEA::kNumberEdit, {}, {}},
  };
  for (const Dialog& row : dialogs) {
    SCOPED_TRACE(row.name);
    WhenBlocked blocked(&d, d.FocusFrame());
    std::unique_ptr<QDialog> dlg = row.make();
    dlg->show();
    EXPECT_TRUE(blocked.blocked);
    EXPECT_EQ(blocked.drawnFocused, std::vector<std::string>{});
    ASSERT_TRUE(RunUntil([&] { return QApplication::focusWidget() && dlg->isAncestorOf(QApplication::focusWidget()); }))
        << "the dialog never got the keys";
    QApplication::processEvents();
    ExpectFramed(dlg.get(), *FrameOf(dlg.get()), row.first, "the dialog");
    ExpectNoneDrawnFocused(&d, d.FocusFrame(), "the main dialog under it");
    ExpectReadable(dlg.get(), row.name);
    auto* dialog = dynamic_cast<ui::CTolviDialog*>(dlg.get());
    for (const auto& [ids, shown] : {std::pair{row.hidden, false}, std::pair{row.shown, true}})
      for (int id : ids) {
        QWidget* list = dialog->Control(id);
        ASSERT_NE(list, nullptr) << id;
        EXPECT_EQ(list->isVisible(), shown) << id;
        int labels = 0;
        for (QLabel* l : dlg->findChildren<QLabel*>())
          if (l->buddy() == list) {
            ++labels;
            EXPECT_EQ(l->isVisible(), shown) << ui::WindowText(l);
          }
        EXPECT_EQ(labels, 1) << id;
      }
    Save(dlg.get(), "over-main-" + std::string(row.name));
    Save(&d, "main-under-" + std::string(row.name));
    dlg->done(QDialog::Rejected);
    dlg.reset();
    ASSERT_TRUE(RunUntil([&] { return QApplication::focusWidget() && d.isAncestorOf(QApplication::focusWidget()); }));
    ExpectFramed(&d, d.FocusFrame(), under, "after");
    EXPECT_GT(HighlightPixels(edit), 0);
    Spoken();
  }
}

std::string PeerText(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}
std::string JobStatus(const std::string& word, int made, int tray) {
  return Msg("<machine-message type='job-status'>\n    <job-status status='" + word +
             "'>\n        <details jobid='7' documentid='1' quantity-completed='" + std::to_string(made) +
             "' n-originals='1' tray-in-use='" + std::to_string(tray) + "' />\n    </job-status>\n</machine-message>\n");
}

// A job through the window, with a bridge peer on a real socket: the window keeps its place and
// its width from the copier's "ready" to the job's end and after, every text readable, the focused
// control framed; the pane's line of a job that names no tray names none.
TEST_F(ScreenshotTest, TheMainWindowAcrossAJob) {
  PeerSession peer;
  const std::string script = kPeerConfigure + "wait-request request-type='copy-job'\nsend " +
                             PeerText(JobStatus("printing", 12, 0)) + "\nwait-request <go/>\nsend " +
                             PeerText(JobStatus("completed", 30, 0)) + "\n";
  ASSERT_TRUE(peer.Start(dir_.string(), "peer", script)) << peer.Why();
  config_->m_nTCPIP = peer.port;
  ui::CTolviDlg& d = OpenMain();
  ExpectReadable(&d, "not connected");
  Save(&d, "main-not-connected");
  d.m_lastAttemptTick = 0;
  d.OnTimer(ui::CTolviDlg::kConnectTimer);
  ASSERT_TRUE(RunUntil([&] { return d.Model().m_nConnectionState == 5; }));
  QApplication::processEvents();
  const QRect ready = d.frameGeometry();
  auto expectSteady = [&](const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(d.frameGeometry().left(), ready.left());
    EXPECT_EQ(d.width(), ready.width());
    ExpectReadable(&d, what);
    ExpectFramed(&d, d.FocusFrame(), kAnyControl, what);
  };
  expectSteady("ready");
  Save(&d, "main-ready");
  // Thirty copies, then F10.
  Key(Qt::Key_Q, Qt::AltModifier);
  Key(Qt::Key_3);
  Key(Qt::Key_0);
  Key(Qt::Key_F10);
  ASSERT_TRUE(RunUntil([&] { return d.Model().m_nJobState == 4; })) << "the job never ran";
  Spoken();  // what is said is shown in the job-details text
  QApplication::processEvents();
  expectSteady("during the job");
  Save(&d, "main-job");
  d.Model().SendRequest("<go/>");
  ASSERT_TRUE(RunUntil([&] { return d.Model().m_nJobState == 0; })) << "the job never ended";
  Spoken();
  QApplication::processEvents();
  expectSteady("after the job");
  Save(&d, "main-job-done");
  EXPECT_EQ(d.Pane().RowText(ui::CStatusPane::kMessageRow),
            ui::FormatText(texts_->LoadLanguageString(10217), {30, ui::FormatArg::Markup(texts_->LoadLanguageString(10118))}));
}

}  // namespace
}  // namespace uitest
