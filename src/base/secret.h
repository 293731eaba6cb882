#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/console.h"

// Memory that holds a secret (a PIN, a password, a session, a credential, key
// material): wiped when it is given back, when it grows and moves its bytes
// elsewhere and when it is moved from, and shown as the mask wherever it is
// formatted. What must leave as the secret itself (a header, a PIN handed to
// a token) is read through view() at that one place.
namespace zavivede {

// Overwrites the bytes so that the compiler cannot leave the writes out.
void wipeMemory(void* data, size_t size) noexcept;

// The bytes of a contiguous container, over its whole size.
template <class Container>
void wipeContents(Container& container) noexcept {
  wipeMemory(container.data(), container.size() * sizeof(*container.data()));
}

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    wipeMemory(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes of a secret. A vector's bytes live only where it allocated them, so
// the allocator's wipe covers growth, destruction and the buffer a move hands
// over.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// The text of a secret. A short string keeps its characters inside the
// object, out of the allocator's reach, so the object wipes its own buffer:
// on destruction, before it takes another value and once moved from.
class Secret {
 public:
  Secret() = default;
  Secret(std::string_view text) : text_(text) {}  // NOLINT: a secret is made from text anywhere
  Secret(const char* text) : Secret(std::string_view(text)) {}  // NOLINT
  Secret(const std::string& text) : Secret(std::string_view(text)) {}  // NOLINT
  // Made for a request: every line written through `learner` from now on
  // shows the mask in its place.
  Secret(std::string_view text, console::Output& learner);
  Secret(const Secret& other) : text_(other.text_) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { wipe(); }

  // Takes another value; the one before is wiped first.
  void assign(std::string_view text);
  void clear() { assign({}); }
  // Grows by `more`; a buffer it outgrows is wiped as it is left.
  Secret& append(std::string_view more);
  Secret& operator+=(std::string_view more) { return append(more); }

  std::string_view view() const { return text_; }
  // The text leaves only where a caller asks for it by name.
  explicit operator std::string_view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  const char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Secret& a, std::string_view b) { return a.view() == b; }

 private:
  using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  // The whole buffer, the terminator's place included.
  void wipe() noexcept { wipeMemory(text_.data(), text_.capacity() + 1); }

  Text text_;
};

}  // namespace zavivede

// Formatted, a secret is the mask, whatever it holds.
template <>
struct fmt::formatter<zavivede::Secret> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const zavivede::Secret&, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(zavivede::console::kMask, context);
  }
};

template <>
struct fmt::formatter<zavivede::SecretBytes> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const zavivede::SecretBytes&, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(zavivede::console::kMask, context);
  }
};
