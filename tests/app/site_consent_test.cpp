// The user's say over the sites that call the agent, through the real agent:
// requests made as a browser's page makes them, the question on a stand-in
// notification server of a session bus of the test's own, the tray read by a
// panel of the test's own, the file of choices in the agent's HOME, and the
// business system the allowed requests reach, simulated on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/codecs.h"
#include "kit/session_bus_fixture.h"
#include "kit/sim/business_system.h"
#include "kit/sim/notification_server.h"
#include "kit/sim/sim_server.h"
#include "kit/agent_process.h"
#include "kit/eventually.h"
#include "kit/locales.h"
#include "kit/private_bus.h"
#include "kit/fake_commands.h"
#include "kit/test_http.h"

namespace site_consent {

namespace zt = zavivede::testing;
namespace sim = zavivede::sim;
using sim::NotificationServer;

const std::string kShop = "https://shop.example";
// A business route whose answer a page reads: its fields name the caller.
const std::string kOrder = "/check-request-certificate?pedido=90210";
const std::string kBearer = "tok-REST-5a7f";

// A page's request as a browser sends it from the site: its origin and page,
// and the Fetch Metadata fields, to the agent's own address and port.
zt::TestRequest pageRequest(const std::string& site, uint16_t agentPort, const std::string& target = kOrder) {
  return {"GET",
          target,
          {{"Host", "127.0.0.1:" + std::to_string(agentPort)},
           {"Origin", site},
           {"Referer", site + "/loja/assinar"},
           {"Sec-Fetch-Site", "cross-site"},
           {"Sec-Fetch-Mode", "cors"},
           {"Sec-Fetch-Dest", "empty"}},
          ""};
}

// The request as bytes, on a connection the agent closes after its answer.
std::string rawRequest(const zt::TestRequest& request) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  return out + "Connection: close\r\n\r\n";
}

// A raw answer taken apart; a chunked body is left as it came.
zt::TestReply parsedAnswer(const std::string& raw) {
  zt::TestReply reply;
  size_t headEnd = raw.find("\r\n\r\n");
  if (raw.size() < 12 || headEnd == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  size_t at = raw.find("\r\n") + 2;
  while (at < headEnd) {
    size_t end = raw.find("\r\n", at);
    std::string line = raw.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t value = line.find_first_not_of(' ', colon + 1);
      reply.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    at = end + 2;
  }
  reply.body = raw.substr(headEnd + 4);
  return reply;
}

// Whether the agent's end of the connection between the two ports has taken
// every byte the kernel holds for it: the agent has read the request's head,
// and its gate has decided or is waiting.
bool agentHasRead(uint16_t agentPort, uint16_t pagePort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned local = 0, localPort = 0, remote = 0, remotePort = 0, state = 0, tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8X:%8X", &local, &localPort, &remote, &remotePort,
                    &state, &tx, &rx) != 7) {
      continue;
    }
    if (localPort == agentPort && remotePort == pagePort) return rx == 0;
  }
  return false;
}

// One page's request on a connection of its own: sent now, its answer read
// when the test wants it.
class PageCall {
 public:
  PageCall(uint16_t agentPort, const zt::TestRequest& request) : agentPort_(agentPort), connection_(agentPort) {
    connection_.sendRaw(rawRequest(request));
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(connection_.nativeHandle(), reinterpret_cast<sockaddr*>(&address), &length);
    ownPort_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }

  // Waits until the agent holds the request (its head read).
  bool held() const {
    return zt::eventually([&] { return agentHasRead(agentPort_, ownPort_); });
  }
  // The whole answer, once the agent closed the connection after it.
  zt::TestReply answer() { return parsedAnswer(connection_.readRaw()); }
  // The page leaves: it shuts its side, as a closed tab's connection ends.
  void leave() { ::shutdown(connection_.nativeHandle(), SHUT_WR); }
  bool closedByAgent() { return connection_.closedByPeer(); }

 private:
  uint16_t agentPort_;
  zt::TestConnection connection_;
  uint16_t ownPort_ = 0;
};

