// The price-table routes against the simulated business system.
#include <gtest/gtest.h>

#include "business/price_tables.h"
#include "business_fixture.h"

namespace {

using namespace zavivede;
using namespace zavivede::testing;
using sim::SimReply;
using sim::SimRequest;

class PriceTables : public BusinessPages {};

TEST(PriceTableFilter, IsEmptyForABlankNumberAndKeepsTheNumberAsReceived) {
  using business::filterByDocumentJson;
  EXPECT_EQ(filterByDocumentJson(""), "");
  EXPECT_EQ(filterByDocumentJson("   "), "");
  EXPECT_EQ(filterByDocumentJson("\t\n"), "");
  EXPECT_EQ(filterByDocumentJson("12345678909"), R"({"type":1,"fields":{"cpfCnpj":"12345678909"}})");
  EXPECT_EQ(filterByDocumentJson(" 123"), R"({"type":1,"fields":{"cpfCnpj":" 123"}})");
  EXPECT_EQ(filterByDocumentJson("1<2>&\"3"), R"({"type":1,"fields":{"cpfCnpj":"1\u003c2\u003e\u0026\"3"}})");
}

TEST_F(PriceTables, AsksForTheTablesOfOneCustomer) {
  start();
  struct Case {
    std::string target;
    std::string body;
  } cases[] = {
      {"/list-tabela-de-preco/12345678909", R"({"type":1,"fields":{"cpfCnpj":"12345678909"}})"},
      {"/list-tabela-de-preco/12.345.678%2F0001-95", R"({"type":1,"fields":{"cpfCnpj":"12.345.678/0001-95"}})"},
      {"/list-tabela-de-preco/%20123", R"({"type":1,"fields":{"cpfCnpj":" 123"}})"},
      {"/list-tabela-de-preco/%20%20%20", ""},
      {"/list-tabela-de-preco/", ""},
  };
  for (const auto& c : cases) {
    auto reply = get(c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, 200);
    const SimRequest sent = sim.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, sim::kFilteredTablesTarget);
    EXPECT_EQ(sent.body, c.body) << c.target;
    EXPECT_EQ(headerNames(sent), (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Accept",
                                                           "Authorization", "Content-Length"}));
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(sent.header("Content-Length"), std::to_string(c.body.size()));
  }
}

TEST_F(PriceTables, TheAnswerGoesBackByteForByteTypedByItsLeadingBytes) {
  start();
  struct Case {
    SimReply answer;
    std::string type;
  } cases[] = {
      {SimReply::json(R"({"tabelas":[{"id":1,"desconto":"10%"}]})"), "text/plain; charset=utf-8"},
      {SimReply::json(R"({"detail":"Unauthorized"})", 401), "text/plain; charset=utf-8"},
      {SimReply::text("<html><body>erro</body></html>", 502), "text/html; charset=utf-8"},
      {SimReply::text(std::string("%PDF-1.4\n\x00\x01", 11)), "application/pdf"},
      {SimReply::text(std::string("\x00\x01\x02", 3)), "application/octet-stream"},
      {SimReply::json("", 204), "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    sim.script(sim::kFilteredTablesTarget, [answer = c.answer](const SimRequest&) { return answer; });
    auto reply = get("/list-tabela-de-preco/1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.answer.body);
    EXPECT_EQ(reply->header("Content-Type"), c.type) << c.answer.body;
    EXPECT_FALSE(reply->header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(reply->header("X-Content-Type-Options"));
  }
}

TEST_F(PriceTables, WithoutBaseUrlTokenOrAnswerTheConnectionClosesWithoutReply) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string logged;
  } cases[] = {
      {"no base URL", {"KX_API_BEARER=a-long-token"}, "abandoned: Variáveis de ambiente não definidas KX_SH_APP || KX_SH_APP_FULL"},
      {"no token", {"KX_SH_APP_FULL=" + sim.baseUrl(), "KX_API_BEARER=  "}, "abandoned: Chave de api não encontrada"},
      {"refused",
       {"KX_SH_APP_FULL=http://127.0.0.1:" + std::to_string(reservePort()), "KX_API_BEARER=a-long-token"},
       "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    TearDown();
    start(c.env);
    CapturedOutput output;
    EXPECT_FALSE(get("/list-tabela-de-preco/123")) << c.name;
    EXPECT_FALSE(get("/list-tabela-de-preco/")) << c.name;
    EXPECT_NE(output.err().find(c.logged), std::string::npos) << c.name << "\n" << output.err();
    EXPECT_EQ(get("/ping")->status, 200);
  }
  EXPECT_TRUE(sim.requests().empty());
}

}  // namespace
