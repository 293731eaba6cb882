#include "app/routes.h"

#include <set>

#include <fmt/format.h>

#include "app/origin_policy.h"
#include "app/pages.h"
#include "app/route_table.h"
#include "base/console.h"
#include "http/reply.h"

namespace zavivede {
namespace {

using Page = void (*)(const Context&, http::ReplyWriter&, http::Request&, const http::Params&);

// The handler's name without its namespace, for log lines.
std::string shortName(std::string_view qualified) {
  size_t colons = qualified.rfind("::");
  return std::string(colons == std::string_view::npos ? qualified : qualified.substr(colons + 2));
}

http::Handler openRoute(const Context* context, Page page) {
  return [context, page](http::ReplyWriter& w, http::Request& r, const http::Params& p) { page(*context, w, r, p); };
}

// Where only some origins may call the routes that act for the user, others
// get 403 before anything else happens.
http::Handler routeForUser(const Context* context, Page page, std::string name) {
  return [context, page, name](http::ReplyWriter& w, http::Request& r, const http::Params& p) {
    std::vector<std::string> allowed = context->allowedOrigins();
    if (!allowed.empty()) {
      std::string origin = requestOrigin(r);
      if (!originListed(allowed, origin)) {
        // Readable by the caller, so that a page of the wrong origin learns why.
        if (!origin.empty()) w.allowOrigin(origin);
        setCorsHeaders(w);
        writeText(w, 403, "403 Forbidden: this origin may not call this route");
        console::log(fmt::format("{}: refused a call from origin \"{}\"", name, origin));
        return;
      }
      w.allowOrigin(origin);
    }
    page(*context, w, r, p);
  };
}

}  // namespace

http::Router buildRouter(const Context& context) {
  http::Router router;
  const Context* ctx = &context;
  // Preflights to the open routes are open to every page as well.
  std::set<std::string, std::less<>> openPaths;
#define ZV_OPEN(method, path, page)                       \
  router.add(method, path, openRoute(ctx, page), false); \
  openPaths.insert(path);
#define ZV_FOR_USER(method, path, page) router.add(method, path, routeForUser(ctx, page, shortName(#page)));
  ZAVIVEDE_ROUTES(ZV_OPEN, ZV_FOR_USER)
#undef ZV_FOR_USER
#undef ZV_OPEN
  router.setPreflight([ctx, openPaths = std::move(openPaths)](http::ReplyWriter& w, http::Request& r,
                                                              const http::Params& p) {
    handlePreflight(openPaths.contains(r.path) ? std::vector<std::string>{} : ctx->allowedOrigins(), w, r, p);
  });
  return router;
}

}  // namespace zavivede
