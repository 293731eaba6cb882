#include "base/punycode.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "base/text.h"

namespace zavivede {
namespace {

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;
// A label holds at most 63 bytes; a longer input is no label, and bounding it
// keeps every product below overflow.
constexpr size_t kLongestLabel = 255;

uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digitChar(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<uint32_t> digitValue(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return std::nullopt;
}

uint32_t threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

}  // namespace

std::optional<std::string> punycodeEncode(std::string_view utf8Label) {
  if (utf8Label.size() > kLongestLabel) return std::nullopt;
  std::vector<uint32_t> points;
  for (size_t i = 0; i < utf8Label.size();) {
    unsigned code = 0;
    size_t length = utf8SequenceLength(utf8Label, i, &code);
    if (length == 0) return std::nullopt;
    points.push_back(code);
    i += length;
  }
  std::string out;
  for (uint32_t c : points) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const uint32_t basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out += '-';
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < points.size()) {
    uint32_t next = std::numeric_limits<uint32_t>::max();
    for (uint32_t c : points) {
      if (c >= n && c < next) next = c;
    }
    // At most 255 points below U+110000: delta stays far below 2^32.
    delta += (next - n) * (handled + 1);
    n = next;
    for (uint32_t c : points) {
      if (c < n) ++delta;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = threshold(k, bias);
        if (q < t) break;
        out += digitChar(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digitChar(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::string> punycodeDecode(std::string_view ascii) {
  if (ascii.size() > kLongestLabel) return std::nullopt;
  std::vector<uint32_t> points;
  size_t last = ascii.rfind('-');
  size_t start = 0;
  if (last != std::string_view::npos) {
    for (size_t i = 0; i < last; ++i) {
      if (static_cast<unsigned char>(ascii[i]) >= 0x80) return std::nullopt;
      points.push_back(static_cast<unsigned char>(ascii[i]));
    }
    start = last + 1;
  }
  uint64_t n = kInitialN, i = 0, bias = kInitialBias;
  for (size_t in = start; in < ascii.size();) {
    uint64_t old = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= ascii.size()) return std::nullopt;
      auto digit = digitValue(ascii[in++]);
      if (!digit) return std::nullopt;
      i += *digit * w;
      uint32_t t = threshold(k, static_cast<uint32_t>(bias));
      if (*digit < t) break;
      w *= kBase - t;
      // The label is short; anything this large is no Punycode of one.
      if (i > 0x10ffff * 256ull || w > 0x10ffff * 256ull) return std::nullopt;
    }
    uint64_t count = points.size() + 1;
    bias = adapt(static_cast<uint32_t>(i - old), static_cast<uint32_t>(count), old == 0);
    n += i / count;
    i %= count;
    if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return std::nullopt;
    points.insert(points.begin() + static_cast<std::ptrdiff_t>(i), static_cast<uint32_t>(n));
    ++i;
  }
  std::string out;
  for (uint32_t c : points) appendUtf8(out, c);
  return out;
}

}  // namespace zavivede
