// The maker's pages as users meet them: public HTTPS sites calling the agent
// on http://127.0.0.1. Each engine loads one page from an HTTPS site of the
// test's own authority, and is told that the site is on the public internet
// where it has a switch or preference for it; the page runs the whole suite of
// calls in turn (the picture, the banner, preflighted calls, the issuance's
// test mode, an unlisted origin) and reports what each gave.
//
// Chromium and Firefox gate a public page's requests to the loopback address
// behind a permission the user grants or refuses; the tests set the answer in
// the profile, for the page's origin only, as the user's click would. WebKit
// has no such permission and no notion of a public address, so its page is
// the same HTTPS page without either.
//
// The page stands for the maker's: the agent it calls lists its origin
// (KX_ALLOWED_ORIGINS), as the maker builds the agent for its sites. The
// "guarded" agent lists another site only, and nobody decided about this one:
// it asks the user, on a session bus where nobody answers for the desktop's
// notifications, and refuses the page with what it would take to allow it.
//
// The page signs against the simulated service at the LOCAL address, which
// these tests share with the other signing tests: they take turns on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "kit/browser/engine.h"
#include "kit/browser/https_site.h"
#include "kit/browser/page_kit.h"
#include "runtime/build_config.h"
#include "kit/sim/signing_service.h"
#include "kit/sim/sim_server.h"
#include "kit/agent_process.h"
#include "kit/nss_store.h"
#include "kit/private_bus.h"
#include "kit/signature_check.h"
#include "kit/fake_commands.h"

namespace zavivede::testing::public_page {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The user's answer to "may this site reach this device?".
enum class Permission { Granted, Refused, NotAsked };

struct Case {
  Engine engine;
  Permission permission;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const char* permission = info.param.permission == Permission::Granted   ? "Granted"
                           : info.param.permission == Permission::Refused ? "Refused"
                                                                          : "NoPermissionToAsk";
  return std::string(engineName(info.param.engine)) + permission;
}

// One page, every call of the suite in turn. `agent` lists the page's origin;
// `guarded` lists only another one, and cannot ask the user about the page's.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Agent check</title></head>
<body>
<img id="ping" src="@AGENT@/ping" alt="agent">
<script>
@REPORTER@
@PAGE_KIT@
const agent = '@AGENT@';
const guarded = '@GUARDED@';
const user = @USER@;
const password = @PASSWORD@;
async function picture(path, plain) {
  const image = new Image();
  if (!plain) image.crossOrigin = 'anonymous';
  image.src = agent + path;
  await settled(image);
  return {width: image.naturalWidth, height: image.naturalHeight};
}
async function run() {
  const ping = document.getElementById('ping');
  await settled(ping);
  seen.picture = {complete: ping.complete, width: ping.naturalWidth, height: ping.naturalHeight};
  report();
  seen.pixels = await pixels(agent + '/ping?canvas');
  report();
  seen.handshake = await call(agent + '/handshake');
  report();
  // The fetch option that tells Chromium the call is meant for this device.
  seen.loopbackHandshake = await call(agent + '/handshake', {targetAddressSpace: 'loopback'});
  report();
  seen.authorizedHandshake = await call(agent + '/handshake', {headers: {Authorization: 'Bearer x'}});
  report();
  seen.authorizedPicture = await call(agent + '/ping', {headers: {Authorization: 'Bearer x'}}, true);
  report();
  seen.unlistedHeader = await call(agent + '/handshake', {headers: {'X-Unlisted': '1'}});
  report();
  seen.wrongPassword = await step(agent, '', {Username: user, Password: 'not the password'});
  report();
  seen.walk = [];
  for (let call = 0; call < 5; call++) {
    const result = await step(agent, '?returnType=base64', {Username: user, Password: password});
    seen.walk.push(result);
    report();
    if (result.status !== 200 || !result.reply || result.reply.code === 30) break;
  }
  seen.foreignSimple = await step(guarded, '', {Username: user, Password: password}, 'text/plain;charset=UTF-8');
  report();
  seen.foreignPreflighted = await step(guarded, '', {Username: user, Password: password});
  report();
  // Signing against the LOCAL service: the certificates published, then a
  // transaction signed; each answers with the picture.
  seen.published = await call(agent + '/list-certificates/LOCAL/the-session', {}, true);
  report();
  seen.signed = await call(agent + '/run-sync-transaction/LOCAL/the-session/t1', {}, true);
  report();
  // The same through pictures, which need no fetch. With crossorigin the
  // request carries the page's origin, which the agent's list asks for.
  seen.publishedByPicture = await picture('/list-certificates/LOCAL/the-session');
  report();
  seen.signedByPicture = await picture('/run-sync-transaction/LOCAL/the-session/t2');
  report();
  // Without crossorigin a picture sends no Origin: the agent goes by its
  // Referer, if the browser sends one from an HTTPS page to plain HTTP.
  seen.publishedByPlainPicture = await picture('/list-certificates/LOCAL/the-session', true);
  report();
}
run().then(() => { seen.done = true; finish(); },
           e => { seen.failure = e.name + ': ' + e.message; finish(); });
</script>
</body></html>
)";