void expectRefused(const zt::TestReply& reply, const std::string& sentence, const std::string& readableBy) {
  EXPECT_EQ(reply.status, 403) << reply.body;
  EXPECT_EQ(reply.body, "403 Forbidden: " + sentence + "\n");
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), readableBy);
}

// A line "allow SITE DATE" (or refuse) in the file of choices.
bool fileHolds(const std::string& text, const std::string& choice, const std::string& site) {
  std::regex line("(^|\n)" + choice + " " + std::regex_replace(site, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                  R"( \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\n)");
  return std::regex_search(text, line);
}

bool sawSignal(const zt::TestPanel& panel, const std::string& member) {
  const auto& seen = panel.signalsSeen();
  return std::find(seen.begin(), seen.end(), member) != seen.end();
}

class SiteConsent : public ::testing::Test {
 protected:
  SiteConsent()
      : business_({"Basic " + zavivede::toBase64("acme@loja-7:k3y-of-the-store"), kBearer}) {}

  // The agent in the test's HOME on the test's bus (or on none), pointed at
  // the simulated business system.
  zt::Agent& start(std::vector<std::string> extra = {}, bool onBus = true) {
    std::vector<std::string> env = std::move(extra);
    if (onBus) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
    for (std::string entry : {"KX_SH_APP_FULL=" + business_.baseUrl(), std::string("KX_SH_APP=acme"),
                              std::string("KX_SH_ID=loja-7"), std::string("KX_SH_KEY=k3y-of-the-store"),
                              "KX_API_BEARER=" + kBearer}) {
      env.push_back(entry);
    }
    agent_ = std::make_unique<zt::Agent>(zt::AgentOptions{.env = env, .home = home_.path()});
    EXPECT_TRUE(agent_->waitListening()) << agent_->process().err();
    return *agent_;
  }
  // Ends the agent as the desktop's session does.
  void stop() {
    agent_->process().signal(SIGTERM);
    EXPECT_EQ(agent_->process().waitExit(), 0) << agent_->process().err();
  }
  zt::Agent& agent() { return *agent_; }
  std::string err() { return agent_->process().err(); }

  NotificationServer& desk(NotificationServer::Options options = {}) {
    desk_ = std::make_unique<NotificationServer>(bus_.address(), std::move(options));
    return *desk_;
  }

  zt::TestReply send(const zt::TestRequest& request) { return zt::httpRequest(agent_->port(), request); }
  zt::TestReply fromPage(const std::string& site) { return send(pageRequest(site, agent_->port())); }
  std::unique_ptr<PageCall> call(const std::string& site) {
    return std::make_unique<PageCall>(agent_->port(), pageRequest(site, agent_->port()));
  }

  std::string choicesPath() const { return home_.path() + "/.config/zavivede/sites"; }
  std::string choices() const { return zt::readFile(choicesPath()); }
  // Requests that reached the business system.
  size_t served() const { return business_.requestsTo("/loja/api-pos-order-detail").size(); }

  // Runs the agent's binary with a command line of the user's, in the same HOME.
  std::string command(const std::vector<std::string>& args) {
    zt::ChildProcess process({.program = ZV_AGENT_BINARY,
                              .args = args,
                              .env = {"HOME=" + home_.path(), "PATH=/usr/bin:/bin"}});
    EXPECT_EQ(process.waitExit(), 0) << process.err();
    return process.out();
  }

  zt::PrivateBus bus_;
  zt::TempDir home_;
  sim::BusinessSystemSim business_;
  std::unique_ptr<NotificationServer> desk_;
  std::unique_ptr<zt::Agent> agent_;
};

// ---- The question and its answer ----

TEST_F(SiteConsent, AnUndecidedSiteWaitsForTheUsersAnswerWhichIsKeptAcrossRestarts) {
  struct Case {
    std::string key;
    std::string site;
    int status;
    std::string body;  // of a refusal
    std::string logged;
  };
  const Case cases[] = {
      {"allow", "https://shop.example", 200, "", "sites: the user allowed https://shop.example\n"},
      {"refuse", "https://other.example", 403, "the user refused this site",
       "sites: the user refused https://other.example\n"},
  };
  NotificationServer& server = desk();
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const size_t servedAtStart = served();
    auto panel = std::make_unique<zt::TestPanel>(bus_);
    panel->becomeWatcher();
    start();
    ASSERT_TRUE(panel->waitFor([&] { return !panel->registrations().empty(); })) << err();
    const std::string service = panel->registrations().at(0);
    ASSERT_TRUE(panel->waitFor([&] { return sawSignal(*panel, "LayoutUpdated 4 0"); })) << err();
    EXPECT_EQ(panel->textProperty(service, "Status"), "Active");

    auto page = call(c.site);
    auto question = server.waitForNotification(++asked);
    ASSERT_TRUE(question) << err();
    EXPECT_EQ(question->appName, "ZaVivede");
    EXPECT_EQ(question->summary, "Allow this site?");
    EXPECT_TRUE(question->body.starts_with(c.site + " wants to use the business system in your name.\n"))
        << question->body;
    EXPECT_EQ(question->actions,
              (std::vector<std::pair<std::string, std::string>>{{"allow", "Allow"}, {"refuse", "Refuse"}}));
    EXPECT_EQ(question->timeout, 0);
    EXPECT_EQ(question->hints["urgency"], "2");
    ASSERT_TRUE(panel->waitFor([&] { return sawSignal(*panel, "NewStatus NeedsAttention"); })) << err();
    EXPECT_EQ(panel->textProperty(service, "Status"), "NeedsAttention");
    EXPECT_EQ(panel->toolTip(service).second, "A site is waiting for your answer: " + c.site);
    ASSERT_TRUE(page->held());
    EXPECT_EQ(served(), servedAtStart) << "nothing goes out while the user is asked";

    server.answer(question->id, c.key);
    zt::TestReply reply = page->answer();
    EXPECT_EQ(reply.status, c.status) << reply.body << err();
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.site);
    EXPECT_EQ(reply.header("Vary"), "Origin");
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "403 Forbidden: " + c.body + "\n");
    }
    ASSERT_TRUE(panel->waitFor([&] { return sawSignal(*panel, "NewStatus Active"); })) << err();
    EXPECT_EQ(panel->textProperty(service, "Status"), "Active");
    EXPECT_TRUE(fileHolds(choices(), c.key, c.site)) << choices();
    EXPECT_TRUE(agent().process().waitForErr(c.logged)) << err();
    EXPECT_NE(err().find("sites: asking the user whether " + c.site + " may act for them (business)\n"),
              std::string::npos)
        << err();

    // Decided: the next request is answered at once, without a question.
    const size_t allowed = c.status == 200 ? 1 : 0;
    EXPECT_EQ(served(), servedAtStart + allowed);
    zt::TestReply again = fromPage(c.site);
    EXPECT_EQ(again.status, c.status) << again.body;
    EXPECT_EQ(served(), servedAtStart + 2 * allowed);
    EXPECT_EQ(server.notifications().size(), asked);

    // An agent started again in the same HOME knows it too.
    panel.reset();
    stop();
    start();
    EXPECT_EQ(fromPage(c.site).status, c.status);
    EXPECT_EQ(served(), servedAtStart + 3 * allowed);
    EXPECT_EQ(server.notifications().size(), asked);
    EXPECT_EQ(err().find("sites: asking"), std::string::npos) << err();
    stop();
  }
}

