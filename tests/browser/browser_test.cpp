// A real browser of each engine calls the agent the way the maker's web
// applications do, from a page of another origin on 127.0.0.1: the picture as
// an <img> and on a canvas, the banner, preflighted calls, the issuance's test
// mode, a body over its bound, the publication of the user's certificates and
// a signed transaction, each against an agent that lists the page's origin as
// the maker's own; and a page of a site nobody decided about, in a frame of
// its own, is refused once the agent finds it cannot ask the user.
//
// A browser costs seconds to start, so each engine loads one page that runs
// every check in turn and reports each (kit/browser/engine.h); every test below
// reads its part of that one visit, made once per engine and test process.
// CMake runs one process per engine (tests/CMakeLists.txt), and the visit
// holds the LOCAL address of the signing service, so it takes its turn there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "kit/browser/engine.h"
#include "kit/browser/page_kit.h"
#include "runtime/build_config.h"
#include "kit/sim/signing_service.h"
#include "kit/sim/sim_server.h"
#include "kit/agent_process.h"
#include "kit/nss_store.h"
#include "kit/private_bus.h"
#include "kit/signature_check.h"
#include "kit/fake_commands.h"

using namespace zavivede::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// What every page shares: the reporter of kit/browser/engine.h, the kit of
// kit/browser/page_kit.h, and a picture shown in the page as an <img>.
constexpr std::string_view kPageHead = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Agent check</title></head>
<body>
<script>
@REPORTER@
@PAGE_KIT@
function picture(src, crossOrigin) {
  const img = new Image();
  if (crossOrigin) img.crossOrigin = 'anonymous';
  img.src = src;
  document.body.appendChild(img);
  return settled(img).then(() => ({complete: img.complete, width: img.naturalWidth, height: img.naturalHeight}));
}
)";

// The page every engine loads: each part of the suite in turn, what it saw
// reported as it goes. A part that throws is reported as such and the next
// one runs all the same.
constexpr std::string_view kSuitePage = R"(
// The agent's own routes: the picture as an <img> and on a canvas, the
// banner, and the same routes behind a preflight.
async function agentRoutes(agent) {
  const seen = {};
  seen.picture = await picture(agent + '/ping');
  seen.pixels = await pixels(agent + '/ping');
  seen.handshake = await call(agent + '/handshake');
  seen.authorizedHandshake = await call(agent + '/handshake', {headers: {Authorization: 'Bearer x'}});
  seen.authorizedPicture = await call(agent + '/ping', {headers: {Authorization: 'Bearer x'}}, true);
  seen.unlistedHeader = await call(agent + '/handshake', {headers: {'X-Unlisted': '1'}});
  return seen;
}

// The test mode's walk: a refused password first, then the step repeated
// until the certificate is there, as the maker's page does.
async function issuance(agent) {
  const seen = {};
  seen.wrongPassword = await step(agent, '', {Username: user, Password: 'not the password'});
  seen.walk = [];
  for (let call = 0; call < 5; call++) {
    const result = await step(agent, '?returnType=base64', {Username: user, Password: password});
    seen.walk.push(result);
    if (result.status !== 200 || !result.reply || result.reply.code === 30) break;
  }
  return seen;
}

// A body one byte over its route's bound: the agent answers before it has
// read it all, and the browser, still sending, reads that answer.
async function over(agent, path, bound, mode) {
  try {
    const response = await fetch(agent + path, {method: 'POST', body: new Uint8Array(bound + 1).fill(120),
                                                headers: {'Content-Type': 'text/plain'}, mode: mode || 'cors'});
    await response.text();
    return {status: response.status, type: response.type};
  } catch (e) {
    return {error: e.name + ': ' + e.message};
  }
}
async function overBound(agent) {
  const seen = {};
  seen.issue = await over(agent, '/issue-certificate', 1024 * 1024);
  // The registration's answers and the router's own (no such method) carry
  // no CORS permission: the page sees them opaque, yet a fetch that ends in
  // a reset still fails.
  seen.registration = await over(agent, '/send-costumer', 32 * 1024 * 1024, 'no-cors');
  seen.ignored = await over(agent, '/', 64 * 1024, 'no-cors');
  // The frame's own answers, made before any route runs: to a head past its
  // 64 KiB, which the agent never reads whole, and to a path that is no
  // path, in a head it read with the page's origin.
  seen.longHead = await call(agent + '/ping?' + 'x'.repeat(64 * 1024));
  seen.badPath = await call(agent + '/ping%zz');
  return seen;
}

