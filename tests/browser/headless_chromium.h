#pragma once

// Debian's chromium, headless, loading one page and handing back the page's
// document once the page has settled.
//
// The page reports what it saw by writing it into its own document. Chromium
// is run with a virtual time budget and --dump-dom: virtual time stands still
// while a fetch or an image load is pending, so the document is printed only
// once every request the page made has been answered and nothing is left to
// run, and the process then exits by itself. The test waits on that exit.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_server.h"
#include "support/agent_process.h"

namespace zavivede::testing {

struct BrowserVisit {
  // False when chromium could not start: it is not installed, or it ended (or
  // hung) without ever asking for the page. `problem` then says why.
  bool started = false;
  std::string problem;
  std::optional<int> exitStatus;  // unset: it did not finish in time
  std::string document;           // what --dump-dom printed
  std::string errors;             // chromium's standard error
};

// Where chromium is, from PATH; empty when it is not installed.
inline std::string findChromium() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The last lines of a long text, enough to say why something failed.
inline std::string tail(std::string_view text, size_t bytes = 4000) {
  return std::string(text.size() > bytes ? text.substr(text.size() - bytes) : text);
}

// Loads `url`, which `site` serves, in a fresh profile. `site` only tells
// whether the browser got as far as asking for the page.
inline BrowserVisit visit(const std::string& url, const sim::SimServer& site,
                          std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  BrowserVisit result;
  std::string chromium = findChromium();
  if (chromium.empty()) {
    result.problem = "chromium is not installed (scripts/deps.sh installs Debian's chromium)";
    return result;
  }

  // Profile, caches and HOME in one temporary folder: nothing of the user's
  // and nothing shared with a browser run of a neighbouring test.
  TempDir profile;
  std::filesystem::create_directories(profile.path() + "/home");
  ProcessOptions options;
  options.program = chromium;
  options.args = {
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
      // Every name resolves to nothing but 127.0.0.1: no request leaves the machine.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--user-data-dir=" + profile.path() + "/profile",
      // Virtual milliseconds: only the page's own timers spend them, and it
      // sets none, so this is no wait but the point where chromium stops
      // looking for more work once the requests are answered.
      "--virtual-time-budget=60000",
      "--dump-dom",
      url,
  };
  const char* path = std::getenv("PATH");
  options.env = {
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      "HOME=" + profile.path() + "/home",
      "XDG_CONFIG_HOME=" + profile.path() + "/home/.config",
      "XDG_CACHE_HOME=" + profile.path() + "/home/.cache",
      "LANG=C.UTF-8",
  };
  options.workingDirectory = profile.path();

  ChildProcess browser(options);
  result.exitStatus = browser.waitExit(timeout);
  // The exit can come before the reader has taken the last of the document
  // from the pipe.
  if (result.exitStatus) browser.waitForOut("</html>", std::chrono::seconds(10));
  result.document = browser.out();
  result.errors = browser.err();
  bool pageRequested = false;
  for (const auto& request : site.requests()) pageRequested = pageRequested || request.method == "GET";
  result.started = pageRequested;
  if (!pageRequested) {
    result.problem = result.exitStatus
                         ? "chromium ended with status " + std::to_string(*result.exitStatus) +
                               " without asking for the page"
                         : "chromium did not ask for the page within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                               " s";
    result.problem += "; its standard error ends:\n" + tail(result.errors);
  }
  // Leaving the scope kills what is left of chromium's process group.
  return result;
}

// The text of the element <pre id="...">, as the dumped document has it, with
// the three entities the serialiser writes in text put back.
inline std::optional<std::string> preText(std::string_view document, std::string_view id) {
  std::string open = "<pre id=\"" + std::string(id) + "\">";
  size_t start = document.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  size_t end = document.find("</pre>", start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view raw = document.substr(start, end - start);
  std::string text;
  for (size_t i = 0; i < raw.size();) {
    if (raw.compare(i, 5, "&amp;") == 0) {
      text += '&';
      i += 5;
    } else if (raw.compare(i, 4, "&lt;") == 0) {
      text += '<';
      i += 4;
    } else if (raw.compare(i, 4, "&gt;") == 0) {
      text += '>';
      i += 4;
    } else {
      text += raw[i++];
    }
  }
  return text;
}

}  // namespace zavivede::testing
