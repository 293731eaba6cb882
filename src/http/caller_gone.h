#pragma once

#include <functional>
#include <utility>

namespace zavivede::http {

// Whether the page that made a request has left: its connection closed or
// broke while the request's work was still under way. Work done for a
// request checks it where it waits (a remote call, a lock) and stops, since
// nobody is there to read the answer. A caller still there is waited for
// without any time limit.
//
// Cheap to copy and to ask; the default never leaves (work that no page
// waits for). Only valid while the request it was made for is served.
class CallerGone {
 public:
  CallerGone() = default;
  explicit CallerGone(std::function<bool()> check) : check_(std::move(check)) {}

  bool operator()() const { return check_ && check_(); }

 private:
  std::function<bool()> check_;
};

}  // namespace zavivede::http
