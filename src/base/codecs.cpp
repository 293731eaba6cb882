#include "base/codecs.h"

#include <boost/beast/core/detail/base64.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace zavivede {
namespace {

namespace base64 = boost::beast::detail::base64;

}  // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string toHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (uint8_t byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xf]);
  }
  return hex;
}

std::string toHex(std::string_view bytes) {
  return toHex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return fail(ErrorKind::input, fmt::format("odd length hex text ({} characters)", text.size()));
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t at = 0; at < text.size(); at += 2) {
    int high = hexDigitValue(text[at]);
    int low = hexDigitValue(text[at + 1]);
    if (high < 0 || low < 0) {
      return fail(ErrorKind::input, fmt::format("not a hex digit at position {}", high < 0 ? at : at + 1));
    }
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::string toBase64(std::span<const uint8_t> bytes) {
  std::string out(base64::encoded_size(bytes.size()), '\0');
  out.resize(base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

std::string toBase64(std::string_view bytes) {
  return toBase64(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> fromBase64(std::string_view text) {
  std::string_view digits = text;
  for (int i = 0; i < 2 && !digits.empty() && digits.back() == '='; ++i) digits.remove_suffix(1);
  // Room for a partial last group too: the decoder writes its bytes, and a
  // buffer sized for whole groups only was overrun.
  std::string decoded((digits.size() + 3) / 4 * 3, '\0');
  auto [written, read] = base64::decode(decoded.data(), digits.data(), digits.size());
  if (read != digits.size()) return fail(ErrorKind::input, fmt::format("illegal base64 data at input byte {}", read));
  if (text.size() % 4 != 0) {
    return fail(ErrorKind::input, fmt::format("illegal base64 data at input byte {}", text.size()));
  }
  decoded.resize(written);
  return decoded;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3) return std::nullopt;
    int high = hexDigitValue(text[i + 1]), low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return out;
}

std::string percentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || keep.find(ch) != std::string_view::npos;
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

std::string formEncode(std::string_view text) {
  std::string out = percentEncode(text, " ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

namespace {

std::string formDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) << 4 | hexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

FormPairs parseForm(std::string_view text) {
  FormPairs pairs;
  for (std::string_view piece : split(text, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(formDecode(name), formDecode(value));
  }
  return pairs;
}

}  // namespace zavivede
