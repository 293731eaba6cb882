// A call made for a page that has left: not sent when it has not begun, cut
// off while the service keeps it waiting.
#include <gtest/gtest.h>

#include <atomic>

#include "http/client/http_client.h"
#include "kit/sim/sim_server.h"
#include "kit/sim/silent_server.h"

namespace {

using namespace zavivede;

TEST(DroppedCall, ACallForACallerAlreadyGoneIsNeverSent) {
  sim::SimServer server;
  http::HttpClient client;
  http::HttpRequest request;
  request.method = "POST";
  request.url = server.baseUrl() + "/sign-info";
  request.body = "{}";
  http::RequestScope scope;
  scope.watchCaller([] { return true; });
  request.scope = &scope;
  auto reply = client.send(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "POST " + server.baseUrl() + "/sign-info: not sent: the caller has gone");
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST(DroppedCall, AServiceThatNeverAnswersIsLeftWhenTheCallerLeaves) {
  sim::SilentServer silent;
  http::HttpClient client;
  http::HttpRequest request;
  request.url = silent.baseUrl() + "/pool/busca-urls";
  // The caller leaves once the service holds the call, and the check is
  // seen to run again and again while the service says nothing.
  std::atomic<int> checksWhileHeld = 0;
  http::RequestScope scope;
  scope.watchCaller([&] { return silent.accepted() > 0 && ++checksWhileHeld >= 3; });
  request.scope = &scope;
  auto reply = client.send(request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "GET " + silent.baseUrl() + "/pool/busca-urls: dropped: the caller has gone");
  EXPECT_TRUE(silent.waitForClosed(1));
  EXPECT_EQ(silent.accepted(), 1u);
}

}  // namespace
