// The stand-alone dialog, offscreen: its list messages, "&Enumerate", and device changes reaching
// lists 2 and 3 through the program's own object on the same thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>

#include "PtyPair.h"
#include "ZindleFolder.h"
#include "ZindleApp.h"
#include "ZindleDlg.h"
#include "ZindleDlgAutoProxy.h"
#include "platform/qtloop.h"
#include "platform/test_time.h"

using namespace win;

namespace {

// Drives a real CZindleDlg with a real automation object in one process. The fixture writes the
// port settings, creates, initialises and enumerates the object, then gives its IDispatch pointer
// to the dialog. Changes come in as posted window messages, a button click or a USB record put
// into or taken out of the temporary folder. They show up later, so the tests pump Qt events until
// the list widgets, read by index 0 to 3, reach the expected state.
constexpr const char* kCopierPath = "/dev/bus/usb/002/003";

QStringList Items(QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

class ZindleDlgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come before the QApplication is built, because Qt picks its platform plugin there.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "dialog_test";
    static char* argv[] = {name, nullptr};
    // QApplication keeps references to argc and argv, so both are static and live as long as it
    // does.
    static QApplication app(argc, argv);
  }
  void SetUp() override {
    CoInitialize();
    folder_.Ports("COM1=" + pty_.slave + "\n");
    // As the program starts stand-alone: its own object, initialised and enumerated, then the dialog.
    object_ = new CZindleDlgAutoProxy;
    // Gives dispatch_ a counted reference of its own beside the one from new, which is why
    // TearDown releases twice.
    object_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch_));
    object_->InitializeServer();
    object_->EnumCommunicationPorts();
    dlg_ = std::make_unique<CZindleDlg>(dispatch_);
  }
  void TearDown() override {
    // The dialog was built on dispatch_, so it goes before that reference is released.
    dlg_.reset();
    dispatch_->Release();
    object_->Release();
  }
  // Runs the dialog's events until done() or a minute on the clock.
  bool PumpUntil(const std::function<bool()>& done) {
    // Handles events for up to 10 ms at a time, then sleeps 1 ms so that waiting does not spin and
    // other threads get to run.
    return win::TestWaitUntil(done, 60000, [] {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  void Copier(bool present) { folder_.Copier(kCopierPath, present); }

  ZindleFolder folder_;
  PtyPair pty_;
  CZindleApp app_;
  qtloop::MessagePump pump_;
  CZindleDlgAutoProxy* object_ = nullptr;
  IDispatch* dispatch_ = nullptr;
  std::unique_ptr<CZindleDlg> dlg_;
};

TEST_F(ZindleDlgTest, ShowsTheListsAfterInitialisation) {
  EXPECT_EQ(dlg_->windowTitle(), "Zindle");
  ASSERT_TRUE(PumpUntil([&] { return Items(dlg_->List(0)) == QStringList{"COM1"}; }));
  EXPECT_TRUE(Items(dlg_->List(1)).isEmpty());
  EXPECT_TRUE(Items(dlg_->List(2)).isEmpty());
}

TEST_F(ZindleDlgTest, ListMessagesResetAndAddSorted) {
  // Lets the initial COM1 arrive first, so that the reset removes it and the later count of 2
  // comes from the posted texts.
  PumpUntil([&] { return dlg_->List(0)->count() == 1; });
  const HWND wnd = dlg_->GetSafeHwnd();
  ASSERT_TRUE(PostMessage(wnd, WM_LIST_RESET, 0, 0));
  for (const char* text : {"COM9", "COM2"}) {
    ASSERT_TRUE(PostMessage(wnd, WM_LIST_ADD_STRING, 0, reinterpret_cast<LPARAM>(new Bstr(text))));
  }
  // Outside 0-3: nothing is added, the text is freed (a leak would fail the sanitizer run).
  ASSERT_TRUE(PostMessage(wnd, WM_LIST_ADD_STRING, 5, reinterpret_cast<LPARAM>(new Bstr("lost"))));
  ASSERT_TRUE(PostMessage(wnd, WM_LIST_RESET, 7, 0));
  ASSERT_TRUE(PumpUntil([&] { return dlg_->List(0)->count() == 2; }));
  // COM9 was posted first, so this order shows sorting and not arrival.
  EXPECT_EQ(Items(dlg_->List(0)), (QStringList{"COM2", "COM9"}));
  for (int i = 1; i < kZindleListCount; ++i) EXPECT_FALSE(Items(dlg_->List(i)).contains("lost"));
}

TEST_F(ZindleDlgTest, EnumerateRefreshesEveryList) {
  // The refresh caused by the copier is waited for before the lists are cleared; coming later it
  // could refill them without the button.
  Copier(true);
  ASSERT_TRUE(PumpUntil([&] { return dlg_->List(2)->count() == 1; }));  // the watcher's refresh
  for (int i = 0; i < kZindleListCount; ++i) PostMessage(dlg_->GetSafeHwnd(), WM_LIST_RESET, i, 0);
  ASSERT_TRUE(PumpUntil([&] { return dlg_->List(0)->count() == 0 && dlg_->List(2)->count() == 0; }));
  QPushButton* enumerate = nullptr;
  for (auto* b : dlg_->findChildren<QPushButton*>())
    if (b->text() == "&Enumerate") enumerate = b;
  ASSERT_NE(enumerate, nullptr);
  enumerate->click();
  // List 2 is not waited for, so the check on it relies on its text arriving before that of list
  // 3.
  ASSERT_TRUE(PumpUntil([&] { return dlg_->List(0)->count() == 1 && dlg_->List(3)->count() == 1; }));
  EXPECT_EQ(Items(dlg_->List(0)), QStringList{"COM1"});
  EXPECT_EQ(Items(dlg_->List(2)), QStringList{kCopierPath});
  EXPECT_EQ(Items(dlg_->List(3)), QStringList{"No Serial Number"});
}

TEST_F(ZindleDlgTest, DeviceChangesReachListsTwoAndThree) {
  // The second round shows that a removal leaves the watch working for the next arrival.
  for (int round = 0; round < 2; ++round) {
    Copier(true);
    ASSERT_TRUE(PumpUntil([&] {
      return Items(dlg_->List(2)) == QStringList{kCopierPath} && Items(dlg_->List(3)) == QStringList{"No Serial Number"};
    })) << round;
    Copier(false);
    ASSERT_TRUE(PumpUntil([&] { return dlg_->List(2)->count() == 0 && dlg_->List(3)->count() == 0; })) << round;
  }
}

}  // namespace
