// A thread that runs posted tasks one at a time, in order (a stack's receive and status paths).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace devlink {

class TaskThread {
 public:
  TaskThread();
  ~TaskThread();  // drops the tasks not yet run
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  void Post(std::function<void()> task);
  // Waits until every task posted so far has run.
  void Drain();

 private:
  void Run();
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  bool busy_ = false;
  std::thread thread_;
};

}  // namespace devlink
