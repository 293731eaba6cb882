#include "issuance/openssl_text.h"

#include <openssl/err.h>

namespace zavivede::issuance {

std::string takeOpensslError(const char* fallback) {
  // The first entry is the root cause; later ones are the callers' context.
  unsigned long first = ERR_get_error();
  while (ERR_get_error() != 0) {
  }
  if (first == 0) return fallback;
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  return text;
}

}  // namespace zavivede::issuance
