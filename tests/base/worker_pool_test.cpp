// The worker pool's threads are its own: joined when they idle out, when the
// pool drains and when it goes, never left running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "base/worker_pool.h"
#include "support/eventually.h"

namespace zavivede {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolLifetime, IdleThreadsEndAndAreJoinedAndThePoolLeavesNoThreadBehind) {
  const size_t before = testing::threadsOfThisProcess();
  {
    WorkerPool pool(4, 1s);
    std::latch allRunning(4);
    std::promise<void> release;
    auto released = release.get_future().share();
    for (int i = 0; i < 4; ++i) {
      pool.post([&allRunning, released] {
        allRunning.count_down();
        released.wait();
      });
    }
    allRunning.wait();
    EXPECT_EQ(pool.threads(), 4u);
    EXPECT_EQ(testing::threadsOfThisProcess(), before + 4);
    release.set_value();
    pool.waitIdle();
    // Past their idle limit the threads end by themselves...
    ASSERT_TRUE(testing::eventually([&] { return pool.threads() == 0; }));
    ASSERT_TRUE(testing::eventually([&] { return testing::threadsOfThisProcess() == before; }));
    // ...and the pool still serves: a new thread takes the next task.
    std::promise<std::thread::id> ranOn;
    pool.post([&ranOn] { ranOn.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
  }
  EXPECT_EQ(testing::threadsOfThisProcess(), before);
}

TEST(WorkerPoolLifetime, DrainLetsRunningTasksEndWithinTheDeadlineAndDropsTheOthers) {
  WorkerPool pool(1);
  std::promise<void> entered, release;
  pool.post([&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  // A task waiting for the one thread, and what it owns.
  auto owned = std::make_shared<int>(7);
  std::atomic<bool> queuedRan = false;
  pool.post([owned, &queuedRan] { queuedRan = true; });
  std::weak_ptr<int> watch = owned;
  owned.reset();

  EXPECT_FALSE(pool.drain(std::chrono::steady_clock::now() + 20ms)) << "the running task outlives the deadline";
  EXPECT_TRUE(watch.expired()) << "the waiting task was dropped with what it owned";
  release.set_value();
  EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + 30s));
  pool.join();
  EXPECT_EQ(pool.threads(), 0u);

  // A task posted to a drained pool is dropped at once.
  auto late = std::make_shared<int>(8);
  std::weak_ptr<int> lateWatch = late;
  pool.post([late = std::move(late), &queuedRan] { queuedRan = true; });
  EXPECT_TRUE(lateWatch.expired());
  EXPECT_FALSE(queuedRan);
}

TEST(WorkerPoolLifetime, TheDestructorWaitsForRunningTasks) {
  std::atomic<bool> finished = false;
  std::promise<void> entered;
  {
    WorkerPool pool(2);
    pool.post([&] {
      entered.set_value();
      std::this_thread::sleep_for(50ms);  // work that takes a while, not a wait for the test
      finished = true;
    });
    entered.get_future().wait();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace zavivede
