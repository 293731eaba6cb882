#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Small text rules shared by the frame, the console and the JSON code.
namespace zavivede {

// Compares two texts with ASCII letters folded to lower case, as header names
// and JSON member names are compared.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Length of the valid UTF-8 sequence that starts at text[i] (1 to 4 bytes),
// or 0 when the bytes there start none: overlong forms, surrogates and code
// points beyond U+10FFFF are invalid. The code point goes to *code if given.
// Whether the character may stand in an HTTP token (RFC 9110 "tchar"): a
// method, a header name, a cookie name.
bool isTokenChar(char c);

// What counts as white space: blank, tab, CR, LF, VT and FF.
inline constexpr std::string_view kBlanks = " \t\r\n\v\f";

// The text without leading and trailing white space.
std::string_view trim(std::string_view text);

// The text with its control characters written as "\xNN", so that a text
// from outside, put in a log line or a message, cannot start lines of its own.
std::string printable(std::string_view text);

// The text as a terminal may show it, for the console: every C0 control
// character (the line feed and the tab too), DEL, every C1 control character
// (U+0080 to U+009F) and every byte that starts no valid UTF-8 sequence is
// written as a visible escape: "\t", "\n", "\r", "\x1b" and the like for C0 and
// DEL, "\u009b" for C1, "\xff" for a stray byte. The rest, backslashes
// included, stays as it is, so escaping twice changes nothing more.
std::string escapeControls(std::string_view text);
void appendEscapedControls(std::string& out, std::string_view text);

// The pieces of the text between separators, empty ones included: "a//b" gives
// {"a", "", "b"}, "" gives {""}.
std::vector<std::string_view> split(std::string_view text, char separator);

size_t utf8SequenceLength(std::string_view text, size_t i, unsigned* code = nullptr);

// Whether the whole text is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

}  // namespace zavivede
