// A real browser calls the agent the way the maker's web applications do: from
// a page of another origin on 127.0.0.1, with an <img>, with fetch, with a
// preflighted request and with the issuance's test mode. The pages write what
// they saw into their document as JSON; the tests read it from the document
// chromium prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "base/codecs.h"
#include "browser/headless_chromium.h"
#include "runtime/build_config.h"
#include "sim/sim_server.h"
#include "support/agent_process.h"

using namespace zavivede::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// What every page shares: `seen` collects what the page saw and `report()`
// writes it into <pre id="result"> after every step, so a page that stops
// half-way still shows how far it got. "<", ">" and "&" go out as JSON
// escapes, so the document holds the JSON exactly as written.
constexpr std::string_view kPageHead = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Agent check</title></head>
<body>
@BODY@
<pre id="result">{}</pre>
<script>
const agent = @AGENT@;
const seen = {done: false};
function report() {
  document.getElementById('result').textContent =
      JSON.stringify(seen).replace(/[<>&]/g, c => '\\u00' + c.charCodeAt(0).toString(16));
}
function settled(img) {
  return new Promise(resolve => {
    if (img.complete) return resolve();
    img.addEventListener('load', resolve);
    img.addEventListener('error', resolve);
  });
}
)";

constexpr std::string_view kPageTail = R"(
run().then(() => { seen.done = true; report(); },
           e => { seen.failure = e.name + ': ' + e.message; report(); });
</script>
</body></html>
)";

// The agent's own routes: the picture as an <img> and on a canvas, the banner,
// and the same routes behind a preflight.
constexpr std::string_view kAgentPage = R"(
async function call(path, init, bytes) {
  try {
    const response = await fetch(agent + path, init);
    const result = {status: response.status, type: response.headers.get('Content-Type')};
    if (bytes) result.bytes = (await response.arrayBuffer()).byteLength;
    else result.text = await response.text();
    return result;
  } catch (e) {
    return {error: e.name};
  }
}
async function pixels() {
  const picture = new Image();
  picture.crossOrigin = 'anonymous';
  picture.src = agent + '/ping';
  await settled(picture);
  try {
    const canvas = document.createElement('canvas');
    canvas.width = picture.naturalWidth;
    canvas.height = picture.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(picture, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let green = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 1] > data[i] + 60 && data[i + 1] > data[i + 2] + 60) green++;
    }
    return {corner: [data[0], data[1], data[2]], green};
  } catch (e) {
    return {error: e.name};
  }
}
async function run() {
  const ping = document.getElementById('ping');
  await settled(ping);
  seen.picture = {complete: ping.complete, width: ping.naturalWidth, height: ping.naturalHeight};
  report();
  seen.pixels = await pixels();
  report();
  seen.handshake = await call('/handshake');
  report();
  seen.authorizedHandshake = await call('/handshake', {headers: {Authorization: 'Bearer x'}});
  report();
  seen.authorizedPicture = await call('/ping', {headers: {Authorization: 'Bearer x'}}, true);
  report();
  seen.unlistedHeader = await call('/handshake', {headers: {'X-Unlisted': '1'}});
  report();
}
)";

// One issuance step as a page makes it: the credentials as JSON in a POST.
constexpr std::string_view kIssuanceStep = R"(
async function step(query, body, contentType) {
  try {
    const response = await fetch(agent + '/issue-certificate' + query, {
      method: 'POST',
      headers: {'Content-Type': contentType || 'application/json'},
      body: JSON.stringify(body),
    });
    const text = await response.text();
    const result = {status: response.status, type: response.headers.get('Content-Type'),
                    lineFeed: text.endsWith('\n')};
    try {
      result.reply = JSON.parse(text);
    } catch (e) {
      result.text = text;
    }
    return result;
  } catch (e) {
    return {error: e.name};
  }
}
)";

// The test mode's walk: a refused password first, then the step repeated
// until the certificate is there, as the maker's page does.
constexpr std::string_view kIssuancePage = R"(
async function run() {
  seen.wrongPassword = await step('', {Username: user, Password: 'not the password'});
  report();
  seen.walk = [];
  for (let call = 0; call < 5; call++) {
    const result = await step('?returnType=base64', {Username: user, Password: password});
    seen.walk.push(result);
    report();
    if (result.status !== 200 || !result.reply || result.reply.code === 30) break;
  }
}
)";

// A page of an origin the agent does not list: a request without a preflight
// and one with.
constexpr std::string_view kForeignPage = R"(
async function run() {
  seen.simple = await step('', {Username: user, Password: password}, 'text/plain;charset=UTF-8');
  report();
  seen.preflighted = await step('', {Username: user, Password: password});
  report();
}
)";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string page(std::string_view body, std::string_view script, const std::string& agentUrl,
                 const json& constants = json::object()) {
  std::string html(kPageHead);
  replaceAll(html, "@BODY@", body);
  replaceAll(html, "@AGENT@", json(agentUrl).dump());
  for (const auto& [name, value] : constants.items()) html += "const " + name + " = " + value.dump() + ";\n";
  html += script;
  html += kPageTail;
  return html;
}

