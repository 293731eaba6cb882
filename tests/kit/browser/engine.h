#pragma once

// One page, loaded by a real browser of one of the three engines the maker's
// pages meet: Chromium, Firefox and WebKit (Safari's engine, here WebKitGTK).
//
// The page tells what it saw by posting it to its own site: every report to
// "/report", the last one to "/report?final" (kPageReporter below does both).
// Its own origin, so neither CORS nor a local-network check stands between the
// page and its report, whatever the page itself is allowed to reach. visit()
// waits on that last report, or on the browser's end, never longer than the
// options' timeout, and hands back what the page reported last.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/sim/sim_server.h"

namespace zavivede::testing {

enum class Engine { Chromium, Firefox, WebKit };

inline constexpr Engine kEngines[] = {Engine::Chromium, Engine::Firefox, Engine::WebKit};

inline std::string_view engineName(Engine engine) {
  switch (engine) {
    case Engine::Chromium: return "Chromium";
    case Engine::Firefox: return "Firefox";
    case Engine::WebKit: return "WebKit";
  }
  return "?";
}

// What a visit may add to an engine's defaults. Every field is empty by
// default; an engine ignores what is not its own. Policies are not among
// them: Chromium and Firefox read those only from folders of the whole
// machine (/etc/chromium/policies, /etc/firefox/policies), which a test must
// not write; what a policy would grant a site, Chromium's content settings
// in the profile's preferences and Firefox's prefs grant for the visit.
struct VisitOptions {
  // Appended to the browser's command line (Chromium, Firefox) or to the
  // WebKit runner's (tests/kit/browser/webkit_runner.py: "--setting NAME=VALUE"
  // sets a WebKitSettings property).
  std::vector<std::string> switches;
  // Added to the browser's environment, "NAME=value".
  std::vector<std::string> env;
  // Chromium: merged into the fresh profile's Default/Preferences before the
  // start (content settings such as a site's local network access live there).
  nlohmann::json chromiumPreferences = nlohmann::json::object();
  // Chromium: merged into the profile folder's "Local State".
  nlohmann::json chromiumLocalState = nlohmann::json::object();
  // Firefox: user_pref() lines written into the fresh profile's user.js after
  // the runner's own, so a name given here wins.
  std::vector<std::pair<std::string, nlohmann::json>> firefoxPreferences;
  // A certificate authority (a PEM file) trusted for this visit only.
  // Chromium and Firefox find it in their profile's NSS database as a trusted
  // root for servers; the WebKit runner accepts a server certificate that
  // chains to it and is valid for the host that presented it, and nothing
  // else the system does not trust.
  std::string trustedCaPem;
  // Host names that stand for 127.0.0.1, for a page served under a name
  // (Chromium: host resolver rules; Firefox: network.dns.localDomains; WebKit:
  // the runner's proxy takes requests for them to the same port of
  // 127.0.0.1). Every other name reaches nothing in every engine, so no
  // request leaves the machine.
  std::vector<std::string> loopbackHosts;
  // How long the page may take, browser start included.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// What came of a visit.
struct PageReport {
  // False when the engine cannot run here: it is not installed, or what it
  // needs is missing. `problem` says why, and a test skips.
  bool started = false;
  // The browser asked for the page. When it did not (it ended, or hung, or
  // refused the page's certificate first), `problem` says so with the end of
  // what the browser wrote.
  bool pageRequested = false;
  std::string problem;
  // The page sent its final report within the timeout.
  bool finished = false;
  // The page's last report ("null" when it sent none).
  nlohmann::json seen;
  // The end of what the browser wrote on its standard error, and for
  // Chromium the document it printed: where to look when a page went wrong.
  std::string log;
};

// What visit() needs of the site that serves the page: the requests it got,
// and a wait for more.
struct SiteLog {
  std::function<std::vector<sim::SimRequest>()> requests;
  std::function<bool(size_t, std::chrono::milliseconds)> waitForRequests;

  // Any site with SimServer's requests() and waitForRequests().
  template <class Site>
  static SiteLog of(const Site& site) {
    return {[&site] { return site.requests(); },
            [&site](size_t n, std::chrono::milliseconds timeout) { return site.waitForRequests(n, timeout); }};
  }
};

// Loads `url`, which `site` serves, in a fresh profile of `engine`, and
// waits for what the page reports.
PageReport visit(Engine engine, const std::string& url, const SiteLog& site, const VisitOptions& options = {});

template <class Site>
PageReport visit(Engine engine, const std::string& url, const Site& site, const VisitOptions& options = {}) {
  return visit(engine, url, SiteLog::of(site), options);
}

// The script a page starts with: `seen` collects what the page saw;
// `report()` sends it after every step, so a page that stops half-way still
// shows how far it got; `finish()` sends it as the final report. Reports go
// out one after another, each once the one before it is answered, so the
// site gets them in order.
inline constexpr std::string_view kPageReporter = R"(
const seen = {done: false};
let reporting = Promise.resolve();
function send(query) {
  const body = JSON.stringify(seen);
  reporting = reporting.then(() => fetch('/report' + query, {method: 'POST', body, cache: 'no-store'}))
                       .catch(() => {});
  return reporting;
}
function report() { return send(''); }
function finish() { return send('?final'); }
)";

// The end of a long text, enough to say why something failed.
inline std::string tail(std::string_view text, size_t bytes = 4000) {
  return std::string(text.size() > bytes ? text.substr(text.size() - bytes) : text);
}

}  // namespace zavivede::testing
