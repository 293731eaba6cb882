#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "http/client/http_client.h"
#include "http/server/http_server.h"
#include "runtime/context.h"
#include "kit/test_http.h"
#include "kit/test_services.h"

namespace zavivede::testing {

// The agent's own router and server in the test's process, over a context the
// test makes: the real routes, with simulated services and stores behind them.
// Stops serving when it goes away, so it is declared after what it serves.
class InProcessAgent {
 public:
  InProcessAgent() = default;
  ~InProcessAgent() { stop(); }
  InProcessAgent(const InProcessAgent&) = delete;
  InProcessAgent& operator=(const InProcessAgent&) = delete;

  // Serves the route table over `context` on a free port of 127.0.0.1 and
  // returns the port; serving that went on before is stopped first. What the
  // context does not lend, the agent lends it (TestServices), and unless
  // the test gave the context a client, every start gives it a fresh one, so
  // no pooled connection of an earlier start or another test is reused.
  // `stall`: how long a request may make no progress (HttpServer::kStall).
  uint16_t start(Context& context, std::chrono::milliseconds stall = http::HttpServer::kStall);
  // Stops serving; another start() may follow.
  void stop();
  uint16_t port() const { return port_; }

  // One request on a fresh connection: the reply, or nothing when the agent
  // closed the connection without a whole one (an abandoned request).
  std::optional<TestReply> request(const TestRequest& request) const;

 private:
  TestServices services_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread runner_;
  uint16_t port_ = 0;
};

}  // namespace zavivede::testing
