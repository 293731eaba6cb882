#include "business/form_query.h"

#include <gtest/gtest.h>

#include "business/purchase_relay.h"

namespace {

using namespace zavivede::business;

TEST(FormQuery, EncodesAgainWithNamesInByteOrder) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"b=2&a=1&a=0", "a=1&a=0&b=2"},
      {"", ""},
      {"&&", ""},
      {"flag", "flag="},
      {"x=a+b&y=%2f", "x=a+b&y=%2F"},
      {"q=1=2", "q=1%3D2"},
      // An escape that is not one stays as written.
      {"bad=%zz&cut=%4", "bad=%25zz&cut=%254"},
      // Byte order: capitals before small letters, UTF-8 after ASCII.
      {"%C3%A7=1&b=2&B=3&_=4", "B=3&_=4&b=2&%C3%A7=1"},
      {"pedido=123&cpf=000.111.222-33&x=%3Cscript%3E", "cpf=000.111.222-33&pedido=123&x=%3Cscript%3E"},
      {"a=~-._*!", "a=~-._%2A%21"},
      {"=v&k=", "=v&k="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeQuery(zavivede::parseForm(c.in)), c.out) << c.in;
  }
}

TEST(FormQuery, ParsesPairsInOrder) {
  zavivede::FormPairs expected{{"a", "1"}, {"b", ""}, {"a b", "c&d"}, {"a", "%"}};
  EXPECT_EQ(zavivede::parseForm("a=1&b&a+b=c%26d&&a=%"), expected);
}

TEST(FormQuery, TheOrderDetailAddressTakesOnlyTheNewQuery) {
  struct Case {
    std::string base;
    std::string query;
    std::string url;
  } cases[] = {
      {"http://h:1", "b=2&a=1", "http://h:1/loja/api-pos-order-detail?a=1&b=2"},
      {"http://h:1", "", "http://h:1/loja/api-pos-order-detail"},
      {"http://h:1/app", "x=1", "http://h:1/app/loja/api-pos-order-detail?x=1"},
      {"http://h:1/app?old=1", "", "http://h:1/app"},
      {"", "a=1", "/loja/api-pos-order-detail?a=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orderDetailUrl(c.base, c.query), c.url) << c.base << " " << c.query;
  }
}

}  // namespace
