#pragma once

#include <string>
#include <string_view>

// The agent's two output streams: plain progress lines on standard output and
// the timestamped logger on standard error. Every call writes its text with one
// write under a lock, so lines of concurrent handlers never mix inside a line.
namespace zavivede::console {

// Writes the text and a line feed to standard output.
void line(std::string_view text);

// Writes the text as it is (no line feed added) to standard output.
void text(std::string_view text);

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error.
void log(std::string_view message);

// The logger's prefix for the current local time, "YYYY/MM/DD HH:MM:SS ".
std::string timestamp();

// What stands in the place of a secret in anything written out.
inline constexpr std::string_view kMask = "***";

// Replaces every occurrence of the secret in the text by the mask. An empty
// secret leaves the text unchanged.
std::string maskSecret(std::string_view text, std::string_view secret);

// Replaces the string values of JSON members with the given key (the key is
// compared without regard to letter case, as the lenient JSON reader does) by
// the mask. Works on text that is not valid JSON too, so bodies of any shape
// can be logged safely.
std::string maskJsonMember(std::string_view text, std::string_view key);

}  // namespace zavivede::console
