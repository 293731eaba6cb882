#pragma once

#include <openssl/err.h>

#include <string>
#include <string_view>

namespace zavivede {

// The reason of OpenSSL's latest failure on this thread, e.g. "bad decrypt":
// the oldest entry of the thread's error queue, the root cause (later ones
// are the callers' context). The queue is emptied, so that no stale entry is
// blamed for a later failure. `fallback` when the queue was empty.
inline std::string takeOpensslError(std::string_view fallback = "unknown OpenSSL error") {
  unsigned long first = ERR_get_error();
  while (ERR_get_error() != 0) {
  }
  if (first == 0) return std::string(fallback);
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  return text;
}

}  // namespace zavivede
