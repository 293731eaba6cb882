#include "app/pages.h"

#include "http/request_scope.h"
#include "base/text.h"
#include "http/server/reply.h"

namespace zavivede {

http::Outcome homePage(const Context&, http::ReplyWriter& w, http::Request& r, const http::Params&) {
  setCorsHeaders(w);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  auto wrote = w.write("Welcome to the HomePage!\n");
  r.scope().line("Endpoint Hit: homePage");
  return http::written(wrote);
}

http::Outcome pingPage(const Context&, http::ReplyWriter& w, http::Request&, const http::Params&) {
  setCorsHeaders(w);
  return writePicture(w);
}

http::Outcome handshakePage(const Context& context, http::ReplyWriter& w, http::Request&, const http::Params&) {
  setCorsHeaders(w);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  return http::written(w.write("KX Crypto plugin, see " + context.productSiteUrl));
}

http::Outcome handlePreflight(const std::optional<std::string>& permitted, http::ReplyWriter& w, http::Request& r,
                              const http::Params&) {
  auto method = r.headers.get("Access-Control-Request-Method");
  if (method && !method->empty()) {
    if (permitted) {
      w.allowOrigin(*permitted);
      setCorsHeaders(w);
      // Browsers that guard the private network ask before a public page
      // may reach 127.0.0.1.
      auto privateNetwork = r.headers.get("Access-Control-Request-Private-Network");
      if (privateNetwork && equalsIgnoringCase(*privateNetwork, "true")) {
        w.header().set("Access-Control-Allow-Private-Network", "true");
      }
    }
  }
  w.writeHeader(204);
  return {};
}

}  // namespace zavivede
