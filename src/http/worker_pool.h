#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zavivede::http {

// Runs tasks on a bounded set of threads. A task that waits minutes on a
// remote service holds one thread, not the others: a new thread is started
// for a task while fewer than `maxThreads` exist and none is idle. Beyond
// that, tasks wait in order for a thread to come free. Threads that stay idle
// for a while end by themselves.
//
// No exception leaves a worker: a task's own is logged and the worker goes on.
// A thread that cannot be started is logged, and its task waits for the next
// free one.
class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads, std::chrono::seconds idleLimit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A task may own what cannot be copied (a connection's socket lease).
  using Task = std::move_only_function<void()>;

  void post(Task task);

  // Waits until no task is running or waiting.
  void waitIdle();

  // Threads alive now, busy or idle.
  size_t threads() const;

  // Shared by the pool and its threads; a pool that goes away never leaves a
  // running task without it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zavivede::http
