#include "http/server/held_body.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace zavivede::http {
namespace {

// The first room a body gets; later ones grow with what arrived.
constexpr size_t kFirstRoom = 4096;

}  // namespace

bool BodyBudget::take(uint64_t n) {
  uint64_t left = left_.load();
  do {
    if (left < n) return false;
  } while (!left_.compare_exchange_weak(left, left - n));
  return true;
}

void HeldBody::start(uint64_t bound, std::optional<uint64_t> announced) {
  clear();
  bound_ = bound;
  announced_ = announced;
  if (announced && *announced > bound) cut_ = true;
}

std::optional<std::span<char>> HeldBody::room(size_t size) {
  roomStart_ = text_.size();
  const uint64_t most = announced_ && !cut_ ? *announced_ : bound_ + 1;
  if (cut() || text_.size() >= most) return std::span<char>();
  // A connection that sends little costs little.
  size = std::min({size, std::max(kFirstRoom, text_.size()), static_cast<size_t>(most - text_.size())});
  size_t needed = text_.size() + size;
  if (needed > text_.capacity()) {
    size_t grown = static_cast<size_t>(std::min<uint64_t>(most, std::max(needed, 2 * text_.capacity())));
    if (!budget_->take(grown - text_.capacity())) return std::nullopt;
    taken_ += grown - text_.capacity();
    text_.reserve(grown);
  }
  text_.resize(needed);
  return std::span<char>(text_.data() + roomStart_, size);
}

void HeldBody::filled(size_t got) { text_.resize(roomStart_ + got); }

void HeldBody::clear() {
  text_.clear();
  text_.shrink_to_fit();
  roomStart_ = readAt_ = 0;
  announced_.reset();
  cut_ = false;
  budget_->giveBack(taken_);
  taken_ = 0;
}

Result<size_t> HeldBody::read(char* buffer, size_t size) {
  size_t n = std::min(size, text_.size() - readAt_);
  if (n == 0 && cut()) return fail(ErrorKind::bound, fmt::format("request body larger than {} bytes", bound_));
  std::memcpy(buffer, text_.data() + readAt_, n);
  readAt_ += n;
  return n;
}

std::optional<std::string> HeldBody::takeWhole() {
  if (cut()) return std::nullopt;
  std::string rest = readAt_ == 0 ? std::move(text_) : text_.substr(readAt_);
  text_.clear();
  readAt_ = 0;
  return rest;
}

}  // namespace zavivede::http
