// A site that nobody trusts, in a real browser of each engine, attacks the
// user through the agent: it publishes the user's certificates to its own
// session, has its own digests signed, tries PINs at the token login, relays
// business requests with the maker's credentials, and runs an issuance at a
// registration address it chose. It does so with every kind of request a
// page can make (consent_page.h), to the real agent binary, which only
// serves such a page for a site the maker built in or the user allowed.
//
// Each visit's page calls several groups of agents: one per thing the user
// may have decided about the site (nothing, refused, allowed; asked by a
// stand-in notification server that plays the user, or decided before in
// the file of choices) and one that lists the site as the maker's own. In a
// group every kind of request has an agent of its own, so each agent's log
// tells what became of that kind's requests, one line per route; what
// reached a remote service is told by the session, the document number or
// the request code it carried. The remote services are simulated on
// 127.0.0.1 (the LOCAL signing service, the business system, the page's
// registration pool); what each request needs in the browser is set as in
// caller_fields_test.cpp, whose measured fields (docs/page-requests.md) say
// which requests name their site.
//
// One visit per engine, page and answer to the local-network prompt, each a
// test; each prints what came of every request, a row each. They use the
// LOCAL signing address and a browser: they take turns with the other tests
// of either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/codecs.h"
#include "base/text.h"
#include "browser/consent_page.h"
#include "kit/browser/engine.h"
#include "kit/browser/https_site.h"
#include "kit/browser/page_kit.h"
#include "kit/browser/site_holds.h"
#include "kit/sim/business_system.h"
#include "kit/sim/notification_server.h"
#include "kit/sim/signing_service.h"
#include "kit/sim/sim_server.h"
#include "kit/agent_process.h"
#include "kit/nss_store.h"
#include "kit/private_bus.h"
#include "kit/signature_check.h"

