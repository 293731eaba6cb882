#include "app/pages.h"

#include "base/console.h"
#include "http/reply.h"

namespace zavivede {

void homePage(const Context&, http::ReplyWriter& w, http::Request&, const http::Params&) {
  setCorsHeaders(w);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write("Welcome to the HomePage!\n");
  console::line("Endpoint Hit: homePage");
}

void pingPage(const Context&, http::ReplyWriter& w, http::Request&, const http::Params&) {
  setCorsHeaders(w);
  writePicture(w);
}

void handshakePage(const Context& context, http::ReplyWriter& w, http::Request&, const http::Params&) {
  setCorsHeaders(w);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.write("KX Crypto plugin, see " + context.productSiteUrl);
}

void handlePreflight(http::ReplyWriter& w, http::Request& r, const http::Params&) {
  auto method = r.headers.get("Access-Control-Request-Method");
  if (method && !method->empty()) setCorsHeaders(w);
  w.writeHeader(204);
}

}  // namespace zavivede
