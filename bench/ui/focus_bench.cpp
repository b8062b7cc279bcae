// A Tab press to the queued name of the newly focused control, in the main dialog (offscreen),
// beside the same key's delivery to a bare line edit's focus-in in the same run.
// Goal: median below 10 ms.
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include "BenchWindow.h"
#include "ui/Controls.h"
#include "ui/TolviApp.h"
#include "ui/TolviDlg.h"

namespace {

constexpr int kPresses = 400;

// Notes a focus-in.
struct FocusStamp : QObject {
  std::chrono::steady_clock::time_point at{};
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::FocusIn) at = std::chrono::steady_clock::now();
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);

  // The floor: two bare line edits.
  std::vector<double> floorMs;
  {
    QWidget w;
    auto* layout = new QVBoxLayout(&w);
    QLineEdit a, b;
    layout->addWidget(&a);
    layout->addWidget(&b);
    FocusStamp stamp;
    a.installEventFilter(&stamp);
    b.installEventFilter(&stamp);
    w.show();
    w.activateWindow();
    a.setFocus();
    QApplication::processEvents();
    for (int i = 0; i < kPresses; ++i) {
      stamp.at = {};
      const auto t0 = std::chrono::steady_clock::now();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      if (stamp.at != std::chrono::steady_clock::time_point{}) floorMs.push_back(uibench::Ms(stamp.at - t0));
    }
  }

  // The main dialog, configured and ready, with the application object's key filter. It makes
  // its own model; the bench's model lends it the texts, options and speech.
  uibench::Model model;
  uibench::CallbackVoice voice;
  std::chrono::steady_clock::time_point first{};
  bool waiting = false;
  voice.onSpeak = [&] {
    if (!waiting) return;
    first = std::chrono::steady_clock::now();
    waiting = false;
  };
  model.speech->SetVoice(&voice);
  std::vector<double> ms;
  {
    ui::CTolviApp app(model.app);
    ui::CTolviDlg dlg(app);
    model.app.m_pMainDlg = &dlg.Model();
    dlg.OnInitDialog();
    dlg.show();
    dlg.activateWindow();
    dlg.Model().m_nConnectionState = 5;
    dlg.UpdateControls();
    QApplication::processEvents();
    for (int i = 0; i < kPresses; ++i) {
      waiting = true;
      const auto t0 = std::chrono::steady_clock::now();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      if (!waiting) ms.push_back(uibench::Ms(first - t0));
    }
    dlg.Model().DropSocket();
    model.app.m_pMainDlg = nullptr;
  }
  uibench::PrintLatency("Tab to the new control's queued name (goal: median < 10 ms):", ms, "presses");
  uibench::PrintLatency("Tab to a bare line edit's focus-in:", floorMs, "presses");
  return ms.empty() || floorMs.empty() ? 1 : 0;
}
