#include "core/server.h"

#include "core/console.h"
#include "core/http_server.h"
#include "core/routes.h"

namespace zavivede {

Error handleRequests(const Context& context) {
  std::string port = context.apiPort();
  HttpServer server(std::make_shared<const Router>(buildRouter(context)));
  auto bound = server.listen(port);
  Error error = bound ? server.run() : bound.error();
  console::line(error.message);
  return error;
}

}  // namespace zavivede
