#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/router.h"

namespace zavivede {

// Plain HTTP/1.1 on 127.0.0.1: one listener, every connection served on its
// own task, the requests of a connection one after the other. There is no
// read, write or idle time limit and no limit on the size of a body.
class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const Router> router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "127.0.0.1:" + port (0: a port the system chooses) and returns the
  // port bound. The error text names the address and the reason.
  Result<uint16_t> listen(std::string_view port);
  // Serves until the listener fails or stop() is called; returns why it ended.
  Error run();
  // Stops accepting and returns from run(); safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavivede
