// Qt's event loop on a thread that also has a platform/thread queue: every message posted or sent
// to the thread, its timers and its quit message are served inside Qt's loop, between Qt's own
// events.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <memory>

#include "platform/thread.h"

namespace qtloop {

// Call before the application object is made: with no display (neither DISPLAY nor
// WAYLAND_DISPLAY) and no platform chosen in QT_QPA_PLATFORM, Qt runs on "offscreen".
void UseOffscreenWithoutDisplay();

// Serves the queue of the thread that constructs it for as long as it lives (on that thread).
// A WM_QUIT taken from the queue ends Qt's event loops with its exit code.
class MessagePump {
 public:
  MessagePump();
  ~MessagePump();
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;

  // Runs what is waiting now (at most a batch; the rest follows in the next turn of the loop).
  void Drain();

 private:
  void ArmTimer();
  int fd_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer timer_;
};

// Runs QCoreApplication::exec with the calling thread's queue served; its exit code (a WM_QUIT's
// wParam, or what QCoreApplication::exit was given).
int Exec();

// Calls fn (on the constructing thread, inside the loop) whenever fd is readable, until destroyed.
// The descriptor stays the caller's.
class DescriptorWatch {
 public:
  DescriptorWatch(int fd, std::function<void()> fn);
  ~DescriptorWatch();
  DescriptorWatch(const DescriptorWatch&) = delete;
  DescriptorWatch& operator=(const DescriptorWatch&) = delete;

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace qtloop
