#include "base/log_body.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "base/console.h"
#include "base/json_text.h"
#include "base/text.h"
#include "base/utf8_repairing.h"

namespace zavivede {
namespace {

using json = nlohmann::json;

// Writes the JSON back as it is read, masking the secret members' values,
// and keeps no more than the limit of what it writes.
class MaskingWriter {
 public:
  explicit MaskingWriter(std::string_view secretKey) : secretKey_(secretKey) {}

  std::string out;
  size_t length = 0;  // of the whole rewritten text

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "true" : "false"); }
  bool number_integer(json::number_integer_t value) { return scalar(std::to_string(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(std::to_string(value)); }
  bool number_float(json::number_float_t, const json::string_t& literal) { return scalar(literal); }
  bool string(json::string_t& value) {
    if (masking()) return scalar("");
    std::string quoted;
    appendJsonString(quoted, value);
    return scalar(quoted);
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open('{'); }
  bool end_object() { return close('}'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_array() { return close(']'); }
  bool key(json::string_t& key) {
    if (!masking()) {
      if (!first_) emit(",");
      std::string quoted;
      appendJsonString(quoted, key);
      emit(quoted);
      emit(":");
    }
    first_ = false;
    afterKey_ = true;
    if (!masking() && equalsIgnoringCase(key, secretKey_)) maskFrom_ = depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool masking() const { return maskFrom_ >= 0; }

  // A value in an array needs its comma; one after a key has it already.
  void separate() {
    if (!afterKey_ && !first_) emit(",");
    afterKey_ = false;
    first_ = false;
  }

  bool scalar(std::string_view text) {
    if (masking()) {
      if (depth_ == maskFrom_) endMask();
      return true;
    }
    separate();
    emit(text);
    return true;
  }

  bool open(char bracket) {
    if (!masking()) {
      separate();
      emit(std::string_view(&bracket, 1));
    }
    ++depth_;
    first_ = true;
    afterKey_ = false;
    return true;
  }

  bool close(char bracket) {
    --depth_;
    first_ = false;
    if (masking()) {
      if (depth_ == maskFrom_) endMask();
      return true;
    }
    emit(std::string_view(&bracket, 1));
    return true;
  }

  void endMask() {
    maskFrom_ = -1;
    afterKey_ = false;
    emit("\"");
    emit(console::kMask);
    emit("\"");
  }

  void emit(std::string_view text) {
    length += text.size();
    if (out.size() < kLoggedBodyLimit) out.append(text.substr(0, kLoggedBodyLimit - out.size()));
  }

  std::string_view secretKey_;
  long depth_ = 0;
  long maskFrom_ = -1;  // depth of the member whose value is masked
  bool first_ = true;
  bool afterKey_ = false;
};

// Where a text cut at `end` bytes ends without a character cut in two: the
// last character is dropped when its lead byte asks for more bytes than are
// left before `end`.
size_t wholeCharacters(std::string_view text, size_t end) {
  size_t lead = end;
  while (lead > 0 && end - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return end;
  --lead;
  auto byte = static_cast<unsigned char>(text[lead]);
  size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  return need > end - lead ? lead : end;
}

// The shown text, cut at the limit when the whole of it is longer, followed
// by the body's own length; what is shown stays valid UTF-8.
std::string clipped(std::string_view shown, size_t shownLength, size_t bodyLength) {
  if (shownLength <= kLoggedBodyLimit) return std::string(shown);
  std::string out(shown.substr(0, wholeCharacters(shown, std::min(kLoggedBodyLimit, shown.size()))));
  out += fmt::format(" \u2026 ({} bytes in all)", bodyLength);
  return out;
}

}  // namespace

std::string bodyStartForLog(std::string_view leading, uint64_t length, std::string_view secretKey) {
  if (leading.size() >= length) return bodyForLog(leading, secretKey);
  size_t first = leading.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && (leading[first] == '{' || leading[first] == '[')) {
    // The parse stops where the leading bytes do; what was written so far is
    // masked like a whole body.
    MaskingWriter writer(secretKey);
    json::sax_parse(leading.begin(), leading.end(), &writer, json::input_format_t::json, true);
    std::string out(writer.out.substr(0, wholeCharacters(writer.out, std::min(kLoggedBodyLimit, writer.out.size()))));
    out += fmt::format(" \u2026 ({} bytes in all)", length);
    return out;
  }
  std::string out(leading.substr(0, wholeCharacters(leading, std::min(kLoggedBodyLimit, leading.size()))));
  out += fmt::format(" \u2026 ({} bytes in all)", length);
  return out;
}

std::string bodyForLog(std::string_view body, std::string_view secretKey) {
  MaskingWriter writer(secretKey);
  // Read as the readers read it (records.h): a body they take for JSON, with
  // bytes that are no UTF-8 in its strings, is masked as they take it.
  const bool read = isValidUtf8(body)
                        ? json::sax_parse(body.begin(), body.end(), &writer, json::input_format_t::json, true)
                        : json::sax_parse(Utf8Repairing(body, 0), Utf8Repairing(body, body.size()), &writer,
                                          json::input_format_t::json, true);
  if (read) {
    return clipped(writer.out, writer.length, body.size());
  }
  return clipped(body, body.size(), body.size());
}

std::string boundedText(std::string_view text) { return clipped(text, text.size(), text.size()); }

}  // namespace zavivede