TEST_F(SiteConsent, TheQuestionSaysWhatTheSiteAsksForAndAnAllowedRequestGoesOnWithItsBody) {
  NotificationServer& server = desk();
  start();
  const uint16_t port = agent().port();
  struct Case {
    std::string site;
    zt::TestRequest request;
    std::string asks;     // the question's first line, after the site
    std::string purpose;  // in the log line
    std::string answer;
    int status;
  };
  auto posted = [&](const std::string& site) {
    zt::TestRequest request = pageRequest(site, port, "/issue-certificate");
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Content-Length", "1");
    return request;
  };
  const Case cases[] = {
      {"https://sign.example", pageRequest("https://sign.example", port, "/list-certificates/LOCAL/session"),
       " wants to use your certificates to sign.\n", "signing", "refuse", 403},
      // Allowed, the step reads the body, sent while the user was asked (one
      // byte that is no request), and refuses it itself.
      {"https://issue.example", posted("https://issue.example"), " wants to issue a new certificate for you.\n",
       "issuance", "allow", 400},
      {"https://buy.example", pageRequest("https://buy.example", port), " wants to use the business system in your "
       "name.\n", "business", "refuse", 403},
  };
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.purpose);
    zt::TestConnection page(port);
    std::string head = rawRequest(c.request);
    page.sendRaw(head);
    auto question = server.waitForNotification(++asked);
    ASSERT_TRUE(question) << err();
    EXPECT_TRUE(question->body.starts_with(c.site + c.asks)) << question->body;
    EXPECT_TRUE(agent().process().waitForErr("sites: asking the user whether " + c.site + " may act for them (" +
                                             c.purpose + ")\n"))
        << err();
    if (c.request.method == "POST") page.sendRaw("{");
    server.answer(question->id, c.answer);
    zt::TestReply reply = parsedAnswer(page.readRaw());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.site);
  }
}