// The signing service's pages: the certificates published, then a
// transaction signed, each answered with the picture; as an <img>, which is
// how the maker's pages call them, and with fetch.
async function signing(agent) {
  const seen = {};
  seen.published = await picture(agent + '/list-certificates/LOCAL/' + session);
  seen.signed = await picture(agent + '/run-sync-transaction/LOCAL/' + session + '/first-transaction');
  seen.signedByFetch = await call(agent + '/run-sync-transaction/LOCAL/' + session + '/second-transaction', {}, true);
  return seen;
}

// A page of a site the agent does not list and nobody decided about, in a
// frame: what it saw comes back as a message.
function foreignFrame() {
  return new Promise(resolve => {
    addEventListener('message', e => { if (e.origin === foreignSite) resolve(e.data); });
    const frame = document.createElement('iframe');
    frame.src = foreignSite + '/';
    document.body.appendChild(frame);
  });
}

async function part(name, check) {
  try {
    seen[name] = await check();
  } catch (e) {
    seen[name] = {failure: e.name + ': ' + e.message};
  }
  await report();
}

async function run() {
  await part('agent', () => agentRoutes(openAgent));
  await part('issuance', () => issuance(issuingAgent));
  await part('overBound', () => overBound(issuingAgent));
  await part('signing', () => signing(openAgent));
  await part('foreign', foreignFrame);
}
)";

// The page of the undecided site: a request without a preflight and one
// with, told to the page that framed it.
constexpr std::string_view kForeignPage = R"(
async function run() {
  const credentials = {Username: user, Password: password};
  const seen = {};
  seen.simple = await step(guardedAgent, '', credentials, 'text/plain;charset=UTF-8');
  seen.preflighted = await step(guardedAgent, '', credentials);
  parent.postMessage(seen, suiteSite);
}
run();
</script>
</body></html>
)";

constexpr std::string_view kPageTail = R"(
run().then(() => { seen.done = true; finish(); },
           e => { seen.failure = e.name + ': ' + e.message; finish(); });
</script>
</body></html>
)";

std::string page(std::string_view script, std::string_view tail, const json& constants) {
  std::string html = pageWithKit(kPageHead);
  for (const auto& [name, value] : constants.items()) html += "const " + name + " = " + value.dump() + ";\n";
  html += script;
  html += tail;
  return html;
}

