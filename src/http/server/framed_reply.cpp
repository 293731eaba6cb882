#include "http/server/framed_reply.h"

#include <boost/beast/http/status.hpp>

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

std::string simpleReply(int status, std::string_view text) {
  Fields fields;
  fields.add("Content-Type", "text/plain; charset=utf-8");
  return responseHead(status, fields, Framing{text.size(), false, "close"}) + std::string(text);
}

}  // namespace zavivede::http
