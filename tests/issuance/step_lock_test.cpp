// One step at a time per request code, and a step whose page has left stops
// waiting for its turn.
#include "issuance/step_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace {

using namespace zavivede;
using issuance::StepLock;

TEST(StepLock, StepsOfOneCodeTakeTurnsAndOtherCodesPassFreely) {
  auto first = StepLock::take("folder\ncode-a", http::RequestScope());
  ASSERT_TRUE(first);
  // Another code is not held up.
  EXPECT_TRUE(StepLock::take("folder\ncode-b", http::RequestScope()));

  std::atomic<bool> secondHolds = false;
  auto second = std::async(std::launch::async, [&] {
    auto lock = StepLock::take("folder\ncode-a", http::RequestScope());
    secondHolds = true;
    return lock.has_value();
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(secondHolds);
  first = std::unexpected(Error("released"));
  EXPECT_TRUE(second.get());
}

TEST(StepLock, AWaiterWhoseCallerLeftGivesUpAndTheHolderKeepsTheLock) {
  auto holder = StepLock::take("folder\ncode-c", http::RequestScope());
  ASSERT_TRUE(holder);
  std::atomic<int> looks = 0;
  std::latch lookedTwice(2);
  std::atomic<bool> gone = false;
  auto waiter = std::async(std::launch::async, [&] {
    http::RequestScope scope;
    scope.watchCaller([&] {
      if (looks++ < 2) lookedTwice.count_down();
      return gone.load();
    });
    return StepLock::take("folder\ncode-c", scope);
  });
  // It looks again and again while it waits, and leaves once its caller has.
  lookedTwice.wait();
  gone = true;
  auto left = waiter.get();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message, "the caller left while another step of the same request ran");
  EXPECT_TRUE(left.error().is(ErrorKind::cancelled));

  // The lock is still the holder's, and passes on when it ends.
  auto next = std::async(std::launch::async, [] { return StepLock::take("folder\ncode-c", http::RequestScope()).has_value(); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  holder = std::unexpected(Error("released"));
  EXPECT_TRUE(next.get());
}

}  // namespace
