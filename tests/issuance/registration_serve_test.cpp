// The simulated registration authority as a process of its own, for
// bench/issue.sh. With ZV_SERVE_REGISTRATION_ORDERS=N it opens the orders
// "BENCH00000000001 11222333000181" to "BENCH<N> ..." (password
// ZV_SERVE_REGISTRATION_PASSWORD, application key ZV_SERVE_REGISTRATION_APP_KEY,
// a term digest to sign), prints "POOL_URL=<url>" and serves until its
// standard input closes; then every check that failed is a failure here.
// Run without it (as the test suite does), it only checks the pool's answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client/http_client.h"
#include "kit/sim/registration_authority.h"

using zavivede::sim::RegistrationAuthoritySim;
using zavivede::sim::RegistrationOrder;

namespace {

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

TEST(RegistrationSimServe, ListsTheServersOfAKnownOrderOrServesTheBenchmark) {
  RegistrationAuthoritySim authority("ZU VIRERA", setting("ZV_SERVE_REGISTRATION_APP_KEY", "bench-app-key-1"));
  const std::string password = setting("ZV_SERVE_REGISTRATION_PASSWORD", "bench-password");
  const char* orders = std::getenv("ZV_SERVE_REGISTRATION_ORDERS");
  if (!orders) {
    authority.addOrder("BENCH00000000001 11222333000181", RegistrationOrder{.password = password});
    zavivede::http::HttpClient http;
    auto known = http.send({.url = authority.poolUrl() + "/pool/busca-urls?solicitacao=BENCH00000000001+11222333000181"});
    ASSERT_TRUE(known);
    auto listed = nlohmann::json::parse(known->body);
    EXPECT_EQ(listed["status"], "success");
    EXPECT_EQ(listed["data"]["urls"], nlohmann::json({authority.arUrl(1), authority.arUrl(2)}));
    auto unknown = http.send({.url = authority.poolUrl() + "/pool/busca-urls?solicitacao=OTHER"});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(nlohmann::json::parse(unknown->body)["status"], "error");
    return;
  }
  for (int i = 1, n = std::atoi(orders); i <= n; ++i) {
    authority.addOrder(fmt::format("BENCH{:011d} 11222333000181", i),
                       RegistrationOrder{.password = password, .digitalTermHash = std::string(64, 'b')});
  }
  std::printf("POOL_URL=%s\n", authority.poolUrl().c_str());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  auto problems = authority.problems();
  for (const auto& problem : problems) ADD_FAILURE() << problem;
  std::printf("SUBMISSIONS=%zu\n", authority.submissions().size());
}

}  // namespace