TEST_F(SiteConsent, RequestsOfOneSiteShareOneQuestionAndAPageThatLeavesIsLetGo) {
  NotificationServer& server = desk();
  start();
  // Three pages of one site at once, and a page of another that leaves.
  std::vector<std::unique_ptr<PageCall>> pages;
  for (int i = 0; i < 3; ++i) {
    pages.push_back(call(kShop));
    ASSERT_TRUE(pages.back()->held());
  }
  auto shop = server.waitForNotification(1);
  ASSERT_TRUE(shop) << err();
  auto leaving = call("https://gone.example");
  auto gone = server.waitForNotification(2);
  ASSERT_TRUE(gone) << err();
  EXPECT_NE(gone->body.find("https://gone.example"), std::string::npos) << gone->body;
  ASSERT_TRUE(leaving->held());
  leaving->leave();
  EXPECT_TRUE(leaving->closedByAgent()) << "the agent still holds a page that left";
  EXPECT_EQ(server.notifications().size(), 2u) << "one question for the three pages of the site";
  EXPECT_TRUE(server.closeCalls().empty()) << "the question of the page that left stays for the user";

  server.answer(shop->id, "allow");
  for (auto& page : pages) {
    zt::TestReply reply = page->answer();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), kShop);
  }
  EXPECT_EQ(served(), 3u);

  // The user answers after the page left: the answer is kept, and nothing
  // was sent for the page.
  server.answer(gone->id, "allow");
  EXPECT_TRUE(zt::eventually([&] { return fileHolds(choices(), "allow", "https://gone.example"); })) << choices();
  EXPECT_TRUE(fileHolds(choices(), "allow", kShop)) << choices();
  EXPECT_EQ(served(), 3u);
  EXPECT_EQ(fromPage("https://gone.example").status, 200);
  EXPECT_EQ(server.notifications().size(), 2u);
}

TEST_F(SiteConsent, QuittingWhileTheUserIsAskedTakesTheQuestionAwayAndKeepsNothing) {
  NotificationServer& server = desk();
  start();
  auto page = call(kShop);
  auto question = server.waitForNotification(1);
  ASSERT_TRUE(question) << err();
  ASSERT_TRUE(page->held());
  stop();
  EXPECT_TRUE(server.waitForCloseCalls(1)) << err();
  EXPECT_EQ(server.closeCalls(), std::vector<uint32_t>{question->id});
  EXPECT_EQ(page->answer().status, 0) << "closed without an answer";
  EXPECT_EQ(choices().find(kShop), std::string::npos) << choices();
  EXPECT_EQ(served(), 0u);
}

// ---- The bounds on the questions ----

