#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

// A customer's picture as the browser sends it and as the file store knows it.
namespace zavivede::business {

// Receives a decoded picture piece by piece, in order; an error stops the
// decoding.
using ImageSink = std::function<Result<void>(std::string_view piece)>;

// Decodes the picture's Base64 into the sink in pieces of at most 48 KiB, so
// that a picture of many megabytes is never held decoded as a whole.
// Standard Base64 with its "=" padding; carriage returns and line feeds
// inside the text are skipped, anything else that is not Base64 (a data URL's
// "data:" prefix, blanks) is an error, which names the offending byte's
// place in the text without line breaks. The pieces before an error have
// reached the sink: a caller that must not act on a bad picture checks it
// first (inspectImage).
Result<void> decodeImageInto(std::string_view base64, const ImageSink& sink);

// Whether the picture decodes, with nothing kept; fails as decodeImageInto.
Result<void> checkImage(std::string_view base64);

// The picture decoded whole: for small pictures.
Result<std::string> decodeImage(std::string_view base64);

// What the file store needs to know of a picture before it is sent: its
// size and its checksum, computed as it is decoded, with nothing kept.
struct ImageFacts {
  uint64_t size = 0;
  std::string sha1;  // lowercase hex
};
// Fails as decodeImageInto does on bad Base64.
Result<ImageFacts> inspectImage(std::string_view base64);

// Lowercase hex SHA-1 of the bytes: the file store's checksum.
Result<std::string> sha1Hex(std::string_view bytes);

}  // namespace zavivede::business
