// Qt's loop serving the thread's platform queue: posts, sends, timers and quit from inside exec.
#include "platform/qtloop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace win;

constexpr UINT kPing = WM_USER + 1;

// Runs the tests on one shared application object, since Qt allows only one at a time. The thread
// handler notes the wParam of each kPing in seen_, or -1 for another message, and a kPing of 0
// posts a quit with code 7. A test that expects 7 from Exec therefore ends through the queue, and
// one that expects 0 ends through QuitWhen.
class QtLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "qtloop_test";
    static char* argv[] = {name, nullptr};
    app_ = new QCoreApplication(argc, argv);
    // The thread's queue exists before other threads post to it.
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
  }
  void SetUp() override {
    seen_.clear();
    // The thread's queue exists before other threads post to it (a post to no queue is lost).
    MSG none;
    PeekMessage(&none, nullptr, 0, 0, PM_NOREMOVE);
    SetThreadMessageHandler([this](const MSG& m) -> LRESULT {
      seen_.push_back(m.message == kPing ? static_cast<int>(m.wParam) : -1);
      if (m.message == kPing && m.wParam == 0) PostQuitMessage(7);
      return 0;
    });
  }
  // The handler captures this and must be gone before the fixture is.
  void TearDown() override { SetThreadMessageHandler(nullptr); }
  // Ends the loop once cond holds (checked each 5 ms), or after a generous time-out.
  static void QuitWhen(std::function<bool()> cond) {
    auto* t = new QTimer(app_);
    QObject::connect(t, &QTimer::timeout, [t, cond] {
      if (cond()) {
        t->deleteLater();
        QCoreApplication::exit(0);
      }
    });
    t->start(5);
    // Code 99 makes a test that expects 0 fail instead of hanging.
    QTimer::singleShot(60000, app_, [] { QCoreApplication::exit(99); });
  }
  static QCoreApplication* app_;
  std::vector<int> seen_;
};
QCoreApplication* QtLoopTest::app_ = nullptr;

TEST_F(QtLoopTest, PostsFromOtherThreadsRunInOrderAndQuitEndsExec) {
  const DWORD main = GetCurrentThreadId();
  std::thread poster([main] {
    // Counts down so that 0, which ends the loop, comes last: 1001 messages, with entry i holding
    // 1000 - i.
    for (int i = 1000; i >= 0; --i) PostThreadMessage(main, kPing, static_cast<WPARAM>(i), 0);
  });
  EXPECT_EQ(qtloop::Exec(), 7);
  poster.join();
  ASSERT_EQ(seen_.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) EXPECT_EQ(seen_[i], 1000 - i);
}

TEST_F(QtLoopTest, PostsMadeBeforeTheLoopStartsAreServed) {
  PostThreadMessage(GetCurrentThreadId(), kPing, 5, 0);
  PostThreadMessage(GetCurrentThreadId(), kPing, 0, 0);
  EXPECT_EQ(qtloop::Exec(), 7);
  EXPECT_EQ(seen_, (std::vector<int>{5, 0}));
}

TEST_F(QtLoopTest, SendMessageToAWindowOfTheLoopThreadIsAnswered) {
  HWND w = CreateWindow("T", "qtloop", [](HWND, UINT msg, WPARAM wp, LPARAM) -> LRESULT {
    return msg == kPing ? static_cast<LRESULT>(wp * 2) : 0;
  });
  ASSERT_NE(w, nullptr);
  std::atomic<LRESULT> answer{0};
  std::atomic<bool> done{false};
  // SendMessage blocks until the loop's thread has run the window procedure, so it needs a thread
  // of its own. The answer is stored before done is set, and 21 comes back doubled as 42.
  std::thread sender([&] {
    answer = SendMessage(w, kPing, 21, 0);
    done = true;
  });
  QuitWhen([&] { return done.load(); });
  EXPECT_EQ(qtloop::Exec(), 0);
  sender.join();
  EXPECT_EQ(answer.load(), 42);
  DestroyWindow(w);
}

