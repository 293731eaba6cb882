// The registration protocol's transport over real HTTP on 127.0.0.1: the pool
// lookup, the form POST with its MAC, and the MAC session with its cookie.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/codecs.h"
#include "issuance/issuance_test_support.h"
#include "issuance/file_storage.h"
#include "issuance/key_material.h"
#include "issuance/pseudo_random.h"
#include "issuance/registration_service.h"
#include "issuance/workflow.h"
#include "kit/sim/registration_authority.h"
#include "kit/sim/sim_server.h"
#include "kit/agent_process.h"

using namespace zavivede;
using namespace zavivede::issuance;
using zavivede::issuance_test::kCode;
using zavivede::sim::SimReply;
using zavivede::sim::SimRequest;
using zavivede::sim::SimServer;
using json = nlohmann::json;

namespace {


std::map<std::string, std::string> formOf(const std::string& body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    size_t equals = pair.find('=');
    std::string value = pair.substr(equals + 1);
    for (char& c : value) {
      if (c == '+') c = ' ';
    }
    fields[pair.substr(0, equals)] = *percentDecode(value);
    start = end + 1;
  }
  return fields;
}

std::string sha(const std::string& text) { return sha256Hex(text); }

// A registration server that answers every POST with the given reply and
// a pool that lists it twice.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on("GET", "/pool/busca-urls", [this](const SimRequest&) {
      return SimReply::json(json{{"status", "success"}, {"data", {{"urls", {ar(), ar()}}}}}.dump());
    });
    server.otherwise([this](const SimRequest&) {
      std::lock_guard guard(lock);
      return replies.empty() ? SimReply::json("{}") : replies.front();
    });
    client.Username = kCode;
    client.Password = "senha-123";
    client.BaseUrl = server.baseUrl();
  }

  std::string ar() const { return server.baseUrl() + "/ar"; }
  std::vector<SimRequest> posts() const {
    std::vector<SimRequest> out;
    for (const auto& r : server.requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
  void reply(SimReply r) {
    std::lock_guard guard(lock);
    replies = {std::move(r)};
  }

  std::mutex lock;
  std::vector<SimReply> replies;
  SimServer server;
  http::HttpClient http;
  RuderazAvizuz client{http};
};

TEST(FormEncoding, EscapesAsTheProtocolDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {kCode, "275E78568711EBBF+11222333000181"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"ç/é*+&=", "%C3%A7%2F%C3%A9%2A%2B%26%3D"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(formEncode(text), escaped) << text;
  FormFields fields{{"solicitacao", {"a b"}}, {"nonce1", {"1"}}, {"mensagem", {"{\"x\":1}"}}, {"hmac", {"h"}}};
  EXPECT_EQ(encodeForm(fields), "hmac=h&mensagem=%7B%22x%22%3A1%7D&nonce1=1&solicitacao=a+b");
}

TEST(SetCookie, ReadsTheCookieAndKeepsItsAttributes) {
  auto cookie = parseSetCookie("ARSESSION=abc123; Path=/; HttpOnly");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->name, "ARSESSION");
  EXPECT_EQ(cookie->value, "abc123");
  EXPECT_EQ(cookie->attributes, (std::vector<std::string>{"Path=/", "HttpOnly"}));
  EXPECT_EQ(parseSetCookie("q=\"quoted\"")->value, "quoted");
  EXPECT_EQ(parseSetCookie("empty=")->value, "");
  for (const char* bad : {"", "novalue", "=x", "bad name=x", "x=a\\b", "x=a\"b", "x=\x01"}) {
    EXPECT_FALSE(parseSetCookie(bad)) << bad;
  }
}

TEST(Nonce, IsFourDigitsAndTheTime) {
  auto before = std::time(nullptr);
  std::string nonce = makeNonce();
  auto after = std::time(nullptr);
  ASSERT_GE(nonce.size(), 5u);
  int digits = std::stoi(nonce.substr(0, 4));
  EXPECT_GE(digits, 1000);
  EXPECT_LE(digits, 9998);
  long long seconds = std::stoll(nonce.substr(4));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

TEST(Nonce, TheSharedGeneratorServesManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> outOfRange{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 100 == 0) reseedPseudoRandom(nowNanoseconds() + static_cast<uint64_t>(t));
        int digits = std::stoi(makeNonce().substr(0, 4));
        if (digits < 1000 || digits > 9998) ++outOfRange;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(outOfRange, 0);
}

// The session's opening request, which is keyed without the session, is in
// Transport.ASessionIsOpenedWithTheOutsideKeyAndUsedWithCounterOne.
TEST(Mac, IsPlainSha256OverTheConcatenation) {
  EXPECT_EQ(requestMac("12341700000000", "pw", std::nullopt, "msg"), sha(sha("12341700000000pw") + "msg"));
  EXPECT_EQ(requestMac("12341700000000", "pw", MacSessionKey{1, "n2"}, "msg"), sha(sha("12341700000000pw1n2") + "msg"));
}

TEST_F(Transport, OutsideASessionEachRequestHasAFreshNonceAndItsMac) {
  ASSERT_TRUE(client.hmacSend("/webservice/x", R"({"mensagem":"A"})", MacSession::Outside));
  ASSERT_TRUE(client.hmacSend("/webservice/x", R"({"mensagem":"A"})", MacSession::Outside));
  auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  // One pool lookup only: the chosen server is kept.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0].target, "/pool/busca-urls?solicitacao=275E78568711EBBF+11222333000181");
  for (const auto& request : sent) {
    EXPECT_EQ(request.path, "/ar/webservice/x");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_FALSE(request.header("Cookie"));
    EXPECT_TRUE(request.body.starts_with("hmac=")) << request.body;
    EXPECT_NE(request.body.find("&solicitacao=275E78568711EBBF+11222333000181"), std::string::npos);
    auto form = formOf(request.body);
    EXPECT_EQ(form.size(), 4u);
    EXPECT_EQ(form["hmac"], sha(sha(form["nonce1"] + "senha-123") + R"({"mensagem":"A"})"));
  }
  // Different unless the four random digits repeat.
  auto first = formOf(sent[0].body)["nonce1"], second = formOf(sent[1].body)["nonce1"];
  if (first.substr(0, 4) != second.substr(0, 4)) {
    EXPECT_NE(first, second);
  }
}

TEST_F(Transport, ASessionIsOpenedWithTheOutsideKeyAndUsedWithCounterOne) {
  server.on("POST", "/ar/webservice/s", [](const SimRequest& request) {
    auto form = formOf(request.body);
    if (form["mensagem"] == std::string(kSessionMessage)) {
      SimReply reply = SimReply::json(R"({"nonce2":"N2"})");
      reply.headers.emplace_back("Set-Cookie", "ARSESSION=s3cr3t; Path=/; HttpOnly");
      reply.headers.emplace_back("Set-Cookie", "LB=node7");
      return reply;
    }
    return SimReply::json(R"({"mensagem":{}})");
  });
  auto body = client.hmacSend("/webservice/s", "payload", MacSession::Inside);
  ASSERT_TRUE(body) << body.error().message;
  auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  auto opening = formOf(sent[0].body);
  EXPECT_EQ(opening["mensagem"], kSessionMessage);
  EXPECT_EQ(opening["hmac"], sha(sha(opening["nonce1"] + "senha-123") + std::string(kSessionMessage)));
  EXPECT_FALSE(sent[0].header("Cookie"));

  // Inside the open session: its counter at 1 and nonce2 in the MAC's key.
  auto inside = formOf(sent[1].body);
  EXPECT_EQ(inside.size(), 3u) << "no nonce1 inside the session";
  EXPECT_EQ(inside["hmac"], sha(sha(opening["nonce1"] + "senha-123" + "1" + "N2") + "payload"));
  EXPECT_EQ(sent[1].header("Cookie"), "ARSESSION=s3cr3t; LB=node7");
}

TEST_F(Transport, EachSessionRequestOpensItsOwnAndAnOutsideOneUsesNone) {
  int opened = 0;
  server.on("POST", "/ar/webservice/s", [&](const SimRequest& request) {
    auto form = formOf(request.body);
    if (form["mensagem"] == std::string(kSessionMessage)) {
      return SimReply::json(R"({"nonce2":"N)" + std::to_string(++opened) + R"("})");
    }
    return SimReply::json(R"({"mensagem":{}})");
  });
  ASSERT_TRUE(client.hmacSend("/webservice/s", "first", MacSession::Inside));
  ASSERT_TRUE(client.hmacSend("/webservice/s", "second", MacSession::Inside));
  ASSERT_TRUE(client.hmacSend("/webservice/s", "third", MacSession::Outside));
  auto sent = posts();
  ASSERT_EQ(sent.size(), 5u);
  std::vector<std::map<std::string, std::string>> forms;
  for (const auto& request : sent) forms.push_back(formOf(request.body));
  EXPECT_EQ(forms[0]["mensagem"], kSessionMessage);
  EXPECT_EQ(forms[1]["hmac"], sha(sha(forms[0]["nonce1"] + "senha-123" + "1" + "N1") + "first"));
  EXPECT_EQ(forms[2]["mensagem"], kSessionMessage);
  EXPECT_EQ(forms[3]["hmac"], sha(sha(forms[2]["nonce1"] + "senha-123" + "1" + "N2") + "second"));
  EXPECT_EQ(forms[4]["hmac"], sha(sha(forms[4]["nonce1"] + "senha-123") + "third"));
}

TEST_F(Transport, ASessionWithoutCookiesSendsNone) {
  reply(SimReply::json(R"({"nonce2":"N2"})"));
  ASSERT_TRUE(client.hmacSend("/webservice/s", "payload", MacSession::Inside));
  auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].header("Cookie"));
}

