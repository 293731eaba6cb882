#include "app/routes.h"

#include <fmt/format.h>

#include "app/origin_policy.h"
#include "app/pages.h"
#include "app/route_table.h"
#include "app/services.h"
#include "base/console.h"
#include "http/reply.h"
#include "http/request_abort.h"

namespace zavivede {
namespace {

// The handler's name without its namespace, for log lines.
std::string shortName(std::string_view qualified) {
  size_t colons = qualified.rfind("::");
  return std::string(colons == std::string_view::npos ? qualified : qualified.substr(colons + 2));
}

template <class Page>
http::Handler bind(const Context* context, Page page) {
  return [context, page](http::ReplyWriter& w, http::Request& r, const http::Params& p) { page(*context, w, r, p); };
}

// The index-th SERVICE handler, from the services module loaded on first use.
// These act for the user: where only some origins may call, others get 403
// before anything else happens.
http::Handler service(const Context* context, size_t index, std::string name) {
  return [context, index, name](http::ReplyWriter& w, http::Request& r, const http::Params& p) {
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
    const ServiceHandlers* loaded = services();
    if (!loaded) http::abortRequest(name + ": the services module is not available");
    loaded->handlers[index](*context, w, r, p);
  };
}

// The paths of the routes the agent answers itself: open to every page, so
// that a page can always find out whether the agent is there.
bool isAgentPath(std::string_view path) {
#define ZV_AGENT(method, route, handler) if (path == route) return true;
#define ZV_SERVICE(method, route, handler)
  ZAVIVEDE_ROUTES(ZV_AGENT, ZV_SERVICE)
#undef ZV_SERVICE
#undef ZV_AGENT
  return false;
}

}  // namespace

http::Router buildRouter(const Context& context) {
  http::Router router;
  const Context* ctx = &context;
  router.setPreflight([ctx](http::ReplyWriter& w, http::Request& r, const http::Params& p) {
    handlePreflight(isAgentPath(r.path) ? std::vector<std::string>{} : ctx->allowedOrigins(), w, r, p);
  });
  size_t serviceIndex = 0;
#define ZV_AGENT(method, path, handler) router.add(method, path, bind(ctx, handler), false);
#define ZV_SERVICE(method, path, handler) router.add(method, path, service(ctx, serviceIndex++, shortName(#handler)));
  ZAVIVEDE_ROUTES(ZV_AGENT, ZV_SERVICE)
#undef ZV_SERVICE
#undef ZV_AGENT
  return router;
}

}  // namespace zavivede
