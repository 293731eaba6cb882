// The signing service's calls write their lines for the request they serve:
// masked with that request's secrets, and with nobody else's.
#include "signing/signing_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <latch>
#include <thread>

#include "http/request_scope.h"
#include "kit/sim/sim_server.h"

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

// The pending login is read over what was asked, and its PIN is a secret
// of the request before any line shows the answer: not in its headers, not
// in its body, under whatever key a reader takes it from.
TEST(SigningServiceLines, APendingLoginsPinNeverReachesItsLines) {
  const std::string pin = "4321-pin";
  http::HttpReply reply;
  reply.status = 200;
  reply.protocol = "HTTP/1.1";
  reply.headers = {{"X-Echo", "pin " + pin}};
  reply.body = R"({"cn":"Maria","alias":"a1","PassWord":")" + pin + R"(","note":")" + pin + R"("})";
  std::vector<std::pair<console::Output::Stream, std::string>> lines;
  console::Output out([&](console::Output::Stream stream, std::string_view text) { lines.emplace_back(stream, text); });
  signing::LoginTransaction login{"get-data", "", "", ""};
  signing::readPendingLogin(reply, login, out);
  EXPECT_EQ(login.Action, "get-data");
  EXPECT_EQ(login.Cn, "Maria");
  EXPECT_EQ(login.Alias, "a1");
  EXPECT_EQ(login.Password, pin);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].second, "Get a login with info");
  EXPECT_EQ(lines[1].second, R"(HTTP/1.1 200 OK {X-Echo: pin ***})");
  EXPECT_EQ(lines[2].second, R"({"cn":"Maria","alias":"a1","PassWord":"***","note":"***"})");
  for (const auto& [stream, text] : lines) EXPECT_EQ(stream, console::Output::Stream::log);
}

// A PIN with characters JSON escapes, echoed in another member of the
// answer and as a key: a logged body writes it with those escapes, which a
// reader of the line would decode back into the PIN.
TEST(SigningServiceLines, APinIsMaskedAlsoAsJsonWritesIt) {
  for (const std::string pin : {"12\"34", "ab\\cd-9", "<pin>&1", "tab\tpin", "\xef\xbf\xbd\\\xef\xbf\xbd"}) {
    SCOPED_TRACE(pin);
    http::HttpReply reply;
    reply.status = 200;
    reply.protocol = "HTTP/1.1";
    reply.body = nlohmann::json{{"Password", pin}, {"note", "x " + pin + " y"}, {"k" + pin, 1}}.dump();
    std::vector<std::string> lines;
    console::Output out([&](console::Output::Stream, std::string_view text) { lines.emplace_back(text); });
    signing::LoginTransaction login{"get-data", "", "", ""};
    signing::readPendingLogin(reply, login, out);
    ASSERT_EQ(login.Password, pin);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], R"({"Password":"***","k***":1,"note":"x *** y"})");
    for (const std::string& line : lines) EXPECT_EQ(line.find(pin), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zavivede
