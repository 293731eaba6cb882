#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zavivede {

// Runs tasks on a bounded set of threads. A task that waits minutes on a
// remote service holds one thread, not the others: a new thread is started
// for a task while fewer than `maxThreads` exist and none is idle. Beyond
// that, tasks wait in order for a thread to come free. Threads that stay idle
// for a while end by themselves, and the pool joins them.
//
// Every thread is the pool's own: none outlives it. The pool goes away only
// after its running tasks have ended, and never on one of its own threads.
//
// No exception leaves a worker: a task's own is logged and the worker goes on.
// A thread that cannot be started is logged, and its task waits for the next
// free one.
class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads, std::chrono::seconds idleLimit = std::chrono::seconds(30));
  // Drains without a deadline and joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A task may own what cannot be copied (a connection's socket lease).
  using Task = std::move_only_function<void()>;

  // Once the pool drains, a task is dropped instead: what it owns is let go
  // on the calling thread.
  void post(Task task);

  // Waits until no task is running or waiting.
  void waitIdle();

  // Takes no more tasks: those still waiting for a thread, and those posted
  // from now on, are dropped. Then waits until the running tasks have ended
  // or the deadline has passed; true when none runs any more. The threads
  // are joined by join() or the destructor.
  bool drain(std::chrono::steady_clock::time_point deadline);

  // Drains without a deadline and joins every thread.
  void join();

  // Threads alive now, busy or idle.
  size_t threads() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zavivede
