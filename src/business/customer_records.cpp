#include "business/customer_records.h"

#include <vector>

namespace zavivede::business {
namespace {

// Strings from this length on are taken out of the text before the JSON
// reader sees it.
constexpr size_t kLiftedFrom = 64 * 1024;

bool plainCharacter(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
}

// A record's text with its long plain strings (a picture in Base64) taken
// out: the JSON reader keeps two copies of every string it reads, which for
// a picture of many megabytes, on top of the body, would be the
// registration's peak. Each string taken out is left in the text as "" and
// put back into the parsed tree by its place among the string values, in
// document order.
struct LiftedText {
  struct Lifted {
    size_t ordinal;  // among the string values of the text
    size_t at;       // where its characters were, in `text`
    std::string characters;
  };
  std::string text;
  std::vector<Lifted> strings;

  // The text as it came, for the reader's own error message.
  std::string original() && {
    std::string whole = std::move(text);
    for (auto it = strings.rbegin(); it != strings.rend(); ++it) whole.insert(it->at, it->characters);
    return whole;
  }
};

// Only plain strings (printable ASCII, no escapes) are taken out, and only
// values: a string followed by ':' is a key.
LiftedText liftLongStrings(std::string&& body) {
  struct Span {
    size_t ordinal, begin, end;
  };
  std::vector<Span> spans;
  size_t ordinal = 0;
  for (size_t at = 0; at < body.size();) {
    if (body[at] != '"') {
      ++at;
      continue;
    }
    size_t begin = at + 1, end = begin;
    bool plain = true;
    while (end < body.size() && body[end] != '"') {
      if (body[end] == '\\') {
        plain = false;
        end += 2;
        continue;
      }
      plain = plain && plainCharacter(body[end]);
      ++end;
    }
    // An unterminated string: the reader says so.
    if (end >= body.size()) break;
    size_t next = body.find_first_not_of(" \t\r\n", end + 1);
    if (next == std::string::npos || body[next] != ':') {
      if (plain && end - begin >= kLiftedFrom) spans.push_back({ordinal, begin, end});
      ++ordinal;
    }
    at = end + 1;
  }
  LiftedText lifted;
  if (spans.empty()) {
    lifted.text = std::move(body);
    return lifted;
  }
  size_t from = 0;
  for (const auto& span : spans) {
    lifted.text.append(body, from, span.begin - from);
    lifted.strings.push_back({span.ordinal, lifted.text.size(), body.substr(span.begin, span.end - span.begin)});
    from = span.end;
  }
  lifted.text.append(body, from);
  std::string().swap(body);
  return lifted;
}

void putBack(json_tree::Value& value, std::vector<LiftedText::Lifted>& strings, size_t& ordinal, size_t& next) {
  using Kind = json_tree::Value::Kind;
  if (next == strings.size()) return;
  if (value.kind == Kind::String) {
    if (strings[next].ordinal == ordinal) value.text = std::move(strings[next++].characters);
    ++ordinal;
  }
  for (auto& item : value.items) putBack(item, strings, ordinal, next);
  for (auto& member : value.members) putBack(member.value, strings, ordinal, next);
}

}  // namespace

Result<PayloadSendCostumer> readPayload(std::string_view body) {
  PayloadSendCostumer payload;
  if (auto read = decodeStrict(body, payload); !read) return std::unexpected(read.error());
  return payload;
}

Result<PayloadSendCostumer> readPayloadReleasing(std::string&& body) {
  LiftedText lifted = liftLongStrings(std::move(body));
  if (lifted.strings.empty()) return readPayload(lifted.text);
  auto tree = json_tree::parse(lifted.text, json_tree::Extent::FirstValue);
  // Told as the text that came: the reader may quote it.
  if (!tree) return readPayload(std::move(lifted).original());
  std::string().swap(lifted.text);
  size_t ordinal = 0, next = 0;
  putBack(*tree, lifted.strings, ordinal, next);
  lifted.strings.clear();
  // As decodeStrict does once it has its tree.
  PayloadSendCostumer payload;
  records_detail::DecodeState state;
  records_detail::decodeValue(*tree, payload, state, nullptr);
  if (state.firstError) return std::unexpected(*state.firstError);
  return payload;
}

}  // namespace zavivede::business
