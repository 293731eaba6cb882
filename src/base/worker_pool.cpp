#include "base/worker_pool.h"

#include <algorithm>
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
  struct Lane {
    // Each task with the number it was posted as, so that the longest
    // waiting one of all lanes goes first.
    std::deque<std::pair<uint64_t, WorkerPool::Task>> tasks;
    size_t limit = 0;
    size_t running = 0;
  };

  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable settled;
  std::deque<Lane> lanes;  // never moved once made: a deque of tasks moves only by copying
  uint64_t posted = 0;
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

  bool noTasks() const {
    return std::all_of(lanes.begin(), lanes.end(), [](const Lane& lane) { return lane.tasks.empty(); });
  }

  // Tasks that a thread could start now: those of the lanes under their limit.
  size_t runnable() const {
    size_t n = 0;
    for (const Lane& lane : lanes) n += std::min(lane.tasks.size(), lane.limit - std::min(lane.limit, lane.running));
    return n;
  }

  // The lane whose next task has waited longest of those that may start one.
  Lane* next() {
    Lane* chosen = nullptr;
    for (Lane& lane : lanes) {
      if (lane.tasks.empty() || lane.running >= lane.limit) continue;
      if (!chosen || lane.tasks.front().first < chosen->tasks.front().first) chosen = &lane;
    }
    return chosen;
  }

  // A worker's life: take tasks while there are any it may start, wait a
  // while for more, then end.
  void work(uint64_t self) {
    std::unique_lock guard(lock);
    for (;;) {
      while (Lane* lane = next()) {
        auto task = std::move(lane->tasks.front().second);
        lane->tasks.pop_front();
        ++lane->running;
        ++running;
        guard.unlock();
        runGuarded("http: worker", [&task] { task(); });
        task = nullptr;
        guard.lock();
        --lane->running;
        if (--running == 0 && noTasks()) settled.notify_all();
      }
      if (draining) break;
      ++idle;
      bool woken = wake.wait_for(guard, idleLimit, [&] { return runnable() > 0 || draining; });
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

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::seconds idleLimit) : WorkerPool(maxThreads, {}, idleLimit) {}

WorkerPool::WorkerPool(size_t maxThreads, std::vector<size_t> laneLimits, std::chrono::seconds idleLimit)
    : state_(std::make_unique<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleLimit = idleLimit;
  if (laneLimits.empty()) laneLimits.push_back(state_->maxThreads);
  for (size_t limit : laneLimits) state_->lanes.emplace_back().limit = std::clamp<size_t>(limit, 1, state_->maxThreads);
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::waitIdle() {
  std::unique_lock guard(state_->lock);
  state_->settled.wait(guard, [&] { return state_->running == 0 && state_->noTasks(); });
}

size_t WorkerPool::threads() const {
  std::lock_guard guard(state_->lock);
  return state_->alive;
}

size_t WorkerPool::running(size_t lane) const {
  std::lock_guard guard(state_->lock);
  return lane < state_->lanes.size() ? state_->lanes[lane].running : 0;
}

bool WorkerPool::drain(std::chrono::steady_clock::time_point deadline) {
  std::deque<State::Lane> dropped;
  bool settled;
  {
    std::unique_lock guard(state_->lock);
    state_->draining = true;
    for (State::Lane& lane : state_->lanes) dropped.emplace_back().tasks.swap(lane.tasks);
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

void WorkerPool::post(Task task, size_t lane) {
  State& state = *state_;
  state.reap();
  std::unique_lock guard(state.lock);
  if (state.draining) {
    guard.unlock();
    return;  // the task goes with what it owns
  }
  State::Lane& line = state.lanes[lane < state.lanes.size() ? lane : 0];
  line.tasks.emplace_back(++state.posted, std::move(task));
  // Its lane at its limit: the task waits for one of the lane's own to end,
  // whose thread then takes it.
  size_t runnable = state.runnable();
  if (runnable == 0) return;
  // Enough idle workers for what may start: one of them takes it.
  if (state.idle >= runnable) {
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
