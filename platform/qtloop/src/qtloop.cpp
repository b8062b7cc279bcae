/*
 * Lets Qt's loop serve a thread's message queue. A notifier on the queue's descriptor and a
 * one-shot timer both lead to Drain, which runs waiting messages in batches and then sets the
 * timer for the queue's next timer.
 */
#include "platform/qtloop.h"

#include <sys/eventfd.h>

#include <QCoreApplication>
#include <cstdlib>

namespace qtloop {

namespace {
// Messages run per turn of Qt's loop before Qt's own events get their turn.
constexpr int kDrainBatch = 256;
}  // namespace

void UseOffscreenWithoutDisplay() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  // A variable that is set but empty counts as unset.
  const bool hasDisplay = (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
  if (!hasDisplay && (chosen == nullptr || *chosen == '\0')) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

MessagePump::MessagePump() : fd_(win::GetQueueNotifyFd()) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] { Drain(); });
  if (fd_ >= 0) {
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Drain(); });
  } else {
    win::OutputDebugString("qtloop: the thread's queue cannot be watched");
  }
  // What arrived before the pump existed.
  QTimer::singleShot(0, &timer_, [this] { Drain(); });
}

MessagePump::~MessagePump() = default;

void MessagePump::Drain() {
  // The counter is cleared before the queue is looked at; done afterwards, it could wipe out the
  // signal of a message that had just arrived.
  if (fd_ >= 0) {
    eventfd_t value;
    ::eventfd_read(fd_, &value);
  }
  win::MSG msg;
  for (int n = 0; n < kDrainBatch; ++n) {
    if (!win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
      ArmTimer();
      return;
    }
    // Messages behind the quit stay in the queue.
    if (msg.message == win::WM_QUIT) {
      QCoreApplication::exit(static_cast<int>(msg.wParam));
      ArmTimer();
      return;
    }
    win::DispatchMessage(&msg);
  }
  // More is waiting: come back after Qt's own events.
  if (fd_ >= 0) ::eventfd_write(fd_, 1);
  ArmTimer();
}

// QTimer takes an int, so a longer delay is cut to 0x7FFFFFFF ms; Drain then runs early, finds
// nothing due and sets the timer again.
void MessagePump::ArmTimer() {
  const win::DWORD delay = win::GetNextTimerDelay();
  if (delay == win::INFINITE) {
    timer_.stop();
  } else {
    timer_.start(static_cast<int>(std::min<win::DWORD>(delay, 0x7FFFFFFF)));
  }
}

int Exec() {
  MessagePump pump;
  return QCoreApplication::exec();
}

DescriptorWatch::DescriptorWatch(int fd, std::function<void()> fn)
    : notifier_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)) {
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [fn = std::move(fn)] { fn(); });
}

DescriptorWatch::~DescriptorWatch() = default;

}  // namespace qtloop
