/*
 * Picks the runner for an engine and holds the steps the runners share. A runner finds its
 * program, starts the clock with startVisit, sets up trust and environment, and launches the
 * browser. What the page saw is then read from the site's request log, not from the browser. Steps
 * that can fail leave their reason in the report's problem, and the runner returns early.
 */
#include "kit/browser/engine.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "kit/browser/runner_kit.h"

namespace zavivede::testing {

PageReport visit(Engine engine, const std::string& url, const SiteLog& site, const VisitOptions& options) {
  switch (engine) {
    case Engine::Chromium: return browser::visitChromium(url, site, options);
    case Engine::Firefox: return browser::visitFirefox(url, site, options);
    case Engine::WebKit: return browser::visitWebKit(url, site, options);
  }
  // Reached only by a value outside the enumerators; started stays false, as for an engine that
  // cannot run here.
  return {.problem = "no such engine"};
}

namespace browser {

// Returns the first match in PATH order, or an empty string when there is none. With
// "/usr/bin::/bin" it tries /usr/bin, skips the empty entry, then tries /bin.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The result is the base of the browser's environment, not an addition to the test's own: only
// PATH is taken over from there. Runners append the visit's variables after it.
std::vector<std::string> browserEnvironment(const VisitSession& session) {
  const std::string& home = session.home;
  std::filesystem::create_directories(home + "/.config");
  std::filesystem::create_directories(home + "/.cache");
  std::filesystem::create_directories(home + "/.local/share");
  const char* path = std::getenv("PATH");
  return {
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_CACHE_HOME=" + home + "/.cache",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "LANG=C.UTF-8",
      "DBUS_SESSION_BUS_ADDRESS=" + session.bus.address(),
      // GTK would otherwise ask the session bus for the accessibility bus,
      // which a desktop's bus starts on demand (at-spi-bus-launcher and a
      // dbus-daemon of its own).
      "NO_AT_BRIDGE=1",
      "GTK_A11Y=none",
  };
}

// Returns an empty string on success, otherwise the problem to report. The order of the steps
// matters: -N creates the database that -A then adds the root to.
std::string trustInNssDatabase(const std::string& directory, const std::string& caPem) {
  std::string certutil = findProgram("certutil");
  if (certutil.empty()) return "certutil is not installed (scripts/deps.sh installs libnss3-tools)";
  std::filesystem::create_directories(directory);
  const std::vector<std::vector<std::string>> steps = {
      {"-N", "-d", "sql:" + directory, "--empty-password"},
      // "C,,": a root trusted to identify servers, and for nothing else.
      {"-A", "-d", "sql:" + directory, "-n", "zavivede test authority", "-t", "C,,", "-i", caPem},
  };
  for (const auto& args : steps) {
    ProcessOptions run{.program = certutil, .args = args, .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}};
    ChildProcess step(run);
    auto status = step.waitExit(std::chrono::seconds(30));
    // A time-out leaves status unset, which also compares unequal to 0, so it counts as a failure.
    if (status != 0) return "certutil " + args[0] + " failed: " + step.err();
  }
  return {};
}

// Called once the program is found and before the profile is prepared, so that preparation spends
// the visit's time too.
std::chrono::steady_clock::time_point startVisit(const VisitOptions& options, PageReport& report) {
  report.started = true;
  return std::chrono::steady_clock::now() + options.timeout;
}

// True when there is nothing to trust or the root was added; on false the runner must return
// without starting the browser.
bool trustVisitAuthority(const VisitOptions& options, const std::string& directory, PageReport& report) {
  if (options.trustedCaPem.empty()) return true;
  report.problem = trustInNssDatabase(directory, options.trustedCaPem);
  return report.problem.empty();
}

// Keeps the last report that parses, up to the first final one that does. A body that is not JSON
// is skipped without an exception and leaves the earlier report in place.
void readReports(const SiteLog& site, PageReport& report) {
  for (const auto& request : site.requests()) {
    if (request.method != "POST" || request.path != "/report") continue;
    auto seen = nlohmann::json::parse(request.body, nullptr, false);
    if (seen.is_discarded()) continue;
    report.seen = std::move(seen);
    report.finished = request.target == "/report?final";
    if (report.finished) return;
  }
}

void awaitFinalReport(const SiteLog& site, ChildProcess& browser, std::chrono::steady_clock::time_point deadline,
                      PageReport& report) {
  using namespace std::chrono;
  for (;;) {
    // One snapshot serves both the search and the count below, so a request that arrives after it
    // already satisfies the wait for size + 1.
    auto requests = site.requests();
    for (const auto& request : requests) {
      if (request.method == "POST" && request.target == "/report?final") return readReports(site, report);
    }
    auto now = steady_clock::now();
    if (now >= deadline || !browser.running()) break;
    // Woken by the next request; the slice only bounds how late a browser
    // that died is noticed.
    site.waitForRequests(requests.size() + 1,
                         std::min(duration_cast<milliseconds>(deadline - now), milliseconds(250)));
  }
  // Reads the log afresh: a report may have come in between the last snapshot and the browser's
  // end, and without a final one the latest partial report still counts.
  readReports(site, report);
}

// Any GET counts, whatever its path. The timeout only words the message, in whole seconds: 1500 ms
// reads as "1 s".
bool pageWasRequested(const SiteLog& site, const std::string& engine, ChildProcess& browser,
                      std::chrono::milliseconds timeout, PageReport& report) {
  bool requested = false;
  for (const auto& request : site.requests()) requested = requested || request.method == "GET";
  report.pageRequested = requested;
  if (!requested) {
    // The browser has already ended when waitExit is called, so a zero wait is enough to fetch its
    // status. While it runs, status stays unset and selects the time-out message.
    auto status = browser.running() ? std::nullopt : browser.waitExit(std::chrono::milliseconds(0));
    report.problem = status ? engine + " ended with status " + std::to_string(*status) + " without asking for the page"
                            : engine + " did not ask for the page within " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                                  " s";
    report.problem += "; its standard error ends:\n" + tail(browser.err());
  }
  return requested;
}

// For browsers that stay open after the page is done. When the page was never requested, log stays
// empty, since problem already carries the end of standard error.
void awaitOpenBrowser(const SiteLog& site, const std::string& engine, ChildProcess& browser,
                      std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout,
                      PageReport& report) {
  awaitFinalReport(site, browser, deadline, report);
  if (!pageWasRequested(site, engine, browser, timeout, report)) return;
  report.log = engine + (browser.running() ? " was still running" : " had ended") +
               "; its standard error ends:\n" + tail(browser.err());
}

}  // namespace browser
}  // namespace zavivede::testing