TEST_F(Transport, ASessionReplyWithoutATextNonceFails) {
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"other":1})", "Nonce2 not found"}, {"not json", "Nonce2 not found"}, {R"({"nonce2":5})", "Nonce2 is not a text"}}) {
    reply(SimReply::json(body));
    const size_t before = posts().size();
    auto sent = client.hmacSend("/webservice/s", "payload", MacSession::Inside);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, error);
    // Nothing goes out in a session that did not open.
    EXPECT_EQ(posts().size(), before + 1);
  }
}

// A session request sends the cookies of the reply that opened its session,
// and none of an earlier one.
TEST_F(Transport, CookiesMirrorTheLastReply) {
  SimReply withCookie = SimReply::json(R"({"nonce2":"N2"})");
  withCookie.headers.emplace_back("Set-Cookie", "A=1");
  reply(withCookie);
  ASSERT_TRUE(client.hmacSend("/webservice/x", "m", MacSession::Outside));
  ASSERT_TRUE(client.hmacSend("/webservice/x", "m", MacSession::Inside));
  EXPECT_EQ(posts().back().header("Cookie"), "A=1");
  reply(SimReply::json(R"({"nonce2":"N2"})"));
  ASSERT_TRUE(client.hmacSend("/webservice/x", "m", MacSession::Inside));
  EXPECT_FALSE(posts().back().header("Cookie"));
}

