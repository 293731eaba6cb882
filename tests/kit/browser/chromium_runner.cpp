// Debian's chromium, headless, with a virtual time budget and --dump-dom:
// virtual time stands still while a fetch or an image load is pending, so
// chromium ends by itself once every request the page made (its last report
// included) has been answered and nothing is left to run. The visit waits on
// that end.

#include <filesystem>
#include <fstream>

#include "kit/browser/runner_kit.h"

namespace zavivede::testing::browser {

namespace {

void writeJson(const std::filesystem::path& file, const nlohmann::json& patch) {
  nlohmann::json content = nlohmann::json::object();
  content.merge_patch(patch);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << content.dump();
}

std::string hostRules(const VisitOptions& options) {
  std::string rules;
  for (const auto& host : options.loopbackHosts) rules += "MAP " + host + " 127.0.0.1, ";
  // Every other name resolves to nothing: no request leaves the machine.
  return rules + "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1";
}

}  // namespace

PageReport visitChromium(const std::string& url, const SiteLog& site, const VisitOptions& options) {
  PageReport report;
  std::string chromium = findProgram("chromium");
  if (chromium.empty()) {
    report.problem = "chromium is not installed (scripts/deps.sh installs Debian's chromium)";
    return report;
  }
  auto deadline = startVisit(options, report);

  VisitSession session;
  if (!options.chromiumPreferences.empty()) {
    writeJson(session.profile + "/Default/Preferences", options.chromiumPreferences);
  }
  if (!options.chromiumLocalState.empty()) writeJson(session.profile + "/Local State", options.chromiumLocalState);
  // Chromium takes the roots the user added from the NSS database in HOME.
  if (!trustVisitAuthority(options, session.home + "/.pki/nssdb", report)) return report;

  ProcessOptions run;
  run.program = chromium;
  run.args = {
      "--headless=new",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-domain-reliability",
      "--disable-breakpad",
      "--no-pings",
      "--password-store=basic",
      "--host-resolver-rules=" + hostRules(options),
      "--user-data-dir=" + session.profile,
      // Virtual milliseconds: only the page's own timers spend them, so this
      // is no wait but the point where chromium stops looking for more work
      // once the requests are answered.
      "--virtual-time-budget=60000",
      "--dump-dom",
  };
  run.args.insert(run.args.end(), options.switches.begin(), options.switches.end());
  run.args.push_back(url);
  run.env = browserEnvironment(session);
  run.env.insert(run.env.end(), options.env.begin(), options.env.end());
  run.workingDirectory = session.root.path();

  ChildProcess browser(run);
  auto status = browser.waitExit(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  if (!pageWasRequested(site, "chromium", browser, options.timeout, report)) return report;
  readReports(site, report);
  report.log = "chromium " + (status ? "ended with status " + std::to_string(*status) : std::string("did not end")) +
               "; the document it printed ends:\n" + tail(browser.out()) + "\nits standard error ends:\n" +
               tail(browser.err());
  // Leaving the scope kills what is left of chromium's process group.
  return report;
}

}  // namespace zavivede::testing::browser
