#include "http/worker_pool.h"

#include <thread>

namespace zavivede {

struct WorkerPool::State {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  size_t idle = 0;
  size_t running = 0;
  bool stopping = false;
  std::condition_variable settled;
  std::chrono::seconds idleLimit;
};

WorkerPool::WorkerPool(std::chrono::seconds idleLimit) : state_(std::make_shared<State>()) {
  state_->idleLimit = idleLimit;
}

WorkerPool::~WorkerPool() {
  std::lock_guard guard(state_->lock);
  state_->stopping = true;
  state_->wake.notify_all();
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(state_->lock);
  state_->settled.wait(lock, [&] { return state_->running == 0 && state_->tasks.empty(); });
}

void WorkerPool::post(std::function<void()> task) {
  std::unique_lock guard(state_->lock);
  state_->tasks.push_back(std::move(task));
  if (state_->idle > state_->tasks.size() - 1) {
    state_->wake.notify_one();
    return;
  }
  guard.unlock();
  // Threads share the state, not the pool, so a pool that goes away never
  // leaves a running task without it.
  std::thread([state = state_] {
    std::unique_lock lock(state->lock);
    for (;;) {
      while (!state->tasks.empty()) {
        auto next = std::move(state->tasks.front());
        state->tasks.pop_front();
        ++state->running;
        lock.unlock();
        next();
        next = nullptr;
        lock.lock();
        if (--state->running == 0 && state->tasks.empty()) state->settled.notify_all();
      }
      if (state->stopping) return;
      ++state->idle;
      bool woken = state->wake.wait_for(lock, state->idleLimit,
                                        [&] { return !state->tasks.empty() || state->stopping; });
      --state->idle;
      if (!woken) return;
    }
  }).detach();
}

}  // namespace zavivede