TEST_F(Transport, NothingIsPrintedWithoutDebugAndNoCookieValueWithIt) {
  SimReply withCookie = SimReply::json(R"({"nonce2":"N2"})");
  withCookie.headers.emplace_back("Set-Cookie", "ARSESSION=valor-da-sessao");
  reply(withCookie);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(client.hmacSend("/webservice/s", "m", MacSession::Inside));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  client.Debug = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(client.hmacSend("/webservice/s", "m", MacSession::Inside));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "REQUEST COOKIES: [ARSESSION]\n");
}

TEST_F(Transport, AKnownServerNeedsNoLookup) {
  ASSERT_TRUE(client.LocalizarAR(server.baseUrl()));
  ASSERT_TRUE(client.hmacSend("/webservice/x", "m", MacSession::Outside));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[1].method, "POST");
}

// The server found is kept for the object's life, also past a later lookup
// that fails; a lookup that failed is made again by the next request.
TEST_F(Transport, OnlyAFailedLookupIsMadeAgain) {
  std::atomic<bool> refuse{true};
  SimServer pool;
  pool.on("GET", "/pool/busca-urls", [&](const SimRequest&) {
    if (refuse) return SimReply::json(R"({"status":"error"})");
    return SimReply::json(json{{"status", "success"}, {"data", {{"urls", {ar(), ar()}}}}}.dump());
  });
  reply(SimReply::json(R"({"nonce2":"N2"})"));
  client.BaseUrl = pool.baseUrl();
  auto refused = client.hmacSend("/webservice/x", "m", MacSession::Outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "HTTP Request Error: Falha ao consultar A.R.");
  EXPECT_TRUE(posts().empty());

  refuse = false;
  ASSERT_TRUE(client.hmacSend("/webservice/x", "m", MacSession::Outside));
  ASSERT_TRUE(client.hmacSend("/webservice/x", "m", MacSession::Inside));
  EXPECT_EQ(pool.requests().size(), 2u);

  refuse = true;
  ASSERT_FALSE(client.LocalizarAR(pool.baseUrl()));
  ASSERT_TRUE(client.hmacSend("/webservice/x", "m", MacSession::Outside));
  EXPECT_EQ(pool.requests().size(), 3u);
  auto sent = posts();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& request : sent) EXPECT_EQ(request.path, "/ar/webservice/x");
}

