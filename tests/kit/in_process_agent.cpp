/*
 * Serves the real routes from a second thread. start() binds the port on the calling thread and
 * only then lets that thread run the server, so the returned port already listens.
 */
#include "kit/in_process_agent.h"

#include <stdexcept>

#include "app/routes.h"

namespace zavivede::testing {

uint16_t InProcessAgent::start(Context& context, std::chrono::milliseconds stall) {
  stop();
  // A client lent by an earlier start() is known by its address and replaced; a test's own client
  // is kept.
  if (!context.http || context.http == &services_.http()) {
    context.http = nullptr;
    services_.renewClient(context);
  }
  // Like the agent, the routes share one index over the test's store.
  services_.lendTo(context);
  server_ = std::make_unique<http::HttpServer>(std::make_shared<const http::Router>(buildRouter(context)),
                                               http::HttpServer::kMaxWorkers, http::HttpServer::kHeldBodies, stall);
  auto bound = server_->listen("0");
  if (!bound) throw std::runtime_error("the agent cannot listen: " + bound.error().message);
  port_ = *bound;
  runner_ = std::thread([this] { server_->run(); });
  return port_;
}

void InProcessAgent::stop() {
  if (server_) server_->stop();
  // The thread works inside the server, so it is joined before reset().
  if (runner_.joinable()) runner_.join();
  server_.reset();
  port_ = 0;
}

std::optional<TestReply> InProcessAgent::request(const TestRequest& request) const {
  try {
    return httpRequest(port_, request);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zavivede::testing
