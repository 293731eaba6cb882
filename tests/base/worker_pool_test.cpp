// The worker pool's threads are its own: joined when they idle out, when the
// pool drains and when it goes, never left running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/worker_pool.h"
#include "kit/eventually.h"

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

// A lane at its limit holds up no other lane: its own tasks wait in their
// line, the other lane's start at once, and a freed thread takes the task
// that waited longest among the lanes that may start one.
TEST(WorkerPoolLanes, ALaneAtItsLimitHoldsUpNoOtherLane) {
  WorkerPool pool(4, {2, 2});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch twoRunning(2);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 3; ++i) {
    pool.post(
        [&, released] {
          twoRunning.count_down();
          released.wait();
          ++ran;
        },
        0);
  }
  twoRunning.wait();
  std::promise<void> otherRan;
  pool.post([&] { otherRan.set_value(); }, 1);
  otherRan.get_future().wait();
  EXPECT_EQ(pool.running(0), 2u) << "past its limit";
  release.set_value();
  pool.waitIdle();
  EXPECT_EQ(ran, 3);
}

TEST(WorkerPoolLanes, TheTaskThatWaitedLongestGoesFirst) {
  WorkerPool pool(1, {1, 1});
  std::promise<void> entered, release;
  pool.post([&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  std::vector<int> order;
  std::mutex lock;
  auto note = [&](int which) {
    return [&, which] {
      std::lock_guard guard(lock);
      order.push_back(which);
    };
  };
  pool.post(note(1), 1);
  pool.post(note(2), 0);
  pool.post(note(3), 1);
  // A lane the pool does not have is its first.
  pool.post(note(4), 7);
  release.set_value();
  pool.waitIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace zavivede