TEST_F(Transport, ALookupPicksOneOfTheFirstTwoServers) {
  SimServer pool;
  pool.on("GET", "/pool/busca-urls", [this](const SimRequest&) {
    json urls = {server.baseUrl() + "/one", server.baseUrl() + "/two", server.baseUrl() + "/three"};
    return SimReply::json(json{{"status", "success"}, {"data", {{"urls", urls}}}}.dump());
  });
  std::set<std::string> chosen;
  for (int i = 0; i < 40; ++i) {
    auto url = client.LocalizarAR(pool.baseUrl());
    ASSERT_TRUE(url) << url.error().message;
    chosen.insert(*url);
    // The chosen server is the one the requests go to.
    ASSERT_TRUE(client.hmacSend("/webservice/x", "m", MacSession::Outside));
    EXPECT_EQ(server.baseUrl() + posts().back().path, *url + "/webservice/x");
  }
  EXPECT_EQ(chosen, (std::set<std::string>{server.baseUrl() + "/one", server.baseUrl() + "/two"}));
  EXPECT_FALSE(pool.requests()[0].header("Cookie"));
  EXPECT_FALSE(pool.requests()[0].header("Content-Type"));
}

TEST_F(Transport, ALookupReportsEveryUnusableReply) {
  struct Case {
    std::string body, error;
  };
  const Case cases[] = {
      {R"({"status":"Success","data":{"urls":["a","b"]}})", "Falha ao consultar A.R."},
      {R"({"status":true})", "Falha ao consultar A.R."},
      {"<html>busy</html>", "Falha ao consultar A.R."},
      {R"({"status":"success","data":[]})", "Falha ao consultar A.R.: \"data\" não é um objeto"},
      {R"({"status":"success","data":{"urls":"a"}})", "Falha ao consultar A.R.: \"urls\" não é uma lista"},
      {R"({"status":"success","data":{"urls":[]}})", "Falha ao consultar A.R.: a lista tem 0 URL(s)"},
      {R"({"status":"success","data":{"urls":[1,2]}})", "Falha ao consultar A.R.: a URL sorteada não é um texto"},
  };
  for (const Case& c : cases) {
    SimServer pool;
    pool.on("GET", "/pool/busca-urls", [&](const SimRequest&) { return SimReply::json(c.body); });
    auto url = client.LocalizarAR(pool.baseUrl());
    ASSERT_FALSE(url) << c.body;
    EXPECT_TRUE(url.error().message.starts_with(c.error)) << url.error().message;
  }
}

TEST_F(Transport, FailuresCarryTheirLayersPrefixes) {
  SimServer refusing;
  refusing.on("GET", "/pool/busca-urls", [](const SimRequest&) { return SimReply::json(R"({"status":"error"})"); });
  client.BaseUrl = refusing.baseUrl();
  auto refused = client.hmacSend("/webservice/x", "m", MacSession::Outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "HTTP Request Error: Falha ao consultar A.R.");

  uint16_t closed = zavivede::testing::reservePort();
  client.BaseUrl = "http://127.0.0.1:" + std::to_string(closed);
  auto unreachable = client.hmacSend("/webservice/x", "m", MacSession::Outside);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("HTTP Request Error: HTTP Request Error: "))
      << unreachable.error().message;

  // A pool that names the registration server.
  std::string named;
  SimServer naming;
  naming.on("GET", "/pool/busca-urls", [&](const SimRequest&) {
    return SimReply::json(json{{"status", "success"}, {"data", {{"urls", {named, named}}}}}.dump());
  });
  named = "http://127.0.0.1:" + std::to_string(closed);
  ASSERT_TRUE(client.LocalizarAR(naming.baseUrl()));
  auto lost = client.hmacSend("/webservice/x", "m", MacSession::Outside);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().message.starts_with("HTTP Request Error: ")) << lost.error().message;
  EXPECT_FALSE(lost.error().message.starts_with("HTTP Request Error: HTTP Request Error: "));

  named = "not a url";
  ASSERT_TRUE(client.LocalizarAR(naming.baseUrl()));
  auto malformed = client.hmacSend("/webservice/x", "m", MacSession::Outside);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().message.starts_with("HTTP Client Error: ")) << malformed.error().message;
}

