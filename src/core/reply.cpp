#include "core/reply.h"

#include <boost/beast/core/detail/base64.hpp>

#include <string>

#include "core/console.h"
#include "core/text.h"

namespace zavivede {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xf]);
  out.push_back(kHex[(code >> 8) & 0xf]);
  out.push_back(kHex[(code >> 4) & 0xf]);
  out.push_back(kHex[code & 0xf]);
}

// The picture's bytes never change; they are decoded once.
struct DecodedPicture {
  std::string mediaType;
  std::string bytes;
  std::string error;
};

DecodedPicture decodeDataUrl(std::string_view url) {
  DecodedPicture out;
  constexpr std::string_view scheme = "data:";
  size_t comma = url.find(',');
  if (url.substr(0, scheme.size()) != scheme || comma == std::string_view::npos) {
    out.error = "data URL: missing scheme or data";
    return out;
  }
  std::string_view meta = url.substr(scheme.size(), comma - scheme.size());
  std::string_view payload = url.substr(comma + 1);
  constexpr std::string_view base64Marker = ";base64";
  bool isBase64 = meta.size() >= base64Marker.size() && meta.substr(meta.size() - base64Marker.size()) == base64Marker;
  if (isBase64) meta.remove_suffix(base64Marker.size());
  // Parameters of the media type are not carried.
  out.mediaType = std::string(meta.substr(0, meta.find(';')));
  if (!isBase64) {
    out.bytes = std::string(payload);
    return out;
  }
  namespace base64 = boost::beast::detail::base64;
  std::string_view digits = payload;
  for (int i = 0; i < 2 && !digits.empty() && digits.back() == '='; ++i) digits.remove_suffix(1);
  std::string decoded(base64::decoded_size(payload.size()), '\0');
  auto [written, read] = base64::decode(decoded.data(), digits.data(), digits.size());
  if (read != digits.size() || payload.size() % 4 != 0) {
    out.error = "data URL: illegal base64 data at input byte " + std::to_string(read);
    return out;
  }
  decoded.resize(written);
  out.bytes = std::move(decoded);
  return out;
}

const DecodedPicture& decodedPicture() {
  static const DecodedPicture decoded = decodeDataUrl(picture);
  return decoded;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    size_t length = utf8SequenceLength(text, i, &code);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
      ++i;
      continue;
    }
    if (code == 0x2028 || code == 0x2029) {
      appendUnicodeEscape(out, code);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

std::string toJson(const Response& response) {
  std::string out = "{\"code\":";
  out += std::to_string(response.Code);
  out += ",\"message\":";
  appendJsonString(out, response.Message);
  out += ",\"detail\":";
  appendJsonString(out, response.Detail);
  out += ",\"data\":";
  appendJsonString(out, response.Data);
  out.push_back('}');
  return out;
}

void setCorsHeaders(http::ReplyWriter& w) {
  w.header().set("Access-Control-Allow-Origin", "*");
  w.header().set("Access-Control-Allow-Headers", "Content-Type, Authorization");
}

void writeText(http::ReplyWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  w.write(body);
}

void writeResponse(http::ReplyWriter& w, int status, const Response& response) {
  writeText(w, status, toJson(response));
}

void writePicture(http::ReplyWriter& w) {
  const DecodedPicture& decoded = decodedPicture();
  if (!decoded.error.empty()) {
    console::line(decoded.error);
    return;
  }
  w.header().add("Content-Type", decoded.mediaType);
  w.write(decoded.bytes);
}

}  // namespace zavivede
