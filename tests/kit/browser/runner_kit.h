#pragma once

// What the engines' runners share: finding a program, a fresh folder for a
// browser's profile and HOME and a session bus of the visit's own, an NSS
// database that trusts a test authority, and reading the page's reports from
// its site.

#include <chrono>
#include <string>
#include <vector>

#include "kit/browser/engine.h"
#include "kit/agent_process.h"
#include "kit/private_bus.h"

namespace zavivede::testing::browser {

// The executable `name` from PATH; empty when there is none.
std::string findProgram(const std::string& name);

// Makes an NSS database in `directory` that trusts the authority in the PEM
// file `caPem` to identify servers. Empty when done, else why not.
std::string trustInNssDatabase(const std::string& directory, const std::string& caPem);

// What one visit runs in, ended and removed with it: a folder with the
// browser's own HOME and, beside it, a fresh profile folder (made by whoever
// needs one), and a session bus of the visit's own. A browser that finds no
// session bus starts one (GLib's autolaunch, through dbus-launch where it is
// installed), GTK asks that one for the accessibility bus, and nothing ever
// ends either: every visit would leave its daemons behind. The visit's bus
// starts nothing on demand and ends with the visit.
struct VisitSession {
  TempDir root;
  std::string home = root.path() + "/home";
  std::string profile = root.path() + "/profile";
  PrivateBus bus;
};

// A minimal environment for the visit's browser: HOME and XDG folders under
// the visit's home, the visit's session bus and the accessibility bridge off
// (no page here is read by an assistive tool). Nothing of the user's and
// nothing shared with a neighbouring test.
std::vector<std::string> browserEnvironment(const VisitSession& session);

// Marks the visit started, once its engine is known to be installed: from
// here on what goes wrong is a failure of the visit, not a skip. Returns the
// visit's deadline.
std::chrono::steady_clock::time_point startVisit(const VisitOptions& options, PageReport& report);

// Trusts the visit's authority (options.trustedCaPem), if it has one, in the
// NSS database in `directory`. False, with why in `report.problem`, when
// that failed.
bool trustVisitAuthority(const VisitOptions& options, const std::string& directory, PageReport& report);

// The page's reports so far: `seen` is the last one, `finished` whether it
// was the final one.
void readReports(const SiteLog& site, PageReport& report);

// Waits until the page sent its final report, `browser` ended, or
// `deadline` passed; then reads the reports into `report`.
void awaitFinalReport(const SiteLog& site, ChildProcess& browser, std::chrono::steady_clock::time_point deadline,
                      PageReport& report);

// Whether the page was asked for at all; if not, says so in `report`.
bool pageWasRequested(const SiteLog& site, const std::string& engine, ChildProcess& browser,
                      std::chrono::milliseconds timeout, PageReport& report);

// For a browser that keeps the page open: waits as awaitFinalReport does,
// then says in `report` whether the page was asked for and how `engine`
// stood, with the end of its error output.
void awaitOpenBrowser(const SiteLog& site, const std::string& engine, ChildProcess& browser,
                      std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout,
                      PageReport& report);

PageReport visitChromium(const std::string& url, const SiteLog& site, const VisitOptions& options);
PageReport visitFirefox(const std::string& url, const SiteLog& site, const VisitOptions& options);
PageReport visitWebKit(const std::string& url, const SiteLog& site, const VisitOptions& options);

}  // namespace zavivede::testing::browser
