/*
 * Runs posted tasks one after another on a single thread of its own, in the order they were
 * posted. Post and Drain append under lock_ and then signal wake_; Run waits only once it has
 * found the queue empty.
 */
#include "link/TaskThread.h"

namespace devlink {

TaskThread::TaskThread() : wake_(win::CreateEvent(false, false)), thread_([this] { Run(); }) {}

TaskThread::~TaskThread() {
  {
    std::lock_guard<std::mutex> l(lock_);
    stop_ = true;
  }
  win::SetEvent(wake_);
  thread_.join();
  win::CloseHandle(wake_);
}

void TaskThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (stop_) return;
    tasks_.push_back(std::move(task));
  }
  win::SetEvent(wake_);
}

void TaskThread::Drain() {
  if (std::this_thread::get_id() == thread_.get_id()) return;
  win::HANDLE done = win::CreateEvent(true, false);
  {
    std::lock_guard<std::mutex> l(lock_);
    if (stop_) {
      win::CloseHandle(done);
      return;
    }
    // A marker task at the end of the queue: once it runs, the tasks posted before it have
    // finished.
    tasks_.push_back([done] { win::SetEvent(done); });
  }
  win::SetEvent(wake_);
  win::WaitForSingleObject(done, win::INFINITE);
  win::CloseHandle(done);
}

void TaskThread::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> l(lock_);
      // Checked before the queue, so tasks still waiting at destruction are discarded unrun.
      if (stop_) return;
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    if (task) {
      task();
    } else {
      win::WaitForSingleObject(wake_, win::INFINITE);
    }
  }
}

}  // namespace devlink
