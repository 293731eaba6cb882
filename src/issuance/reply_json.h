#pragma once

#include <string>
#include <string_view>

#include "base/records.h"

// The registration service's replies, read as its peers read them: one JSON
// object whose members are looked up by their exact name (the last of a
// repeated name counts); a body that is not an object reads as an empty one.
namespace zavivede::issuance {

using JsonValue = json_tree::Value;
using JsonKind = json_tree::Value::Kind;

JsonValue parseReplyObject(std::string_view body);

// The member of that name, or null when the value is no object or has none.
using json_tree::member;

// The member as text, or null when it is absent or not a string.
const std::string* textMember(const JsonValue& object, std::string_view name);

// A value as Go's "%v" shows a decoded JSON value: a number as a float64
// (showNumber), a string as it is, "<nil>" for null or absence, "true", and
// any other value in its JSON form.
std::string showValue(const JsonValue* value);

// A JSON number as Go's "%v" writes the float64 its reader makes of it, but
// with every whole number up to 2^53 in plain digits: "5" for 5.0, "1000" for
// 1e3, "403"; others in the shortest form that reads back the same, in
// exponent form from 10^6 and below 10^-4 ("5.5", "1.5e+06", "1e-05",
// "1e+21"). A literal the reader took but a double cannot hold stays as
// written.
std::string showNumber(std::string_view literal);

// Compact JSON text of a value.
std::string jsonText(const JsonValue& value);

}  // namespace zavivede::issuance