constexpr const char* kTestPassword = "Hm0l0g4c4o-Test!";  // 16 characters, as installed
constexpr const char* kSession = "the-session";
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Everything one engine's visit needs, kept until the suite ends so each
// test can read the agents and the services as the visit left them.
struct SuiteVisit {
  explicit SuiteVisit(Engine engine) {
    rsa = &store.addIdentity("Carla RSA", TestKeyType::Rsa2048);
    ec = &store.addIdentity("Davi EC", TestKeyType::EcP256);
    service.onTransactionFetch(SimReply::json(
        json{{"documents", {{{"messageDigestRaw", kDigest}, {"status", "s"}}}},
             {"authData", {{"default_certificate", {{"cn", ec->cn}, {"alias", ec->certificate.alias}}}}}}
            .dump()));
    // The maker's pages: the suite's site is the one the agent is built for.
    open = std::make_unique<Agent>(AgentOptions{.env = {"KX_ALLOWED_ORIGINS=" + site.baseUrl()}, .home = home.path()});
    issuing = std::make_unique<Agent>(AgentOptions{
        .env = {"KX_SH_HOMOLOGATION=true", std::string("KX_HOMOLOGATION_PASSWORD=") + kTestPassword,
                "KX_FILE_STORAGE_PATH=" + issuingStorage.path(), "KX_ALLOWED_ORIGINS=" + site.baseUrl()}});
    // A session bus where nobody answers for the desktop's notifications:
    // the agent asks the user about the foreign site and finds it cannot.
    guarded = std::make_unique<Agent>(AgentOptions{
        .env = {"KX_SH_HOMOLOGATION=true", std::string("KX_HOMOLOGATION_PASSWORD=") + kTestPassword,
                "KX_FILE_STORAGE_PATH=" + guardedStorage.path(), "KX_ALLOWED_ORIGINS=https://app.zavivede.example",
                "DBUS_SESSION_BUS_ADDRESS=" + guardedBus.address()}});
    for (Agent* agent : {open.get(), issuing.get(), guarded.get()}) {
      if (!agent->waitListening()) {
        report.started = true;
        report.problem = "an agent did not start: " + agent->process().err();
        return;
      }
    }
    const json credentials = {{"user", zavivede::build::homologationUser}, {"password", kTestPassword}};
    json constants = credentials;
    constants["openAgent"] = agentUrl(*open);
    constants["issuingAgent"] = agentUrl(*issuing);
    constants["session"] = kSession;
    constants["foreignSite"] = foreignSite.baseUrl();
    servePage(site, page(kSuitePage, kPageTail, constants));
    json foreignConstants = credentials;
    foreignConstants["guardedAgent"] = agentUrl(*guarded);
    foreignConstants["suiteSite"] = site.baseUrl();
    servePage(foreignSite, page("", kForeignPage, foreignConstants));

    report = visit(engine, site.baseUrl() + "/", site, {.timeout = std::chrono::seconds(120)});
  }

  using SimReply = zavivede::sim::SimReply;
  TempDir home;
  NssTestStore store{home.path()};
  const NssTestIdentity* rsa = nullptr;
  const NssTestIdentity* ec = nullptr;
  zavivede::sim::SigningServiceSim service{localSigningPort()};
  TempDir issuingStorage;
  TempDir guardedStorage;
  PrivateBus guardedBus;
  zavivede::sim::SimServer site;
  zavivede::sim::SimServer foreignSite;
  std::unique_ptr<Agent> open;
  std::unique_ptr<Agent> issuing;
  std::unique_ptr<Agent> guarded;
  PageReport report;
};

class BrowserPagesOnTheLocalAddress : public ::testing::TestWithParam<Engine> {
 protected:
  static void TearDownTestSuite() { visits().clear(); }

  // The engine's visit, made by the first test that asks for it.
  static SuiteVisit& visitOnce(Engine engine) {
    auto& made = visits()[engine];
    if (!made) made = std::make_unique<SuiteVisit>(engine);
    return *made;
  }

  // What the page saw in one part of the suite; skips where the engine could
  // not start, fails where the page did not get to the end.
  void SetUp() override {
    suite = &visitOnce(GetParam());
    const PageReport& report = suite->report;
    if (!report.started) GTEST_SKIP() << engineName(GetParam()) << " could not start: " << report.problem;
    ASSERT_TRUE(report.pageRequested) << report.problem;
    ASSERT_TRUE(report.finished) << "the page did not finish in time; it reported last:\n"
                                 << report.seen.dump(2) << "\n"
                                 << report.log;
    ASSERT_EQ(report.seen.value("done", false), true)
        << "the page stopped half-way: " << report.seen.dump(2) << "\n"
        << report.log;
  }

  const json& seen(const std::string& part) const {
    const json& seen = suite->report.seen[part];
    EXPECT_FALSE(seen.contains("failure")) << part << ": " << seen.dump(2) << "\n" << suite->report.log;
    return seen;
  }

  SuiteVisit* suite = nullptr;

 private:
  static std::map<Engine, std::unique_ptr<SuiteVisit>>& visits() {
    static std::map<Engine, std::unique_ptr<SuiteVisit>> made;
    return made;
  }
};

constexpr const char* kBanner = "KX Crypto plugin, see ";

