#include "base/worker_pool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/console.h"
#include "base/threads.h"
#include "base/translation.h"

namespace zavivede {

struct WorkerPool::State {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable settled;
  std::deque<WorkerPool::Task> tasks;
  // Every thread not yet joined, by the number it was started with. A thread
  // whose work is over moves itself to `ended`, where the next post() or the
  // end of the pool joins it.
  std::map<uint64_t, std::thread> threads;
  std::vector<std::thread> ended;
  uint64_t started = 0;
  size_t alive = 0;
  size_t idle = 0;
  size_t running = 0;
  size_t maxThreads;
  std::chrono::seconds idleLimit;
  bool draining = false;

  // A worker's life: take tasks while there are any, wait a while for more,
  // then end.
  void work(uint64_t self) {
    std::unique_lock guard(lock);
    for (;;) {
      while (!tasks.empty()) {
        auto next = std::move(tasks.front());
        tasks.pop_front();
        ++running;
        guard.unlock();
        runGuarded("http: worker", [&next] { next(); });
        next = nullptr;
        guard.lock();
        if (--running == 0 && tasks.empty()) settled.notify_all();
      }
      if (draining) break;
      ++idle;
      bool woken = wake.wait_for(guard, idleLimit, [&] { return !tasks.empty() || draining; });
      --idle;
      if (!woken) break;
    }
    --alive;
    auto mine = threads.find(self);
    if (mine != threads.end()) {
      ended.push_back(std::move(mine->second));
      threads.erase(mine);
    }
    settled.notify_all();
  }

  // Joins the threads that have ended; called without the lock held.
  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard guard(lock);
      done.swap(ended);
    }
    for (auto& thread : done) thread.join();
  }
};

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::seconds idleLimit) : state_(std::make_unique<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleLimit = idleLimit;
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::waitIdle() {
  std::unique_lock guard(state_->lock);
  state_->settled.wait(guard, [&] { return state_->running == 0 && state_->tasks.empty(); });
}

size_t WorkerPool::threads() const {
  std::lock_guard guard(state_->lock);
  return state_->alive;
}

bool WorkerPool::drain(std::chrono::steady_clock::time_point deadline) {
  std::deque<Task> dropped;
  bool settled;
  {
    std::unique_lock guard(state_->lock);
    state_->draining = true;
    dropped.swap(state_->tasks);
    state_->wake.notify_all();
    settled = state_->settled.wait_until(guard, deadline, [&] { return state_->running == 0; });
  }
  // What the dropped tasks own (a connection's socket) goes without the lock.
  dropped.clear();
  state_->reap();
  return settled;
}

void WorkerPool::join() {
  drain(std::chrono::steady_clock::time_point::max());
  {
    std::unique_lock guard(state_->lock);
    state_->settled.wait(guard, [&] { return state_->alive == 0; });
  }
  state_->reap();
}

void WorkerPool::post(Task task) {
  State& state = *state_;
  state.reap();
  std::unique_lock guard(state.lock);
  if (state.draining) {
    guard.unlock();
    return;  // the task goes with what it owns
  }
  state.tasks.push_back(std::move(task));
  // Enough idle workers for what waits: one of them takes it.
  if (state.idle >= state.tasks.size()) {
    state.wake.notify_one();
    return;
  }
  // All workers busy and no room for another: the task waits its turn.
  if (state.alive >= state.maxThreads) return;
  // Started under the lock: the thread's first step waits for it, so it is
  // in the table before it can leave it.
  uint64_t number = ++state.started;
  try {
    state.threads.emplace(number, std::thread([&state, number] { state.work(number); }));
    ++state.alive;
  } catch (const std::system_error& error) {
    console::log(_f("http: cannot start a worker ({} running): {}", state.alive, error.what()));
  }
}

}  // namespace zavivede
