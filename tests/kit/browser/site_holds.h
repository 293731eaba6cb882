#pragma once

// The site's side of a page's hold() and release(): a page that waits on the
// site with a request held open (POST "/hold?<name>&<seconds>") is answered
// once a window of the site releases the name (POST "/release?<name>"),
// after its bound when nothing does, and at once when the test ends.
//
// Headless Chromium's virtual time stands still while a request is pending,
// so a held request keeps it from running out while a frame loads or another
// window goes somewhere; in every engine it bounds a wait in real time, for
// what gives no event at all (a frame the engine refuses to load).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "kit/sim/sim_server.h"

namespace zavivede::testing {

class SiteHolds {
 public:
  // Serves "/hold" and "/release" on the site, which must not outlive this
  // and must stop once close() was called (the site's workers wait here).
  void serve(sim::SimServer& site) {
    site.on("POST", "/hold", [this](const sim::SimRequest& request) {
      auto [name, bound] = asked(request);
      return sim::SimReply::text(await(name, bound));
    });
    site.on("POST", "/release", [this](const sim::SimRequest& request) {
      release(asked(request).first);
      return sim::SimReply::text("", 204);
    });
  }

  void release(const std::string& name) {
    std::lock_guard guard(lock_);
    released_.insert(name);
    changed_.notify_all();
  }
  // "released", or "not released" after the bound or once closed.
  std::string await(const std::string& name, std::chrono::seconds bound) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, bound, [&] { return closed_ || released_.contains(name); });
    return released_.contains(name) ? "released" : "not released";
  }
  // Answers every held request now, and every later one at once.
  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }

  // Closes the holds when it goes: declared after the site, it lets the
  // site's workers go before the site waits for them.
  struct Closing {
    SiteHolds& holds;
    ~Closing() { holds.close(); }
  };

 private:
  // "/path?name&seconds": the name and the bound, which stays short whatever
  // the page says.
  static std::pair<std::string, std::chrono::seconds> asked(const sim::SimRequest& request) {
    std::string query = request.target.substr(request.target.find('?') + 1);
    size_t amp = query.find('&');
    int seconds = amp == std::string::npos ? 0 : std::atoi(query.c_str() + amp + 1);
    return {query.substr(0, amp), std::chrono::seconds(std::clamp(seconds, 0, 30))};
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::string> released_;
  bool closed_ = false;
};

}  // namespace zavivede::testing
