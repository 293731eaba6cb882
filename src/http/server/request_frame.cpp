#include "http/server/request_frame.h"

#include <boost/beast/http/error.hpp>
#include <iterator>

#include <fmt/format.h>

#include "base/text.h"
#include "base/translation.h"

namespace zavivede::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string shortFileName(std::string_view file) {
  size_t src = file.rfind("/src/");
  return std::string(src == std::string_view::npos ? file : file.substr(src + 1));
}

}  // namespace

std::optional<std::vector<std::string>> transferCodings(const RequestHead& m) {
  std::optional<std::vector<std::string>> codings;
  for (const auto& field : m) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    if (!codings) codings.emplace();
    for (std::string_view coding : split(field.value(), ',')) {
      coding = trim(coding);
      // Parameters of a coding do not change which one it is.
      coding = trim(coding.substr(0, coding.find(';')));
      if (!coding.empty()) codings->emplace_back(coding);
    }
  }
  return codings;
}

int refuseCodings(const std::vector<std::string>& codings) {
  // A body whose last coding is not chunked has no length this server can
  // know: read on as the next request, it would be a smuggled one.
  if (codings.empty() || !equalsIgnoringCase(codings.back(), "chunked")) return 400;
  if (codings.size() == 1) return 0;
  // Chunked applied twice is no body any sender may send.
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (equalsIgnoringCase(codings[i], "chunked")) return 400;
  }
  // A coding under the chunks (gzip, ...) this server does not undo; read as
  // plain chunks, the body would reach the handler still coded.
  return 501;
}

size_t fieldCount(const RequestHead& m, bhttp::field name) {
  auto [first, last] = m.equal_range(name);
  return static_cast<size_t>(std::distance(first, last));
}

void logAbandoned(const RequestScope& scope, std::string_view reason, std::string_view trace) {
  scope.log({_f("http: request from {} abandoned: {}", scope.peer(), reason), std::string(trace)});
}

std::string placeOf(const std::source_location& where) {
  return fmt::format("    at {} ({}:{})", where.function_name(), shortFileName(where.file_name()), where.line());
}

bool isBadInput(const boost::system::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return false;
  return ec.category() == beast::error_code(bhttp::error::end_of_stream).category();
}

}  // namespace zavivede::http