TEST_P(BrowserPagesOnTheLocalAddress, APageOfAnotherOriginShowsThePictureReadsTheBannerAndPassesThePreflight) {
  const json& seen = this->seen("agent");

  EXPECT_EQ(seen["picture"], json({{"complete", true}, {"width", 40}, {"height", 40}}));

  // Drawn on a canvas, which a picture only allows with the agent's CORS
  // headers: white in the corner, a green mark somewhere.
  const json& pixels = seen["pixels"];
  ASSERT_FALSE(pixels.contains("error")) << pixels;
  for (int channel : pixels["corner"]) EXPECT_GE(channel, 235) << pixels;
  EXPECT_GT(pixels["green"].get<int>(), 20) << pixels;

  const std::string banner = std::string(kBanner) + zavivede::build::productSiteUrl;
  EXPECT_EQ(seen["handshake"], json({{"status", 200}, {"type", "text/plain; charset=utf-8"}, {"text", banner}}));

  // An Authorization header makes the browser ask first; the agent's answer
  // lets the request through and its reply readable.
  EXPECT_EQ(seen["authorizedHandshake"],
            json({{"status", 200}, {"type", "text/plain; charset=utf-8"}, {"text", banner}}));
  EXPECT_EQ(seen["authorizedPicture"], json({{"status", 200}, {"type", "image/jpg"}, {"bytes", 1010}}));

  // A header the agent does not allow: the browser stops at the preflight.
  EXPECT_EQ(seen["unlistedHeader"], json({{"error", "TypeError"}}));
}

TEST_P(BrowserPagesOnTheLocalAddress, APageWalksTheIssuanceTestModeToTheCertificate) {
  const json& seen = this->seen("issuance");
  const std::string storage = suite->issuingStorage.path();

  const json refused = seen["wrongPassword"];
  EXPECT_EQ(refused.value("status", 0), 400) << refused;
  EXPECT_EQ(refused["reply"], json({{"code", 0},
                                    {"message", "Error issuing certificate"},
                                    {"detail", "Incorrect username and/or password [2]"},
                                    {"data", ""}}));

  const json& walk = seen["walk"];
  ASSERT_EQ(walk.size(), 3u) << walk.dump(2);
  for (const json& step : walk) {
    EXPECT_EQ(step.value("status", 0), 200) << step;
    EXPECT_EQ(step.value("type", ""), "text/plain; charset=utf-8") << step;
    EXPECT_EQ(step.value("lineFeed", false), true) << step;
    ASSERT_TRUE(step.contains("reply")) << step;
  }
  const fs::path csr = fs::path(storage) / "275e78568711ebbf.csr";
  const fs::path pfx = fs::path(storage) / "275e78568711ebbf.pfx";
  ASSERT_TRUE(fs::is_regular_file(csr));
  ASSERT_TRUE(fs::is_regular_file(pfx));
  EXPECT_TRUE(fs::is_regular_file(fs::path(storage) / "275e78568711ebbf.key"));

  const json& started = walk[0]["reply"];
  EXPECT_EQ(started["code"], 10);
  EXPECT_EQ(started["message"], "Issue started successfully");
  EXPECT_TRUE(fs::equivalent(started["detail"].get<std::string>(), csr)) << started;
  EXPECT_EQ(started["data"], "");  // the first step sends no file

  const json& waiting = walk[1]["reply"];
  EXPECT_EQ(waiting["code"], 20);
  EXPECT_EQ(waiting["message"], "Emission started, waiting for C.A.");
  EXPECT_TRUE(fs::equivalent(waiting["detail"].get<std::string>(), csr)) << waiting;
  EXPECT_EQ(decodedBase64(waiting["data"]), readFile(csr));
  EXPECT_TRUE(decodedBase64(waiting["data"]).starts_with("-----BEGIN CERTIFICATE REQUEST-----"));

  const json& completed = walk[2]["reply"];
  EXPECT_EQ(completed["code"], 30);
  EXPECT_EQ(completed["message"], "Issue completed successfully");
  EXPECT_TRUE(fs::equivalent(completed["detail"].get<std::string>(), pfx)) << completed;
  EXPECT_EQ(decodedBase64(completed["data"]), readFile(pfx));
}

