/*
 * Makes repeatable test bytes with a 32-bit xorshift generator and cuts text into lines.
 */
#include "kit/pseudo_random_bytes.h"

namespace zavivede::testing {

std::string pseudoRandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed ^ static_cast<uint32_t>(size);
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return bytes;
}

std::string inLines(std::string_view text, size_t width, std::string_view lineEnd) {
  std::string out;
  // The width must be above zero, or the loop never advances. Five characters at width 2 give
  // lines of 2, 2 and 1.
  for (size_t at = 0; at < text.size(); at += width) {
    out += text.substr(at, width);
    out += lineEnd;
  }
  return out;
}

}  // namespace zavivede::testing