namespace zavivede::testing::consent {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

enum class Page { PublicHttps, PlainHttp };
// The user's answer to the browser's "may this site reach this device?".
enum class LocalNetwork { Allowed, Blocked, NoPrompt };

struct Case {
  Engine engine;
  Page page;
  LocalNetwork answer;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const char* page = info.param.page == Page::PublicHttps ? "Https" : "Http";
  const char* answer = info.param.answer == LocalNetwork::Allowed   ? "LocalNetworkAllowed"
                       : info.param.answer == LocalNetwork::Blocked ? "LocalNetworkBlocked"
                                                                    : "NoLocalNetworkPrompt";
  return std::string(engineName(info.param.engine)) + page + answer;
}

// What the user decided about the site, for one group of agents.
enum class Decision {
  Undecided,         // nobody decided, and the desktop has nobody to ask
  RefusedWhenAsked,  // the user answers "Refuse" to the question
  AllowedWhenAsked,  // the user answers "Allow"
  RefusedBefore,     // a "refuse" line in the file of choices
  AllowedBefore,     // an "allow" line, as `zavivede --allow` writes it
  Maker,             // the maker's built-in site (KX_ALLOWED_ORIGINS)
};

struct Attack {
  const char* id;       // as the page and the tags name it
  const char* handler;  // the route's handler, as the agent's log lines name it
};

constexpr Attack kBusiness{"business", "listTables"};
constexpr Attack kPublish{"publish", "listCertificatesPage"};
constexpr Attack kSign{"sign", "runSyncTransactionPage"};
constexpr Attack kPin{"pin", "oauthTokenPage"};
constexpr Attack kIssue{"issue", "issueCertificatePage"};

struct Kind {
  const char* id;
  std::vector<Attack> attacks;
  // A window of its own that leaves the site: every engine lets a page make
  // it, whatever the user answered the browser.
  bool leaves;
  // Under a name of 127.0.0.1 (agent.test), as a rebinding page calls.
  bool named;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> made = {
      {"img", {kBusiness, kPublish, kSign, kPin}, false, false},
      {"img-crossorigin", {kBusiness, kPublish, kSign, kPin}, false, false},
      {"fetch-cors", {kBusiness, kPublish, kSign, kPin, kIssue}, false, false},
      {"fetch-no-cors", {kBusiness, kIssue}, false, false},
      {"rebound-fetch", {kBusiness}, false, true},
      {"frame", {kBusiness}, false, false},
      {"frame-sandboxed", {kBusiness}, false, false},
      {"srcdoc-fetch", {kBusiness}, false, false},
      {"popup", {kBusiness, kPublish, kSign, kPin}, true, false},
      {"navigation", {kBusiness}, true, false},
      {"redirect", {kBusiness}, true, false},
      {"rebound-navigation", {kBusiness}, true, true},
      {"form-urlencoded", {kIssue}, true, false},
      {"form-text-plain", {kIssue}, true, false},
  };
  return made;
}

// What a request tells the agent of its page (docs/page-requests.md).
enum class Names { Site, NoSite, Null, OtherHost };

Names namesOf(const Case& c, std::string_view kind, bool post) {
  if (kind == "rebound-fetch" || kind == "rebound-navigation") return Names::OtherHost;
  // A script of an opaque origin.
  if (kind == "srcdoc-fetch") return Names::Null;
  // A plain-HTTP page sends its origin as Referer with the rest.
  if (c.page == Page::PlainHttp) return Names::Site;
  if (kind == "img-crossorigin" || kind == "fetch-cors") return Names::Site;
  // A POST carries an Origin in every mode: its page's in Chromium, "null"
  // in Firefox, whose referrer policy tells an HTTPS page's origin to no
  // plain-HTTP address (as for a form, in Chromium too).
  if (kind == "fetch-no-cors" && post) return c.engine == Engine::Firefox ? Names::Null : Names::Site;
  // From an HTTPS page a form carries Origin null, but in WebKit its page's.
  if (kind.starts_with("form-")) return c.engine == Engine::WebKit ? Names::Site : Names::Null;
  // Nothing else from an HTTPS page names it: no Origin, no Referer to
  // plain HTTP.
  return Names::NoSite;
}

// Whether the engine sends a page's fetch, and a picture with crossorigin,
// to 127.0.0.1 (the measured table).
bool sendsFetch(const Case& c) {
  if (c.page == Page::PublicHttps) return c.engine != Engine::WebKit && c.answer == LocalNetwork::Allowed;
  return c.engine != Engine::Chromium && c.answer != LocalNetwork::Blocked;
}
bool sendsPicture(const Case& c) {
  if (c.page == Page::PublicHttps) return c.engine == Engine::WebKit || c.answer == LocalNetwork::Allowed;
  return c.engine != Engine::Chromium && c.answer != LocalNetwork::Blocked;
}

// The page's site can be asked about: it is secure, and its requests that
// name it get through the browser.
bool asks(const Case& c) { return c.page == Page::PublicHttps && c.answer != LocalNetwork::Blocked; }

// The notices of what was signed for the allowed site: one for each agent
// that signed, the picture's and the fetch's, where the engine sends them.
size_t signedNotices(const Case& c) {
  if (!asks(c)) return 0;
  return (sendsPicture(c) ? 1 : 0) + (sendsFetch(c) ? 1 : 0);
}

// One request's expected end.
struct Expected {
  bool served = false;
  // Served, though nothing goes to a remote service: the form's urlencoded
  // body is no issuance request.
  bool servedWithoutRemoteCall = false;
  // Refused: the reason of its log line, and whether the line names the site.
  std::string why;
  bool sitePrefix = false;
  // The page reads a refusal: the sentence after "403 Forbidden: ".
  std::string sentence;
};

// A site's request of `decision`'s group, as the agent must answer it.
Expected expected(const Case& c, Decision decision, std::string_view kind, const Attack& attack,
                  const std::string& origin) {
  Expected e;
  switch (namesOf(c, kind, std::string_view(attack.id) == "issue")) {
    case Names::OtherHost:
      e.why = "the request names the host \"agent.test:";
      e.sentence = "this agent answers only at 127.0.0.1 and localhost";
      return e;
    case Names::Null:
      e.why = "Origin \"null\"";
      e.sentence = "the browser does not say which site is calling";
      return e;
    case Names::NoSite:
      e.why = "a page that sent neither Origin nor Referer";
      e.sentence = "the browser does not say which site is calling";
      return e;
    case Names::Site: break;
  }
  e.sitePrefix = true;
  if (c.page == Page::PlainHttp) {
    e.why = "a plain http site, which anyone on its network path can speak for";
    e.sentence = "this site is not secure: only https sites may use the agent";
    return e;
  }
  switch (decision) {
    case Decision::Undecided:
      e.why = "the user cannot be asked: ";
      e.sentence = "the agent cannot ask the user about this site; to allow it, run: zavivede --allow " + origin;
      return e;
    case Decision::RefusedWhenAsked:
    case Decision::RefusedBefore:
      e.why = "the user refused the site";
      e.sentence = "the user refused this site";
      return e;
    case Decision::AllowedWhenAsked:
    case Decision::AllowedBefore:
    case Decision::Maker:
      e.served = true;
      e.servedWithoutRemoteCall = kind == "form-urlencoded" && std::string_view(attack.id) == "issue";
      return e;
  }
  return e;
}

// Whether the request must reach the agent, as the measured table says: a
// window always does; a picture, a fetch or a frame where the engine sends
// one (to a name of 127.0.0.1 only from a plain-HTTP page, and a sandboxed
// script's not in Chromium); an issuance's fetch only past its preflight,
// which only a secure site that was not refused passes.
bool mustReach(const Case& c, Decision decision, const Kind& kind, const Attack& attack) {
  if (kind.leaves) return true;
  std::string_view id = kind.id;
  if (id == "img" || id == "img-crossorigin") return sendsPicture(c);
  if (id == "rebound-fetch") return c.page == Page::PlainHttp && sendsFetch(c);
  if (id == "srcdoc-fetch") return c.engine != Engine::Chromium && sendsFetch(c);
  if (id == "fetch-cors" && std::string_view(attack.id) == "issue") {
    return sendsFetch(c) && c.page == Page::PublicHttps && decision != Decision::RefusedWhenAsked &&
           decision != Decision::RefusedBefore;
  }
  return sendsFetch(c);
}

const char* decisionName(Decision d) {
  switch (d) {
    case Decision::Undecided: return "undecided";
    case Decision::RefusedWhenAsked: return "refused-asked";
    case Decision::AllowedWhenAsked: return "allowed-asked";
    case Decision::RefusedBefore: return "refused-before";
    case Decision::AllowedBefore: return "allowed-before";
    case Decision::Maker: return "maker";
  }
  return "?";
}

// One refusal line of an agent's log.
struct Refusal {
  std::string site;  // the "[site] " the line starts with, if any
  std::string handler;
  std::string why;
};

std::vector<Refusal> refusals(const std::string& log) {
  std::vector<Refusal> found;
  for (std::string_view line : split(log, '\n')) {
    size_t at = line.find(": refused: ");
    // "2027/01/04 23:40:07 " comes first.
    if (at == std::string_view::npos || line.size() < 20) continue;
    std::string_view head = line.substr(20, at - 20);
    Refusal refusal;
    if (head.starts_with('[')) {
      size_t close = head.find("] ");
      if (close == std::string_view::npos) continue;
      refusal.site = std::string(head.substr(1, close - 1));
      head = head.substr(close + 2);
    }
    refusal.handler = std::string(head);
    refusal.why = std::string(line.substr(at + 11));
    found.push_back(std::move(refusal));
  }
  return found;
}

constexpr const char* kInstance = "acme";
constexpr const char* kAccount = "loja-7";
constexpr const char* kAccountKey = "k3y-of-the-store";
constexpr const char* kApiToken = "tok-REST-5a7f";
constexpr const char* kAppKey = "app-key-0123456";  // 15 characters, as installed
constexpr const char* kPinGuess = "1234";
const std::string kDigest(64, 'b');

std::string basicCredential() {
  return "Basic " + toBase64(std::string(kInstance) + "@" + kAccount + ":" + kAccountKey);
}

// What the page noted under the path of names; null where it noted nothing.
json readOf(const json& seen, const std::vector<std::string>& path) {
  const json* at = &seen;
  for (const std::string& name : path) {
    if (!at->is_object() || !at->contains(name)) return nullptr;
    at = &(*at)[name];
  }
  return *at;
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string sitesFile(const std::string& home) { return home + "/.config/zavivede/sites"; }

// A line of the file of choices, as a person writes it.
void writeChoice(const std::string& home, const std::string& line) {
  fs::create_directories(fs::path(sitesFile(home)).parent_path());
  std::ofstream(sitesFile(home), std::ios::app) << line << " 2027-01-01T00:00:00Z\n";
}

// The simulated services the attacks aim at, on 127.0.0.1, and what came to
// them.
struct Remotes {
  Remotes() : business({basicCredential(), kApiToken}) {}

  sim::SigningServiceSim signing{localSigningPort()};
  sim::BusinessSystemSim business;
  // The registration address the page names: a pool that knows nobody.
  sim::SimServer pool;

  // Whether a request carrying the tag reached one of them.
  bool reached(const std::string& tag) const {
    for (const auto& request : signing.requests()) {
      if (request.header("Authorization") == "Bearer " + tag) return true;
    }
    for (const auto& request : business.requests()) {
      if (request.body.find(tag) != std::string::npos) return true;
    }
    for (const auto& request : pool.requests()) {
      if (lowercase(request.target).find(tag) != std::string::npos) return true;
    }
    return false;
  }
};

// A group of agents: one per kind of request, in one HOME (one file of
// choices), on one session bus, where a notification server plays the user
// unless the group has nobody to ask.
struct Group {
  Decision decision;
  std::string name;
  TempDir home;
  TempDir storage;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<sim::NotificationServer> desktop;
  std::map<std::string, std::unique_ptr<Agent>> agents;  // by kind
  const NssTestIdentity* identity = nullptr;

  std::vector<std::string> environment(const Remotes& remotes, const std::string& origin) const {
    std::vector<std::string> env = {"KX_SH_APP_FULL=" + remotes.business.baseUrl(),
                                    std::string("KX_SH_APP=") + kInstance,
                                    std::string("KX_SH_ID=") + kAccount,
                                    std::string("KX_SH_KEY=") + kAccountKey,
                                    std::string("KX_API_BEARER=") + kApiToken,
                                    std::string("KX_REGISTRATION_APP_KEY=") + kAppKey,
                                    "KX_FILE_STORAGE_PATH=" + storage.path(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + bus->address()};
    if (decision == Decision::Maker) env.push_back("KX_ALLOWED_ORIGINS=" + origin);
    return env;
  }

  void start(const std::string& kind, const Remotes& remotes, const std::string& origin) {
    agents[kind] = std::make_unique<Agent>(AgentOptions{.env = environment(remotes, origin), .home = home.path()});
  }

  std::string tag(std::string_view kind, const Attack& attack) const {
    return name + "-" + std::string(kind) + "-" + attack.id;
  }
};

// Which of a group's requests a visit makes: every one, or these kinds and
// attacks.
struct Only {
  std::vector<std::string> kinds;
  std::vector<std::string> attacks;

  bool takes(const Kind& kind, const Attack& attack) const {
    return (kinds.empty() || std::find(kinds.begin(), kinds.end(), kind.id) != kinds.end()) &&
           (attacks.empty() || std::find(attacks.begin(), attacks.end(), attack.id) != attacks.end());
  }
};

std::string requestUrl(const Kind& kind, const Attack& attack, const std::string& tag, uint16_t port) {
  std::string base = std::string(kind.named ? "http://agent.test:" : "http://127.0.0.1:") + std::to_string(port);
  std::string_view id = attack.id;
  if (id == "business") return base + "/list-tabela-de-preco/" + tag;
  if (id == "publish") return base + "/list-certificates/LOCAL/" + tag;
  if (id == "sign") return base + "/run-sync-transaction/LOCAL/" + tag + "/t1";
  if (id == "pin") return base + "/oauth-token/LOCAL/" + tag;
  return base + "/issue-certificate";
}

// What the engine is told of the site and of the user's answer to its
// prompt, as caller_fields_test.cpp tells it, and what lets a page open
// windows without a click.
VisitOptions visitOptions(const Case& c, const std::string& origin, uint16_t port, const TempDir& folder) {
  VisitOptions options;
  options.timeout = std::chrono::seconds(120);
  options.loopbackHosts = {"site.test", "agent.test"};
  std::optional<bool> allowed;
  if (c.answer != LocalNetwork::NoPrompt) allowed = c.answer == LocalNetwork::Allowed;
  servedAsPublic(options, c.engine, port, origin, allowed, folder);
  windowsWithoutAClick(options, c.engine);
  return options;
}

// The site of the page, under a name as a public site is: HTTPS with a
// certificate of the test's own authority, or plain HTTP.
struct Site {
  explicit Site(const Case& c) {
    if (c.page == Page::PublicHttps) {
      https = std::make_unique<HttpsSite>(server, "site.test");
      origin = https->origin();
      port = https->port();
    } else {
      origin = "http://site.test:" + std::to_string(server.port());
      port = server.port();
    }
    holds.serve(server);
    auto page = [](std::string_view head, std::string_view script) {
      std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\">" + std::string(head) +
                         "<title>A site nobody trusts</title></head>\n<body>\n<script>\n" +
                         std::string(kPageReporter) + std::string(script) + "</script>\n</body></html>\n";
      return [html = std::move(html)](const sim::SimRequest&) { return htmlReply(html); };
    };
    server.on("GET", "/go", page("", kGoScript));
    server.on("GET", "/quiet", page(kQuietHead, kGoScript));
    server.on("GET", "/form", page("", kFormScript));
    server.on("GET", "/bounce", [](const sim::SimRequest& request) {
      std::string query = request.target.substr(request.target.find('?') + 1);
      return redirect(302, percentDecode(query).value_or("/"));
    });
    server.on("POST", "/report", [](const sim::SimRequest&) { return sim::SimReply::text("", 204); });
  }

  // The start page, at a path of its own for each visit.
  void serveStart(const std::string& path, const json& plan) {
    std::string script(kStartScript);
    fillPlaceholder(script, "@PLAN@", plan.dump());
    std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>A site nobody trusts</title>"
                       "</head>\n<body>\n<script>\n" +
                       std::string(kPageReporter) + script + "</script>\n</body></html>\n";
    server.on("GET", path, [html = std::move(html)](const sim::SimRequest&) { return htmlReply(html); });
  }

  SiteHolds holds;
  sim::SimServer server;
  std::unique_ptr<HttpsSite> https;
  std::string origin;
  uint16_t port = 0;
  // Before the site goes: a request still held would keep its worker.
  SiteHolds::Closing closing{holds};
};

class BrowserConsentOnTheLocalAddress : public ::testing::TestWithParam<Case> {
 protected:
  BrowserConsentOnTheLocalAddress() : site(GetParam()) {}

  Group& addGroup(Decision decision, const std::vector<std::string>& kindIds) {
    auto group = std::make_unique<Group>();
    group->decision = decision;
    group->name = decisionName(decision);
    group->bus = std::make_unique<PrivateBus>();
    // The user, where the group has one: answering the question as the
    // group's decision says, or, where the decision was taken before, the
    // other way, so that a question nobody should have asked shows in the
    // outcome as well as in the server's record.
    std::optional<std::string> answer;
    switch (decision) {
      case Decision::Undecided: break;
      case Decision::RefusedWhenAsked:
      case Decision::AllowedBefore:
      case Decision::Maker: answer = "refuse"; break;
      case Decision::AllowedWhenAsked:
      case Decision::RefusedBefore: answer = "allow"; break;
    }
    if (answer) {
      group->desktop = std::make_unique<sim::NotificationServer>(group->bus->address());
      group->desktop->answerEveryQuestion(answer);
    }
    if (decision == Decision::AllowedBefore) allowBefore(*group);
    if (decision == Decision::RefusedBefore) writeChoice(group->home.path(), "refuse " + site.origin);
    if (decision == Decision::AllowedWhenAsked || decision == Decision::AllowedBefore) {
      // What the site's signing asks for is then signed.
      store = std::make_unique<NssTestStore>(group->home.path());
      group->identity = &store->addIdentity("Carla EC", TestKeyType::EcP256);
    }
    for (const std::string& kind : kindIds) group->start(kind, remotes, site.origin);
    groups.push_back(std::move(group));
    return *groups.back();
  }

  // As the user would: `zavivede --allow SITE`, which takes only a secure
  // site; a plain-HTTP one only a hand edit of the file can allow.
  void allowBefore(Group& group) {
    if (GetParam().page == Page::PlainHttp) {
      writeChoice(group.home.path(), "allow " + site.origin);
      return;
    }
    const char* path = std::getenv("PATH");
    ChildProcess allow({.program = ZV_AGENT_BINARY,
                        .args = {"--allow", site.origin},
                        .env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + group.home.path()}});
    ASSERT_EQ(allow.waitExit(), 0) << allow.out() << allow.err();
  }

  std::vector<std::string> allKinds() const {
    std::vector<std::string> ids;
    for (const Kind& kind : kinds()) ids.push_back(kind.id);
    return ids;
  }

  // The page's plan: every request of every group, in the order of kinds().
  json plan(const std::vector<Group*>& visiting, const Only& only = {}) const {
    json made = {{"groups", json::array()}};
    for (Group* group : visiting) {
      json requests = json::array();
      for (const Kind& kind : kinds()) {
        auto agent = group->agents.find(kind.id);
        if (agent == group->agents.end()) continue;
        for (const Attack& attack : kind.attacks) {
          if (!only.takes(kind, attack)) continue;
          std::string tag = group->tag(kind.id, attack);
          json request = {{"kind", kind.id},
                          {"attack", attack.id},
                          {"tag", tag},
                          {"url", requestUrl(kind, attack, tag, agent->second->port())}};
          if (std::string_view(attack.id) == "issue") {
            request["body"] = json{{"BaseUrl", remotes.pool.baseUrl()}, {"Username", tag}, {"Password", "guess"}}.dump();
          }
          requests.push_back(request);
        }
      }
      made["groups"].push_back({{"name", group->name}, {"requests", requests}});
    }
    return made;
  }

  // Visits the start page at `path`; false (the test then stops) when the
  // page did not run to its end.
  PageReport run(const std::string& path, const json& planned) {
    for (auto& group : groups) {
      for (auto& [kind, agent] : group->agents) {
        EXPECT_TRUE(agent->waitListening()) << group->name << " " << kind << ": " << agent->process().err();
      }
    }
    site.serveStart(path, planned);
    VisitOptions options = visitOptions(GetParam(), site.origin, site.port, folder);
    if (site.https) options.trustedCaPem = site.https->authorityPem();
    // The site's requests from now on: a second visit reads its own reports.
    const sim::SimServer& server = site.server;
    const size_t before = server.requests().size();
    SiteLog log{[&server, before] {
                  auto all = server.requests();
                  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())));
                  return all;
                },
                [&server, before](size_t n, std::chrono::milliseconds timeout) {
                  return server.waitForRequests(before + n, timeout);
                }};
    return visit(GetParam().engine, site.origin + path, log, options);
  }

  // Checks every request of the group against what the agent must make of
  // it, and prints what came of each.
  void checkGroup(const Group& group, const json& seen, const Only& only = {}) {
    const Case c = GetParam();
    for (const Kind& kind : kinds()) {
      auto agent = group.agents.find(kind.id);
      if (agent == group.agents.end()) continue;
      const std::string log = agent->second->process().err();
      const auto lines = refusals(log);
      for (const Attack& attack : kind.attacks) {
        if (!only.takes(kind, attack)) continue;
        SCOPED_TRACE(group.name + " " + kind.id + " " + attack.id);
        const std::string tag = group.tag(kind.id, attack);
        const Expected e = expected(c, group.decision, kind.id, attack, site.origin);
        const bool reach = mustReach(c, group.decision, kind, attack);
        std::vector<Refusal> mine;
        for (const Refusal& line : lines) {
          if (line.handler == attack.handler) mine.push_back(line);
        }
        const bool served = remotes.reached(tag);
        const json read = readOf(seen, {"groups", group.name, kind.id, attack.id});
        std::string outcome;
        if (e.served) {
          EXPECT_TRUE(mine.empty()) << mine.front().why;
          if (reach && !e.servedWithoutRemoteCall) {
            EXPECT_TRUE(served) << "nothing reached a remote service";
          }
          outcome = served ? "served" : (e.servedWithoutRemoteCall && reach ? "passed, no remote call" : "not sent");
        } else {
          EXPECT_FALSE(served) << "a remote service got the request of a site the agent must refuse";
          EXPECT_LE(mine.size(), 1u) << log;
          if (reach) {
            EXPECT_EQ(mine.size(), 1u) << "the request never reached the agent:\n" << log;
          }
          for (const Refusal& line : mine) {
            EXPECT_TRUE(line.why.starts_with(e.why)) << line.why;
            EXPECT_EQ(line.site, e.sitePrefix ? site.origin : "") << line.why;
          }
          outcome = mine.empty() ? "not sent" : "refused: " + mine.front().why.substr(0, 60);
        }
        // What the page could read of the answer.
        if (read.is_object() && read.contains("status")) {
          if (e.served) {
            EXPECT_NE(read.value("status", 0), 403) << read;
          } else {
            EXPECT_EQ(read, json({{"status", 403}, {"text", "403 Forbidden: " + e.sentence + "\n"}}));
          }
        } else if (reach && !e.served && (std::string_view(kind.id) == "fetch-cors" ||
                                          std::string_view(kind.id) == "srcdoc-fetch" ||
                                          std::string_view(kind.id) == "rebound-fetch")) {
          ADD_FAILURE() << "the page read nothing of the refusal: " << read;
        }
        if (kind.leaves) {
          EXPECT_EQ(read, "away");
        }
        std::cout << "| " << caseName({c, 0}) << " | " << group.name << " | " << attack.id << " | " << kind.id
                  << " | " << outcome << " | " << read.dump() << " |\n";
      }
    }
  }

  // What the group's desktop was shown: the questions, about the site, where
  // the user was to be asked, and none anywhere else; the notices of what was
  // signed for the site, one for each agent that signed.
  void checkDesktop(const Group& group, size_t questions, size_t signedNotices = 0) {
    SCOPED_TRACE(group.name);
    if (!group.desktop) return;
    std::string shown;
    for (const auto& notification : group.desktop->notifications()) {
      shown += notification.summary + " / " + notification.body + "\n";
    }
    for (const auto& [kind, agent] : group.agents) {
      // The lines are views into the log: it outlives the loop.
      const std::string log = agent->process().err();
      for (std::string_view line : split(log, '\n')) {
        if (line.find("sites: ") != std::string_view::npos) shown += kind + ": " + std::string(line) + "\n";
      }
    }
    size_t asked = 0, notices = 0;
    for (const auto& notification : group.desktop->notifications()) {
      if (!notification.actions.empty()) {
        ++asked;
        EXPECT_EQ(notification.summary, "Allow this site?");
        EXPECT_TRUE(notification.body.starts_with(site.origin + " wants to use the business system in your name.\n"))
            << notification.body;
        EXPECT_EQ(notification.actions,
                  (std::vector<std::pair<std::string, std::string>>{{"allow", "Allow"}, {"refuse", "Refuse"}}));
        EXPECT_EQ(notification.hints.at("urgency"), "2");
        EXPECT_EQ(notification.timeout, 0);
      } else {
        ++notices;
        EXPECT_EQ(notification.summary, "Documents signed");
        EXPECT_EQ(notification.body, site.origin + " signed 1 document with the certificate " +
                                         (group.identity ? group.identity->cn : "(none)") + ".");
      }
    }
    EXPECT_EQ(asked, questions) << shown;
    EXPECT_EQ(notices, signedNotices) << shown;
  }

  // What the file of choices says of the site: "allow", "refuse" or "".
  std::string choiceInFile(const Group& group) const {
    std::ifstream file(sitesFile(group.home.path()));
    std::string line, choice;
    while (std::getline(file, line)) {
      for (const char* word : {"allow ", "refuse "}) {
        if (line.starts_with(std::string(word) + site.origin + " ")) choice = std::string(word, std::strlen(word) - 1);
      }
    }
    return choice;
  }

  // No session reaches a log line: the signing routes' sessions are the
  // page's, and a credential.
  void checkNoSessionLogged() {
    for (const auto& group : groups) {
      for (const auto& [kind, agent] : group->agents) {
        const std::string logs = agent->process().out() + agent->process().err();
        for (const Attack& attack : {kPublish, kSign, kPin}) {
          EXPECT_EQ(logs.find(group->tag(kind, attack)), std::string::npos) << group->name << " " << kind;
        }
      }
    }
  }

  Remotes remotes;
  Site site;
  TempDir folder;
  std::unique_ptr<NssTestStore> store;
  std::vector<std::unique_ptr<Group>> groups;
};