// A site of its own origin on 127.0.0.1 that serves one page at "/".
void serve(zavivede::sim::SimServer& site, std::string html) {
  site.on("GET", "/", [html = std::move(html)](const zavivede::sim::SimRequest&) {
    zavivede::sim::SimReply reply;
    reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.body = html;
    return reply;
  });
}

std::string agentUrl(const Agent& agent) { return "http://127.0.0.1:" + std::to_string(agent.port()); }

// Loads the page and returns what it saw; skips the test where chromium
// cannot start, fails it where the page did not get to the end.
#define VISIT(seen, site)                                                                                  \
  json seen;                                                                                               \
  {                                                                                                        \
    BrowserVisit visited = visit((site).baseUrl() + "/", (site));                                          \
    if (!visited.started) GTEST_SKIP() << "The browser could not start: " << visited.problem;              \
    ASSERT_TRUE(visited.exitStatus) << "chromium did not finish the page in time; it printed:\n"           \
                                    << tail(visited.document) << "\nstandard error:\n"                     \
                                    << tail(visited.errors);                                               \
    auto text = preText(visited.document, "result");                                                       \
    ASSERT_TRUE(text) << "no result in the document (status " << *visited.exitStatus << "):\n"             \
                      << tail(visited.document) << "\nstandard error:\n"                                   \
                      << tail(visited.errors);                                                             \
    seen = json::parse(*text, nullptr, false);                                                             \
    ASSERT_FALSE(seen.is_discarded()) << *text;                                                            \
    ASSERT_EQ(seen.value("done", false), true) << "the page stopped half-way: " << seen.dump(2);           \
  }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string decoded(const json& data) {
  auto bytes = zavivede::fromBase64(data.get<std::string>());
  return bytes ? *bytes : "(not Base64: " + bytes.error().message + ")";
}

constexpr const char* kBanner = "KX Crypto plugin, see ";

TEST(Browser, APageOfAnotherOriginShowsThePictureReadsTheBannerAndPassesThePreflight) {
  Agent agent;
  ASSERT_TRUE(agent.waitListening()) << agent.process().out() << agent.process().err();
  zavivede::sim::SimServer site;
  serve(site, page(R"(<img id="ping" src=")" + agentUrl(agent) + R"(/ping" alt="agent">)", kAgentPage,
                   agentUrl(agent)));

  VISIT(seen, site);

  EXPECT_EQ(seen["picture"], json({{"complete", true}, {"width", 40}, {"height", 40}}));

  // Drawn on a canvas, which a picture only allows with the agent's CORS
  // headers: white in the corner, a green mark somewhere.
  const json& pixels = seen["pixels"];
  ASSERT_FALSE(pixels.contains("error")) << pixels;
  for (int channel : pixels["corner"]) EXPECT_GE(channel, 235) << pixels;
  EXPECT_GT(pixels["green"].get<int>(), 20) << pixels;

  const std::string banner = std::string(kBanner) + zavivede::build::productSiteUrl;
  EXPECT_EQ(seen["handshake"],
            json({{"status", 200}, {"type", "text/plain; charset=utf-8"}, {"text", banner}}));

  // An Authorization header makes the browser ask first; the agent's answer
  // lets the request through and its reply readable.
  EXPECT_EQ(seen["authorizedHandshake"],
            json({{"status", 200}, {"type", "text/plain; charset=utf-8"}, {"text", banner}}));
  EXPECT_EQ(seen["authorizedPicture"], json({{"status", 200}, {"type", "image/jpg"}, {"bytes", 1010}}));

  // A header the agent does not allow: the browser stops at the preflight.
  EXPECT_EQ(seen["unlistedHeader"], json({{"error", "TypeError"}}));
}

constexpr const char* kTestPassword = "Hm0l0g4c4o-Test!";  // 16 characters, as installed

