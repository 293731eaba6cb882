// What a request's scope keeps for it alone: its secrets, its memory note,
// whether its work must stop.
#include "http/request_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

namespace zavivede {
namespace {

using namespace std::chrono_literals;

// Two requests served at once on two threads: each one's lines have its own
// secrets masked and nobody else's, and only the one that held a large
// buffer is noted for it.
TEST(RequestScope, TwoRequestsAtOnceKeepTheirSecretsAndTheirNotesApart) {
  const std::string line = "session session-of-alice and session-of-bob";
  std::string seen[2];
  bool noted[2] = {};
  std::latch bothOpen(2);
  std::latch bothWrote(2);
  auto serve = [&](int who, std::string secret, size_t buffer) {
    http::RequestScope scope("127.0.0.1:1", "GET", "/route");
    scope.addSecret(secret);
    scope.memory().noteBuffer(buffer);
    bothOpen.arrive_and_wait();
    seen[who] = scope.mask(line);
    bothWrote.arrive_and_wait();
    noted[who] = scope.memory().heldLargeBuffer();
  };
  std::thread alice(serve, 0, "session-of-alice", size_t{kLargeBuffer});
  std::thread bob(serve, 1, "session-of-bob", size_t{kLargeBuffer - 1});
  alice.join();
  bob.join();
  EXPECT_EQ(seen[0], "session *** and session-of-bob");
  EXPECT_EQ(seen[1], "session session-of-alice and ***");
  EXPECT_TRUE(noted[0]);
  EXPECT_FALSE(noted[1]);
}

// The lines themselves, as a log reader sees them: written through each
// request's scope while both are open.
TEST(RequestScope, EveryLineWrittenForARequestIsMaskedWithItsSecretsOnly) {
  http::RequestScope alice("127.0.0.1:1", "GET", "/a");
  http::RequestScope bob("127.0.0.1:2", "GET", "/b");
  alice.addSecret("pin-1234");
  bob.addSecret("pin-5678");
  // Too short to mean anything: masking it would leave nothing to read.
  alice.addSecret("abc");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  std::thread([&] { alice.log("alice: pin-1234 pin-5678 abc"); }).join();
  std::thread([&] { bob.log("bob: pin-1234 pin-5678 abc"); }).join();
  alice.line("alice out: pin-1234");
  alice.text("alice text: pin-1234");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("alice: *** pin-5678 abc\n"), std::string::npos) << err;
  EXPECT_NE(err.find("bob: pin-1234 *** abc\n"), std::string::npos) << err;
  EXPECT_EQ(out, "alice out: ***\nalice text: ***");
}

// Whether the work must stop, by what became of the page and what the route
// says of work that outlives its page.
TEST(RequestScope, WorkStopsWithItsPageOrOutlivesItForAWhile) {
  struct Case {
    std::string name;
    http::AfterCallerLeaves rule;
    bool pageLeft;
    bool ended;
    bool cancelled;
  } cases[] = {
      {"page still there", http::AfterCallerLeaves::cut(), false, false, false},
      {"page left, work cut with it", http::AfterCallerLeaves::cut(), true, false, true},
      {"page left, work finishes for the service", http::AfterCallerLeaves::finishWithin(1h), true, false, false},
      {"page left, no time left for the service", http::AfterCallerLeaves::finishWithin(0ms), true, false, true},
      {"ended from outside, page still there", http::AfterCallerLeaves::finishWithin(1h), false, true, true},
      {"ended from outside, work cut anyway", http::AfterCallerLeaves::cut(), false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::RequestScope scope("127.0.0.1:1", "GET", "/route", c.rule);
    std::atomic<int> asked = 0;
    scope.watchCaller([&] {
      ++asked;
      return c.pageLeft;
    });
    if (c.ended) std::thread([&] { scope.end(); }).join();
    EXPECT_EQ(scope.callerGone(), c.pageLeft);
    EXPECT_EQ(scope.cancelled(), c.cancelled);
    EXPECT_EQ(scope.ended(), c.ended);
  }
  // A page once gone stays gone, without the connection being asked again.
  http::RequestScope scope;
  std::atomic<int> asked = 0;
  scope.watchCaller([&] { return ++asked == 1; });
  EXPECT_TRUE(scope.callerGone());
  EXPECT_TRUE(scope.callerGone());
  EXPECT_EQ(asked, 1);
  // Without a connection the caller never leaves.
  EXPECT_FALSE(http::RequestScope().cancelled());
}

// Work that outlives its page does so only while the bound has room: the
// pages that leave past it have their work cut, and a place comes back when
// the work that held it ends. Work whose page stays takes no place.
TEST(RequestScope, OnlyABoundedNumberOfRequestsOutliveTheirPages) {
  auto bound = std::make_shared<http::LeftWorkBound>(2);
  auto rule = http::AfterCallerLeaves::finishWithin(1h, bound);
  auto leaving = [&] {
    auto scope = std::make_unique<http::RequestScope>("127.0.0.1:1", "GET", "/sign", rule);
    scope->watchCaller([] { return true; });
    return scope;
  };
  http::RequestScope stays("127.0.0.1:2", "GET", "/sign", rule);
  stays.watchCaller([] { return false; });
  EXPECT_FALSE(stays.cancelled());
  auto first = leaving(), second = leaving(), third = leaving();
  EXPECT_FALSE(first->cancelled());
  EXPECT_FALSE(second->cancelled());
  EXPECT_TRUE(third->cancelled()) << "past the bound";
  EXPECT_TRUE(third->cancelled()) << "once cut, cut for good";
  EXPECT_EQ(bound->held(), 2u);
  first.reset();
  EXPECT_EQ(bound->held(), 1u);
  auto fourth = leaving();
  EXPECT_FALSE(fourth->cancelled());
  // A scope whose page left but was never asked about holds no place.
  auto unasked = leaving();
  unasked.reset();
  EXPECT_EQ(bound->held(), 2u);
  second.reset();
  third.reset();
  fourth.reset();
  EXPECT_EQ(bound->held(), 0u);
}

// The server's registry holds the scopes of the requests being served, and
// ending them all reaches exactly those.
TEST(RequestScope, EndingTheLiveScopesEndsThoseServedNowAndNoOthers) {
  http::LiveScopes live;
  http::RequestScope outside("127.0.0.1:1", "GET", "/a");
  auto served = std::make_unique<http::RequestScope>("127.0.0.1:2", "GET", "/b", http::AfterCallerLeaves::cut(), &live);
  {
    http::RequestScope over("127.0.0.1:3", "GET", "/c", http::AfterCallerLeaves::cut(), &live);
    EXPECT_EQ(live.size(), 2u);
  }
  EXPECT_EQ(live.size(), 1u);
  std::thread([&] { live.endAll(); }).join();
  EXPECT_TRUE(served->cancelled());
  EXPECT_FALSE(outside.cancelled());
  served.reset();
  EXPECT_EQ(live.size(), 0u);
  live.endAll();
}

}  // namespace
}  // namespace zavivede
