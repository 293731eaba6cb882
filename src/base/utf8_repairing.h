#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "base/text.h"

namespace zavivede {

// Peers do send Latin-1 bytes now and then; like the usual JSON readers we take
// each byte that starts no UTF-8 sequence as U+FFFD instead of refusing the
// whole text. Outside strings such a byte stays a syntax error either way.
// Readers walk the text as it is: a reply is never copied to be read.
class Utf8Repairing {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  Utf8Repairing(std::string_view text, size_t at) : text_(text), at_(at) { settle(); }

  char operator*() const { return fill_ ? kReplacement[3 - fill_] : text_[at_]; }
  Utf8Repairing& operator++() {
    if (fill_) {
      if (--fill_ == 0) {
        ++at_;
        settle();
      }
    } else {
      ++at_;
      if (--valid_ == 0) settle();
    }
    return *this;
  }
  bool operator==(const Utf8Repairing& other) const { return at_ == other.at_ && fill_ == other.fill_; }

 private:
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";

  // At the start of a character: how many bytes it has, or the replacement.
  void settle() {
    if (at_ >= text_.size()) return;
    valid_ = utf8SequenceLength(text_, at_);
    if (valid_ == 0) fill_ = 3;
  }

  std::string_view text_;
  size_t at_;
  size_t valid_ = 0;  // bytes of the current character still to come
  int fill_ = 0;      // bytes of U+FFFD still to come
};

}  // namespace zavivede