TEST_P(BrowserPagesOnTheLocalAddress, APageOfAnUndecidedSiteCannotDriveTheIssuance) {
  const json& seen = this->seen("foreign");
  const std::string site = suite->foreignSite.baseUrl();

  // Nobody decided about the site, and the agent finds nobody to ask: the
  // request is refused before any step, and the page may read why and how
  // the user would allow it. A preflight no longer stops the other one: the
  // agent lets a secure site's request come, and refuses it then.
  const json refused = {{"status", 403},
                        {"type", "text/plain; charset=utf-8"},
                        {"lineFeed", true},
                        {"text", "403 Forbidden: the agent cannot ask the user about this site; to allow it, run: "
                                 "zavivede --allow " + site + "\n"}};
  EXPECT_EQ(seen["simple"], refused);
  EXPECT_EQ(seen["preflighted"], refused);

  Agent& guarded = *suite->guarded;
  EXPECT_TRUE(guarded.process().waitForErr("sites: asking the user whether " + site + " may act for them (issuance)"));
  EXPECT_TRUE(guarded.process().waitForErr("[" + site + "] issueCertificatePage: refused: the user cannot be asked"));
  EXPECT_EQ(guarded.process().err().find("the user allowed"), std::string::npos) << guarded.process().err();
  EXPECT_TRUE(fs::is_empty(suite->guardedStorage.path()));
}

TEST_P(BrowserPagesOnTheLocalAddress, APageReadsTheAnswerToABodyOneByteOverItsRoutesBound) {
  const json& seen = this->seen("overBound");
  const json& answer = seen["issue"];
  EXPECT_FALSE(answer.contains("error")) << answer;
  EXPECT_GE(answer.value("status", 0), 400) << answer;
  for (const char* route : {"registration", "ignored"}) {
    EXPECT_FALSE(seen[route].contains("error")) << route << ": " << seen[route];
    EXPECT_EQ(seen[route].value("type", ""), "opaque") << route << ": " << seen[route];
  }
}

TEST_P(BrowserPagesOnTheLocalAddress, APageReadsTheFramesOwnAnswerAndItsSentence) {
  const json& seen = this->seen("overBound");
  EXPECT_EQ(seen["longHead"], json({{"status", 431},
                                    {"type", "text/plain; charset=utf-8"},
                                    {"text", "431 Request Header Fields Too Large\n"}}));
  EXPECT_EQ(seen["badPath"],
            json({{"status", 400}, {"type", "text/plain; charset=utf-8"}, {"text", "400 Bad Request\n"}}));
}

TEST_P(BrowserPagesOnTheLocalAddress, APagePublishesTheCertificatesAndSignsATransaction) {
  const json& seen = this->seen("signing");

  // Each answered with the picture, which is how the page knows it went well.
  const json shown = {{"complete", true}, {"width", 40}, {"height", 40}};
  EXPECT_EQ(seen["published"], shown);
  EXPECT_EQ(seen["signed"], shown);
  EXPECT_EQ(seen["signedByFetch"], json({{"status", 200}, {"type", "image/jpg"}, {"bytes", 1010}}));

  // Both identities reached the service, and each transaction came back
  // signed by the identity it named, over its digest.
  auto published = suite->service.requestsTo("/set-certificates");
  ASSERT_EQ(published.size(), 1u);
  json list = json::parse(published[0].body);
  std::set<std::string> aliases;
  for (const json& entry : list) aliases.insert(entry["alias"].get<std::string>());
  EXPECT_EQ(aliases, (std::set<std::string>{suite->rsa->certificate.alias, suite->ec->certificate.alias}));

  int returned = 0;
  for (const auto& request : suite->service.requestsTo("/sign-info")) {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || body.value("action", "") != "set-data") continue;
    ++returned;
    std::string signature = body["documents"][0]["signatureRaw"];
    EXPECT_TRUE(verifiesWithCertificate(suite->ec->certificate.der, zavivede::platform::HashKind::Sha256,
                                        fromHex(kDigest), fromHex(signature)));
  }
  EXPECT_EQ(returned, 2);

  // The session is a credential: the agent's log never shows it.
  EXPECT_EQ(suite->open->process().err().find(kSession), std::string::npos);
  EXPECT_EQ(suite->open->process().out().find(kSession), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, BrowserPagesOnTheLocalAddress, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace
