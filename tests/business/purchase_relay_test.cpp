// The web store's two routes against the simulated business system.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "business_fixture.h"

namespace {

using namespace zavivede;
using namespace zavivede::testing;
using sim::SimReply;
using sim::SimRequest;
using json = nlohmann::json;

class PurchaseRelay : public BusinessPages {
 protected:
  // `origin`: the caller the answer names; "*" for a program's request.
  static void expectRelayed(const std::optional<TestReply>& reply, const std::string& body,
                            const std::string& origin = "*") {
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, body + "\n");
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(reply->header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }
};

// A body made piece by piece as the client asks for it.
struct PatternBody {
  uint64_t total;
  uint64_t produced = 0;
  static char at(uint64_t i) { return static_cast<char>((i * 31 + i / 997) & 0xff); }
  static std::string whole(uint64_t n) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i) s[i] = at(i);
    return s;
  }
  Result<size_t> read(char* buffer, size_t size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, total - produced));
    for (size_t i = 0; i < n; ++i) buffer[i] = at(produced + i);
    produced += n;
    return n;
  }
};

TEST_F(PurchaseRelay, CheckoutGetsTheBodyAndTheCredentialButNoneOfTheBrowsersHeaders) {
  start();
  const std::string order = R"({"produto":"e-CPF A3","quantidade":1,"cupom":"<10%&off>"})";
  auto reply = post("/request-certificate?utm=x", order,
                    {{"Content-Type", "application/json"}, {"Cookie", "session=abc"}, {"Origin", "https://loja"},
                     {"Authorization", "Bearer from-the-page"}, {"User-Agent", "Browser/1"}});
  auto requests = sim.requestsTo("/loja/api-checkout");
  ASSERT_EQ(requests.size(), 1u);
  const SimRequest& sent = requests[0];
  EXPECT_EQ(sent.target, "/loja/api-checkout");
  EXPECT_EQ(sent.body, order);
  EXPECT_EQ(headerNames(sent), (std::vector<std::string>{"Host", "User-Agent", "Authorization", "Content-Length"}));
  EXPECT_EQ(sent.header("Authorization"), basicCredential());
  EXPECT_EQ(sent.header("User-Agent"), "zavivede");
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(order.size()));
  json answer = json::parse(reply->body);
  EXPECT_EQ(answer["bytes"], order.size());
  expectRelayed(reply, json{{"pedido", 90210},
                            {"status", "aguardando pagamento"},
                            {"bytes", order.size()},
                            {"sha256", answer["sha256"]}}
                           .dump(),
                "https://loja");
}

TEST_F(PurchaseRelay, CheckoutStreamsBodiesOfEveryShape) {
  start();
  http::HttpClient browser;
  struct Case {
    std::string name;
    uint64_t size;
    bool withLength;
  } cases[] = {
      {"empty, no length", 0, true},
      {"large with its length", 12u << 20, true},
      {"large, chunked", 9u << 20, false},
      {"small, chunked", 3, false},
  };
  for (const auto& c : cases) {
    http::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/request-certificate";
    auto body = std::make_shared<PatternBody>(PatternBody{c.size});
    if (c.size > 0 || !c.withLength) {
      request.bodyReader = [body](char* b, size_t n) { return body->read(b, n); };
      if (c.withLength) request.bodyLength = c.size;
    }
    auto reply = browser.send(request);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 200) << c.name;
    const SimRequest sent = sim.requestsTo("/loja/api-checkout").back();
    EXPECT_TRUE(sent.body == PatternBody::whole(c.size)) << c.name;
    if (c.withLength) {
      EXPECT_EQ(sent.header("Content-Length"), std::to_string(c.size)) << c.name;
      EXPECT_FALSE(sent.header("Transfer-Encoding")) << c.name;
    } else {
      EXPECT_EQ(sent.header("Transfer-Encoding"), "chunked") << c.name;
      EXPECT_FALSE(sent.header("Content-Length")) << c.name;
    }
  }
}

TEST_F(PurchaseRelay, OrderDetailGetsTheQueryInByteOrder) {
  start();
  struct Case {
    std::string query;
    std::string target;
  } cases[] = {
      {"?b=2&a=1&a=0", "/loja/api-pos-order-detail?a=1&a=0&b=2"},
      {"", "/loja/api-pos-order-detail"},
      {"?", "/loja/api-pos-order-detail"},
      {"?pedido=9%2010&nome=Jo%C3%A3o+Silva", "/loja/api-pos-order-detail?nome=Jo%C3%A3o+Silva&pedido=9+10"},
  };
  for (const auto& c : cases) {
    auto reply = send(TestRequest{"GET", "/check-request-certificate" + c.query, {{"Cookie", "c=1"}}, {}});
    ASSERT_TRUE(reply) << c.query;
    EXPECT_EQ(reply->status, 200);
    const SimRequest sent = sim.requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.body, "");
    EXPECT_EQ(headerNames(sent), (std::vector<std::string>{"Host", "User-Agent", "Authorization"}));
    EXPECT_EQ(sent.header("Authorization"), basicCredential());
  }
}

TEST_F(PurchaseRelay, WhateverTheBusinessSystemAnswersReachesTheBrowserAs200) {
  start();
  for (SimReply answer : {SimReply::text("pedido não encontrado", 404), SimReply::json(R"({"erro":"interno"})", 500),
                          SimReply::json("", 400)}) {
    sim.script("/loja/api-checkout", [answer](const SimRequest&) { return answer; });
    sim.script("/loja/api-pos-order-detail", [answer](const SimRequest&) { return answer; });
    expectRelayed(post("/request-certificate", "{}"), answer.body);
    expectRelayed(get("/check-request-certificate?pedido=1"), answer.body);
  }
}

