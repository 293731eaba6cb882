#include "app/routes.h"

#include "app/pages.h"
#include "app/route_table.h"
#include "app/services.h"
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
http::Handler service(const Context* context, size_t index, std::string name) {
  return [context, index, name](http::ReplyWriter& w, http::Request& r, const http::Params& p) {
    const ServiceHandlers* loaded = services();
    if (!loaded) abortRequest(name + ": the services module is not available");
    loaded->handlers[index](*context, w, r, p);
  };
}

}  // namespace

Router buildRouter(const Context& context) {
  Router router;
  router.setPreflight(handlePreflight);
  const Context* ctx = &context;
  size_t serviceIndex = 0;
#define ZV_AGENT(method, path, handler) router.add(method, path, bind(ctx, handler), false);
#define ZV_SERVICE(method, path, handler) router.add(method, path, service(ctx, serviceIndex++, shortName(#handler)));
  ZAVIVEDE_ROUTES(ZV_AGENT, ZV_SERVICE)
#undef ZV_SERVICE
#undef ZV_AGENT
  return router;
}

}  // namespace zavivede
