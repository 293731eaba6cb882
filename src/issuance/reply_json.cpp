#include "issuance/reply_json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/json_text.h"

namespace zavivede::issuance {
namespace {

// Deeper values are cut: the text only ever goes into a message.
constexpr int kMaxShownDepth = 32;

void append(std::string& out, const JsonValue& value, int depth) {
  switch (value.kind) {
    case JsonKind::Null: out += "null"; break;
    case JsonKind::Bool: out += value.boolean ? "true" : "false"; break;
    case JsonKind::Integer: out += std::to_string(value.integer); break;
    case JsonKind::Unsigned: out += std::to_string(value.unsignedInteger); break;
    case JsonKind::Float: out += value.text; break;
    case JsonKind::String: appendJsonString(out, value.text); break;
    case JsonKind::Array:
      if (depth >= kMaxShownDepth) {
        out += "[...]";
        break;
      }
      out += '[';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i) out += ',';
        append(out, value.items[i], depth + 1);
      }
      out += ']';
      break;
    case JsonKind::Object:
      if (depth >= kMaxShownDepth) {
        out += "{...}";
        break;
      }
      out += '{';
      for (size_t i = 0; i < value.members.size(); ++i) {
        if (i) out += ',';
        appendJsonString(out, value.members[i].key);
        out += ':';
        append(out, value.members[i].value, depth + 1);
      }
      out += '}';
      break;
  }
}

}  // namespace

JsonValue parseReplyObject(std::string_view body) {
  auto parsed = json_tree::parse(body, json_tree::Extent::WholeText);
  if (!parsed || parsed->kind != JsonKind::Object) {
    JsonValue empty;
    empty.kind = JsonKind::Object;
    return empty;
  }
  return std::move(*parsed);
}

const std::string* textMember(const JsonValue& object, std::string_view name) {
  const JsonValue* value = member(object, name);
  return value && value->kind == JsonKind::String ? &value->text : nullptr;
}

std::string showNumber(std::string_view literal) {
  double number = 0;
  const char* end = literal.data() + literal.size();
  auto read = std::from_chars(literal.data(), end, number);
  if (read.ec != std::errc() || read.ptr != end || !std::isfinite(number)) return std::string(literal);
  // Every whole number up to 2^53 is a double of its own: plain digits.
  if (number == std::trunc(number) && std::fabs(number) < 0x1p53) return fmt::format("{:.0f}", number);
  char buffer[64];
  auto scientific = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string_view shortest(buffer, static_cast<size_t>(scientific.ptr - buffer));
  std::string_view power = shortest.substr(shortest.find('e') + 1);
  if (power.front() == '+') power.remove_prefix(1);
  int exponent = 0;
  std::from_chars(power.data(), power.data() + power.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(shortest);
  auto fixed = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  return std::string(buffer, fixed.ptr);
}

std::string showValue(const JsonValue* value) {
  if (!value || value->kind == JsonKind::Null) return "<nil>";
  if (value->kind == JsonKind::String) return value->text;
  if (value->kind == JsonKind::Float) return showNumber(value->text);
  return jsonText(*value);
}

std::string jsonText(const JsonValue& value) {
  std::string out;
  append(out, value, 0);
  return out;
}

}  // namespace zavivede::issuance
