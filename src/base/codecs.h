#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// The agent's text codecs: digests and signatures travel as hexadecimal text,
// certificates and files as standard Base64.
namespace zavivede {

// The value of one hexadecimal digit in either letter case; -1 for any
// other character.
int hexDigitValue(char c);

// Lowercase hexadecimal, two digits a byte.
std::string toHex(std::span<const uint8_t> bytes);
std::string toHex(std::string_view bytes);

// Hexadecimal in either letter case, an even number of digits. The error names
// the position of the first bad digit, never the text.
Result<std::vector<uint8_t>> fromHex(std::string_view text);

// Standard Base64 (RFC 4648 section 4) with "=" padding, no line breaks.
std::string toBase64(std::span<const uint8_t> bytes);
std::string toBase64(std::string_view bytes);

// Standard Base64 with its padding; no blanks or line breaks are accepted.
// The error names the position of the first byte that is not Base64.
Result<std::string> fromBase64(std::string_view text);

// Percent-decoding of a URL piece: "%2F" gives "/", "+" stays as it is.
// Unset when an escape is cut short or is not two hex digits.
std::optional<std::string> percentDecode(std::string_view text);

// Percent-encoding with uppercase hex digits of every byte but the unreserved
// ones (ASCII letters, digits, "-", ".", "_", "~") and those listed in `keep`.
std::string percentEncode(std::string_view text, std::string_view keep = "");

// The application/x-www-form-urlencoded forms of queries and form bodies.
// Encoding is percentEncode with a blank written as "+".
std::string formEncode(std::string_view text);

// The name=value pairs of a form-encoded text, in order: "+" is a blank and
// "%XX" the byte it names; a "%" without two hex digits after it stays as it
// is, empty pieces are skipped, and a piece without "=" has the empty value.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs parseForm(std::string_view text);

}  // namespace zavivede
