#pragma once

// What the page suites share: the script helpers that the pages of
// browser_test.cpp (a page on 127.0.0.1) and public_page_test.cpp (a public
// HTTPS page) call the agent with, and the test side of serving a page
// (its answers, redirects, placeholders) and reading what it saw, which
// caller_fields_test.cpp and consent_test.cpp use too. What differs between
// the pages stays in each.

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/codecs.h"
#include "kit/browser/engine.h"
#include "runtime/build_config.h"
#include "kit/sim/sim_server.h"
#include "kit/agent_process.h"

namespace zavivede::testing {

// Spliced into a page where it says "@PAGE_KIT@", after the reporter. Every
// helper resolves to what it saw, never throws: a call the browser refused
// is {error: <its name>}, which a test compares as a value.
inline constexpr std::string_view kPageKit = R"(
// Resolves once the image has loaded or failed.
function settled(img) {
  return new Promise(resolve => {
    if (img.complete) return resolve();
    img.addEventListener('load', resolve);
    img.addEventListener('error', resolve);
  });
}
// A fetch as the page sees it: the status, the type, and the text or (with
// `bytes`) the length of the body.
async function call(url, init, bytes) {
  try {
    const response = await fetch(url, init);
    const result = {status: response.status, type: response.headers.get('Content-Type')};
    if (bytes) result.bytes = (await response.arrayBuffer()).byteLength;
    else result.text = await response.text();
    return result;
  } catch (e) {
    return {error: e.name};
  }
}
// The picture at `src` drawn on a canvas, which only the agent's CORS
// headers allow: the colour of its corner and how many pixels are green.
async function pixels(src) {
  const img = new Image();
  img.crossOrigin = 'anonymous';
  img.src = src;
  await settled(img);
  try {
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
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
// One issuance step as a page makes it: the credentials as JSON in a POST.
async function step(agent, query, body, contentType) {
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

// Puts `to` wherever `text` says `from`.
inline void fillPlaceholder(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A page with the reporter (kit/browser/engine.h) and the kit spliced in where
// it says "@REPORTER@" and "@PAGE_KIT@".
inline std::string pageWithKit(std::string_view html) {
  std::string page(html);
  fillPlaceholder(page, "@REPORTER@", kPageReporter);
  fillPlaceholder(page, "@PAGE_KIT@", kPageKit);
  return page;
}

// Serves one page at "/" of `site`, never cached, and takes the page's
// reports, which the site records like any request.
inline void servePage(sim::SimServer& site, std::string html) {
  site.on("GET", "/", [html = std::move(html)](const sim::SimRequest&) {
    sim::SimReply reply;
    reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.body = html;
    return reply;
  });
  site.on("POST", "/report", [](const sim::SimRequest&) { return sim::SimReply::text("", 204); });
}

// A page of the site's own, never cached.
inline sim::SimReply htmlReply(std::string body) {
  sim::SimReply reply;
  reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.body = std::move(body);
  return reply;
}

// A redirect the site answers with, never cached.
inline sim::SimReply redirect(int status, std::string location) {
  sim::SimReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

inline std::string agentUrl(const Agent& agent) { return "http://127.0.0.1:" + std::to_string(agent.port()); }

// The port of the LOCAL signing service the agent is built to call.
inline uint16_t localSigningPort() {
  std::string url = build::signingUrlLocal;
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// The site served on 127.0.0.1:`port` taken for a site of the public network,
// so that its page's calls to the agent are calls into the local network,
// with the user's answer to the engine's prompt for them, as the site's
// "Allow" (true) or "Block" (false) leaves it in a profile for `origin`; no
// answer: never asked. WebKit has no such prompt and takes nothing.
inline void servedAsPublic(VisitOptions& options, Engine engine, uint16_t port, const std::string& origin,
                           std::optional<bool> allowed, const TempDir& folder) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(port);
  switch (engine) {
    case Engine::Chromium:
      options.switches.push_back("--ip-address-space-overrides=" + hostPort + "=public");
      if (allowed) {
        // The content setting of the loopback permission, for this origin.
        options.chromiumPreferences["profile"]["content_settings"]["exceptions"]["loopback_network"] =
            nlohmann::json{{origin + ",*", {{"setting", *allowed ? 1 : 2}}}};
      }
      break;
    case Engine::Firefox:
      options.firefoxPreferences.emplace_back("network.lna.address_space.public.override", hostPort);
      if (allowed) {
        // Firefox reads a profile's first permissions from this file: the
        // site's "loopback-network" permission, allowed (1) or denied (2).
        const std::string file = folder.path() + "/permissions";
        std::ofstream(file) << "origin\tloopback-network\t" << (*allowed ? 1 : 2) << "\t" << origin << "\n";
        options.firefoxPreferences.emplace_back("permissions.manager.defaultsUrl", "file://" + file);
      }
      break;
    case Engine::WebKit:
      break;
  }
}

// What lets a page open windows without the user's click, which a headless
// run cannot give; and for Chromium a virtual-time budget no timer of the
// page exhausts, since its timers spend virtual time while those windows go
// to the agent (the last budget given counts).
inline void windowsWithoutAClick(VisitOptions& options, Engine engine) {
  switch (engine) {
    case Engine::Chromium:
      options.switches.insert(options.switches.end(), {"--disable-popup-blocking", "--virtual-time-budget=1000000000"});
      break;
    case Engine::Firefox:
      break;
    case Engine::WebKit:
      options.switches.insert(options.switches.end(), {"--setting", "javascript-can-open-windows-automatically=true"});
      break;
  }
}

// A file the page received as Base64, as bytes again; a text that says so
// where it was not Base64, which then differs from any file.
inline std::string decodedBase64(const nlohmann::json& data) {
  auto bytes = fromBase64(data.get<std::string>());
  return bytes ? *bytes : "(not Base64: " + bytes.error().message + ")";
}

}  // namespace zavivede::testing
