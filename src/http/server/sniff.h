#pragma once

#include <string_view>

namespace zavivede::http {

// How many leading bytes of a body decide its type.
inline constexpr size_t kSniffLength = 1445;

// The content type of a body that came without one, from its first bytes by
// the WHATWG MIME Sniffing rules: markup (HTML, XML), PDF and PostScript, the
// byte-order marks, then the image, audio and video, font and archive
// signatures; failing all of them "text/plain; charset=utf-8" when no binary
// byte is among the leading bytes, else "application/octet-stream". Markup
// and text are labelled UTF-8 as the agent's texts are.
std::string_view sniffContentType(std::string_view body);

}  // namespace zavivede::http
