// Who may call the routes that act for the user, and what the browser is told.
#include <gtest/gtest.h>

#include "app/origin_policy.h"
#include "platform/identity/memory_identity_store.h"
#include "sim/signing_service.h"
#include "support/in_process_agent.h"
#include "support/test_http.h"

using namespace zavivede;
using namespace zavivede::testing;

namespace {

TEST(RequestOrigin, OriginElseTheRefererOrigin) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string origin;
  } cases[] = {
      {{{"Origin", "https://app.example"}}, "https://app.example"},
      {{{"Origin", "null"}, {"Referer", "https://app.example/"}}, "null"},
      {{{"Referer", "https://app.example:8443/a/b?c#d"}}, "https://app.example:8443"},
      {{{"Referer", "https://user:pw@app.example/x"}}, "https://app.example"},
      {{{"Referer", "https://app.example"}}, "https://app.example"},
      {{{"Referer", "not a url"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    http::Request request;
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    EXPECT_EQ(requestOrigin(request), c.origin);
  }
  // Case does not count in the comparison, but the whole origin must match: a listed origin that
  // is only a prefix of the caller's, as in the next line, is not enough.
  EXPECT_TRUE(originListed({"https://app.example"}, "HTTPS://App.Example"));
  EXPECT_FALSE(originListed({"https://app.example"}, "https://app.example.evil"));
  // The empty string is what requestOrigin gives for a caller that names no origin, so it must not
  // match a list.
  EXPECT_FALSE(originListed({"https://app.example"}, ""));
}

// Members are destroyed in reverse order, so the agent goes before the context it was started with
// and the simulated service it calls.
class OriginPolicy : public ::testing::Test {
 protected:
  // Each test calls this before get or preflight: the context is filled in first, then the agent
  // starts with it. An empty `allowed` sets the variable to nothing, which leaves the routes open.
  void start(const std::string& allowed) {
    context.fixedEnvironment = Environment({"KX_ALLOWED_ORIGINS=" + allowed});
    // All four URLs lead to the one simulator, so sim.requests() counts a remote call whichever of
    // them the route picks.
    context.signingUrls = SigningUrls{sim.baseUrl(), sim.baseUrl(), sim.baseUrl(), sim.baseUrl()};
    context.identities = std::make_shared<platform::MemoryIdentityStore>();
    agent.start(context);
  }

  TestReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
    return httpRequest(agent.port(), {"GET", target, std::move(headers), ""});
  }

  TestReply preflight(const std::string& target, const std::string& origin, bool privateNetwork = false) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Origin", origin},
                                                                 {"Access-Control-Request-Method", "GET"},
                                                                 {"Access-Control-Request-Headers", "authorization"}};
    if (privateNetwork) headers.push_back({"Access-Control-Request-Private-Network", "true"});
    return httpRequest(agent.port(), {"OPTIONS", target, headers, ""});
  }

  sim::SigningServiceSim sim;
  Context context;
  InProcessAgent agent;
};

// With no list the reply is the same for every caller, hence "*" and no Vary. The one request at
// the simulator shows that the call went through.
TEST_F(OriginPolicy, WithoutAListEveryOriginMayCallAsBefore) {
  start("");
  auto reply = get("/list-certificates/LOCAL/session", {{"Origin", "https://anyone.example"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(reply.header("Vary"));
  EXPECT_EQ(sim.requests().size(), 1u);
  auto answer = preflight("/list-certificates/LOCAL/session", "https://anyone.example");
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
}

TEST_F(OriginPolicy, OnlyListedOriginsReachTheRoutesThatActForTheUser) {
  start(" https://app.example/ ,http://127.0.0.1:5000");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // A refused caller is named here too, which lets its page read the 403; "*" stands in when
    // there is no origin to name.
    std::optional<std::string> allowOrigin;
  } cases[] = {
      {{{"Origin", "https://app.example"}}, 200, "https://app.example"},
      {{{"Origin", "http://127.0.0.1:5000"}}, 200, "http://127.0.0.1:5000"},
      {{{"Referer", "https://app.example/checkout?x=1"}}, 200, "https://app.example"},
      {{{"Origin", "https://evil.example"}}, 403, "https://evil.example"},
      {{{"Origin", "https://evil.example"}, {"Referer", "https://app.example/"}}, 403, "https://evil.example"},
      {{{"Referer", "https://evil.example/page"}}, 403, "https://evil.example"},
      // An <img> from a page that sends neither is refused too.
      {{}, 403, "*"},
  };
  // The simulator's requests add up over the cases, so the expected count grows only on a 200: it
  // reaches 3 after the first three cases and stays there through the four refusals.
  size_t reached = 0;
  for (const auto& c : cases) {
    auto reply = get("/list-certificates/LOCAL/session", c.headers);
    SCOPED_TRACE(c.headers.empty() ? "no origin" : c.headers[0].second);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allowOrigin);
    if (c.status == 200) {
      ++reached;
      // The reply names one origin, so a cache must keep it apart from replies to others.
      EXPECT_EQ(reply.header("Vary"), "Origin");
    } else {
      EXPECT_EQ(reply.body, "403 Forbidden: this origin may not call this route\n");
    }
    // A refused call never reaches the remote service.
    EXPECT_EQ(sim.requests().size(), reached);
  }
}

// The list does not govern these routes: an unlisted origin gets 200 and "*", in the preflight as
// well.
TEST_F(OriginPolicy, TheAgentsOwnRoutesStayOpenToEveryPage) {
  start("https://app.example");
  for (std::string target : {"/", "/ping", "/handshake"}) {
    auto reply = get(target, {{"Origin", "https://evil.example"}});
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << target;
    EXPECT_EQ(preflight(target, "https://evil.example").header("Access-Control-Allow-Origin"), "*") << target;
  }
}

TEST_F(OriginPolicy, PreflightsNameTheCallerOnlyWhenItIsListed) {
  start("https://app.example");
  auto allowed = preflight("/list-certificates/LOCAL/s", "https://app.example", true);
  EXPECT_EQ(allowed.status, 204);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(allowed.header("Vary"), "Origin");
  EXPECT_EQ(allowed.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(allowed.header("Allow"), "GET, OPTIONS");

  auto refused = preflight("/list-certificates/LOCAL/s", "https://evil.example", true);
  // The refusal lies in the missing Allow headers, not in the status; without them the browser
  // does not send the real call.
  EXPECT_EQ(refused.status, 204);
  EXPECT_FALSE(refused.header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(refused.header("Access-Control-Allow-Private-Network"));
  // Neither preflight causes a remote call, not even the allowed one.
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(OriginPolicy, PrivateNetworkAccessIsGrantedWhenAsked) {
  start("");
  auto asked = preflight("/ping", "https://public.example", true);
  EXPECT_EQ(asked.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(asked.header("Access-Control-Allow-Origin"), "*");
  // The same call without the request header shows that the grant is an answer to it, not a fixed
  // part of each preflight.
  auto notAsked = preflight("/ping", "https://public.example");
  EXPECT_FALSE(notAsked.header("Access-Control-Allow-Private-Network"));
}

}  // namespace
