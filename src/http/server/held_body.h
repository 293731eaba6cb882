#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "http/server/http_types.h"

namespace zavivede::http {

// The memory that the bodies held whole may take together, over all
// connections. Each body has the bound of its route; this bounds what many
// connections sending bodies at once can cost.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t bytes) : left_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes n bytes; false, taking nothing, when fewer are left.
  bool take(uint64_t n);
  void giveBack(uint64_t n) { left_ += n; }

 private:
  std::atomic<uint64_t> left_;
};

// A request body read whole, up to its bound, before its handler runs, and
// then handed to the handler from memory. A body longer than its bound is
// read one byte past it and no further, so that the handler's own bound
// still names it as too large. Its memory grows with what arrives, not with
// what the request announces, and is taken from the budget as it grows.
class HeldBody final : public BodySource {
 public:
  explicit HeldBody(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  ~HeldBody() override { clear(); }
  HeldBody(const HeldBody&) = delete;
  HeldBody& operator=(const HeldBody&) = delete;

  // A new body of at most `bound` bytes; `announced` is its Content-Length
  // when it has one. What the last body held is let go.
  void start(uint64_t bound, std::optional<uint64_t> announced);
  // Where the next bytes go: at most `size` of them, fewer while little has
  // arrived yet, never past the length announced or one byte past the bound;
  // empty when nothing more is to be read. Unset when the budget has no room
  // for them now.
  std::optional<std::span<char>> room(size_t size);
  // `got` bytes of the last room were filled.
  void filled(size_t got);
  // Longer than its bound (or announced so): what is held is not the whole
  // body, and the rest of it stays unread.
  bool cut() const { return cut_ || text_.size() > bound_; }
  // Lets go of the bytes and of what they took from the budget.
  void clear();
  // The memory the bytes take now.
  size_t capacity() const { return text_.capacity(); }

  Result<size_t> read(char* buffer, size_t size) override;
  std::optional<std::string> takeWhole() override;

 private:
  std::shared_ptr<BodyBudget> budget_;
  uint64_t bound_ = 0;
  std::optional<uint64_t> announced_;
  bool cut_ = false;
  std::string text_;
  size_t roomStart_ = 0;  // where the last room began
  size_t readAt_ = 0;     // what the handler has read so far
  uint64_t taken_ = 0;    // from the budget, for the string's capacity
};

}  // namespace zavivede::http
