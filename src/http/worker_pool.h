#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zavivede {

// Runs each task on a thread of its own at once: an idle thread is reused, or
// a new one is started, so a task that waits minutes never delays another.
// Threads that stay idle for a while end by themselves.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::seconds idleLimit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);

  // Waits until no task is running or waiting.
  void waitIdle();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zavivede
