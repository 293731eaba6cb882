// What each engine tells the agent of the page that calls it. A page of a
// public site, HTTPS with the user's local-network answer either way, or
// plain HTTP, makes every kind of request a page can make
// (caller_fields_page.h) to a stand-in of the agent, which records each
// request's head.
//
// A request with no Origin, no Referer and no Sec-Fetch-* field looks like
// one of a program of the user's own. Every engine sends a page's request in
// that shape, but only to an address of the agent the page wrote as a name
// that is not "localhost" (a public name may stand for 127.0.0.1): an engine
// sends the Sec-Fetch-* fields only to an address it trusts as this
// device's, and the Host then carries the name. What every test here
// asserts, whatever else an engine's version changes: no request of a page
// has a program's shape, all three fields missing and the Host the agent's
// own address. Each test also prints the fields it saw, as
// docs/page-requests.md gives them.
//
// The stand-in is no agent: a SimServer on a private port that answers a
// picture or a fetch with the agent's picture (and "*" for CORS), a frame
// with a small page, and a navigation with a redirect back to the site.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/codecs.h"
#include "base/text.h"
#include "browser/caller_fields_page.h"
#include "kit/browser/engine.h"
#include "kit/browser/https_site.h"
#include "kit/browser/page_kit.h"
#include "kit/browser/site_holds.h"
#include "http/server/reply.h"
#include "kit/sim/sim_server.h"
#include "kit/agent_process.h"

namespace zavivede::testing::caller_fields {
namespace {

using json = nlohmann::json;

enum class Page { PublicHttps, PlainHttp };
// The user's answer to "may this site reach this device?".
enum class Permission { Granted, Refused, NotAsked };

struct Case {
  Engine engine;
  Page page;
  Permission permission;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const char* page = info.param.page == Page::PublicHttps ? "Https" : "Http";
  const char* permission = info.param.permission == Permission::Granted   ? "Granted"
                           : info.param.permission == Permission::Refused ? "Refused"
                                                                          : "NoPermissionToAsk";
  return std::string(engineName(info.param.engine)) + page + permission;
}

// The agent's own check-mark picture.
std::string agentPicture() {
  std::string_view url = http::picture;
  auto bytes = fromBase64(url.substr(url.find(',') + 1));
  return bytes ? *bytes : std::string();
}

// The stand-in of the agent: answers as the agent would for what a page
// asks, and records every request.
class StandIn {
 public:
  // `site` is the page's origin, where navigations are sent back.
  explicit StandIn(std::string site) : site_(std::move(site)) {
    server_.otherwise([this](const sim::SimRequest& request) { return answer(request); });
  }

  uint16_t port() const { return server_.port(); }
  std::vector<sim::SimRequest> requests() const { return server_.requests(); }

