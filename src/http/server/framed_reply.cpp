#include "http/server/framed_reply.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>

#include "base/text.h"

namespace zavivede::http {

namespace bhttp = boost::beast::http;

std::string responseHead(int status, const Fields& fields, const Framing& framing) {
  std::string out;
  out.reserve(256);
  out += fmt::format("HTTP/1.1 {} {}\r\n", status,
                     std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
  for (const auto& field : fields.all()) {
    if (equalsIgnoringCase(field.name, "Content-Length") ||
        equalsIgnoringCase(field.name, "Transfer-Encoding") || equalsIgnoringCase(field.name, "Connection"))
      continue;
    out += field.name;
    out += ": ";
    out += field.value;
    out += "\r\n";
  }
  if (framing.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (framing.contentLength) {
    out += fmt::format("Content-Length: {}\r\n", *framing.contentLength);
  }
  if (!framing.connection.empty()) out += fmt::format("Connection: {}\r\n", framing.connection);
  out += "\r\n";
  return out;
}

std::string simpleReply(int status, std::string_view text, std::string_view origin) {
  // A page told only of a network error cannot say what went wrong. These
  // answers hold nothing of the user, so naming the caller is safe; an
  // origin that is no plain visible text is not written back.
  const bool named = !origin.empty() && std::all_of(origin.begin(), origin.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f;
  });
  Fields fields;
  fields.add("Access-Control-Allow-Origin", named ? origin : std::string_view("*"));
  fields.add("Access-Control-Allow-Headers", "Content-Type, Authorization");
  if (named) fields.add("Vary", "Origin");
  fields.add("Content-Type", "text/plain; charset=utf-8");
  fields.add("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  return responseHead(status, fields, Framing{body.size(), false, "close"}) + body;
}

}  // namespace zavivede::http
