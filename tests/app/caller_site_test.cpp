// Who calls a route that acts for the user, as the request's fields tell.
#include <gtest/gtest.h>

#include "app/caller_site.h"

namespace {

using zavivede::Caller;
using zavivede::callerOf;
using zavivede::namesTheAgent;

TEST(CallerSite, APageIsNamedByItsOriginElseItsReferer) {
  using Kind = Caller::Kind;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    Kind kind;
    std::string site;
  } cases[] = {
      {{{"Origin", "https://app.example"}}, Kind::Page, "https://app.example"},
      {{{"Origin", "https://App.Example:443"}, {"Sec-Fetch-Site", "cross-site"}}, Kind::Page, "https://app.example"},
      // The Origin wins over a Referer of another site.
      {{{"Origin", "https://evil.example"}, {"Referer", "https://app.example/"}}, Kind::Page, "https://evil.example"},
      {{{"Referer", "https://app.example:8443/a/b?c#d"}}, Kind::Page, "https://app.example:8443"},
      {{{"Referer", "https://user:pw@app.example/x"}}, Kind::Page, "https://app.example"},
      // Sandboxed frames, data: pages and some redirects.
      {{{"Origin", "null"}}, Kind::Unknown, ""},
      {{{"Origin", "null"}, {"Referer", "https://app.example/"}}, Kind::Unknown, ""},
      {{{"Referer", "not a url"}}, Kind::Unknown, ""},
      // A page with referrerpolicy=no-referrer still carries its fetch fields.
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, Kind::Unknown, ""},
      {{{"sec-fetch-dest", "image"}}, Kind::Unknown, ""},
      // None of a page's fields: a program of the user's own.
      {{}, Kind::Program, ""},
      {{{"User-Agent", "curl/7.88.1"}, {"Sec-Fetch", "x"}}, Kind::Program, ""},
  };
  for (const auto& c : cases) {
    zavivede::http::Request request;
    std::string shown;
    for (const auto& [name, value] : c.headers) {
      request.headers.add(name, value);
      shown += name + ": " + value + "; ";
    }
    Caller caller = callerOf(request);
    EXPECT_EQ(caller.kind, c.kind) << shown;
    if (c.kind == Kind::Page) EXPECT_EQ(caller.site.text(), c.site) << shown;
    if (c.kind == Kind::Unknown) EXPECT_FALSE(caller.why.empty()) << shown;
  }
}

TEST(CallerSite, OnlyTheAgentsOwnNamesAndPortAreItsHost) {
  struct Case {
    const char* host;
    bool agent;
  } cases[] = {
      {"127.0.0.1:10000", true},  {"localhost:10000", true},    {"LOCALHOST:10000", true},
      {"[::1]:10000", true},      {"127.0.0.1", true},          {"localhost", true},
      {"127.0.0.1:10001", false}, {"attacker.test:10000", false}, {"127.0.0.2:10000", false},
      {"127.0.0.1.nip.io:10000", false}, {"localhost.:10000", false}, {"[::1]x:10000", false},
      {"127.0.0.1:+10000", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesTheAgent(c.host, 10000), c.agent) << c.host;
}

}  // namespace
