#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "http/request_scope.h"

// What the requests being served learn of their server's end. It has two
// steps: once the server drains, a connection is closed after the answer it
// is sending instead of being kept for another request; once the grace given
// to the requests in flight has run out, their work is ended as if their
// callers had gone (every remote call cut, every lock given up) and their
// connections are shut, so that even a handler blocked on its page's socket
// comes back.
namespace zavivede::http {

class ServerShutdown {
 public:
  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  // Read wherever a request asks whether its caller has gone.
  bool cut() const { return cut_.load(std::memory_order_relaxed); }

  void beginDrain() { draining_.store(true); }
  // Cuts the requests in flight now and any that come later.
  void cutInFlight();

  // Work for the server's I/O loop from any thread, such as a decision that
  // a connection waits for: handed to the loop while there is one, dropped
  // once it has gone (the server set `loop` and then took it away). So
  // nothing posts to a loop that is being destroyed.
  using Loop = std::function<void(std::function<void()>)>;
  void setLoop(Loop loop);
  void loopGone() { setLoop({}); }
  void post(std::function<void()> work);

  // The scope of every request being served: the cut ends each one's work
  // whatever its route says of work that outlives its page.
  LiveScopes& live() { return live_; }

  // A request on a worker, with its connection's socket, while it runs. A
  // socket is shut only while it is registered: it cannot be one that was
  // closed and whose number was given to another.
  class InFlight {
   public:
    InFlight(ServerShutdown& shutdown, int socket);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    ServerShutdown& shutdown_;
    int socket_;
  };

 private:
  LiveScopes live_;
  std::atomic<bool> draining_{false};
  std::atomic<bool> cut_{false};
  std::mutex lock_;
  std::unordered_multiset<int> sockets_;
  std::mutex loopLock_;
  Loop loop_;
};

}  // namespace zavivede::http