TEST_F(SiteConsent, AtMostThreeSitesAreAskedAtOnceAndADismissedSiteIsNotAskedAgainAtOnce) {
  NotificationServer& server = desk();
  start();
  const std::vector<std::string> sites = {"https://a.example", "https://b.example", "https://c.example"};
  std::vector<std::unique_ptr<PageCall>> pages;
  std::vector<NotificationServer::Notification> questions;
  for (const std::string& site : sites) {
    pages.push_back(call(site));
    auto question = server.waitForNotification(pages.size());
    ASSERT_TRUE(question) << err();
    questions.push_back(*question);
  }

  // A fourth site is refused at once, without a question.
  expectRefused(fromPage("https://d.example"), "too many sites wait for the user's answer; try again later",
                "https://d.example");
  EXPECT_EQ(server.notifications().size(), 3u);
  EXPECT_TRUE(agent().process().waitForErr("sites: not asking the user about https://d.example: 3 questions are "
                                           "open already\n"))
      << err();

  // The user dismisses the first question: its page is refused, and that
  // site is not asked again right away.
  server.dismiss(questions[0].id);
  expectRefused(pages[0]->answer(), "the user did not say whether this site may act for them", sites[0]);
  ASSERT_TRUE(agent().process().waitForErr("sites: the question about https://a.example was closed without an "
                                           "answer\n"))
      << err();
  expectRefused(fromPage(sites[0]), "the user did not say whether this site may act for them", sites[0]);
  EXPECT_EQ(server.notifications().size(), 3u);
  EXPECT_TRUE(agent().process().waitForErr("checkRequestCertificatePage: refused: the user dismissed its question a "
                                           "moment ago\n"))
      << err();

  // Its place is free: the fourth site is asked now.
  auto fourthPage = call("https://d.example");
  auto asked = server.waitForNotification(4);
  ASSERT_TRUE(asked) << err();
  EXPECT_NE(asked->body.find("https://d.example"), std::string::npos) << asked->body;
  EXPECT_EQ(served(), 0u);
  // Nothing of it was kept.
  EXPECT_EQ(choices().find("a.example"), std::string::npos) << choices();
}

// ---- No way to ask ----

