#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "base/secret.h"

// Records that travel as JSON: their fields are declared once, with the JSON
// key and the member, in the order they are written.
//
//   struct Document { std::string MessageDigestRaw, SignatureRaw, Status; };
//   inline auto recordFields(std::type_identity<Document>) {
//     return std::tuple{field("messageDigestRaw", &Document::MessageDigestRaw),
//                       field("signatureRaw", &Document::SignatureRaw),
//                       field("status", &Document::Status)};
//   }
//
// recordFields is found by argument-dependent lookup, so it lives next to the
// record, in the record's namespace. A field's type is text (std::string),
// a secret (Secret: read as text, written as the mask unless empty, and
// made known to the request when the decoder is given its scope), bool, an integer, another record, a std::vector of any of these, or a
// std::optional of any of these (written as null when absent).
//
// Keys are matched the way the browsers' and services' peers expect: an exact
// match first, else one without regard to ASCII letter case; unknown keys are
// ignored and a key given twice counts the last time.
namespace zavivede {

template <class R, class T>
struct RecordField {
  std::string_view key;
  T R::*member;
  bool omitWhenEmpty = false;

  // Leaves the member out of written JSON when it is empty text, 0, false, an
  // empty list or an absent optional. Nested records are always written.
  constexpr RecordField omitEmpty() const {
    RecordField copy = *this;
    copy.omitWhenEmpty = true;
    return copy;
  }
};

template <class R, class T>
constexpr RecordField<R, T> field(std::string_view key, T R::*member) {
  return RecordField<R, T>{key, member};
}

template <class R>
concept Record = std::is_class_v<R> && requires { recordFields(std::type_identity<R>{}); };

namespace records_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Item = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Item = T;
};

template <class T>
constexpr bool integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
constexpr bool mappable() {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, Secret> || std::same_as<T, bool> || integer<T>) {
    return true;
  } else if constexpr (IsVector<T>::value) {
    return mappable<typename IsVector<T>::Item>();
  } else if constexpr (IsOptional<T>::value) {
    return mappable<typename IsOptional<T>::Item>();
  } else {
    return Record<T>;
  }
}

}  // namespace records_detail

// A type the facility can write and read.
template <class T>
concept JsonMappable = records_detail::mappable<T>();

// A parsed JSON text that keeps every object member in document order,
// duplicates included, so that the key rules above can be applied exactly.
namespace json_tree {

struct Member;

struct Value {
  enum class Kind : uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  std::string text;  // a string's value; a fraction's literal as written
  std::vector<Value> items;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Value value;
};

// Whole text: anything but white space after the value is an error. First
// value: the first JSON value is read and what follows is left alone. Bytes
// that are not UTF-8 become U+FFFD inside strings.
enum class Extent { WholeText, FirstValue };

// Errors read "json: <what went wrong>".
Result<Value> parse(std::string_view text, Extent extent);

// "string", "number", "bool", "array", "object" or "null".
std::string_view kindName(const Value& value);

// The member of that name as a map reads it: the key compares exactly and
// the last of equal keys counts. Null when the value is no object or has no
// such member.
const Value* member(const Value& object, std::string_view key);

// The same, with the key compared without regard to letter case.
const Value* memberIgnoringCase(const Value& object, std::string_view key);

}  // namespace json_tree

namespace records_detail {

using json_tree::Value;
using Kind = json_tree::Value::Kind;

// Where a value sits in the text, for error messages ("authData.provider",
// "documents[1].status"); a chain of frames on the decoder's stack.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  size_t index = 0;
  bool isIndex = false;
};

std::string describePath(const Path* path);

struct DecodeState {
  std::optional<Error> firstError;
  // Told every secret read, when the caller gave its request's scope.
  console::Output* learner = nullptr;

  void typeError(const Value& value, std::string_view expected, const Path* path, bool withLiteral = false);
};

template <class T>
constexpr std::string_view typeName() {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, Secret>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 8 ? "int64" : sizeof(T) == 4 ? "int32" : sizeof(T) == 2 ? "int16" : "int8";
    } else {
      return sizeof(T) == 8 ? "uint64" : sizeof(T) == 4 ? "uint32" : sizeof(T) == 2 ? "uint16" : "uint8";
    }
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename IsOptional<T>::Item>();
  } else {
    return "object";
  }
}

// Finds the field for a key: an exact match wins over one that differs only
// in letter case; among several of the latter the first declared wins.
size_t matchKey(const std::string_view* keys, size_t count, std::string_view key);

template <class T>
bool decodeValue(const Value& value, T& target, DecodeState& state, const Path* path);

template <class R, class T>
void decodeField(const RecordField<R, T>& f, const Value& value, R& record, DecodeState& state, const Path* path) {
  Path step{path, f.key};
  decodeValue(value, record.*(f.member), state, &step);
}

template <class R>
void decodeRecord(const Value& value, R& record, DecodeState& state, const Path* path) {
  const auto fields = recordFields(std::type_identity<R>{});
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const auto keys = std::apply([](const auto&... f) { return std::array<std::string_view, count>{f.key...}; }, fields);
  for (const auto& [key, member] : value.members) {
    size_t index = matchKey(keys.data(), count, key);
    if (index == count) continue;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((I == index && (decodeField(std::get<I>(fields), member, record, state, path), true)) || ...);
    }(std::make_index_sequence<count>{});
  }
}

