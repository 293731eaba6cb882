#include "business/image_bytes.h"

#include <openssl/evp.h>

#include <boost/beast/core/detail/base64.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/codecs.h"
#include "base/owned.h"

namespace zavivede::business {
namespace {

namespace base64 = boost::beast::detail::base64;

using DigestCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

// Base64 digits decoded at a time: whole groups of four, so that each piece
// decodes exactly as it would within the whole text.
constexpr size_t kDigitsAtOnce = 64 * 1024;
static_assert(kDigitsAtOnce % 4 == 0);

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

Result<void> illegalAt(uint64_t at) {
  return fail(ErrorKind::input, fmt::format("illegal base64 data at input byte {}", at));
}

}  // namespace

Result<void> decodeImageInto(std::string_view base64Text, const ImageSink& sink) {
  // The text without its line breaks, and how many of its last characters
  // are padding: read once up front, as the padding ends the whole text.
  uint64_t length = 0;
  for (char c : base64Text) length += isLineBreak(c) ? 0 : 1;
  uint64_t padding = 0;
  for (size_t at = base64Text.size(); at > 0 && padding < 2;) {
    char c = base64Text[--at];
    if (isLineBreak(c)) continue;
    if (c != '=') break;
    ++padding;
  }
  const uint64_t digits = length - padding;

  std::array<char, kDigitsAtOnce> in;
  std::array<char, kDigitsAtOnce / 4 * 3> out;
  uint64_t taken = 0;  // digits gathered so far, line breaks skipped
  size_t next = 0;     // where the text goes on
  while (taken < digits) {
    const uint64_t start = taken;
    size_t gathered = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(in.size(), digits - taken));
    while (gathered < want) {
      char c = base64Text[next++];
      if (!isLineBreak(c)) in[gathered++] = c;
    }
    taken += gathered;
    auto [written, read] = base64::decode(out.data(), in.data(), gathered);
    if (read != gathered) return illegalAt(start + read);
    if (auto fed = sink(std::string_view(out.data(), written)); !fed) return fed;
  }
  if (length % 4 != 0) return illegalAt(length);
  return {};
}

Result<void> checkImage(std::string_view base64Text) {
  return decodeImageInto(base64Text, [](std::string_view) -> Result<void> { return {}; });
}

Result<std::string> decodeImage(std::string_view base64Text) {
  std::string decoded;
  decoded.reserve(base64Text.size() / 4 * 3 + 3);
  auto done = decodeImageInto(base64Text, [&](std::string_view piece) -> Result<void> {
    decoded.append(piece);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return decoded;
}

Result<ImageFacts> inspectImage(std::string_view base64Text) {
  DigestCtx digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1) return fail("SHA-1 is not available");
  ImageFacts facts;
  auto done = decodeImageInto(base64Text, [&](std::string_view piece) -> Result<void> {
    if (EVP_DigestUpdate(digest.get(), piece.data(), piece.size()) != 1) return fail("SHA-1 is not available");
    facts.size += piece.size();
    return {};
  });
  if (!done) return std::unexpected(done.error());
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLength = 0;
  if (EVP_DigestFinal_ex(digest.get(), sum, &sumLength) != 1) return fail("SHA-1 is not available");
  facts.sha1 = toHex(std::string_view(reinterpret_cast<const char*>(sum), sumLength));
  return facts;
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
