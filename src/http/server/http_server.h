#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/server/router.h"

namespace zavivede::http {

// Plain HTTP/1.1 on 127.0.0.1: one listener, every connection served on its
// own task, the requests of a connection one after the other. A request
// head, a body read whole, a body a handler streams and a reply the page
// reads must each make progress (see kStall); there is no idle time limit
// between requests and no limit on the size of a body a handler streams.
//
// One I/O thread reads every request head and answers the routes that never
// wait (and the router's own replies) at once. It also reads the bodies that
// routes take whole, so a request takes a worker only once it is all there.
// Handlers that may wait run on a bounded pool of workers: past its bound,
// they wait their turn, while the routes that never wait still answer at once.
class HttpServer {
 public:
  // Workers for handlers that may wait. A browser opens at most a few
  // connections to one host at a time (six for HTTP/1.1 in the common
  // browsers), so 256 handlers waiting at once is far beyond any real use,
  // while it keeps a flood of stalled requests from costing a thread each.
  static constexpr size_t kMaxWorkers = 256;
  // What the request bodies read whole before their handlers run may take
  // together: eight registrations at their 32 MiB bound. A page sends one at
  // a time; past it, a request is answered 503 at once.
  static constexpr uint64_t kHeldBodies = 256ull << 20;
  // How long the requests on workers may take to finish once the server
  // ends: an issuance step or a signing transaction takes seconds at most.
  static constexpr std::chrono::milliseconds kGrace{5000};
  // How long a request head, or a body read whole, may make no progress
  // before it is answered 408 and its connection closes, so that a client
  // that stops short gives back what it held: nginx's client_header_timeout
  // and client_body_timeout are 60 s; a page's head and body come from the
  // same machine at once. The same holds on a worker for each wait on the
  // page: a body the handler streams (408 when nothing was answered yet)
  // and a reply the page stops reading (nginx's send_timeout) end the
  // request, which frees the worker and what it relays.
  static constexpr std::chrono::milliseconds kStall{15000};

  explicit HttpServer(std::shared_ptr<const Router> router, size_t maxWorkers = kMaxWorkers,
                      uint64_t heldBodies = kHeldBodies, std::chrono::milliseconds stall = kStall);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "127.0.0.1:" + port (0: a port the system chooses) and returns the
  // port bound. The error text names the address and the reason.
  Result<uint16_t> listen(std::string_view port);
  // Serves until the listener fails or stop() is called; returns why it ended.
  Error run();
  // Stops accepting and returns from run(); safe from any thread. The
  // connections that wait for their next request are not served again.
  void stop();
  // Ends the server: stops it, lets the requests on workers finish for up to
  // `grace` (their connections close after the answer), then ends those
  // still running as if their callers had gone (their remote calls cut,
  // their connections shut), and joins every worker. Requests still waiting
  // for a worker are dropped with their connections. True when every request
  // finished within the grace. The destructor does it with kGrace.
  bool finish(std::chrono::milliseconds grace);
  // Ends the work of every request being served now, as for callers who
  // left: work that waits stops there (see RequestScope::end); safe from any
  // thread.
  void endRequests();

  // Worker threads alive now.
  size_t workerThreads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavivede::http