// Returns whether the value was taken (its kind fits the target); a null or a
// value of the wrong kind leaves the target as it was.
template <class T>
bool decodeValue(const Value& value, T& target, DecodeState& state, const Path* path) {
  if constexpr (IsOptional<T>::value) {
    if (value.kind == Kind::Null) {
      target.reset();
      return true;
    }
    typename IsOptional<T>::Item item = target ? std::move(*target) : typename IsOptional<T>::Item{};
    bool taken = decodeValue(value, item, state, path);
    if (taken || target) target = std::move(item);
    return taken;
  } else {
    if (value.kind == Kind::Null) {
      // Like a nil slice: a null list is an empty one.
      if constexpr (IsVector<T>::value) target.clear();
      return false;
    }
    if constexpr (std::same_as<T, std::string>) {
      if (value.kind != Kind::String) return state.typeError(value, typeName<T>(), path), false;
      target = value.text;
    } else if constexpr (std::same_as<T, Secret>) {
      if (value.kind != Kind::String) return state.typeError(value, typeName<T>(), path), false;
      target.assign(value.text);
      if (state.learner) state.learner->addSecret(target.view());
    } else if constexpr (std::same_as<T, bool>) {
      if (value.kind != Kind::Bool) return state.typeError(value, typeName<T>(), path), false;
      target = value.boolean;
    } else if constexpr (integer<T>) {
      if (value.kind == Kind::Integer && std::in_range<T>(value.integer)) {
        target = static_cast<T>(value.integer);
      } else if (value.kind == Kind::Unsigned && std::in_range<T>(value.unsignedInteger)) {
        target = static_cast<T>(value.unsignedInteger);
      } else {
        bool number = value.kind == Kind::Integer || value.kind == Kind::Unsigned || value.kind == Kind::Float;
        return state.typeError(value, typeName<T>(), path, number), false;
      }
    } else if constexpr (IsVector<T>::value) {
      if (value.kind != Kind::Array) return state.typeError(value, typeName<T>(), path), false;
      T list;
      list.reserve(value.items.size());
      for (size_t i = 0; i < value.items.size(); ++i) {
        Path step{path, {}, i, true};
        decodeValue(value.items[i], list.emplace_back(), state, &step);
      }
      target = std::move(list);
    } else {
      static_assert(Record<T>, "a field's type must be text, bool, an integer, a record, a list or an optional");
      if (value.kind != Kind::Object) return state.typeError(value, typeName<T>(), path), false;
      decodeRecord(value, target, state, path);
    }
    return true;
  }
}

template <class T>
bool isEmpty(const T& value) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, Secret> || IsVector<T>::value) {
    return value.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !value;
  } else if constexpr (integer<T>) {
    return value == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else {
    return false;
  }
}

}  // namespace records_detail

// Appends the value as compact JSON: members in declared order, strings
// escaped as every JSON text of the agent is (appendJsonString).
template <JsonMappable T>
void appendJson(std::string& out, const T& value) {
  using namespace records_detail;
  if constexpr (std::same_as<T, std::string>) {
    appendJsonString(out, value);
  } else if constexpr (std::same_as<T, Secret>) {
    // An empty one hides nothing, and a peer may read it as "none".
    appendJsonString(out, value.empty() ? std::string_view() : console::kMask);
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (integer<T>) {
    out += std::to_string(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      appendJson(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.push_back(',');
      first = false;
      appendJson(out, item);
    }
    out.push_back(']');
  } else {
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& member = value.*(f.member);
                if (f.omitWhenEmpty && isEmpty(member)) return;
                if (!first) out.push_back(',');
                first = false;
                appendJsonString(out, f.key);
                out.push_back(':');
                appendJson(out, member);
              }(),
              ...);
        },
        recordFields(std::type_identity<T>{}));
    out.push_back('}');
  }
}

template <JsonMappable T>
std::string toJson(const T& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

// Decodes a remote service's reply onto the record that was sent. A text that
// is not valid JSON leaves the record untouched; a value of the wrong type
// leaves its field and decoding goes on; a null leaves text, bool and number
// fields unchanged and makes an optional absent; a nested object merges into
// the nested record; a list replaces the list. Nothing is reported. With a
// request's scope (`learner`), every secret field read is made known to it as
// it is read, so no line written after shows it.
template <JsonMappable T>
void decodeLenient(std::string_view text, T& target, console::Output* learner = nullptr) {
  auto parsed = json_tree::parse(text, json_tree::Extent::WholeText);
  if (!parsed) return;
  records_detail::DecodeState state;
  state.learner = learner;
  records_detail::decodeValue(*parsed, target, state, nullptr);
}

// Decodes a request body onto a record by the same key rules, but a value of
// the wrong type is an error naming the key and the expected type, e.g.
// `json: cannot unmarshal number into field "cn" of type string`. By default
// the first JSON value of the text is read and anything after it ignored, as
// a reader of a request body stream does; with WholeText anything after it
// is an error too. An empty or invalid text is an error. On error the record
// is left as it was.
template <JsonMappable T>
Result<void> decodeStrict(std::string_view text, T& target, json_tree::Extent extent = json_tree::Extent::FirstValue,
                          console::Output* learner = nullptr) {
  auto parsed = json_tree::parse(text, extent);
  if (!parsed) return std::unexpected(parsed.error());
  T decoded = target;
  records_detail::DecodeState state;
  state.learner = learner;
  records_detail::decodeValue(*parsed, decoded, state, nullptr);
  if (state.firstError) return std::unexpected(*state.firstError);
  target = std::move(decoded);
  return {};
}

}  // namespace zavivede
