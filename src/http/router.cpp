#include "http/router.h"

#include <algorithm>

#include "http/reply.h"
#include "base/text.h"

namespace zavivede {
namespace {

std::vector<std::string_view> splitSegments(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/a/" -> {"a", ""}; "/" -> {""}
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isParam(std::string_view segment) { return !segment.empty() && segment.front() == ':'; }

// Matches the request segments against a route's; a parameter takes one
// non-empty segment. With `folded`, fixed segments compare without regard to
// letter case and `spelling` receives the route's own spelling of the path.
bool matchSegments(const Router::Route& route, const std::vector<std::string_view>& segments, bool folded,
                   http::Params* params, std::string* spelling) {
  if (route.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (isParam(want)) {
      if (segments[i].empty()) return false;
    } else if (folded ? !equalsIgnoringCase(want, segments[i]) : want != segments[i]) {
      return false;
    }
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (params && isParam(want)) params->add(want.substr(1), std::string(segments[i]));
    if (spelling) {
      spelling->push_back('/');
      spelling->append(isParam(want) ? segments[i] : std::string_view(want));
    }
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

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(i, slash - i);
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto element : kept) {
    out.push_back('/');
    out.append(element);
  }
  if (out.empty()) return "/";
  // A path that ended in "/", "/." or "/.." names a directory: keep the slash.
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (trailing || last == "." || last == "..") out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

void Router::add(std::string method, std::string path, http::Handler handler, bool mayBlock) {
  Route route;
  route.method = std::move(method);
  for (auto segment : splitSegments(path)) route.segments.emplace_back(segment);
  route.path = std::move(path);
  route.handler = std::move(handler);
  route.mayBlock = mayBlock;
  routes_.push_back(std::move(route));
}

bool Router::methodHasRoutes(std::string_view method) const {
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) { return r.method == method; });
}

const Router::Route* Router::match(std::string_view method, std::string_view path, http::Params* params) const {
  auto segments = splitSegments(path);
  // A route without parameters is preferred, so "/list-tabela-de-preco/" is
  // never taken for the parameter form with an empty number.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Route& route : routes_) {
      if (route.method != method) continue;
      bool hasParams = std::any_of(route.segments.begin(), route.segments.end(),
                                   [](const std::string& s) { return isParam(s); });
      if (hasParams != (pass == 1)) continue;
      if (matchSegments(route, segments, false, params, nullptr)) return &route;
    }
  }
  return nullptr;
}

bool Router::fixPath(std::string_view method, std::string_view cleaned, std::string* fixed) const {
  std::vector<std::string_view> candidates{cleaned};
  std::string other;
  if (cleaned.size() > 1 && cleaned.back() == '/') {
    other = std::string(cleaned.substr(0, cleaned.size() - 1));
  } else {
    other = std::string(cleaned) + "/";
  }
  candidates.push_back(other);
  for (auto candidate : candidates) {
    auto segments = splitSegments(candidate);
    for (const Route& route : routes_) {
      if (route.method != method) continue;
      std::string spelling;
      if (matchSegments(route, segments, true, nullptr, &spelling)) {
        *fixed = spelling.empty() ? "/" : spelling;
        return true;
      }
    }
  }
  return false;
}

std::string Router::allowed(std::string_view path, std::string_view requestMethod) const {
  std::vector<std::string> methods;
  for (const Route& route : routes_) {
    if (route.method == requestMethod || route.method == "OPTIONS") continue;
    if (std::find(methods.begin(), methods.end(), route.method) != methods.end()) continue;
    if (path == "*" || match(route.method, path, nullptr)) methods.push_back(route.method);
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

Router::Dispatch Router::dispatch(std::string_view method, std::string_view path, std::string_view rawQuery) const {
  Dispatch d;
  if (const Route* route = match(method, path, &d.params)) {
    d.kind = Dispatch::Kind::Route;
    d.route = route;
    return d;
  }
  if (method != "CONNECT" && path != "/" && methodHasRoutes(method)) {
    std::string target;
    bool found = false;
    if (path.size() > 1 && path.back() == '/') {
      target = std::string(path.substr(0, path.size() - 1));
      found = match(method, target, nullptr) != nullptr;
    } else if (!path.empty()) {
      target = std::string(path) + "/";
      found = match(method, target, nullptr) != nullptr;
    }
    if (!found) found = fixPath(method, cleanPath(path), &target);
    if (found) {
      d.kind = Dispatch::Kind::Redirect;
      d.status = method == "GET" ? 301 : 307;
      d.location = escapePath(target);
      if (!rawQuery.empty()) d.location += "?" + std::string(rawQuery);
      return d;
    }
  }
  if (method == "OPTIONS") {
    d.allow = allowed(path, method);
    if (!d.allow.empty()) {
      d.kind = Dispatch::Kind::Preflight;
      return d;
    }
  } else {
    d.allow = allowed(path, method);
    if (!d.allow.empty()) {
      d.kind = Dispatch::Kind::MethodNotAllowed;
      return d;
    }
  }
  d.kind = Dispatch::Kind::NotFound;
  return d;
}

void Router::run(const Dispatch& d, http::ReplyWriter& w, http::Request& request) const {
  switch (d.kind) {
    case Dispatch::Kind::Route:
      d.route->handler(w, request, d.params);
      return;
    case Dispatch::Kind::Redirect: {
      w.header().set("Location", d.location);
      if (request.method == "GET" || request.method == "HEAD") {
        w.header().set("Content-Type", "text/html; charset=utf-8");
        w.writeHeader(d.status);
        w.write("<a href=\"" + htmlEscape(d.location) + "\">" + kRedirectText[d.status == 301 ? 0 : 1] +
                "</a>.\n\n");
      } else {
        w.writeHeader(d.status);
      }
      return;
    }
    case Dispatch::Kind::Preflight:
      w.header().set("Allow", d.allow);
      if (preflight_) preflight_(w, request, d.params);
      return;
    case Dispatch::Kind::MethodNotAllowed:
      w.header().set("Allow", d.allow);
      writeText(w, 405, "Method Not Allowed");
      return;
    case Dispatch::Kind::NotFound:
      writeText(w, 404, "404 page not found");
      return;
  }
}

void Router::serve(http::ReplyWriter& w, http::Request& request) const {
  run(dispatch(request.method, request.path, request.rawQuery), w, request);
}

}  // namespace zavivede
