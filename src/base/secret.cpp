#include "base/secret.h"

#include <openssl/crypto.h>

namespace zavivede {

void wipeMemory(void* data, size_t size) noexcept {
  if (data && size) OPENSSL_cleanse(data, size);
}

Secret::Secret(std::string_view text, console::Output& learner) : text_(text) { learner.addSecret(text); }

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {
  // A short value was copied, not handed over: its characters are still in
  // the other's own buffer.
  other.wipe();
  other.text_.clear();
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) assign(other.view());
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this == &other) return *this;
  wipe();
  text_ = std::move(other.text_);
  other.wipe();
  other.text_.clear();
  return *this;
}

void Secret::assign(std::string_view text) {
  if (!text_.empty() && text.data() >= text_.data() && text.data() <= text_.data() + text_.size()) {
    // A part of itself: copied out before the buffer is wiped.
    Secret part(text);
    *this = std::move(part);
    return;
  }
  // Wiped first: a value that grows from the object's own buffer onto the
  // heap leaves no copy behind in it.
  wipe();
  text_.clear();
  text_.assign(text.data(), text.size());
}

Secret& Secret::append(std::string_view more) {
  if (text_.size() + more.size() <= text_.capacity()) {
    text_.append(more.data(), more.size());
    return *this;
  }
  // Into a new buffer, so that the characters of a short value are not left
  // behind in the object's own as it moves onto the heap.
  Text grown;
  grown.reserve(text_.size() + more.size());
  grown.append(text_).append(more.data(), more.size());
  wipe();
  text_ = std::move(grown);
  return *this;
}

}  // namespace zavivede
