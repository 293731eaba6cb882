#pragma once

// A remote service's reply made of fuzz input, as the HTTP client hands one
// to the code that reads it: its status, its header lines and its body.
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "base/log_body.h"
#include "base/text.h"
#include "http/client/http_client.h"

namespace zavivede::fuzz {

// The input's first byte gives the status: below 128 the one the call hopes
// for, else one of the others a service may answer with. Then, when the
// input has an empty line ("\n\n"), the lines before it are header lines
// ("Name: value"; a line without a colon is dropped, as the client never
// hands one over); the rest is the body.
inline http::HttpReply replyFrom(std::string_view input, int hoped) {
  static constexpr int kOthers[] = {0, 100, 200, 201, 204, 301, 400, 401, 403, 404, 500, 502, 999};
  http::HttpReply reply;
  reply.protocol = "HTTP/1.1";
  reply.status = hoped;
  if (input.empty()) return reply;
  const auto first = static_cast<uint8_t>(input.front());
  input.remove_prefix(1);
  if (first >= 128) reply.status = kOthers[first % std::size(kOthers)];
  if (size_t end = input.find("\n\n"); end != std::string_view::npos) {
    for (std::string_view line : split(input.substr(0, end), '\n')) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      reply.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }
    input.remove_prefix(end + 2);
  }
  reply.body = std::string(input);
  return reply;
}

// The longest a message or a log line that quotes remote texts may be: each
// of them bounded (a few of them in one message at most), and a few words.
inline bool boundedMessage(std::string_view message) { return message.size() <= 3 * (kLoggedBodyLimit + 64); }

[[noreturn]] inline void fault() { __builtin_trap(); }

}  // namespace zavivede::fuzz
