#include "http/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/console.h"
#include "base/threads.h"

namespace zavivede::http {

struct WorkerPool::State {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable settled;
  std::deque<WorkerPool::Task> tasks;
  size_t threads = 0;
  size_t idle = 0;
  size_t running = 0;
  size_t maxThreads;
  std::chrono::seconds idleLimit;
  bool stopping = false;
};

namespace {

// A worker's life: take tasks while there are any, wait a while for more,
// then end.
void work(const std::shared_ptr<WorkerPool::State>& state) {
  std::unique_lock lock(state->lock);
  for (;;) {
    while (!state->tasks.empty()) {
      auto next = std::move(state->tasks.front());
      state->tasks.pop_front();
      ++state->running;
      lock.unlock();
      runGuarded("http: worker", [&next] { next(); });
      next = nullptr;
      lock.lock();
      if (--state->running == 0 && state->tasks.empty()) state->settled.notify_all();
    }
    if (state->stopping) break;
    ++state->idle;
    bool woken = state->wake.wait_for(lock, state->idleLimit,
                                      [&] { return !state->tasks.empty() || state->stopping; });
    --state->idle;
    if (!woken) break;
  }
  --state->threads;
}

}  // namespace

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::seconds idleLimit) : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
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

size_t WorkerPool::threads() const {
  std::lock_guard guard(state_->lock);
  return state_->threads;
}

void WorkerPool::post(Task task) {
  std::unique_lock guard(state_->lock);
  state_->tasks.push_back(std::move(task));
  // Enough idle workers for what waits: one of them takes it.
  if (state_->idle >= state_->tasks.size()) {
    state_->wake.notify_one();
    return;
  }
  // All workers busy and no room for another: the task waits its turn.
  if (state_->threads >= state_->maxThreads) return;
  ++state_->threads;
  guard.unlock();
  // Threads share the state, not the pool, so a pool that goes away never
  // leaves a running task without it.
  try {
    std::thread([state = state_] { work(state); }).detach();
  } catch (const std::system_error& error) {
    guard.lock();
    --state_->threads;
    console::log(fmt::format("http: cannot start a worker ({} running): {}", state_->threads, error.what()));
  }
}

}  // namespace zavivede::http