TEST_F(PurchaseRelay, ACutAnswerReachesThePageCutWithItsStatusAlreadySent) {
  start();
  sim.script("/loja/api-checkout", [](const SimRequest&) {
    SimReply reply = SimReply::json(std::string(4, 'a') + std::string(4, 'b'));
    reply.truncate = true;
    return reply;
  });
  // The page has the service's length plus its line feed and what came of
  // the body; the connection then closes short of that length.
  std::string answer = rawExchange(port,
                                   "POST /request-certificate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("\r\nContent-Length: 9\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\naaaa")) << answer;
  EXPECT_EQ(get("/ping")->status, 200);
}

// The service's body in chunks of at most 64 KiB, as a chunked reply carries it.
std::string inChunks(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 65536) {
    std::string_view part = std::string_view(body).substr(at, 65536);
    out += fmt::format("{:x}\r\n", part.size());
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(PurchaseRelay, TheCheckoutAnswerStreamsWithTheServicesLengthOrInChunks) {
  start();
  struct Case {
    std::string name;
    std::string body;
    bool withLength;
  } cases[] = {
      {"empty with its length", "", true},
      {"small with its length", R"({"pedido":1})", true},
      {"large with its length", PatternBody::whole(5u << 20), true},
      {"empty in chunks", "", false},
      {"large in chunks", PatternBody::whole(5u << 20), false},
  };
  for (const auto& c : cases) {
    sim.script("/loja/api-checkout", [&c](const SimRequest&) {
      SimReply reply = SimReply::text(c.body);
      if (!c.withLength) {
        reply.headers.push_back({"Transfer-Encoding", "chunked"});
        reply.body = inChunks(c.body);
      }
      return reply;
    });
    auto reply = post("/request-certificate", "{}");
    expectRelayed(reply, c.body);
    if (!reply) continue;
    // A short answer without a length is held and sent whole, as any short
    // reply is.
    if (c.withLength || c.body.size() < 64 * 1024) {
      EXPECT_EQ(reply->header("Content-Length"), std::to_string(c.body.size() + 1)) << c.name;
      EXPECT_FALSE(reply->header("Transfer-Encoding")) << c.name;
    } else {
      EXPECT_FALSE(reply->header("Content-Length")) << c.name;
      EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked") << c.name;
    }
  }
}

TEST_F(PurchaseRelay, TestModeNamesItselfAndSaysSo) {
  auto env = baseEnvironment();
  env.insert(env.begin(), "KX_SH_HOMOLOGATION=true");
  start(env);
  CapturedOutput output;
  ASSERT_TRUE(post("/request-certificate", "{}"));
  ASSERT_TRUE(get("/check-request-certificate?a=1"));
  output.finish();
  for (const auto& sent : sim.requests()) EXPECT_EQ(sent.header("User-Agent"), "HOM ENV DOROVEVA") << sent.target;
  size_t lines = 0;
  for (size_t at = output.err().find("RUNNIN IN HOM\n"); at != std::string::npos;
       at = output.err().find("RUNNIN IN HOM\n", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << output.err();
}

TEST_F(PurchaseRelay, WithoutTheCredentialNothingIsSentOrAnswered) {
  for (std::string missing : {"KX_SH_ID", "KX_SH_KEY", "KX_SH_APP"}) {
    std::vector<std::string> env;
    for (auto& entry : baseEnvironment()) {
      if (!entry.starts_with(missing + "=")) env.push_back(entry);
    }
    TearDown();
    start(env);
    CapturedOutput output;
    EXPECT_FALSE(post("/request-certificate", "{}")) << missing;
    EXPECT_FALSE(get("/check-request-certificate?a=1")) << missing;
    EXPECT_NE(output.err().find("abandoned: Environment variable " + missing + " not set"), std::string::npos)
        << output.err();
  }
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(PurchaseRelay, NoBusinessSystemMeansNoReplyAndTheServerGoesOn) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(reservePort());
  for (std::string base : {refused, std::string(), std::string("not a url")}) {
    auto env = baseEnvironment();
    env.insert(env.begin(), "KX_SH_APP_FULL=" + base);
    TearDown();
    start(env);
    CapturedOutput output;
    EXPECT_FALSE(post("/request-certificate", "{\"x\":1}")) << base;
    EXPECT_FALSE(get("/check-request-certificate?a=1")) << base;
    output.finish();
    EXPECT_NE(output.err().find("/loja/api-checkout"), std::string::npos) << output.err();
    EXPECT_NE(output.err().find("/loja/api-pos-order-detail"), std::string::npos) << output.err();
    // The checkout's failure is on standard output too, the lookup's is not.
    EXPECT_NE(output.out().find("/loja/api-checkout"), std::string::npos) << output.out();
    EXPECT_EQ(output.out().find("/loja/api-pos-order-detail"), std::string::npos) << output.out();
    EXPECT_EQ(get("/ping")->status, 200);
  }
}

TEST_F(PurchaseRelay, TheCredentialNeverReachesTheLog) {
  start();
  // A business system that echoes what it was sent puts the credential in
  // what the agent logs.
  sim.script("/loja/api-checkout", [](const SimRequest& request) {
    return SimReply::text("you sent " + request.header("Authorization").value_or(""));
  });
  CapturedOutput output;
  ASSERT_TRUE(post("/request-certificate", "{}"));
  output.finish();
  std::string encoded = basicCredential().substr(6);
  for (const std::string* stream : {&output.out(), &output.err()}) {
    EXPECT_EQ(stream->find(encoded), std::string::npos) << *stream;
    EXPECT_EQ(stream->find(kAccountKey), std::string::npos) << *stream;
  }
  EXPECT_NE(output.out().find("you sent Basic ***"), std::string::npos) << output.out();
}

}  // namespace