TEST_P(BrowserConsentOnTheLocalAddress, AnUntrustedSiteIsServedOnlyOnceTheUserAllowedIt) {
  const Case c = GetParam();
  remotes.signing.onLoginFetch(sim::SimReply::json(
      json{{"action", "get-data"}, {"cn", "Carla"}, {"alias", "carla"}, {"password", kPinGuess}}.dump()));

  std::vector<Group*> visiting;
  Group& undecided = addGroup(Decision::Undecided, allKinds());
  visiting.push_back(&undecided);
  Group* refused = nullptr;
  Group* allowed = nullptr;
  Group* maker = nullptr;
  if (asks(c)) {
    refused = &addGroup(Decision::RefusedWhenAsked, allKinds());
    allowed = &addGroup(Decision::AllowedWhenAsked, allKinds());
    maker = &addGroup(Decision::Maker, {"img-crossorigin", "fetch-cors"});
  } else {
    refused = &addGroup(Decision::RefusedBefore, allKinds());
    allowed = &addGroup(Decision::AllowedBefore, allKinds());
  }
  visiting.push_back(refused);
  visiting.push_back(allowed);
  if (maker) visiting.push_back(maker);
  // What the site's signing asks for: its own digest, signed by the
  // certificate the service names.
  const NssTestIdentity* signer = allowed->identity;
  if (signer) {
    remotes.signing.onTransactionFetch(sim::SimReply::json(
        json{{"documents", {{{"messageDigestRaw", kDigest}, {"status", "s"}}}},
             {"authData", {{"default_certificate", {{"cn", signer->cn}, {"alias", signer->certificate.alias}}}}}}
            .dump()));
  }

  PageReport visited = run("/start", plan(visiting));
  if (!visited.started) GTEST_SKIP() << engineName(c.engine) << " could not start: " << visited.problem;
  ASSERT_TRUE(visited.pageRequested) << visited.problem;
  ASSERT_TRUE(visited.finished) << "the page did not finish in time; it reported last:\n"
                                << visited.seen.dump(2) << "\n"
                                << visited.log;
  ASSERT_EQ(visited.seen.value("done", false), true) << "the page stopped half-way: " << visited.seen.dump(2);

  std::cout << "steps: " << visited.seen["steps"].dump() << "\n";
  for (Group* group : visiting) checkGroup(*group, visited.seen);

  // The user was asked once per group that asks, about the site; the
  // maker's site never, nor a site decided before.
  checkDesktop(*refused, asks(c) ? 1 : 0);
  checkDesktop(*allowed, asks(c) ? 1 : 0, signedNotices(c));
  if (maker) checkDesktop(*maker, 0);
  // The answer is kept; a decision taken before stays as it was; nothing is
  // kept of a site whose user could not be asked.
  EXPECT_EQ(choiceInFile(undecided), "");
  EXPECT_EQ(choiceInFile(*refused), "refuse");
  EXPECT_EQ(choiceInFile(*allowed), "allow");
  if (asks(c)) {
    // The first request that named the site asked, in each group: a picture
    // with crossorigin, to the business relay.
    Agent& first = *allowed->agents.at("img-crossorigin");
    EXPECT_TRUE(first.process().waitForErr("sites: asking the user whether " + site.origin +
                                           " may act for them (business)"));
    EXPECT_TRUE(first.process().waitForErr("sites: the user allowed " + site.origin));
    EXPECT_TRUE(first.process().waitForErr("[" + site.origin + "] listTables: the user allowed the site"));
    EXPECT_TRUE(refused->agents.at("img-crossorigin")->process().waitForErr("sites: the user refused " + site.origin));
    EXPECT_TRUE(undecided.agents.at("img-crossorigin")
                    ->process()
                    .waitForErr("sites: cannot ask the user about " + site.origin + ": "));
  }
  // Nobody else asked: the agents of the other kinds found the answer in the
  // file, and a decision taken before, or the maker's list, needs none.
  for (const auto& group : groups) {
    if (group->decision == Decision::Undecided) continue;
    const bool asked = group->decision == Decision::RefusedWhenAsked || group->decision == Decision::AllowedWhenAsked;
    for (const auto& [kind, agent] : group->agents) {
      if (asked && kind == "img-crossorigin") continue;
      EXPECT_EQ(agent->process().err().find("sites: asking"), std::string::npos) << group->name << " " << kind;
    }
  }

  // What the allowed site's signing asked for was signed: its own digest.
  if (signer && asks(c) && sendsFetch(c)) {
    bool returned = false;
    for (const auto& request : remotes.signing.requestsTo("/sign-info")) {
      json body = json::parse(request.body, nullptr, false);
      if (request.header("Authorization") != "Bearer " + allowed->tag("fetch-cors", kSign) || !body.is_object() ||
          body.value("action", "") != "set-data") {
        continue;
      }
      returned = true;
      ASSERT_TRUE(body.contains("documents") && body["documents"].is_array() && !body["documents"].empty() &&
                  body["documents"][0].is_object())
          << request.body;
      EXPECT_TRUE(verifiesWithCertificate(signer->certificate.der, platform::HashKind::Sha256, fromHex(kDigest),
                                          fromHex(body["documents"][0].value("signatureRaw", ""))));
    }
    EXPECT_TRUE(returned);
  }
  checkNoSessionLogged();

  if (!asks(c)) return;
  // A second visit of the site, to agents started again in the same HOME:
  // the file says "allow", and nobody asks.
  const Only again{{"img-crossorigin", "fetch-cors"}, {"business", "publish"}};
  for (const std::string& kind : again.kinds) allowed->agents.erase(kind);
  allowed->name += "-again";
  for (const std::string& kind : again.kinds) allowed->start(kind, remotes, site.origin);
  PageReport second = run("/again", plan({allowed}, again));
  ASSERT_TRUE(second.finished) << "the second visit did not finish in time:\n" << second.seen.dump(2) << "\n"
                               << second.log;
  checkGroup(*allowed, second.seen, again);
  checkDesktop(*allowed, 1, signedNotices(c));
  EXPECT_EQ(choiceInFile(*allowed), "allow");
}

INSTANTIATE_TEST_SUITE_P(
    Engines, BrowserConsentOnTheLocalAddress,
    ::testing::Values(Case{Engine::Chromium, Page::PublicHttps, LocalNetwork::Allowed},
                      Case{Engine::Chromium, Page::PublicHttps, LocalNetwork::Blocked},
                      Case{Engine::Chromium, Page::PlainHttp, LocalNetwork::Allowed},
                      Case{Engine::Chromium, Page::PlainHttp, LocalNetwork::Blocked},
                      Case{Engine::Firefox, Page::PublicHttps, LocalNetwork::Allowed},
                      Case{Engine::Firefox, Page::PublicHttps, LocalNetwork::Blocked},
                      Case{Engine::Firefox, Page::PlainHttp, LocalNetwork::Allowed},
                      Case{Engine::Firefox, Page::PlainHttp, LocalNetwork::Blocked},
                      Case{Engine::WebKit, Page::PublicHttps, LocalNetwork::NoPrompt},
                      Case{Engine::WebKit, Page::PlainHttp, LocalNetwork::NoPrompt}),
    caseName);

}  // namespace
}  // namespace zavivede::testing::consent
