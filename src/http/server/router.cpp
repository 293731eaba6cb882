#include "http/server/router.h"

#include <algorithm>

#include "base/codecs.h"
#include "base/paths.h"
#include "base/text.h"
#include "http/server/reply.h"

namespace zavivede::http {
namespace {

using Segments = std::vector<std::string>;

// "/a/b" -> {"a", "b"}; "/a/" -> {"a", ""}; "/" -> {""}. Each segment is
// decoded on its own; unset for a path without its leading "/" or with a bad
// escape.
std::optional<Segments> decodeSegments(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  Segments out;
  for (std::string_view raw : split(rawPath.substr(1), '/')) {
    auto segment = percentDecode(raw);
    if (!segment) return std::nullopt;
    out.push_back(std::move(*segment));
  }
  return out;
}

// The segments as a path, each percent-encoded on its own, so a "/" inside
// a segment stays "%2F".
std::string joinSegments(const Segments& segments) {
  std::string out;
  for (const std::string& segment : segments) {
    out.push_back('/');
    out += percentEncode(segment, "$&+,:;=@");
  }
  return out;
}

// The same path with its trailing "/" taken away, or added.
Segments toggleTrailingSlash(Segments segments) {
  if (segments.size() > 1 && segments.back().empty()) {
    segments.pop_back();
  } else {
    segments.emplace_back();
  }
  return segments;
}

bool isParam(std::string_view segment) { return !segment.empty() && segment.front() == ':'; }

// Matches the request segments against a route's; a parameter takes one
// non-empty segment. With `folded`, fixed segments compare without regard to
// letter case and `spelling` receives the route's own spelling of the path.
bool matchSegments(const Router::Route& route, const Segments& segments, bool folded, Segments* spelling) {
  if (route.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (isParam(want)) {
      if (segments[i].empty()) return false;
    } else if (folded ? !equalsIgnoringCase(want, segments[i]) : want != segments[i]) {
      return false;
    }
  }
  if (spelling) {
    for (size_t i = 0; i < segments.size(); ++i) spelling->push_back(isParam(route.segments[i]) ? segments[i] : route.segments[i]);
  }
  return true;
}

const char* kRedirectText[] = {"Moved Permanently", "Temporary Redirect"};

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Router::add(std::string method, std::string path, Handler handler, Options options) {
  Route route;
  route.method = std::move(method);
  route.segments = *decodeSegments(path);
  route.path = std::move(path);
  route.handler = std::move(handler);
  route.mayBlock = options.mayBlock;
  route.body = options.mayBlock || options.body ? options.body : kIgnoredBody;
  route.gate = std::move(options.gate);
  route.afterCallerLeaves = options.afterCallerLeaves;
  route.share = options.share <= shares_.size() ? options.share : 0;
  routes_.push_back(std::move(route));
}

size_t Router::addShare(size_t limit) {
  shares_.push_back(limit);
  return shares_.size();
}

bool Router::methodHasRoutes(std::string_view method) const {
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.method == method; });
}

const Router::Route* Router::match(std::string_view method, const Segments& segments) const {
  // A route without parameters is preferred, so "/list-tabela-de-preco/" is
  // never taken for the parameter form with an empty number.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Route& route : routes_) {
      if (route.method != method) continue;
      bool hasParams = std::any_of(route.segments.begin(), route.segments.end(),
                                   [](const std::string& s) { return isParam(s); });
      if (hasParams != (pass == 1)) continue;
      if (matchSegments(route, segments, false, nullptr)) return &route;
    }
  }
  return nullptr;
}

std::optional<Router::Segments> Router::fixPath(std::string_view method, const Segments& cleaned) const {
  for (const Segments& candidate : {cleaned, toggleTrailingSlash(cleaned)}) {
    for (const Route& route : routes_) {
      if (route.method != method) continue;
      Segments spelling;
      if (matchSegments(route, candidate, true, &spelling)) return spelling;
    }
  }
  return std::nullopt;
}

std::string Router::allowed(const Segments& segments, bool anyPath, std::string_view requestMethod) const {
  std::vector<std::string> methods;
  for (const Route& route : routes_) {
    if (route.method == requestMethod || route.method == "OPTIONS") continue;
    if (std::find(methods.begin(), methods.end(), route.method) != methods.end()) continue;
    if (anyPath || match(route.method, segments)) methods.push_back(route.method);
  }
  if (methods.empty()) return {};
  methods.push_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

Router::Dispatch Router::dispatch(std::string_view method, std::string_view rawPath, std::string_view rawQuery) const {
  Dispatch d;
  bool anyPath = rawPath == "*";
  auto segments = decodeSegments(rawPath);
  if (!segments && !anyPath) return d;
  if (!segments) segments.emplace();

  if (const Route* route = match(method, *segments)) {
    d.kind = Dispatch::Kind::Route;
    d.route = route;
    auto raw = split(rawPath.substr(1), '/');
    for (size_t i = 0; i < route->segments.size(); ++i) {
      const std::string& want = route->segments[i];
      if (isParam(want)) d.params.add(want.substr(1), (*segments)[i], std::string(raw[i]));
    }
    return d;
  }
  if (method != "CONNECT" && rawPath != "/" && !anyPath && methodHasRoutes(method)) {
    std::optional<Segments> target = toggleTrailingSlash(*segments);
    if (!match(method, *target)) {
      // A path that ended in "/", "/." or "/.." names a folder and keeps its
      // trailing slash; fixPath tries the other form too.
      target = fixPath(method, cleanPathElements(*segments, PathStart::Root, TrailingSlash::Keep));
    }
    if (target) {
      d.kind = Dispatch::Kind::Redirect;
      d.status = method == "GET" ? 301 : 307;
      d.location = joinSegments(*target);
      if (!rawQuery.empty()) d.location += "?" + std::string(rawQuery);
      return d;
    }
  }
  d.allow = allowed(*segments, anyPath, method);
  if (!d.allow.empty()) {
    d.kind = method == "OPTIONS" ? Dispatch::Kind::Preflight : Dispatch::Kind::MethodNotAllowed;
    return d;
  }
  d.kind = Dispatch::Kind::NotFound;
  return d;
}

Outcome Router::run(const Dispatch& d, ReplyWriter& w, Request& request) const {
  switch (d.kind) {
    case Dispatch::Kind::Route:
      return d.route->handler(w, request, d.params);
    case Dispatch::Kind::Redirect: {
      w.header().set("Location", d.location);
      if (request.method == "GET" || request.method == "HEAD") {
        w.header().set("Content-Type", "text/html; charset=utf-8");
        w.writeHeader(d.status);
        return written(w.write("<a href=\"" + htmlEscape(d.location) + "\">" + kRedirectText[d.status == 301 ? 0 : 1] +
                               "</a>.\n\n"));
      }
      w.writeHeader(d.status);
      return {};
    }
    case Dispatch::Kind::Preflight:
      w.header().set("Allow", d.allow);
      if (preflight_) return preflight_(w, request, d.params);
      return {};
    case Dispatch::Kind::MethodNotAllowed:
      w.header().set("Allow", d.allow);
      return writeText(w, 405, "Method Not Allowed");
    case Dispatch::Kind::NotFound:
      return writeText(w, 404, "404 page not found");
  }
  return {};
}

}  // namespace zavivede::http
