#include "app/server.h"

#include "base/console.h"
#include "http/http_server.h"
#include "app/routes.h"

namespace zavivede {

Error handleRequests(const Context& context) {
  std::string port = context.apiPort();
  http::HttpServer server(std::make_shared<const http::Router>(buildRouter(context)));
  auto bound = server.listen(port);
  Error error = bound ? server.run() : bound.error();
  console::line(error.message);
  return error;
}

}  // namespace zavivede