TEST_F(SiteConsent, WithoutAWayToAskTheSiteIsRefusedWithTheCommandThatAllowsIt) {
  struct Case {
    std::string what;
    bool onBus;
    std::optional<std::vector<std::string>> capabilities;  // unset: no notification server
    std::string reason;                                      // in the log line
  };
  const Case cases[] = {
      {"no notification server on the bus", true, std::nullopt, "no notification server on the session bus"},
      {"a server that cannot show actions", true, std::vector<std::string>{"body", "body-markup"},
       "the notification server cannot show actions"},
      {"no session bus at all", false, std::nullopt, "no session bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<NotificationServer> server;
    if (c.capabilities) {
      server = std::make_unique<NotificationServer>(bus_.address(), NotificationServer::Options{*c.capabilities});
    }
    start({}, c.onBus);
    expectRefused(fromPage(kShop),
                  "the agent cannot ask the user about this site; to allow it, run: zavivede --allow " + kShop, kShop);
    ASSERT_TRUE(agent().process().waitForErr("[" + kShop + "] checkRequestCertificatePage: refused: the user cannot "
                                             "be asked: "))
        << err();
    ASSERT_TRUE(agent().process().waitForErr("sites: cannot ask the user about " + kShop + ": ")) << err();
    EXPECT_NE(err().find(c.reason), std::string::npos) << err();
    if (server) {
      EXPECT_TRUE(server->notifications().empty());
    }
    EXPECT_EQ(served(), 0u);
    stop();
  }
}

// ---- Decided without a question ----

TEST_F(SiteConsent, SomeCallersAreRefusedOrServedWithoutAQuestion) {
  NotificationServer& server = desk();
  // A page served by the test itself on 127.0.0.1, which the user allowed
  // under both of its names; and the maker's site.
  sim::SimServer ownPage;
  const std::string ownSite = "http://127.0.0.1:" + std::to_string(ownPage.port());
  const std::string ownByName = "http://localhost:" + std::to_string(ownPage.port());
  std::filesystem::create_directories(home_.path() + "/.config/zavivede");
  zt::writeFile(choicesPath(), "allow " + ownSite + " 2027-01-04T10:00:00Z\nallow " + ownByName + "\n");
  const std::string nobody = "http://127.0.0.1:" + std::to_string(zt::reservePort());
  start({"KX_ALLOWED_ORIGINS=https://loja.example"});
  const std::string host = "127.0.0.1:" + std::to_string(agent().port());

  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields fetch = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}};
  auto with = [&](Fields fields) {
    fields.emplace_back("Host", host);
    fields.insert(fields.end(), fetch.begin(), fetch.end());
    return fields;
  };
  struct Case {
    std::string what;
    Fields fields;
    int status;
    std::string sentence;  // of a refusal
    std::string readableBy;
  };
  const Case cases[] = {
      {"a page whose browser says \"null\"", with({{"Origin", "null"}}), 403,
       "the browser does not say which site is calling", "*"},
      {"a page that sends neither Origin nor Referer", with({}), 403,
       "the browser does not say which site is calling", "*"},
      {"a plain http site", with({{"Origin", "http://shop.example"}}), 403,
       "this site is not secure: only https sites may use the agent", "http://shop.example"},
      {"a page that reached the agent under another name",
       {{"Host", "attacker.test:" + std::to_string(agent().port())}, {"Origin", "https://attacker.test"},
        fetch[0], fetch[1], fetch[2]},
       403, "this agent answers only at 127.0.0.1 and localhost", "*"},
      {"a loopback page nobody serves", with({{"Origin", nobody}}), 403,
       "this page is not served by the user who runs the agent", nobody},
      {"a program of the user's own", {}, 200, "", "*"},
      {"the maker's site", with({{"Origin", "https://loja.example"}}), 200, "", "https://loja.example"},
      {"a loopback page of the user's, allowed", with({{"Origin", ownSite}, {"Referer", ownSite + "/page"}}), 200, "",
       ownSite},
      {"the same page named localhost, allowed", with({{"Origin", ownByName}}), 200, "", ownByName},
  };
  size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zt::TestReply reply = send({"GET", kOrder, c.fields, ""});
    if (c.status == 403) {
      expectRefused(reply, c.sentence, c.readableBy);
    } else {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.readableBy);
      ++served;
    }
    EXPECT_EQ(this->served(), served) << "only what is served reaches the business system";
  }
  EXPECT_TRUE(server.notifications().empty()) << "nobody was asked";
  EXPECT_EQ(err().find("sites: asking"), std::string::npos) << err();
}

// A page's request with fields of its own is preflighted first: a site nobody
// decided about must pass, or it could never be asked.
TEST_F(SiteConsent, APreflightPassesForASecureSiteThatIsNotRefusedAndAsksNothing) {
  NotificationServer& server = desk();
  std::filesystem::create_directories(home_.path() + "/.config/zavivede");
  zt::writeFile(choicesPath(), "refuse https://refused.example 2027-01-04T10:00:00Z\n");
  start({"KX_ALLOWED_ORIGINS=https://loja.example"});
  struct Case {
    std::optional<std::string> origin;
    std::string target;
    std::optional<std::string> permitted;
  };
  const Case cases[] = {
      {"https://new.example", kOrder, "https://new.example"},
      {"https://loja.example", kOrder, "https://loja.example"},
      {"https://refused.example", kOrder, std::nullopt},
      {"http://shop.example", kOrder, std::nullopt},
      {"null", kOrder, std::nullopt},
      {std::nullopt, kOrder, "*"},
      // What is open to every page stays so.
      {"https://refused.example", "/ping", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(a program)") + " " + c.target);
    zt::TestRequest preflight{"OPTIONS", c.target, {{"Access-Control-Request-Method", "GET"}}, ""};
    if (c.origin) {
      preflight.headers.insert(preflight.headers.end(), {{"Host", "127.0.0.1:" + std::to_string(agent().port())},
                                                         {"Origin", *c.origin},
                                                         {"Sec-Fetch-Mode", "cors"},
                                                         {"Access-Control-Request-Headers", "content-type"}});
    }
    zt::TestReply reply = send(preflight);
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.permitted);
    if (c.permitted && *c.permitted != "*") {
      EXPECT_EQ(reply.header("Vary"), "Origin");
    }
  }
  EXPECT_TRUE(server.notifications().empty()) << "a preflight asks the user nothing";
  EXPECT_EQ(served(), 0u);
}

