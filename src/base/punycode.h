#pragma once

#include <optional>
#include <string>
#include <string_view>

// Punycode (RFC 3492), the form in which a host name's labels outside ASCII
// travel: "café" is "caf-dma", written in a host name as "xn--caf-dma".
// Browsers send a site's host in this form; people read it in the other.
namespace zavivede {

// The Punycode of one label given as UTF-8 (without the "xn--" prefix);
// unset when the text is not valid UTF-8 or too long to encode.
std::optional<std::string> punycodeEncode(std::string_view utf8Label);

// The UTF-8 text of a label's Punycode (without the "xn--" prefix); unset when
// it is not valid Punycode or decodes to a code point that is not a character.
std::optional<std::string> punycodeDecode(std::string_view ascii);

}  // namespace zavivede