constexpr const char* kPassword = "Hm0l0g4c4o-Test!";  // 16 characters, as installed

// What the engine is told of the site and of the user's answer.
VisitOptions publicSite(const Case& c, const HttpsSite& site, const TempDir& folder) {
  VisitOptions options;
  options.trustedCaPem = site.authorityPem();
  std::optional<bool> allowed;
  if (c.permission != Permission::NotAsked) allowed = c.permission == Permission::Granted;
  servedAsPublic(options, c.engine, site.port(), site.origin(), allowed, folder);
  return options;
}

// A picture without crossorigin carries no Origin, and from an HTTPS page to
// plain HTTP no Referer either: the agent cannot tell its page (the browser's
// Sec-Fetch-* fields say a page made it), and refuses it even for the maker's
// own site.
void expectPlainPictureRefused(const json& seen, Agent& agent) {
  EXPECT_EQ(seen["publishedByPlainPicture"], json({{"width", 0}, {"height", 0}}));
  EXPECT_TRUE(agent.process().waitForErr("listCertificatesPage: refused: a page that sent neither Origin nor Referer"));
}

class PublicPageOnTheLocalAddress : public ::testing::TestWithParam<Case> {};

TEST_P(PublicPageOnTheLocalAddress, RunsTheSuiteFromAPublicHttpsSite) {
  const Case c = GetParam();
  TempDir storage;
  TempDir folder;
  TempDir home;
  NssTestStore store(home.path());
  const auto& identity = store.addIdentity("Carla RSA", TestKeyType::Rsa2048);
  sim::SigningServiceSim service(localSigningPort());
  const std::string digest(64, 'a');
  service.onTransactionFetch(sim::SimReply::json(
      json{{"documents", {{{"messageDigestRaw", digest}, {"status", "s"}}}},
           {"authData", {{"default_certificate", {{"cn", identity.cn}, {"alias", identity.certificate.alias}}}}}}
          .dump()));
  sim::SimServer site;
  HttpsSite https(site);
  Agent agent({.env = {"KX_SH_HOMOLOGATION=true", std::string("KX_HOMOLOGATION_PASSWORD=") + kPassword,
                       "KX_FILE_STORAGE_PATH=" + storage.path(), "KX_ALLOWED_ORIGINS=" + https.origin()},
               .home = home.path()});
  TempDir guardedStorage;
  PrivateBus guardedBus;
  Agent guarded({.env = {"KX_SH_HOMOLOGATION=true", std::string("KX_HOMOLOGATION_PASSWORD=") + kPassword,
                         "KX_FILE_STORAGE_PATH=" + guardedStorage.path(),
                         "KX_ALLOWED_ORIGINS=https://app.zavivede.example",
                         "DBUS_SESSION_BUS_ADDRESS=" + guardedBus.address()}});
  ASSERT_TRUE(agent.waitListening()) << agent.process().out() << agent.process().err();
  ASSERT_TRUE(guarded.waitListening()) << guarded.process().out() << guarded.process().err();

  std::string html = pageWithKit(kPage);
  fillPlaceholder(html, "@AGENT@", agentUrl(agent));
  fillPlaceholder(html, "@GUARDED@", agentUrl(guarded));
  fillPlaceholder(html, "@USER@", json(build::homologationUser).dump());
  fillPlaceholder(html, "@PASSWORD@", json(kPassword).dump());
  servePage(site, std::move(html));

  PageReport visited = visit(c.engine, https.origin() + "/", site, publicSite(c, https, folder));
  if (!visited.started) GTEST_SKIP() << engineName(c.engine) << " could not start: " << visited.problem;
  ASSERT_TRUE(visited.finished) << "the page did not finish in time; it reported last:\n"
                                << visited.seen.dump(2) << "\n"
                                << visited.log;
  const json& seen = visited.seen;
  ASSERT_EQ(seen.value("done", false), true) << "the page stopped half-way: " << seen.dump(2);

  const std::string banner = "KX Crypto plugin, see " + std::string(build::productSiteUrl);
  const json refused = {{"error", "TypeError"}};

  if (c.permission == Permission::Granted) {
    // With the permission the page sees what a page on 127.0.0.1 sees.
    EXPECT_EQ(seen["picture"], json({{"complete", true}, {"width", 40}, {"height", 40}}));
    const json& pixels = seen["pixels"];
    ASSERT_FALSE(pixels.contains("error")) << pixels;
    for (int channel : pixels["corner"]) EXPECT_GE(channel, 235) << pixels;
    EXPECT_GT(pixels["green"].get<int>(), 20) << pixels;
    const json handshake = {{"status", 200}, {"type", "text/plain; charset=utf-8"}, {"text", banner}};
    EXPECT_EQ(seen["handshake"], handshake);
    EXPECT_EQ(seen["loopbackHandshake"], handshake);
    EXPECT_EQ(seen["authorizedHandshake"], handshake);
    EXPECT_EQ(seen["authorizedPicture"], json({{"status", 200}, {"type", "image/jpg"}, {"bytes", 1010}}));
    EXPECT_EQ(seen["unlistedHeader"], refused);

    EXPECT_EQ(seen["wrongPassword"].value("status", 0), 400) << seen["wrongPassword"];
    const json& walk = seen["walk"];
    ASSERT_EQ(walk.size(), 3u) << walk.dump(2);
    std::vector<int> codes;
    for (const json& step : walk) codes.push_back(step["reply"].value("code", 0));
    EXPECT_EQ(codes, (std::vector<int>{10, 20, 30})) << walk.dump(2);
    const fs::path pfx = fs::path(storage.path()) / "275e78568711ebbf.pfx";
    ASSERT_TRUE(fs::is_regular_file(pfx));
    EXPECT_EQ(decodedBase64(walk[2]["reply"]["data"]), readFile(pfx));

    // The agent that lists another site: it asks about this one, finds
    // nobody to ask, and refuses both requests, the preflighted one past its
    // preflight, with a sentence the page reads.
    const json undecided = {{"status", 403},
                            {"type", "text/plain; charset=utf-8"},
                            {"lineFeed", true},
                            {"text", "403 Forbidden: the agent cannot ask the user about this site; to allow it, "
                                     "run: zavivede --allow " + https.origin() + "\n"}};
    EXPECT_EQ(seen["foreignSimple"], undecided);
    EXPECT_EQ(seen["foreignPreflighted"], undecided);
    EXPECT_TRUE(guarded.process().waitForErr("sites: asking the user whether " + https.origin() +
                                             " may act for them (issuance)"));
    EXPECT_TRUE(guarded.process().waitForErr("[" + https.origin() +
                                             "] issueCertificatePage: refused: the user cannot be asked"));

    const json picture = {{"status", 200}, {"type", "image/jpg"}, {"bytes", 1010}};
    EXPECT_EQ(seen["published"], picture);
    EXPECT_EQ(seen["signed"], picture);
    EXPECT_EQ(seen["publishedByPicture"], json({{"width", 40}, {"height", 40}}));
    EXPECT_EQ(seen["signedByPicture"], json({{"width", 40}, {"height", 40}}));
    expectPlainPictureRefused(seen, agent);
    auto published = service.requestsTo("/set-certificates");
    ASSERT_EQ(published.size(), 2u);
    json list = json::parse(published[0].body, nullptr, false);
    ASSERT_TRUE(list.is_array() && list.size() == 1) << published[0].body;
    EXPECT_EQ(list[0]["alias"], identity.certificate.alias);
    json returned = json::parse(service.requests().back().body, nullptr, false);
    ASSERT_TRUE(returned.contains("documents")) << service.requests().back().body;
    std::string signature = returned["documents"][0].value("signatureRaw", "");
    EXPECT_TRUE(verifiesWithCertificate(identity.certificate.der, platform::HashKind::Sha256, fromHex(digest),
                                        fromHex(signature)));
  } else if (c.permission == Permission::Refused) {
    // Refused, nothing reaches the agent: the picture is broken and every
    // call fails as a network error would, with nothing more to tell the
    // page why.
    EXPECT_EQ(seen["picture"], json({{"complete", true}, {"width", 0}, {"height", 0}}));
    EXPECT_TRUE(seen["pixels"].contains("error")) << seen["pixels"];
    for (const char* call : {"handshake", "loopbackHandshake", "authorizedHandshake", "authorizedPicture",
                             "unlistedHeader", "wrongPassword", "foreignSimple", "foreignPreflighted", "published",
                             "signed"}) {
      EXPECT_EQ(seen[call], refused) << call;
    }
    EXPECT_EQ(seen["walk"], json::array({refused}));
    EXPECT_EQ(seen["publishedByPicture"], json({{"width", 0}, {"height", 0}}));
    EXPECT_EQ(seen["signedByPicture"], json({{"width", 0}, {"height", 0}}));
    EXPECT_EQ(seen["publishedByPlainPicture"], json({{"width", 0}, {"height", 0}}));
    EXPECT_TRUE(fs::is_empty(storage.path()));
  } else {
    // WebKit: fetch to http://127.0.0.1 from an HTTPS page is mixed content,
    // blocked before it is sent. Pictures are not: shown, drawn on a canvas
    // with the agent's CORS headers, and the signing routes, which answer
    // with the picture, are driven by them.
    EXPECT_EQ(seen["picture"], json({{"complete", true}, {"width", 40}, {"height", 40}}));
    const json& pixels = seen["pixels"];
    ASSERT_FALSE(pixels.contains("error")) << pixels;
    for (int channel : pixels["corner"]) EXPECT_GE(channel, 235) << pixels;
    EXPECT_GT(pixels["green"].get<int>(), 20) << pixels;
    for (const char* call : {"handshake", "loopbackHandshake", "authorizedHandshake", "authorizedPicture",
                             "unlistedHeader", "wrongPassword", "foreignSimple", "foreignPreflighted", "published",
                             "signed"}) {
      EXPECT_EQ(seen[call], refused) << call;
    }
    EXPECT_EQ(seen["walk"], json::array({refused}));
    EXPECT_TRUE(fs::is_empty(storage.path()));
    EXPECT_EQ(seen["publishedByPicture"], json({{"width", 40}, {"height", 40}}));
    EXPECT_EQ(seen["signedByPicture"], json({{"width", 40}, {"height", 40}}));
    expectPlainPictureRefused(seen, agent);
    auto published = service.requestsTo("/set-certificates");
    ASSERT_EQ(published.size(), 1u);
    json returned = json::parse(service.requests().back().body, nullptr, false);
    ASSERT_TRUE(returned.contains("documents")) << service.requests().back().body;
    EXPECT_TRUE(verifiesWithCertificate(identity.certificate.der, platform::HashKind::Sha256, fromHex(digest),
                                        fromHex(returned["documents"][0].value("signatureRaw", ""))));
  }
  EXPECT_TRUE(fs::is_empty(guardedStorage.path()));
  if (c.permission == Permission::Refused) {
    EXPECT_TRUE(service.requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, PublicPageOnTheLocalAddress,
                         ::testing::Values(Case{Engine::Chromium, Permission::Granted},
                                           Case{Engine::Chromium, Permission::Refused},
                                           Case{Engine::Firefox, Permission::Granted},
                                           Case{Engine::Firefox, Permission::Refused},
                                           Case{Engine::WebKit, Permission::NotAsked}),
                         caseName);

}  // namespace
}  // namespace zavivede::testing::public_page
