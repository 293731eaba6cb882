// Debian's firefox-esr, headless, in a fresh profile. Firefox does not end by
// itself once the page is done, so the visit waits on the page's final
// report, then ends the browser with its process group.

#include <filesystem>
#include <fstream>

#include "kit/browser/runner_kit.h"

namespace zavivede::testing::browser {

namespace {

using nlohmann::json;

// A fresh profile that asks nothing at its start and calls nobody: no first
// run pages, updates, telemetry, safe browsing lists, remote settings,
// captive-portal or connectivity checks, OCSP, prefetching.
std::vector<std::pair<std::string, json>> quietPreferences(const VisitOptions& options) {
  std::string loopbackNames = "localhost, 127.0.0.1";
  std::string localDomains;
  for (const auto& host : options.loopbackHosts) {
    loopbackNames += ", " + host;
    localDomains += (localDomains.empty() ? "" : ",") + host;
  }
  return {
      {"browser.shell.checkDefaultBrowser", false},
      {"browser.startup.homepage_override.mstone", "ignore"},
      {"browser.startup.page", 0},
      {"startup.homepage_welcome_url", ""},
      {"startup.homepage_welcome_url.additional", ""},
      {"browser.aboutwelcome.enabled", false},
      {"browser.newtabpage.enabled", false},
      {"browser.newtabpage.activity-stream.feeds.system.topstories", false},
      {"browser.newtabpage.activity-stream.feeds.snippets", false},
      {"browser.tabs.warnOnClose", false},
      {"browser.sessionstore.resume_from_crash", false},
      {"browser.sessionstore.max_resumed_crashes", -1},
      {"toolkit.startup.max_resumed_crashes", -1},
      {"browser.warnOnQuit", false},
      {"browser.EULA.override", true},
      {"datareporting.policy.dataSubmissionEnabled", false},
      {"datareporting.healthreport.uploadEnabled", false},
      {"toolkit.telemetry.enabled", false},
      {"toolkit.telemetry.unified", false},
      {"toolkit.telemetry.archive.enabled", false},
      {"browser.ping-centre.telemetry", false},
      {"app.update.disabledForTesting", true},
      {"app.update.auto", false},
      {"app.normandy.enabled", false},
      {"app.shield.optoutstudies.enabled", false},
      {"extensions.update.enabled", false},
      {"extensions.getAddons.cache.enabled", false},
      {"extensions.systemAddon.update.enabled", false},
      {"browser.safebrowsing.malware.enabled", false},
      {"browser.safebrowsing.phishing.enabled", false},
      {"browser.safebrowsing.downloads.enabled", false},
      {"browser.safebrowsing.update.enabled", false},
      {"browser.safebrowsing.provider.mozilla.updateURL", ""},
      {"services.settings.server", "http://127.0.0.1:9/"},
      {"media.gmp-manager.url", ""},
      {"media.gmp-gmpopenh264.enabled", false},
      {"browser.search.update", false},
      {"browser.region.network.url", ""},
      {"browser.region.update.enabled", false},
      {"network.captive-portal-service.enabled", false},
      {"network.connectivity-service.enabled", false},
      {"network.dns.disablePrefetch", true},
      {"network.prefetch-next", false},
      {"network.http.speculative-parallel-limit", 0},
      {"network.trr.mode", 5},
      {"security.OCSP.enabled", 0},
      {"security.remote_settings.crlite_filters.enabled", false},
      {"security.remote_settings.intermediates.enabled", false},
      {"geo.enabled", false},
      {"dom.disable_open_during_load", false},
      // Every name but the loopback ones goes to a proxy that is not there:
      // no request, and no name lookup, leaves the machine.
      {"network.proxy.type", 1},
      {"network.proxy.http", "127.0.0.1"},
      {"network.proxy.http_port", 9},
      {"network.proxy.ssl", "127.0.0.1"},
      {"network.proxy.ssl_port", 9},
      {"network.proxy.share_proxy_settings", true},
      {"network.proxy.no_proxies_on", loopbackNames},
      {"network.dns.localDomains", localDomains},
  };
}

void writeUserJs(const std::string& profile, const VisitOptions& options) {
  std::ofstream out(profile + "/user.js");
  auto write = [&out](const std::string& name, const json& value) {
    out << "user_pref(" << json(name).dump() << ", " << value.dump() << ");\n";
  };
  for (const auto& [name, value] : quietPreferences(options)) write(name, value);
  for (const auto& [name, value] : options.firefoxPreferences) write(name, value);
}

}  // namespace

PageReport visitFirefox(const std::string& url, const SiteLog& site, const VisitOptions& options) {
  PageReport report;
  std::string firefox = findProgram("firefox-esr");
  if (firefox.empty()) firefox = findProgram("firefox");
  if (firefox.empty()) {
    report.problem = "firefox-esr is not installed (scripts/deps.sh installs Debian's firefox-esr)";
    return report;
  }
  auto deadline = startVisit(options, report);

  VisitSession session;
  std::filesystem::create_directories(session.profile);
  writeUserJs(session.profile, options);
  // Firefox keeps its own roots in the profile's cert9.db.
  if (!trustVisitAuthority(options, session.profile, report)) return report;

  ProcessOptions run;
  run.program = firefox;
  run.args = {"--headless", "--no-remote", "--new-instance", "--profile", session.profile};
  run.args.insert(run.args.end(), options.switches.begin(), options.switches.end());
  run.args.push_back(url);
  run.env = browserEnvironment(session);
  run.env.insert(run.env.end(), {"MOZ_HEADLESS=1", "MOZ_CRASHREPORTER_DISABLE=1", "MOZ_DISABLE_AUTO_SAFE_MODE=1"});
  run.env.insert(run.env.end(), options.env.begin(), options.env.end());
  run.workingDirectory = session.root.path();

  ChildProcess browser(run);
  awaitOpenBrowser(site, "firefox", browser, deadline, options.timeout, report);
  // Leaving the scope ends firefox and its content processes: they share its
  // process group.
  return report;
}

}  // namespace zavivede::testing::browser
