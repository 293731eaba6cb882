#include "business/image_bytes.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/codecs.h"

namespace zavivede::business {

Result<std::string> decodeImage(std::string_view base64) {
  if (base64.find_first_of("\r\n") == std::string_view::npos) return fromBase64(base64);
  std::string joined;
  joined.reserve(base64.size());
  std::copy_if(base64.begin(), base64.end(), std::back_inserter(joined), [](char c) { return c != '\r' && c != '\n'; });
  return fromBase64(joined);
}

Result<std::string> sha1Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    return fail("SHA-1 is not available");
  }
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace zavivede::business
