// The registration authority's answers, read apart from the calls that get
// them: what each step goes on with, and the error it fails with.
#include <gtest/gtest.h>

#include <string>

#include "base/log_body.h"
#include "issuance/authority_answers.h"
#include "issuance/registration_service.h"

using namespace zavivede;
using namespace zavivede::issuance;

namespace {

TEST(AuthorityAnswers, ThePoolListGivesTheDrawnServer) {
  const std::string two = R"({"status":"success","data":{"urls":["https://a.example","https://b.example"]}})";
  EXPECT_EQ(*readServerList(two, [] { return size_t{1}; }), "https://b.example");
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"status":"success","data":{"urls":["https://a.example"]}})",
       "Falha ao consultar A.R.: a lista tem 1 URL(s) e foi sorteada a posição 1"},
      {R"({"status":"fail","data":{"urls":["x","y"]}})", "Falha ao consultar A.R."},
      {R"({"status":"success","data":[]})", "Falha ao consultar A.R.: \"data\" não é um objeto"},
      {R"({"status":"success","data":{"urls":{}}})", "Falha ao consultar A.R.: \"urls\" não é uma lista"},
      {R"({"status":"success","data":{"urls":[1,2]}})", "Falha ao consultar A.R.: a URL sorteada não é um texto"},
      {"not json", "Falha ao consultar A.R."},
  };
  for (const auto& c : cases) {
    auto read = readServerList(c.body, [] { return size_t{1}; });
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().message, c.error);
  }
  // Nothing is drawn for a list that cannot be read.
  bool drawn = false;
  (void)readServerList("[]", [&] { drawn = true; return size_t{0}; });
  EXPECT_FALSE(drawn);
}

TEST(AuthorityAnswers, TheValidationSaysWhereTheRequestStands) {
  auto read = readValidationAnswer(
      R"({"mensagem":{"emissao":{"status":"0","obs":1.5e-5,"digitalterm_hash":"abcd"},"certificado":{"midia":"A1"}}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "0");
  EXPECT_EQ(read->termHash, "abcd");
  EXPECT_EQ(read->shownObs, "1.5e-05");
  EXPECT_EQ(read->shownTermHash, "abcd");
  EXPECT_TRUE(read->midiaA1);

  auto other = readValidationAnswer(R"({"mensagem":{"emissao":{"status":"2","digitalterm_hash":null},"certificado":{"midia":"A3"}}})");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->termHash);
  EXPECT_EQ(other->shownTermHash, "<nil>");
  EXPECT_FALSE(other->midiaA1);

  auto refused = readValidationAnswer(R"({"mensagem":{"erro":{"codigo":403,"mensagem":"Senha incorreta.[2]"}}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "403 - Senha incorreta.[2]");

  for (std::string body : {std::string(R"({"mensagem":{"emissao":{"status":"0"}}})"),
                           std::string(R"({"mensagem":{"emissao":{"status":0},"certificado":{}}})"),
                           std::string(R"({"mensagem":{"emissao":{"status":"0","digitalterm_hash":5},"certificado":{}}})"),
                           std::string("[]")}) {
    auto wrong = readValidationAnswer(body);
    ASSERT_FALSE(wrong) << body;
    EXPECT_EQ(wrong.error().message, "Unexpected response: " + body);
  }
  // A long answer is echoed in part.
  std::string huge(200'000, 'x');
  auto cut = readValidationAnswer(huge);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "Unexpected response: " + boundedText(huge));
}

TEST(AuthorityAnswers, SessionSubmissionAndRetrieval) {
  EXPECT_EQ(*readSessionAnswer(R"({"nonce2":"n2"})"), "n2");
  EXPECT_EQ(readSessionAnswer(R"({"nonce":"n2"})").error().message, "Nonce2 not found");
  EXPECT_EQ(readSessionAnswer(R"({"nonce2":2})").error().message, "Nonce2 is not a text");

  EXPECT_TRUE(readSubmissionAnswer(R"({"mensagem":{"ok":true}})"));
  EXPECT_EQ(readSubmissionAnswer(R"({"mensagem":"ok"})").error().message, "Falha ao submeter CSR");
  EXPECT_EQ(readSubmissionAnswer(R"({"mensagem":{"erro":{"codigo":"E1","mensagem":{"a":1}}}})").error().message,
            R"(E1 - {"a":1})");

  EXPECT_EQ(*readRetrievalAnswer(R"({"mensagem":{"status":"sucesso","data":"PEM"}})"), "PEM");
  EXPECT_EQ(readRetrievalAnswer(R"({"mensagem":{"status":"erro","data":"PEM"}})").error().message,
            "Falha ao recuperar Certificado");
  EXPECT_EQ(readRetrievalAnswer(R"({"mensagem":{"status":"sucesso","data":1}})").error().message,
            "Falha ao recuperar Certificado: \"data\" não é um texto");
}

TEST(AuthorityAnswers, CookiesGoBackAsTheyCame) {
  http::HttpReply reply;
  reply.headers = {{"Set-Cookie", "sid=abc; Path=/; HttpOnly"},
                   {"Content-Type", "application/json"},
                   {"Set-Cookie", "pair=a b,c"},
                   {"Set-Cookie", "broken"},
                   {"set-cookie", "q=\"x\""}};
  auto cookies = readCookies(reply);
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].attributes, (std::vector<std::string>{"Path=/", "HttpOnly"}));
  EXPECT_EQ(cookieHeader(cookies), "sid=abc; pair=\"a b,c\"; q=x");
  EXPECT_EQ(cookieHeader({}), "");
}

}  // namespace
