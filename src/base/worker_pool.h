#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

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
// Tasks may be posted to lanes, each with a limit of its own: a lane's tasks
// wait in a line of their own and hold at most its limit of the threads at
// once, and a free thread takes the task that has waited longest among the
// lanes under their limits. So a lane at its limit holds up no other lane's
// tasks, and lanes whose limits add up to `maxThreads` never wait on each
// other.
//
// No exception leaves a worker: a task's own is logged and the worker goes on.
// A thread that cannot be started is logged, and its task waits for the next
// free one.
class WorkerPool {
 public:
  // One lane, limited by `maxThreads` alone.
  explicit WorkerPool(size_t maxThreads, std::chrono::seconds idleLimit = std::chrono::seconds(30));
  // A lane for each limit (none: one lane), numbered from 0; a limit above
  // `maxThreads` is `maxThreads`.
  WorkerPool(size_t maxThreads, std::vector<size_t> laneLimits,
             std::chrono::seconds idleLimit = std::chrono::seconds(30));
  // Drains without a deadline and joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A task may own what cannot be copied (a connection's socket lease).
  using Task = std::move_only_function<void()>;

  // Once the pool drains, a task is dropped instead: what it owns is let go
  // on the calling thread. A lane the pool does not have is lane 0.
  void post(Task task, size_t lane = 0);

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
  // Tasks of the lane running now.
  size_t running(size_t lane) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zavivede
