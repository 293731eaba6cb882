// WebKitGTK, Safari's engine, through a small runner of ours
// (webkit_runner.py) on an X server and a session bus of the visit's own
// (Xvfb, dbus-daemon). The runner keeps the page open, so the visit waits on
// the page's final report, then ends the runner, its web processes, the X
// server and the bus.

#include <unistd.h>

#include <filesystem>

#include "kit/browser/runner_kit.h"

namespace zavivede::testing::browser {

namespace {

// The runner needs Debian's python3 with its GObject bindings, whichever
// python comes first on PATH.
constexpr const char* kSystemPython = "/usr/bin/python3";

std::string missingWebKit() {
  ProcessOptions check{.program = kSystemPython,
                       .args = {"-c",
                                "import gi; gi.require_version('Gtk', '4.0'); gi.require_version('WebKit', '6.0'); "
                                "from gi.repository import WebKit"},
                       .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}};
  ChildProcess python(check);
  auto status = python.waitExit(std::chrono::seconds(30));
  if (status == 0) return {};
  return "WebKitGTK 6.0 cannot be loaded from python (scripts/deps.sh installs python3-gi and gir1.2-webkit-6.0): " +
         tail(python.err(), 400);
}

}  // namespace

PageReport visitWebKit(const std::string& url, const SiteLog& site, const VisitOptions& options) {
  PageReport report;
  if (::access(kSystemPython, X_OK) != 0) {
    report.problem = std::string(kSystemPython) + " is not installed (scripts/deps.sh installs python3-gi)";
    return report;
  }
  std::string xvfb = findProgram("Xvfb");
  if (xvfb.empty()) {
    report.problem = "Xvfb is not installed (scripts/deps.sh installs xvfb)";
    return report;
  }
  report.problem = missingWebKit();
  if (!report.problem.empty()) return report;
  auto deadline = startVisit(options, report);

  VisitSession session;
  auto env = browserEnvironment(session);

  // The X server says its display once it accepts clients.
  ProcessOptions display{.program = xvfb,
                         .args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24", "-nocursor"},
                         .env = env};
  ChildProcess server(display);
  if (!server.waitForOut("\n", std::chrono::seconds(30))) {
    report.problem = "Xvfb did not start: " + tail(server.err(), 1000);
    return report;
  }
  std::string number = server.out().substr(0, server.out().find('\n'));

  ProcessOptions run;
  run.program = kSystemPython;
  run.args = {std::string(ZV_TESTS_DIR) + "/kit/browser/webkit_runner.py", url};
  if (!options.trustedCaPem.empty()) run.args.insert(run.args.end(), {"--trust-ca", options.trustedCaPem});
  for (const auto& host : options.loopbackHosts) run.args.insert(run.args.end(), {"--loopback-host", host});
  run.args.insert(run.args.end(), options.switches.begin(), options.switches.end());
  run.env = env;
  run.env.insert(run.env.end(), {
                                    "DISPLAY=:" + number,
                                    // No GPU here: GTK and WebKit draw in software.
                                    "GSK_RENDERER=cairo",
                                    "LIBGL_ALWAYS_SOFTWARE=1",
                                    "WEBKIT_DISABLE_DMABUF_RENDERER=1",
                                });
  run.env.insert(run.env.end(), options.env.begin(), options.env.end());
  run.workingDirectory = session.root.path();

  ChildProcess browser(run);
  awaitOpenBrowser(site, "the WebKit runner", browser, deadline, options.timeout, report);
  // Leaving the scope ends the runner with its web and network processes
  // (one process group), then the X server, then the bus.
  return report;
}

}  // namespace zavivede::testing::browser
