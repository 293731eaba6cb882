#include "base/records.h"

#include "base/log_body.h"
#include "base/text.h"
#include "base/utf8_repairing.h"

#include <iterator>

#include <nlohmann/json.hpp>

namespace zavivede {

namespace json_tree {

namespace {

// Deeper nesting than any peer sends is refused, so that a hostile text cannot
// exhaust the stack of whoever destroys or walks the tree.
constexpr size_t kMaxDepth = 10000;

class TreeBuilder {
 public:
  using json = nlohmann::json;

  Value root;
  std::string error;

  bool null() { return add(Value{}); }
  bool boolean(bool v) {
    Value value;
    value.kind = Value::Kind::Bool;
    value.boolean = v;
    return add(std::move(value));
  }
  bool number_integer(json::number_integer_t v) {
    Value value;
    value.kind = Value::Kind::Integer;
    value.integer = v;
    return add(std::move(value));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Value value;
    value.kind = Value::Kind::Unsigned;
    value.unsignedInteger = v;
    return add(std::move(value));
  }
  bool number_float(json::number_float_t, const json::string_t& literal) {
    Value value;
    value.kind = Value::Kind::Float;
    value.text = literal;
    return add(std::move(value));
  }
  bool string(json::string_t& v) {
    Value value;
    value.kind = Value::Kind::String;
    value.text = std::move(v);
    return add(std::move(value));
  }
  bool binary(json::binary_t&) { return false; }  // not produced by the text reader
  bool start_object(std::size_t) {
    Value value;
    value.kind = Value::Kind::Object;
    return open(std::move(value));
  }
  bool key(json::string_t& k) {
    stack_.back()->members.push_back(Member{std::move(k), Value{}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Value value;
    value.kind = Value::Kind::Array;
    return open(std::move(value));
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    // The reader quotes what it last read, which may be most of a reply.
    error = boundedText(what);
    return false;
  }

 private:
  // Where a new value goes: the root, the next item of the open array, or the
  // value of the member whose key was just read. Open containers are never
  // resized while one of their children is open, so the pointers stay valid.
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) return &top->items.emplace_back();
    return &top->members.back().value;
  }
  bool add(Value value) {
    *slot() = std::move(value);
    return true;
  }
  bool open(Value value) {
    if (stack_.size() >= kMaxDepth) {
      error = "exceeded max depth";
      return false;
    }
    Value* target = slot();
    *target = std::move(value);
    stack_.push_back(target);
    return true;
  }

  std::vector<Value*> stack_;
};

}  // namespace

Result<Value> parse(std::string_view text, Extent extent) {
  TreeBuilder builder;
  const bool strict = extent == Extent::WholeText;
  constexpr auto kJson = nlohmann::json::input_format_t::json;
  bool ok = isValidUtf8(text)
                ? nlohmann::json::sax_parse(text.begin(), text.end(), &builder, kJson, strict)
                : nlohmann::json::sax_parse(Utf8Repairing(text, 0), Utf8Repairing(text, text.size()), &builder, kJson,
                                            strict);
  if (!ok) {
    return fail(ErrorKind::input, "json: " + (builder.error.empty() ? std::string("invalid text") : builder.error));
  }
  return std::move(builder.root);
}

const Value* member(const Value& object, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& [name, value] : object.members) {
    if (name == key) found = &value;
  }
  return found;
}

const Value* memberIgnoringCase(const Value& object, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& [name, value] : object.members) {
    if (equalsIgnoringCase(name, key)) found = &value;
  }
  return found;
}

std::string_view kindName(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Integer:
    case Value::Kind::Unsigned:
    case Value::Kind::Float: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

}  // namespace json_tree

namespace records_detail {

namespace {

std::string numberLiteral(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Integer: return std::to_string(value.integer);
    case Value::Kind::Unsigned: return std::to_string(value.unsignedInteger);
    default: return value.text;
  }
}

}  // namespace

size_t matchKey(const std::string_view* keys, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i) {
    if (keys[i] == key) return i;
  }
  for (size_t i = 0; i < count; ++i) {
    if (equalsIgnoringCase(keys[i], key)) return i;
  }
  return count;
}

std::string describePath(const Path* path) {
  std::vector<const Path*> steps;
  for (const Path* p = path; p; p = p->parent) steps.push_back(p);
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const Path* step = *it;
    if (step->isIndex) {
      out += '[' + std::to_string(step->index) + ']';
    } else {
      if (!out.empty()) out += '.';
      out += step->key;
    }
  }
  return out;
}

void DecodeState::typeError(const Value& value, std::string_view expected, const Path* path, bool withLiteral) {
  if (firstError) return;
  std::string what(json_tree::kindName(value));
  if (withLiteral) what += " " + numberLiteral(value);
  std::string where = path ? "field \"" + describePath(path) + "\"" : std::string("value");
  firstError = Error("json: cannot unmarshal " + what + " into " + where + " of type " + std::string(expected),
                     ErrorKind::input);
}

}  // namespace records_detail

}  // namespace zavivede