std::atomic<int> g_ticks{0};
void OnTick(HWND, UINT, UINT_PTR, DWORD) { ++g_ticks; }

TEST_F(QtLoopTest, TimersOfTheThreadFireInsideTheLoopAndOnesSetFromElsewhereToo) {
  g_ticks = 0;
  // With no window, the timer is known by the id that SetTimer returns, which KillTimer needs
  // later.
  const UINT_PTR own = SetTimer(nullptr, 0, 10, OnTick);
  ASSERT_NE(own, 0u);
  // A second timer set from another thread while the loop idles.
  const DWORD main = GetCurrentThreadId();
  std::atomic<UINT_PTR> other{0};
  QTimer::singleShot(20, [&] {
    // The join holds up the loop until the other thread has set its timer, so SetThreadTimer must
    // not wait for this thread.
    std::thread([&] { other = SetThreadTimer(main, 0, 10, OnTick); }).join();
  });
  // A plain int is enough, as the window procedure and the QuitWhen check both run on the loop's
  // thread.
  int windowTicks = 0;
  HWND w = CreateWindow("T", "timers", [&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_TIMER) ++windowTicks;
    return 0;
  });
  SetTimer(w, 1, 10);
  QuitWhen([&] { return g_ticks.load() >= 6 && windowTicks >= 3 && other.load() != 0; });
  EXPECT_EQ(qtloop::Exec(), 0);
  KillTimer(nullptr, own);
  KillTimer(nullptr, other);
  DestroyWindow(w);
}

TEST_F(QtLoopTest, QtEventsGetTheirTurnWhileManyPostsWait) {
  // The posts far exceed one batch of the pump, so Qt's zero timer must fire while some still
  // wait. The final 0 comes after them all, so the full 20001 are handled before the loop ends.
  constexpr int kPosts = 20000;
  for (int i = 0; i < kPosts; ++i) PostThreadMessage(GetCurrentThreadId(), kPing, 1, 0);
  PostThreadMessage(GetCurrentThreadId(), kPing, 0, 0);
  std::size_t handledWhenQtRan = 0;
  QTimer::singleShot(0, [&] { handledWhenQtRan = seen_.size(); });
  EXPECT_EQ(qtloop::Exec(), 7);
  EXPECT_EQ(seen_.size(), static_cast<std::size_t>(kPosts + 1));
  EXPECT_LT(handledWhenQtRan, static_cast<std::size_t>(kPosts));
}

TEST_F(QtLoopTest, DescriptorWatchCallsWhenReadable) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  // The callback has to read the bytes: the notifier goes on firing for as long as data is left in
  // the pipe.
  qtloop::DescriptorWatch watch(fds[0], [&] {
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  std::thread writer([&] { (void)!::write(fds[1], "abc", 3); });
  QuitWhen([&] { return got == "abc"; });
  EXPECT_EQ(qtloop::Exec(), 0);
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

// Uses no fixture, as only environment variables matter here. WAYLAND_DISPLAY is removed for each
// case so that DISPLAY alone decides, and the last case shows that empty strings count as unset. A
// null expected value means the variable must stay unset.
TEST(QtLoopPlatform, OffscreenOnlyWithoutADisplayAndWithoutAChoice) {
  struct Case {
    const char* display;
    const char* chosen;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "offscreen"},
      {":0", nullptr, nullptr},
      {nullptr, "xcb", "xcb"},
      {"", "", "offscreen"},
  };
  for (const auto& c : cases) {
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    c.chosen ? ::setenv("QT_QPA_PLATFORM", c.chosen, 1) : ::unsetenv("QT_QPA_PLATFORM");
    qtloop::UseOffscreenWithoutDisplay();
    const char* now = std::getenv("QT_QPA_PLATFORM");
    if (c.expected == nullptr) {
      EXPECT_EQ(now, nullptr) << c.display;
    } else {
      ASSERT_NE(now, nullptr);
      EXPECT_STREQ(now, c.expected);
    }
  }
}

}  // namespace
