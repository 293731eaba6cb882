#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zavivede {

// The most of one body, or of any text from a remote service, that goes into
// a log line or a message.
inline constexpr size_t kLoggedBodyLimit = 64 * 1024;

// A body as the log shows it. JSON is read and written again, compactly, with
// the value of every member whose key, once decoded, is `secretKey` in any
// letter case, at any depth and of any type, written as "***": the log masks
// exactly what a reader of the JSON would take. A text that is not JSON is
// shown as it is. Either way at most kLoggedBodyLimit bytes are shown, then
// " … (N bytes in all)" with the body's whole length. Nothing but the shown
// part is ever copied, so a huge body costs no more memory than a small one.
std::string bodyForLog(std::string_view body, std::string_view secretKey = "password");

// A body of `length` bytes as the log shows it, from its leading bytes alone
// (at least kLoggedBodyLimit of them when it is longer): as bodyForLog when
// they are the whole body; else JSON, told by its first character, is written
// again masked as far as it goes, and anything else shown as it is, cut at
// kLoggedBodyLimit, then " … (N bytes in all)".
std::string bodyStartForLog(std::string_view leading, uint64_t length, std::string_view secretKey = "password");

// A remote text as it may go out, in a log line or in a message to the page:
// whole up to kLoggedBodyLimit bytes; beyond, its first kLoggedBodyLimit
// bytes (less a character they would cut in two), then " … (N bytes in all)".
std::string boundedText(std::string_view text);

}  // namespace zavivede
