// A thread that runs posted tasks one at a time, in order (a stack's receive and status paths).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace devlink {

class TaskThread {
 public:
  TaskThread();
  ~TaskThread();  // drops the tasks not yet run
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  void Post(std::function<void()> task);
  // Waits until every task posted so far has run (returns at once on the thread itself).
  void Drain();

 private:
  void Run();
  std::mutex lock_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  win::HANDLE wake_;  // auto-reset: set when a task is posted or the thread is to stop
  std::thread thread_;
};

}  // namespace devlink
