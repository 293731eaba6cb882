#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "runtime/context.h"

namespace zavivede {

namespace http {
class HttpServer;
}

// The local API as the agent serves it: one server at a time (the takeover
// starts a second one when the first cannot listen), stopped from any thread.
class ApiServer {
 public:
  // `grace`: how long the requests on workers may take to finish once the
  // serving stops, before they are cut.
  ApiServer(const Context& context, std::chrono::milliseconds grace);
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  const Context& context() const { return context_; }

  // Builds the router and serves on "127.0.0.1:" + port until the listener
  // fails or stop() is called; then lets the requests in flight finish
  // within the grace and joins every worker. Gives the listener's error
  // (printed on standard output as well), or nothing when it was stopped;
  // once stopped, returns at once.
  std::optional<Error> serve();

  // From any thread: the serving under way stops accepting and ends as
  // serve() says, and none starts after this.
  void stop();
  bool stopped() const;

 private:
  const Context& context_;
  std::chrono::milliseconds grace_;
  mutable std::mutex lock_;
  bool stopped_ = false;
  http::HttpServer* current_ = nullptr;
};

}  // namespace zavivede
