#include "app/routes.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "app/site_gate.h"
#include "app/pages.h"
#include "app/route_gates.h"
#include "app/route_table.h"
#include "http/request_scope.h"
#include "http/server/reply.h"

namespace zavivede {
namespace {

using Page = http::Outcome (*)(const Context&, http::ReplyWriter&, http::Request&, const http::Params&);

// The handler's name without its namespace, for log lines.
std::string shortName(std::string_view qualified) {
  size_t colons = qualified.rfind("::");
  return std::string(colons == std::string_view::npos ? qualified : qualified.substr(colons + 2));
}

http::Handler boundPage(const Context* context, Page page) {
  return [context, page](http::ReplyWriter& w, http::Request& r, const http::Params& p) {
    return page(*context, w, r, p);
  };
}

// What every route of the table shares: each family's share of the
// workers, and the bound on the exchanges that outlive their pages.
struct Shared {
  std::shared_ptr<const platform::SocketOwnerLookup> owners;
  std::map<SitePurpose, size_t> shares;
  std::shared_ptr<http::LeftWorkBound> leftWork;
};

http::Router::Options forUser(const Context* context, const Shared& shared, std::string name, SitePurpose purpose,
                              std::optional<uint64_t> body, PageLeaves pageLeaves) {
  return {.mayBlock = true,
          .body = body,
          .gate = forUserGate(context, shared.owners, std::move(name), purpose),
          .afterCallerLeaves =
              pageLeaves == PageLeaves::FinishForService
                  ? http::AfterCallerLeaves::finishWithin(context->serviceWorkAfterPageLeft, shared.leftWork)
                  : http::AfterCallerLeaves::cut(),
          .share = shared.shares.at(purpose)};
}

}  // namespace

http::Router buildRouter(const Context& context) {
  http::Router router;
  const Context* ctx = &context;
  // One netlink socket for every lookup of the router's gates.
  platform::SocketOwnerLookup lookup = context.peerOwner;
  if (!lookup) {
    lookup = [kernel = std::make_shared<platform::SocketOwners>()](const platform::TcpEnd& self,
                                                                    const platform::TcpEnd& other) {
      return kernel->owner(self, other);
    };
  }
  Shared shared;
  shared.owners = std::make_shared<const platform::SocketOwnerLookup>(std::move(lookup));
  for (SitePurpose family : {SitePurpose::Signing, SitePurpose::Issuance, SitePurpose::Business}) {
    shared.shares[family] = router.addShare(workerShare(family));
  }
  shared.leftWork = std::make_shared<http::LeftWorkBound>(context.serviceWorkAfterPageLeftAtOnce);
  // Preflights to the open routes are open to every page as well.
  std::set<std::string, std::less<>> openPaths;
#define ZV_OPEN(method, path, page)                       \
  router.add(method, path, boundPage(ctx, page), false); \
  openPaths.insert(path);
#define ZV_FOR_USER(method, path, page, purpose, body, pageLeaves) \
  router.add(method, path, boundPage(ctx, page), forUser(ctx, shared, shortName(#page), purpose, body, pageLeaves));
  ZAVIVEDE_ROUTES(ZV_OPEN, ZV_FOR_USER)
#undef ZV_FOR_USER
#undef ZV_OPEN
  router.setPreflight([ctx, openPaths = std::move(openPaths)](http::ReplyWriter& w, http::Request& r,
                                                              const http::Params& p) {
    std::optional<std::string> permitted = "*";
    if (!openPaths.contains(r.path)) permitted = preflightOrigin(*ctx, r);
    return handlePreflight(permitted, w, r, p);
  });
  return router;
}

}  // namespace zavivede
