#include "business/multipart_form.h"

#include <openssl/rand.h>

#include <array>

#include "base/codecs.h"

namespace zavivede::business {
namespace {

std::string escapeQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<MultipartForm> MultipartForm::create() {
  std::array<unsigned char, 30> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return fail("no random bytes for the boundary");
  }
  return MultipartForm(toHex(std::span<const uint8_t>(random.data(), random.size())));
}

std::string MultipartForm::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

void MultipartForm::startFilePart(std::string_view fieldName, std::string_view fileName) {
  body_ += started_ ? "\r\n--" : "--";
  started_ = true;
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; name=\"";
  body_ += escapeQuotes(fieldName);
  body_ += "\"; filename=\"";
  body_ += escapeQuotes(fileName);
  body_ += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

void MultipartForm::close() {
  body_ += started_ ? "\r\n--" : "--";
  body_ += boundary_;
  body_ += "--\r\n";
}

}  // namespace zavivede::business
