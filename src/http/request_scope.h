#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/console.h"
#include "base/memory_return.h"
#include "http/origin.h"

namespace zavivede::http {

class RequestScope;

// The scopes of the requests being served: a server ends the work of all of
// them at once (when the agent quits) as for pages that left. A scope made
// with a registry is in it from its making to its end. Safe from any thread.
class LiveScopes {
 public:
  // Ends every scope alive now.
  void endAll();
  size_t size() const;

 private:
  friend class RequestScope;
  void add(RequestScope* scope);
  void remove(RequestScope* scope);

  mutable std::mutex lock_;
  std::unordered_set<RequestScope*> scopes_;
};

// How many requests may go on at once after their pages left (see
// AfterCallerLeaves), shared by the routes it is given to. Safe from any
// thread.
class LeftWorkBound {
 public:
  explicit LeftWorkBound(size_t most) : most_(most) {}
  LeftWorkBound(const LeftWorkBound&) = delete;
  LeftWorkBound& operator=(const LeftWorkBound&) = delete;

  // One more goes on, if there is room for it.
  bool take();
  void giveBack();
  size_t held() const;

 private:
  mutable std::mutex lock_;
  size_t most_;
  size_t held_ = 0;
};

// What becomes of a request's work once its page has left. Work whose answer
// is for the page is cut where it waits: nobody reads it. Work that serves a
// remote service (a signing exchange the service waits on) goes on for the
// service, but for no longer than `within` from the moment the page was seen
// gone, so that a service that hangs still frees the worker; and, with a
// `bound`, only while fewer than its number of such requests go on at once:
// past it, the work is cut as the page's own is, so that pages that come and
// leave by the hundred cannot keep the workers for `within` each.
struct AfterCallerLeaves {
  bool finish = false;
  std::chrono::milliseconds within{0};
  std::shared_ptr<LeftWorkBound> bound;

  static AfterCallerLeaves cut() { return {}; }
  static AfterCallerLeaves finishWithin(std::chrono::milliseconds within,
                                        std::shared_ptr<LeftWorkBound> bound = nullptr) {
    return {true, within, std::move(bound)};
  }
};

// One request as the work done for it sees it: who asked (peer, method and
// route, for its log lines), whether its page is still there and whether its
// work must stop, what it knows as secret (every line written through it has
// those masked), and whether it held a large buffer. The frame makes one for
// every request and handlers reach it through their Request; they hand it on
// to the clients and helpers that work for the request.
//
// A scope made without a connection (tests, work no page waits for) never
// sees its caller leave; it can still be ended.
class RequestScope : public console::Output {
 public:
  RequestScope() = default;
  RequestScope(std::string peer, std::string method, std::string route,
               AfterCallerLeaves rule = AfterCallerLeaves::cut(), LiveScopes* live = nullptr);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  const std::string& peer() const { return peer_; }
  const std::string& method() const { return method_; }
  // The route's own path, parameters unfilled: a path may carry a session.
  const std::string& route() const { return route_; }
  const AfterCallerLeaves& afterCallerLeaves() const { return rule_; }

  // The web site the request acts for, once the route's gate has told it
  // (unset: a program of the user's own, or a route that acts for no one).
  // Every line written through the scope from then on names the site.
  void actFor(Origin site);
  const std::optional<Origin>& site() const { return site_; }

  // How the frame learns that the page left, asked while the work waits
  // (once it says so, the page is gone for good).
  void watchCaller(std::function<bool()> left);

  // Whether the page that made the request has left.
  bool callerGone() const;

  // Whether the request's work must stop where it waits: the scope was ended,
  // or its page left and the work is cut with its page, or it left longer
  // ago than the work may outlive it. Work checks it where it waits (a
  // remote call, a lock).
  bool cancelled() const;

  // Ends the request's work from outside (the agent quitting), as for a page
  // that left: from then on cancelled() holds. Safe from any thread.
  void end() { ended_ = true; }
  bool ended() const { return ended_; }

  // Whether the request held a buffer large enough that its memory should go
  // back to the system once the request is over.
  MemoryNote& memory() { return memory_; }
  const MemoryNote& memory() const { return memory_; }

 private:
  std::string peer_;
  std::string method_;
  std::string route_;
  AfterCallerLeaves rule_;
  std::optional<Origin> site_;
  std::atomic<bool> ended_{false};
  MemoryNote memory_;
  LiveScopes* live_ = nullptr;

  mutable std::mutex lock_;  // the caller's watch and what it saw
  std::function<bool()> callerLeft_;
  mutable std::optional<std::chrono::steady_clock::time_point> leftAt_;
  // Its page left: whether it holds a place under the rule's bound, or was
  // past it.
  mutable bool holdsLeftPlace_ = false;
  mutable bool pastLeftBound_ = false;
};

}  // namespace zavivede::http
