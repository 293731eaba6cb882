#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A scriptable HTTP/1.1 server on 127.0.0.1 that stands in for a remote
// service: it records every request and answers as the test says.
namespace zavivede::sim {

struct SimRequest {
  std::string method;
  std::string target;  // as received, query included
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;
  // Which connection it came on: 1 for the first one the server accepted, 2
  // for the next, and so on.
  uint64_t connection = 0;

  std::optional<std::string> header(std::string_view name) const;
};

struct SimReply {
  int status = 200;
  std::string reason;  // empty: the standard text
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Close the connection without answering.
  bool drop = false;
  // Announce the whole body, send only its first half, then close.
  bool truncate = false;
  std::chrono::milliseconds delay{0};

  static SimReply json(std::string body, int status = 200);
  static SimReply text(std::string body, int status = 200);
};

using SimHandler = std::function<SimReply(const SimRequest&)>;

class SimServer {
 public:
  // port 0: any free port. Tests that need the same fixed port take turns
  // through a CTest resource lock; a fixed port that is busy is an error.
  explicit SimServer(uint16_t port = 0);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  uint16_t port() const { return port_; }
  std::string baseUrl() const;

  // Answers requests whose method and path (query not compared) match.
  void on(std::string method, std::string path, SimHandler handler);
  // Answers requests no route matches (default: 404 with an empty body).
  void otherwise(SimHandler handler);

  std::vector<SimRequest> requests() const;
  // Waits until at least n requests were received; false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Request body bytes read so far, over all requests, counted as they arrive
  // (before the request is complete).
  uint64_t bodyBytesReceived() const;
  // Waits until at least n body bytes were read; false on time-out.
  bool waitForBodyBytes(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far.
  uint64_t connectionsAccepted() const;

 private:
  struct Route {
    std::string method;
    std::string path;
    SimHandler handler;
  };
  struct Impl;

  void serve(int fd, uint64_t connection);
  SimReply answer(const SimRequest& request);

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable received_;
  std::vector<Route> routes_;
  SimHandler otherwise_;
  std::vector<SimRequest> requests_;
};

}  // namespace zavivede::sim
