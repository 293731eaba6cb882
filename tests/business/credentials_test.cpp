#include "business/credentials.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/codecs.h"
#include "base/console.h"

namespace {

using namespace zavivede;
using business::getEnvShAuth;
using business::getKXApiToken;

TEST(Credentials, BasicJoinsInstanceIdAndKeyAsTheyStand) {
  console::Output secrets;
  struct Case {
    std::vector<std::string> env;
    std::string joined;
  } cases[] = {
      {{"KX_SH_APP=acme", "KX_SH_ID=42", "KX_SH_KEY=s3cr=t"}, "acme@42:s3cr=t"},
      // Blanks at the ends are part of the values; a key may hold ":" and "@".
      {{"KX_SH_KEY= k:@y ", "KX_SH_ID=\tid", "KX_SH_APP=app "}, "app @\tid: k:@y "},
      // The first entry of a name is the one that counts.
      {{"KX_SH_APP=a", "KX_SH_ID=i", "KX_SH_KEY=k", "KX_SH_KEY=other"}, "a@i:k"},
  };
  for (const auto& c : cases) {
    auto auth = getEnvShAuth(Environment(c.env), secrets);
    ASSERT_TRUE(auth) << auth.error().message;
    ASSERT_TRUE(auth->view().starts_with("Basic "));
    EXPECT_EQ(fromBase64(auth->view().substr(6)), c.joined);
  }
}

TEST(Credentials, BasicNamesTheVariableThatIsMissing) {
  console::Output secrets;
  struct Case {
    std::vector<std::string> env;
    std::string missing;
  } cases[] = {
      {{"KX_SH_APP=a", "KX_SH_ID=   ", "KX_SH_KEY=k"}, "KX_SH_ID"},
      {{"KX_SH_APP=a", "KX_SH_ID=i"}, "KX_SH_KEY"},
      {{"KX_SH_APP=", "KX_SH_ID=i", "KX_SH_KEY=k"}, "KX_SH_APP"},
      {{"KX_SH_APP=a", "KX_SH_ID=i", "KX_SH_KEY=\t\r\n"}, "KX_SH_KEY"},
  };
  for (const auto& c : cases) {
    auto auth = getEnvShAuth(Environment(c.env), secrets);
    ASSERT_FALSE(auth) << c.missing;
    EXPECT_EQ(auth.error().message, "Environment variable " + c.missing + " not set");
  }
  auto none = getEnvShAuth(Environment(), secrets);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("Environment variable KX_SH_"));
}

TEST(Credentials, TokenIsTheBareToken) {
  console::Output secrets;
  struct Case {
    std::string value;
    std::string token;
  } cases[] = {
      {"abc.def", "abc.def"},
      {"  abc.def \n", "abc.def"},
      {"Bearer abc.def", "abc.def"},
      {" Bearer abc.def ", "abc.def"},
      // Only the exact prefix goes, and only once.
      {"Bearer Bearer x", "Bearer x"},
      {"bearer abc", "bearer abc"},
      {"BearerX", "BearerX"},
      {"Bearabc", "Bearabc"},
      {"Bearer  two", " two"},
      // Trimmed first, so a lone scheme word stays as it is.
      {"Bearer ", "Bearer"},
  };
  for (const auto& c : cases) {
    auto token = getKXApiToken(Environment({"KX_API_BEARER=" + c.value}), secrets);
    ASSERT_TRUE(token) << c.value;
    EXPECT_EQ(*token, c.token) << c.value;
  }
}

// The pages abandon their request on it (see the price-table and
// registration tests).
TEST(Credentials, AMissingTokenIsAFailure) {
  console::Output secrets;
  for (std::vector<std::string> env :
       {std::vector<std::string>{}, {"KX_API_BEARER="}, {"KX_API_BEARER= \t "}}) {
    auto token = getKXApiToken(Environment(env), secrets);
    ASSERT_FALSE(token) << "no failure";
    EXPECT_EQ(token.error().message, "Chave de api não encontrada");
  }
}

TEST(Credentials, WhatIsReadIsMaskedOnEveryLineOfTheRequest) {
  console::Output request;
  auto auth =
      getEnvShAuth(Environment({"KX_SH_APP=acme", "KX_SH_ID=42", "KX_SH_KEY=the-key", "KX_API_BEARER=tok-1"}), request);
  ASSERT_TRUE(auth);
  auto token = getKXApiToken(Environment({"KX_API_BEARER=Bearer tok-1"}), request);
  ASSERT_TRUE(token);
  std::string line = fmt::format("key the-key, header {}, token {}", auth->view(), token->view());
  EXPECT_EQ(request.mask(line), "key ***, header Basic ***, token ***");

  // A key is masked even when the credential cannot be formed.
  console::Output another;
  EXPECT_FALSE(getEnvShAuth(Environment({"KX_SH_KEY=lonely-key"}), another));
  EXPECT_EQ(another.mask("lonely-key"), "***");
  // Each request masks what it learnt, and nothing of another's.
  EXPECT_EQ(request.mask("lonely-key"), "lonely-key");
  EXPECT_EQ(another.mask(line), line);
}

}  // namespace
