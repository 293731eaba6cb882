#include "app/server.h"

#include <stdexcept>
#include <string>

#include "app/routes.h"
#include "base/console.h"
#include "http/server/http_server.h"

namespace zavivede {

ApiServer::ApiServer(const Context& context, std::chrono::milliseconds grace) : context_(context), grace_(grace) {}

std::optional<Error> ApiServer::serve() {
  // Whoever made the context lends every service before it serves: a
  // handler must never find one missing in the middle of a request.
  if (std::string missing = context_.servicesMissing(); !missing.empty()) {
    throw std::logic_error("the API is served over a context that lends no " + missing);
  }
  std::string port = context_.apiPort();
  http::HttpServer server(std::make_shared<const http::Router>(buildRouter(context_)));
  {
    std::lock_guard guard(lock_);
    if (stopped_) return std::nullopt;
    // A stop() from now on reaches this server, even before it runs: it
    // then returns from run() at once.
    current_ = &server;
  }
  std::optional<Error> error;
  if (auto bound = server.listen(port); !bound) {
    error = bound.error();
  } else if (Error ended = server.run(); !stopped()) {
    error = std::move(ended);
  }
  server.finish(grace_);
  {
    std::lock_guard guard(lock_);
    current_ = nullptr;
  }
  if (error) console::line(error->message);
  return error;
}

void ApiServer::stop() {
  std::lock_guard guard(lock_);
  stopped_ = true;
  if (current_) current_->stop();
}

bool ApiServer::stopped() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

}  // namespace zavivede
