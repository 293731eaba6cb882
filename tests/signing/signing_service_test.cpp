// The signing service's calls write their lines for the request they serve:
// masked with that request's secrets, and with nobody else's.
#include "signing/signing_service.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "http/request_scope.h"
#include "sim/sim_server.h"

namespace zavivede {
namespace {

TEST(SigningServiceLines, TwoRequestsAtOnceEachMaskTheirOwnSessionInTheServicesReply) {
  const std::string alice = "sessao-da-alice-0001";
  const std::string bob = "sessao-do-bob-0002";
  sim::SimServer service;
  // The service echoes both sessions into its reply, headers and body.
  service.otherwise([&](const sim::SimRequest&) {
    sim::SimReply reply = sim::SimReply::json(R"({"seen":[")" + alice + R"(",")" + bob + R"("]})");
    reply.headers.push_back({"X-Sessions", alice + " " + bob});
    return reply;
  });
  http::HttpClient client;
  std::latch bothOpen(2);
  std::latch bothLogged(2);
  auto serve = [&](const std::string& session) {
    http::RequestScope scope("127.0.0.1:1", "GET", "/list-certificates/:env/:session");
    // The session is the request's secret from the moment the service is
    // made for it.
    signing::SigningService signingService(client, service.baseUrl(), session, scope);
    bothOpen.arrive_and_wait();
    auto reply = signingService.publishCertificates("{}");
    EXPECT_TRUE(reply) << reply.error().message;
    if (reply) signingService.logReply(*reply);
    bothLogged.arrive_and_wait();
  };
  ::testing::internal::CaptureStderr();
  std::thread first(serve, alice);
  std::thread second(serve, bob);
  first.join();
  second.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Alice's lines show Bob's session, never hers; Bob's the other way round.
  EXPECT_NE(err.find("X-Sessions: *** " + bob), std::string::npos) << err;
  EXPECT_NE(err.find("X-Sessions: " + alice + " ***"), std::string::npos) << err;
  EXPECT_NE(err.find(R"({"seen":["***",")" + bob + R"("]})"), std::string::npos) << err;
  EXPECT_NE(err.find(R"({"seen":[")" + alice + R"(","***"]})"), std::string::npos) << err;
  // The credential itself went out to the service as it is.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    auto authorization = request.header("Authorization");
    ASSERT_TRUE(authorization);
    EXPECT_TRUE(*authorization == "Bearer " + alice || *authorization == "Bearer " + bob) << *authorization;
  }
}

}  // namespace
}  // namespace zavivede
