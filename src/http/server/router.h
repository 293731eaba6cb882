#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "http/server/http_types.h"
#include "http/request_scope.h"

namespace zavivede::http {

// A request body that no handler reads is still read, and let go, up to this
// much, so that the connection can serve its next request.
inline constexpr uint64_t kIgnoredBody = 64 * 1024;
// The handler reads the body itself, as it arrives, on its worker.
inline constexpr std::optional<uint64_t> kStreamedBody;

// A gate's decision that cannot be taken at once (the user is asked). The
// connection holds the request meanwhile: none of its body is read and no
// worker is taken, and a page that leaves stops waiting.
class GateWait {
 public:
  virtual ~GateWait() = default;
  // Called once by the connection, on its thread: `settled` is to be called
  // once the decision is known, from any thread, at most once. The
  // connection then calls finish().
  virtual void start(std::function<void()> settled) = 0;
  // The connection no longer waits (its page left, or it ended): the
  // decision is not wanted any more. `settled` may still come; it is
  // ignored. On the connection's thread.
  virtual void cancel() = 0;
  // On the connection's thread, once settled: decides as a gate does; false
  // when it answered the request itself (a refusal).
  virtual bool finish(ReplyWriter& w, Request& r) = 0;
};

// What a gate decided: let the request through, refused it (it answered
// the request itself), or decides later.
struct GateAnswer {
  bool through = false;
  std::shared_ptr<GateWait> later;

  GateAnswer(bool pass) : through(pass) {}  // NOLINT: a plain yes or no is an answer
  explicit GateAnswer(std::shared_ptr<GateWait> wait) : later(std::move(wait)) {}
};

// Decides, before any of a request's body is read, whether its handler runs:
// false when it answered the request itself (a refusal), or a GateWait. It
// runs on the connection's thread and must not wait; what it learns of the
// connection's peer it may keep in the request's ConnectionFacts.
using Gate = std::function<GateAnswer(ReplyWriter&, Request&)>;

// Routes requests by method and path. Paths no route serves get the router's
// fixed answers: a redirect to the trailing-slash or cleaned, case-corrected
// form of a route, a 405 naming the allowed methods, a preflight reply for
// OPTIONS, or a 404.
//
// The path is split at its "/" before it is percent-decoded, so an escaped
// slash stays inside its segment: "/a/b%2Fc" has the two segments "a" and
// "b/c", and a parameter receives "b/c".
class Router {
 public:
  struct Route {
    std::string method;
    std::string path;
    std::vector<std::string> segments;  // ":name" for a parameter
    Handler handler;
    // A handler that may wait on a remote service or the identity store; it is
    // run on a worker so it never holds up other connections.
    bool mayBlock = true;
    // The body is read whole, up to this bound, before the handler is queued,
    // so that a slow or stalled body never holds a worker (kStreamedBody: the
    // handler reads it as it arrives, on its worker).
    std::optional<uint64_t> body;
    Gate gate;  // may be empty
    // What becomes of the handler's work when its page leaves.
    AfterCallerLeaves afterCallerLeaves;
    // The share of the server's workers its handlers run on (see addShare).
    size_t share = 0;
  };

  // How a route takes its requests.
  struct Options {
    bool mayBlock = true;
    // A handler that never waits has no worker to read a stream on: its body
    // is held, up to kIgnoredBody unless a bound is given.
    std::optional<uint64_t> body = kStreamedBody;
    Gate gate;
    // Cut unless the work serves a remote service more than the page.
    AfterCallerLeaves afterCallerLeaves = AfterCallerLeaves::cut();
    // The share of the server's workers its handlers run on: one addShare()
    // gave; 0, none of their own, bounded only by the server's whole bound.
    size_t share = 0;
  };

  struct Dispatch {
    enum class Kind { Route, Redirect, Preflight, MethodNotAllowed, NotFound };
    Kind kind = Kind::NotFound;
    const Route* route = nullptr;
    Params params;
    int status = 0;
    std::string location;  // Redirect
    std::string allow;     // Preflight, MethodNotAllowed
  };

  void add(std::string method, std::string path, Handler handler, Options options);
  void add(std::string method, std::string path, Handler handler, bool mayBlock = true) {
    add(std::move(method), std::move(path), std::move(handler), Options{.mayBlock = mayBlock});
  }
  // A handler that returns nothing always answers its request.
  template <typename Answers>
    requires std::is_void_v<std::invoke_result_t<Answers&, ReplyWriter&, Request&, const Params&>>
  void add(std::string method, std::string path, Answers answers, Options options) {
    add(std::move(method), std::move(path), answering(std::move(answers)), std::move(options));
  }
  template <typename Answers>
    requires std::is_void_v<std::invoke_result_t<Answers&, ReplyWriter&, Request&, const Params&>>
  void add(std::string method, std::string path, Answers answers, bool mayBlock = true) {
    add(std::move(method), std::move(path), answering(std::move(answers)), Options{.mayBlock = mayBlock});
  }
  void setPreflight(Handler handler) { preflight_ = std::move(handler); }

  // A share of the server's workers, for the routes given it (Options::share):
  // their handlers hold at most `limit` workers at once, whatever the other
  // routes hold, and past it wait in a line of their own, so a share at its
  // limit never holds up another's requests. Shares whose limits add up to
  // the server's bound on workers never wait on each other at all.
  size_t addShare(size_t limit);
  // The limit of each share, the first one's first.
  const std::vector<size_t>& shares() const { return shares_; }

  // Chooses what answers a request for the path as received (escapes kept).
  Dispatch dispatch(std::string_view method, std::string_view rawPath, std::string_view rawQuery) const;
  // Runs what dispatch() chose.
  Outcome run(const Dispatch& dispatch, ReplyWriter& w, Request& request) const;

  // Whether running what dispatch() chose may block (see Route::mayBlock).
  static bool mayBlock(const Dispatch& dispatch) {
    return dispatch.kind == Dispatch::Kind::Route && dispatch.route->mayBlock;
  }
  // The share of the workers that running what dispatch() chose takes.
  static size_t share(const Dispatch& dispatch) {
    return dispatch.kind == Dispatch::Kind::Route ? dispatch.route->share : 0;
  }
  // The bound of the body read before what dispatch() chose runs; unset when
  // the handler streams it. The router's own answers read none of it.
  static std::optional<uint64_t> heldBody(const Dispatch& dispatch) {
    return dispatch.kind == Dispatch::Kind::Route ? dispatch.route->body : kIgnoredBody;
  }

 private:
  using Segments = std::vector<std::string>;

  template <typename Answers>
  static Handler answering(Answers answers) {
    return [answers = std::move(answers)](ReplyWriter& w, Request& r, const Params& p) mutable -> Outcome {
      answers(w, r, p);
      return {};
    };
  }

  bool methodHasRoutes(std::string_view method) const;
  const Route* match(std::string_view method, const Segments& segments) const;
  std::string allowed(const Segments& segments, bool anyPath, std::string_view requestMethod) const;
  std::optional<Segments> fixPath(std::string_view method, const Segments& cleaned) const;

  std::vector<Route> routes_;
  std::vector<size_t> shares_;
  Handler preflight_;
};

}  // namespace zavivede::http
