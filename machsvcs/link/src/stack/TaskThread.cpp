#include "link/TaskThread.h"

namespace devlink {

TaskThread::TaskThread() : thread_([this] { Run(); }) {}

TaskThread::~TaskThread() {
  {
    std::lock_guard<std::mutex> l(lock_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void TaskThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (stop_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void TaskThread::Drain() {
  std::unique_lock<std::mutex> l(lock_);
  cv_.wait(l, [this] { return stop_ || (tasks_.empty() && !busy_); });
}

void TaskThread::Run() {
  std::unique_lock<std::mutex> l(lock_);
  for (;;) {
    cv_.wait(l, [this] { return stop_ || !tasks_.empty(); });
    if (stop_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    l.unlock();
    task();
    l.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace devlink
