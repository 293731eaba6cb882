#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.h"

namespace zavivede::http {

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

  void add(std::string method, std::string path, Handler handler, bool mayBlock = true);
  void setPreflight(Handler handler) { preflight_ = std::move(handler); }

  // Chooses what answers a request for the path as received (escapes kept).
  Dispatch dispatch(std::string_view method, std::string_view rawPath, std::string_view rawQuery) const;
  // Runs what dispatch() chose.
  void run(const Dispatch& dispatch, ReplyWriter& w, Request& request) const;

  // Whether running what dispatch() chose may block (see Route::mayBlock).
  static bool mayBlock(const Dispatch& dispatch) {
    return dispatch.kind == Dispatch::Kind::Route && dispatch.route->mayBlock;
  }

 private:
  using Segments = std::vector<std::string>;

  bool methodHasRoutes(std::string_view method) const;
  const Route* match(std::string_view method, const Segments& segments) const;
  std::string allowed(const Segments& segments, bool anyPath, std::string_view requestMethod) const;
  std::optional<Segments> fixPath(std::string_view method, const Segments& cleaned) const;

  std::vector<Route> routes_;
  Handler preflight_;
};

}  // namespace zavivede::http
