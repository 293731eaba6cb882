#include "http/server/reply.h"

#include <string>

#include "base/codecs.h"
#include "base/console.h"
#include "base/json_text.h"

namespace zavivede::http {
namespace {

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
  auto decoded = fromBase64(payload);
  if (!decoded) {
    out.error = "data URL: " + decoded.error().message;
    return out;
  }
  out.bytes = std::move(*decoded);
  return out;
}

const DecodedPicture& decodedPicture() {
  static const DecodedPicture decoded = decodeDataUrl(picture);
  return decoded;
}

}  // namespace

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

void setCorsHeaders(ReplyWriter& w) {
  w.header().set("Access-Control-Allow-Origin", w.allowedOrigin());
  w.header().set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  // An answer that names its caller differs by caller: caches must know.
  if (w.allowedOrigin() != "*") w.header().set("Vary", "Origin");
}

Outcome written(const Result<void>& write, std::source_location where) {
  if (!write) return abandon(write.error().message, where);
  return {};
}

Outcome writeText(ReplyWriter& w, int status, std::string_view text, std::source_location where) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  // Two writes: a relayed reply is not copied for its line feed.
  auto wrote = w.write(text);
  if (wrote) wrote = w.write("\n");
  return written(wrote, where);
}

Outcome writeResponse(ReplyWriter& w, int status, const Response& response, std::source_location where) {
  return writeText(w, status, toJson(response), where);
}

Outcome writePicture(ReplyWriter& w, std::source_location where) {
  const DecodedPicture& decoded = decodedPicture();
  if (!decoded.error.empty()) {
    console::line(decoded.error);
    return {};
  }
  w.header().add("Content-Type", decoded.mediaType);
  return written(w.write(decoded.bytes), where);
}

}  // namespace zavivede::http
