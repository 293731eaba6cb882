// The services module's one entry point: the SERVICE handlers of the route
// table, in its order.
#include "app/route_table.h"
#include "app/services.h"

namespace zavivede {
namespace {

#define ZV_SKIP(method, path, handler)
#define ZV_HANDLER(method, path, handler) &handler,
constexpr ServiceHandler kHandlers[] = {ZAVIVEDE_ROUTES(ZV_SKIP, ZV_HANDLER)};
#undef ZV_HANDLER
#undef ZV_SKIP

constexpr ServiceHandlers kServices{kHandlers, std::size(kHandlers)};

}  // namespace
}  // namespace zavivede

extern "C" const zavivede::ServiceHandlers* zavivede_services_v1() { return &zavivede::kServices; }