// ---- The file of choices ----

TEST_F(SiteConsent, TheFileTheCommandsAndTheTrayChangeWhatTheRunningAgentDoes) {
  NotificationServer& server = desk();
  zt::TestPanel panel(bus_);
  panel.becomeWatcher();
  start();
  ASSERT_TRUE(panel.waitFor([&] { return !panel.registrations().empty(); })) << err();
  const std::string service = panel.registrations().at(0);

  // A hand edit while the agent runs.
  std::filesystem::create_directories(home_.path() + "/.config/zavivede");
  zt::writeFile(choicesPath(), "# mine\nrefuse " + kShop + "\n");
  expectRefused(fromPage(kShop), "the user refused this site", kShop);

  // The command line, in the same HOME.
  EXPECT_NE(command({"--allow", kShop}).find("Allowed " + kShop), std::string::npos);
  EXPECT_EQ(fromPage(kShop).status, 200);
  EXPECT_TRUE(choices().starts_with("# mine\n")) << choices();
  std::string listed = command({"--sites"});
  EXPECT_NE(listed.find("Sites you allowed:\n  " + kShop + "  "), std::string::npos) << listed;

  // The tray lists it; its line forgets it, and the site is asked again.
  auto sitesMenu = [&] {
    auto [revision, root] = panel.layout(service, "/MenuBar");
    return root.children.back();
  };
  ASSERT_TRUE(panel.waitFor([&] {
    auto menu = sitesMenu();
    return menu.children.size() == 1 && menu.children[0].properties["label"] == "Forget " + kShop;
  })) << err();
  EXPECT_EQ(panel.click(service, "/MenuBar", sitesMenu().children[0].id), "");
  ASSERT_TRUE(agent().process().waitForErr("sites: the user forgot " + kShop + " in the menu\n")) << err();
  auto page = call(kShop);
  auto question = server.waitForNotification(1);
  ASSERT_TRUE(question) << err();
  server.answer(question->id, "allow");
  EXPECT_EQ(page->answer().status, 200);

  // --forget: asked again.
  EXPECT_NE(command({"--forget", kShop}).find("Forgot " + kShop), std::string::npos);
  EXPECT_EQ(choices().find(kShop), std::string::npos) << choices();
  auto again = call(kShop);
  ASSERT_TRUE(server.waitForNotification(2)) << err();
  EXPECT_EQ(served(), 2u);
}

// ---- The log ----

