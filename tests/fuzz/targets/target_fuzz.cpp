// Request targets and paths: splitting, decoding, cleaning and routing
// through the agent's own route table, whatever bytes a page puts there.
#include <string>
#include <string_view>

#include "app/routes.h"
#include "base/paths.h"
#include "fuzz_target.h"
#include "http/server/target.h"

namespace {

const zavivede::http::Router& router() {
  static const zavivede::Context context;
  static const zavivede::http::Router table = zavivede::buildRouter(context);
  return table;
}

}  // namespace

ZV_FUZZ_TARGET(target) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte chooses the method, the rest is the target.
  static constexpr const char* kMethods[] = {"GET", "POST", "OPTIONS", "HEAD", "PUT", "CONNECT"};
  std::string method = size ? kMethods[data[0] % 6] : "GET";
  if (size) text.remove_prefix(1);
  for (auto trailing : {zavivede::TrailingSlash::Keep, zavivede::TrailingSlash::Drop}) {
    // A clean path is its own cleaning.
    std::string clean = zavivede::cleanPath(text, trailing);
    if (zavivede::cleanPath(clean, trailing) != clean) __builtin_trap();
  }
  auto target = zavivede::http::parseRequestTarget(text);
  if (!target) return;
  auto dispatch = router().dispatch(method, target->rawPath, target->rawQuery);
  if (dispatch.kind == zavivede::http::Router::Dispatch::Kind::Redirect) {
    // A redirect must lead to a path the router serves, and never elsewhere.
    if (dispatch.location.empty() || dispatch.location[0] != '/' ||
        (dispatch.location.size() > 1 && dispatch.location[1] == '/')) {
      __builtin_trap();
    }
  }
}