 private:
  sim::SimReply answer(const sim::SimRequest& request) const {
    const std::string& path = request.path;
    if (request.method == "OPTIONS") {
      // No kind here needs a preflight; one would be recorded, and answered
      // as the agent answers one.
      sim::SimReply reply;
      reply.status = 204;
      reply.headers = {{"Access-Control-Allow-Origin", "*"},
                       {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
                       {"Access-Control-Allow-Private-Network", "true"}};
      return reply;
    }
    if (path.starts_with("/img") || path.starts_with("/fetch") || path == "/sandboxed-script-fetch") {
      sim::SimReply reply;
      reply.headers = {{"Content-Type", "image/jpg"}, {"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}};
      reply.body = picture_;
      return reply;
    }
    if (path.starts_with("/frame")) return htmlReply("<!doctype html>\n<p>agent</p>\n");
    if (path == "/popup") return redirect(302, site_ + "/landed");
    if (path.starts_with("/navigation") || path.starts_with("/form")) {
      return redirect(303, site_ + "/step?after=" + path.substr(1));
    }
    sim::SimReply notFound;
    notFound.status = 404;
    return notFound;
  }

  const std::string site_;
  const std::string picture_ = agentPicture();
  sim::SimServer server_;
};

// What the engine is told of the site and of the user's answer, as
// public_page_test.cpp tells it; and what lets a page open a window without
// the user's click, which a headless run cannot give.
VisitOptions visitOptions(const Case& c, const std::string& origin, uint16_t port, const TempDir& folder) {
  VisitOptions options;
  options.timeout = std::chrono::seconds(60);
  options.loopbackHosts = {"site.test", "agent.test", "localhost"};
  std::optional<bool> allowed;
  if (c.permission != Permission::NotAsked) allowed = c.permission == Permission::Granted;
  servedAsPublic(options, c.engine, port, origin, allowed, folder);
  windowsWithoutAClick(options, c.engine);
  return options;
}

bool isFetchMetadata(std::string_view name) {
  constexpr std::string_view kPrefix = "sec-fetch-";
  return name.size() > kPrefix.size() && equalsIgnoringCase(name.substr(0, kPrefix.size()), kPrefix);
}

// What only a page's request carries: a program of the user's own sends
// none of them.
bool carriesPageFields(const sim::SimRequest& request) {
  if (request.header("Origin") || request.header("Referer")) return true;
  for (const auto& [name, value] : request.headers) {
    if (isFetchMetadata(name)) return true;
  }
  return false;
}

std::string head(const sim::SimRequest& request) {
  std::string text = request.method + " " + request.target + "\n";
  for (const auto& [name, value] : request.headers) text += "  " + name + ": " + value + "\n";
  return text;
}

// One cell of the measured table: Origin / Referer / Sec-Fetch-Site, -Mode,
// -Dest, -User / Host, with the page's origin and the ports written as such.
std::string cell(const sim::SimRequest& request, const std::string& origin, uint16_t agentPort) {
  auto field = [&](std::string_view name) { return request.header(name).value_or("—"); };
  std::string from = field("Origin");
  if (from == origin) from = "page";
  std::string referer = field("Referer");
  if (referer == origin + "/") {
    referer = "origin";
  } else if (referer.starts_with(origin + "/")) {
    referer = "full";
  }
  std::string host = field("Host");
  const std::string port = ":" + std::to_string(agentPort);
  if (host.ends_with(port)) host = host.substr(0, host.size() - port.size()) + ":port";
  return from + " / " + referer + " / " + field("Sec-Fetch-Site") + ", " + field("Sec-Fetch-Mode") + ", " +
         field("Sec-Fetch-Dest") + ", " + field("Sec-Fetch-User") + " / " + host;
}

class BrowserCallerFields : public ::testing::TestWithParam<Case> {};

TEST_P(BrowserCallerFields, NoRequestOfAPageLooksLikeAProgramsOwn) {
  const Case c = GetParam();
  TempDir folder;
  SiteHolds holds;
  sim::SimServer site;
  std::unique_ptr<HttpsSite> https;
  VisitOptions options;
  std::string origin;
  // Both pages are under a name, as a public site's are: an engine may tell
  // two origins of one address for the same site.
  if (c.page == Page::PublicHttps) {
    https = std::make_unique<HttpsSite>(site, "site.test");
    origin = https->origin();
    options = visitOptions(c, origin, https->port(), folder);
    options.trustedCaPem = https->authorityPem();
  } else {
    origin = "http://site.test:" + std::to_string(site.port());
    options = visitOptions(c, origin, site.port(), folder);
  }
  StandIn agent(origin);

  auto page = [&agent](std::string_view head, std::string_view script) {
    std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\">" + std::string(head) +
                       "<title>Caller fields</title></head>\n<body>\n<script>\n" + std::string(kPageReporter) +
                       std::string(kSiteScript) + std::string(script) + "</script>\n</body></html>\n";
    fillPlaceholder(html, "@AGENT@", "http://127.0.0.1:" + std::to_string(agent.port()));
    fillPlaceholder(html, "@LOCAL_AGENT@", "http://localhost:" + std::to_string(agent.port()));
    fillPlaceholder(html, "@NAMED_AGENT@", "http://agent.test:" + std::to_string(agent.port()));
    fillPlaceholder(html, "@SHORT_AGENT@", "http://127.1:" + std::to_string(agent.port()));
    return [html = std::move(html)](const sim::SimRequest&) { return htmlReply(html); };
  };
  // The page is not at "/", so that a Referer that is the page's whole
  // address differs from one that is its origin only.
  site.on("GET", "/start", page("", kStartScript));
  site.on("GET", "/step", page("", kStepScript));
  site.on("GET", "/quiet", page(kQuietHead, kQuietScript));
  site.on("GET", "/landed", page("", kLandedScript));
  site.on("GET", "/bounce", [port = agent.port()](const sim::SimRequest&) {
    return redirect(302, "http://127.0.0.1:" + std::to_string(port) + "/navigation-redirected");
  });
  holds.serve(site);
  site.on("POST", "/report", [](const sim::SimRequest&) { return sim::SimReply::text("", 204); });
  // Before the site goes: a request still held would keep its worker.
  SiteHolds::Closing closing{holds};

  PageReport visited = visit(c.engine, origin + "/start?from=a-page", site, options);
  if (!visited.started) GTEST_SKIP() << engineName(c.engine) << " could not start: " << visited.problem;
  ASSERT_TRUE(visited.finished) << "the page did not finish in time; it reported last:\n"
                                << visited.seen.dump(2) << "\n"
                                << visited.log;
  ASSERT_EQ(visited.seen.value("done", false), true) << "the page stopped half-way: " << visited.seen.dump(2);

  const auto requests = agent.requests();
  // A page's request without the fields is one to the agent under a name of
  // 127.0.0.1 (agent.test here, any public name in the world), which its Host
  // says; a program calling the agent's address writes that address.
  const std::string named = "agent.test:" + std::to_string(agent.port());
  for (const auto& request : requests) {
    if (carriesPageFields(request)) continue;
    EXPECT_EQ(request.header("Host").value_or(""), named) << "a page's request with a program's shape:\n"
                                                          << head(request);
  }
  // The table, for docs/page-requests.md; and the navigations, which every
  // engine lets through whatever the user answered, so no visit passes on a
  // stand-in that nothing reached.
  std::cout << "| " << caseName({c, 0}) << " | |\n";
  for (const RequestKind& kind : kRequestKinds) {
    std::vector<const sim::SimRequest*> got;
    for (const auto& request : requests) {
      if (request.path == kind.path) got.push_back(&request);
    }
    if (kind.navigates) {
      EXPECT_FALSE(got.empty()) << kind.path << " never reached the stand-in";
    }
    std::string measured = got.empty() ? "not sent" : cell(*got.front(), origin, agent.port());
    if (got.size() > 1) measured += " (" + std::to_string(got.size()) + " requests)";
    std::cout << "| " << kind.label << " | " << measured << " |\n";
  }
  for (const auto& request : requests) {
    bool known = false;
    for (const RequestKind& kind : kRequestKinds) known = known || request.path == kind.path;
    if (!known) std::cout << "also: " << head(request);
    if (!carriesPageFields(request)) std::cout << "without Origin, Referer or Sec-Fetch-*: " << head(request);
  }
  std::cout << "the page saw: " << visited.seen.dump() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Engines, BrowserCallerFields,
                         ::testing::Values(Case{Engine::Chromium, Page::PublicHttps, Permission::Granted},
                                           Case{Engine::Chromium, Page::PublicHttps, Permission::Refused},
                                           Case{Engine::Chromium, Page::PlainHttp, Permission::Granted},
                                           Case{Engine::Firefox, Page::PublicHttps, Permission::Granted},
                                           Case{Engine::Firefox, Page::PublicHttps, Permission::Refused},
                                           Case{Engine::Firefox, Page::PlainHttp, Permission::Granted},
                                           Case{Engine::WebKit, Page::PublicHttps, Permission::NotAsked},
                                           Case{Engine::WebKit, Page::PlainHttp, Permission::NotAsked}),
                         caseName);

}  // namespace
}  // namespace zavivede::testing::caller_fields