TEST_F(SiteConsent, EveryLineOfAPagesRequestNamesTheSiteAndAProgramsLinesAreAsBefore) {
  desk().answerEveryQuestion("allow");
  // The lines of a whole run of the agent, each stream on its own, with
  // their time stamps left out and the callers' ports made plain.
  struct Lines {
    std::vector<std::string> out, err;
  };
  auto run = [&](const std::function<void()>& requests) {
    start({"KX_SH_HOMOLOGATION=true"});
    // The agent's own lines of its start are all out before any request's.
    EXPECT_TRUE(agent().process().waitForOut("Enabling app...Done!"));
    EXPECT_TRUE(agent().process().waitForErr("tray: no panel shows status icons on this session yet"));
    requests();
    stop();
    Lines lines;
    // The start's text ends without a line feed, so what follows shares
    // its line.
    const std::string started = "Enabling app...Done!";
    std::string out = agent().process().out();
    if (out.starts_with(started)) out.insert(started.size(), "\n");
    for (auto [text, into] : {std::pair{out, &lines.out}, {agent().process().err(), &lines.err}}) {
      std::istringstream stream(text);
      for (std::string line; std::getline(stream, line);) {
        line = std::regex_replace(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "");
        into->push_back(std::regex_replace(line, std::regex(R"(127\.0\.0\.1:\d+)"), "127.0.0.1:PORT"));
      }
    }
    return lines;
  };
  // Served (the page's first one after the question), served again, and
  // cut by the business system, which ends in the frame's own line.
  auto requests = [&](const std::function<zt::TestRequest()>& request) {
    return [&, request] {
      for (int i = 0; i < 2; ++i) EXPECT_EQ(send(request()).status, 200);
      business_.script("/loja/api-pos-order-detail", [](const sim::SimRequest&) {
        sim::SimReply reply;
        reply.drop = true;
        return reply;
      });
      EXPECT_THROW(send(request()), std::exception);
      business_.script("/loja/api-pos-order-detail", nullptr);
    };
  };
  const Lines idle = run([] {});
  const Lines page = run(requests([&] { return pageRequest(kShop, agent().port()); }));
  const Lines program = run(requests([] { return zt::TestRequest{"GET", kOrder, {}, ""}; }));

  const std::string tag = "[" + kShop + "] ";
  const std::string gateLine = tag + "checkRequestCertificatePage: the user allowed the site";
  auto expectTaggedAsTheProgram = [&](const std::vector<std::string>& pageLines,
                                      const std::vector<std::string>& programLines,
                                      const std::vector<std::string>& idleLines) {
    std::vector<std::string> untagged, others;
    for (const std::string& line : pageLines) {
      if (line.starts_with("sites: ")) {
        EXPECT_NE(line.find(kShop), std::string::npos) << line;
      } else if (line.starts_with(tag)) {
        if (line != gateLine) untagged.push_back(line.substr(tag.size()));
      } else {
        others.push_back(line);
      }
    }
    // The page's lines but the agent's own start and end name the site...
    EXPECT_EQ(others, idleLines);
    // ...and are the program's, which name none.
    std::vector<std::string> programsOwn;
    for (const std::string& line : programLines) {
      EXPECT_FALSE(line.starts_with("[")) << line;
      if (std::find(idleLines.begin(), idleLines.end(), line) == idleLines.end()) programsOwn.push_back(line);
    }
    EXPECT_FALSE(programsOwn.empty());
    EXPECT_EQ(untagged, programsOwn);
  };
  {
    SCOPED_TRACE("standard output");
    expectTaggedAsTheProgram(page.out, program.out, idle.out);
  }
  {
    SCOPED_TRACE("standard error");
    expectTaggedAsTheProgram(page.err, program.err, idle.err);
  }
  EXPECT_NE(std::find(page.err.begin(), page.err.end(), gateLine), page.err.end());
}

// ---- In the user's language ----

TEST_F(SiteConsent, InPortugueseTheQuestionAndTheRefusalAreTheUsersWords) {
  if (!zt::isLocaleInstalled("pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 is not installed (scripts/deps.sh makes it)";
  NotificationServer& server = desk();
  start({"LANG=pt_BR.UTF-8"});
  auto page = call(kShop);
  auto question = server.waitForNotification(1);
  ASSERT_TRUE(question) << err();
  EXPECT_EQ(question->summary, "Permitir este site?");
  EXPECT_TRUE(question->body.starts_with(kShop + " quer usar o sistema comercial em seu nome.\n")) << question->body;
  EXPECT_EQ(question->actions,
            (std::vector<std::pair<std::string, std::string>>{{"allow", "Permitir"}, {"refuse", "Recusar"}}));
  server.answer(question->id, "refuse");
  expectRefused(page->answer(), "o usuário recusou este site", kShop);
  // The file is the agent's, in any language; the log speaks the user's.
  EXPECT_TRUE(fileHolds(choices(), "refuse", kShop)) << choices();
  EXPECT_TRUE(agent().process().waitForErr("sites: o usuário recusou " + kShop + "\n")) << err();
}

}  // namespace site_consent