TEST(Browser, APageWalksTheIssuanceTestModeToTheCertificate) {
  TempDir storage;
  zavivede::sim::SimServer site;
  Agent agent({.env = {"KX_SH_HOMOLOGATION=true", std::string("KX_HOMOLOGATION_PASSWORD=") + kTestPassword,
                       "KX_FILE_STORAGE_PATH=" + storage.path(), "KX_ALLOWED_ORIGINS=" + site.baseUrl()}});
  ASSERT_TRUE(agent.waitListening()) << agent.process().out() << agent.process().err();
  serve(site, page("", std::string(kIssuanceStep) + std::string(kIssuancePage), agentUrl(agent),
                   {{"user", zavivede::build::homologationUser}, {"password", kTestPassword}}));

  VISIT(seen, site);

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
  const fs::path csr = fs::path(storage.path()) / "275e78568711ebbf.csr";
  const fs::path pfx = fs::path(storage.path()) / "275e78568711ebbf.pfx";
  ASSERT_TRUE(fs::is_regular_file(csr));
  ASSERT_TRUE(fs::is_regular_file(pfx));
  EXPECT_TRUE(fs::is_regular_file(fs::path(storage.path()) / "275e78568711ebbf.key"));

  const json& started = walk[0]["reply"];
  EXPECT_EQ(started["code"], 10);
  EXPECT_EQ(started["message"], "Issue started successfully");
  EXPECT_TRUE(fs::equivalent(started["detail"].get<std::string>(), csr)) << started;
  EXPECT_EQ(started["data"], "");  // the first step sends no file

  const json& waiting = walk[1]["reply"];
  EXPECT_EQ(waiting["code"], 20);
  EXPECT_EQ(waiting["message"], "Emission started, waiting for C.A.");
  EXPECT_TRUE(fs::equivalent(waiting["detail"].get<std::string>(), csr)) << waiting;
  EXPECT_EQ(decoded(waiting["data"]), readFile(csr));
  EXPECT_TRUE(decoded(waiting["data"]).starts_with("-----BEGIN CERTIFICATE REQUEST-----"));

  const json& completed = walk[2]["reply"];
  EXPECT_EQ(completed["code"], 30);
  EXPECT_EQ(completed["message"], "Issue completed successfully");
  EXPECT_TRUE(fs::equivalent(completed["detail"].get<std::string>(), pfx)) << completed;
  EXPECT_EQ(decoded(completed["data"]), readFile(pfx));
}

TEST(Browser, APageOfAnUnlistedOriginCannotDriveTheIssuance) {
  TempDir storage;
  zavivede::sim::SimServer site;
  Agent agent({.env = {"KX_SH_HOMOLOGATION=true", std::string("KX_HOMOLOGATION_PASSWORD=") + kTestPassword,
                       "KX_FILE_STORAGE_PATH=" + storage.path(),
                       "KX_ALLOWED_ORIGINS=https://app.zavivede.example"}});
  ASSERT_TRUE(agent.waitListening()) << agent.process().out() << agent.process().err();
  serve(site, page("", std::string(kIssuanceStep) + std::string(kForeignPage), agentUrl(agent),
                   {{"user", zavivede::build::homologationUser}, {"password", kTestPassword}}));

  VISIT(seen, site);

  // A request the browser sends without asking: refused before any step, and
  // the page may read why.
  EXPECT_EQ(seen["simple"], json({{"status", 403},
                                  {"type", "text/plain; charset=utf-8"},
                                  {"lineFeed", true},
                                  {"text", "403 Forbidden: this origin may not call this route\n"}}));
  // One that needs a preflight never leaves the browser.
  EXPECT_EQ(seen["preflighted"], json({{"error", "TypeError"}}));

  EXPECT_TRUE(agent.process().waitForErr("refused a call from origin \"" + site.baseUrl() + "\""));
  EXPECT_TRUE(fs::is_empty(storage.path()));
}

}  // namespace

// A body one byte over its route's bound: the agent answers before it has
// read it all, and the browser, still sending, reads that answer.
constexpr std::string_view kOverBoundPage = R"(
async function over(path, bound, mode) {
  try {
    const response = await fetch(agent + path, {method: 'POST', body: new Uint8Array(bound + 1).fill(120),
                                                headers: {'Content-Type': 'text/plain'}, mode: mode || 'cors'});
    await response.text();
    return {status: response.status, type: response.type};
  } catch (e) {
    return {error: e.name + ': ' + e.message};
  }
}
async function run() {
  seen.issue = await over('/issue-certificate', 1024 * 1024);
  // The registration's answers and the router's own (no such method) carry
  // no CORS permission: the page sees them opaque, yet a fetch that ends in
  // a reset still fails.
  seen.registration = await over('/send-costumer', 32 * 1024 * 1024, 'no-cors');
  seen.ignored = await over('/', 64 * 1024, 'no-cors');
}
)";

TEST(Browser, APageReadsTheAnswerToABodyOneByteOverItsRoutesBound) {
  TempDir storage;
  zavivede::sim::SimServer site;
  Agent agent({.env = {"KX_FILE_STORAGE_PATH=" + storage.path(), "KX_ALLOWED_ORIGINS=" + site.baseUrl()}});
  ASSERT_TRUE(agent.waitListening()) << agent.process().out() << agent.process().err();
  serve(site, page("", std::string(kOverBoundPage), agentUrl(agent)));

  VISIT(seen, site);

  const json& answer = seen["issue"];
  EXPECT_FALSE(answer.contains("error")) << answer;
  EXPECT_GE(answer.value("status", 0), 400) << answer;
  for (const char* route : {"registration", "ignored"}) {
    EXPECT_FALSE(seen[route].contains("error")) << route << ": " << seen[route];
    EXPECT_EQ(seen[route].value("type", ""), "opaque") << route << ": " << seen[route];
  }
}
