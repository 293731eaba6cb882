#include "http/request_scope.h"

#include <utility>

namespace zavivede::http {

void LiveScopes::endAll() {
  std::lock_guard guard(lock_);
  for (RequestScope* scope : scopes_) scope->end();
}

size_t LiveScopes::size() const {
  std::lock_guard guard(lock_);
  return scopes_.size();
}

void LiveScopes::add(RequestScope* scope) {
  std::lock_guard guard(lock_);
  scopes_.insert(scope);
}

void LiveScopes::remove(RequestScope* scope) {
  std::lock_guard guard(lock_);
  scopes_.erase(scope);
}

RequestScope::RequestScope(std::string peer, std::string method, std::string route, AfterCallerLeaves rule,
                           LiveScopes* live)
    : peer_(std::move(peer)), method_(std::move(method)), route_(std::move(route)), rule_(rule), live_(live) {
  if (live_) live_->add(this);
}

bool LeftWorkBound::take() {
  std::lock_guard guard(lock_);
  if (held_ >= most_) return false;
  ++held_;
  return true;
}

void LeftWorkBound::giveBack() {
  std::lock_guard guard(lock_);
  if (held_ > 0) --held_;
}

size_t LeftWorkBound::held() const {
  std::lock_guard guard(lock_);
  return held_;
}

RequestScope::~RequestScope() {
  if (live_) live_->remove(this);
  if (holdsLeftPlace_) rule_.bound->giveBack();
}

void RequestScope::actFor(Origin site) {
  tag("[" + site.text() + "] ");
  site_ = std::move(site);
}

void RequestScope::watchCaller(std::function<bool()> left) {
  std::lock_guard guard(lock_);
  callerLeft_ = std::move(left);
}

bool RequestScope::callerGone() const {
  std::lock_guard guard(lock_);
  if (!leftAt_ && callerLeft_ && callerLeft_()) {
    leftAt_ = std::chrono::steady_clock::now();
    if (rule_.finish && rule_.bound) {
      holdsLeftPlace_ = rule_.bound->take();
      pastLeftBound_ = !holdsLeftPlace_;
    }
  }
  return leftAt_.has_value();
}

bool RequestScope::cancelled() const {
  if (ended_) return true;
  if (!callerGone()) return false;
  std::lock_guard guard(lock_);
  if (!rule_.finish || pastLeftBound_) return true;
  return std::chrono::steady_clock::now() - *leftAt_ >= rule_.within;
}

}  // namespace zavivede::http
