// The router's log window on the offscreen platform: its lines, the text kept with each line,
// and the unadvise when it closes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <functional>

#include "LogDlg.h"
#include "common/Logger.h"
#include "platform/sysmenu.h"
#include "platform/test_time.h"

namespace {

using namespace win;

// Waits on the calling thread while still serving it: each idle pass empties the window message
// queue and runs Qt's events. Without that pumping, work posted to this thread would never run and
// a condition depending on it could not come true.
bool PumpUntil(const std::function<bool()>& cond) {
  return TestWaitUntil(cond, 20000, [] {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    QCoreApplication::processEvents();
    Sleep(1);
  });
}

class LogWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // outlast this function. The platform variable is set first because the constructor reads it.
    static int argc = 1;
    static char name[] = "log_window_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    CoInitialize();
  }
  // Releases of the sinks come back to this thread as posted calls.
  void TearDown() override {
    const DWORD until = GetTickCount() + 300;
    // The signed difference survives the tick counter's wrap. Starting at 0xFFFFFFF0, until
    // becomes 0x11C; at tick 0xFFFFFFF8 the difference is -292, so the wait goes on, where a plain
    // >= would end it at once.
    PumpUntil([&] { return static_cast<std::int32_t>(GetTickCount() - until) >= 0; });
  }
  static QApplication* app_;
};
QApplication* LogWindow::app_ = nullptr;

TEST_F(LogWindow, LinesAndTheirMessages) {
  CTarnelClientLibDlg dlg;
  // The rows cover zero padding and the full width of the hex time, empty names, and a message
  // that is filled, empty or null.
  struct Case {
    const char* app;
    std::uint32_t time;
    const char* info;
    Bstr msg;
    const char* line;
  } cases[] = {
      {"TarnelClientLib", 0x1a2b, "Routing:InFromClients", Bstr("<TarnelDoc/>"), "<TarnelClientLib> [00001a2b] Routing:InFromClients"},
      {"", 0xFFFFFFFF, "", Bstr(""), "<> [ffffffff] "},
      {"X", 0, "no message", Bstr(), "<X> [00000000] no message"},
  };
  for (const auto& c : cases) dlg.AddRecord(c.app, c.time, c.info, c.msg);
  ASSERT_EQ(dlg.LogList()->count(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dlg.LogList()->item(i)->text().toStdString(), cases[i].line);
    // value_or turns a null message into "", so the null and the empty row both expect empty text.
    EXPECT_EQ(CTarnelClientLibDlg::MessageOf(dlg.LogList()->item(i)).toStdString(), cases[i].msg.value_or(""));
  }
  EXPECT_TRUE(CTarnelClientLibDlg::MessageOf(nullptr).isEmpty());  // no selection: an empty viewer
}

TEST_F(LogWindow, WindowMenuHoldsTheAboutEntry) {
  CTarnelClientLibDlg dlg;
  sysmenu::SystemMenu* menu = sysmenu::SystemMenu::Of(&dlg);
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> actions = menu->Menu()->actions();
  ASSERT_FALSE(actions.isEmpty());
  EXPECT_EQ(actions.back()->text().toStdString(), "&About TarnelClientLib...");
  EXPECT_EQ(sysmenu::SystemMenu::CommandId(actions.back()), 0x10);
}

TEST_F(LogWindow, RecordsArriveWhileAdvisedAndStopOnClose) {
  CTarnelClientLibDlg dlg;
  ASSERT_TRUE(dlg.IsAdvised());
  dlg.show();
  PostLogMessage(LOG_TYPE_TRACE, "first record", "<TarnelDoc/>");
  auto has = [&](const char* info) {
    for (int i = 0; i < dlg.LogList()->count(); ++i) {
      if (dlg.LogList()->item(i)->text().endsWith(info)) return true;
    }
    return false;
  };
  // The leading "] " ties the match to text directly after the time field.
  ASSERT_TRUE(PumpUntil([&] { return has("] first record"); }));
  dlg.reject();
  EXPECT_FALSE(dlg.IsAdvised());
  // Counted before the queue is pumped again, so a record reaching the closed window later would
  // change the number.
  const int count = dlg.LogList()->count();
  PostLogMessage(LOG_TYPE_TRACE, "after close", nullptr);
  PostLogMessage(LOG_TYPE_TRACE, "marker", nullptr);
  // A second, still advised window shows that the records went out.
  CTarnelClientLibDlg other;
  PostLogMessage(LOG_TYPE_TRACE, "seen by the other", nullptr);
  ASSERT_TRUE(PumpUntil([&] {
    for (int i = 0; i < other.LogList()->count(); ++i) {
      if (other.LogList()->item(i)->text().endsWith("seen by the other")) return true;
    }
    return false;
  }));
  EXPECT_EQ(dlg.LogList()->count(), count);
}

}  // namespace