TEST_F(Transport, EveryFormRequestGoesOutOnAConnectionOfItsOwn) {
  // As the service does with a connection it keeps: it takes one request
  // and then drops the connection without a word at the next one.
  std::set<uint64_t> used;
  std::mutex usedLock;
  server.otherwise([&](const SimRequest& r) {
    std::lock_guard guard(usedLock);
    SimReply reply = SimReply::json(R"({"nonce2":"n2"})");
    reply.drop = !used.insert(r.connection).second;
    return reply;
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.hmacSend("/webservice/valida-dados-emissao", "m", MacSession::Outside));
    // Opening the session and the request in it: two form requests.
    auto inSession = client.hmacSend("/webservice/emitir-certificado", "m", MacSession::Inside);
    ASSERT_TRUE(inSession) << inSession.error().message;
  }
  std::set<uint64_t> connections;
  for (const auto& r : posts()) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 9u);
}

TEST_F(Transport, ARepliesBoundIsWhatItsRequestCarries) {
  // A validation, session or submission answer is a few hundred bytes, a
  // retrieval an issued chain: 1 MiB and 4 MiB, with their failures named.
  struct Case {
    std::string path;
    size_t size;
    std::string error;  // empty: read whole
  } cases[] = {
      {"/webservice/valida-dados-emissao", 1 << 20, ""},
      {"/webservice/valida-dados-emissao", (1 << 20) + 1, "reply body larger than 1 MiB, the most this call reads"},
      {"/webservice/recuperar-certificado", 4 << 20, ""},
      {"/webservice/recuperar-certificado", (4 << 20) + 1, "reply body larger than 4 MiB, the most this call reads"},
  };
  for (const Case& c : cases) {
    reply(SimReply::text(std::string(c.size, 'x')));
    auto body = client.hmacSend(c.path, "m", MacSession::Outside);
    if (c.error.empty()) {
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(body->size(), c.size);
    } else {
      ASSERT_FALSE(body) << c.path;
      EXPECT_EQ(body.error().message, "HTTP Request Error: POST " + ar() + c.path + ": " + c.error);
    }
  }
  // The pool's list too.
  SimServer pool;
  pool.on("GET", "/pool/busca-urls", [](const SimRequest&) { return SimReply::json(std::string((1 << 20) + 1, ' ')); });
  auto found = client.LocalizarAR(pool.baseUrl());
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message.ends_with("reply body larger than 1 MiB, the most this call reads"))
      << found.error().message;
}

TEST(WorkFileBase, TakesACharacterThatTheSixteenthByteCutsWhole) {
  struct Case {
    std::string code;
    std::string base;
  } cases[] = {
      {"275E78568711EBBF 11222333000181", "275E78568711EBBF"},
      {"AAAAAAAAAAAAAAA\u00c9 1", "AAAAAAAAAAAAAAA\u00c9"},           // 15 + 2 bytes
      {"AAAAAAAAAAAAAA\u20ac 1", "AAAAAAAAAAAAAA\u20ac"},             // 14 + 3
      {"AAAAAAAAAAAAAAA\U0001F600 1", "AAAAAAAAAAAAAAA\U0001F600"},   // 15 + 4
      {"AAAAAAAAAAAAAA\u00c9\u00c9", "AAAAAAAAAAAAAA\u00c9"},         // ends at 16
  };
  for (const Case& c : cases) {
    auto base = workFileBase(c.code);
    ASSERT_TRUE(base) << base.error().message;
    EXPECT_EQ(*base, c.base);
  }
}

TEST(RegistrationSim, AcceptsTheClientsMacsInAndOutsideASession) {
  sim::RegistrationAuthoritySim authority("ZU VIRERA", "app-key-1234567");
  authority.addOrder(kCode, {.password = "senha-123"});
  http::HttpClient http;
  RuderazAvizuz client(http);
  client.Username = kCode;
  client.Password = "senha-123";
  client.BaseUrl = authority.poolUrl();
  auto validated = client.hmacSend(kValidatePath, client.validationMessage(), MacSession::Outside);
  ASSERT_TRUE(validated) << validated.error().message;
  EXPECT_NE(validated->find(R"("status":"0")"), std::string::npos) << *validated;
  EXPECT_TRUE(authority.problems().empty()) << authority.problems()[0];

  client.Password = "outra";
  auto refused = client.hmacSend(kValidatePath, client.validationMessage(), MacSession::Outside);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("Requisição inválida (HMAC)"), std::string::npos) << *refused;
}

}  // namespace
