// The multipart body the agent writes around a customer's picture: whatever
// the names and bytes, the part's header reads back as the names given and
// the bytes arrive unchanged between the boundaries.
#include <string>
#include <string_view>

#include "business/multipart_form.h"
#include "fuzz_target.h"

namespace {

// Reads the quoted string that starts at `at` (after its opening quote),
// undoing the backslash escapes; npos when it never closes.
size_t readQuoted(const std::string& text, size_t at, std::string* out) {
  for (; at < text.size(); ++at) {
    if (text[at] == '\\' && at + 1 < text.size()) {
      out->push_back(text[++at]);
    } else if (text[at] == '"') {
      return at + 1;
    } else {
      out->push_back(text[at]);
    }
  }
  return std::string::npos;
}

}  // namespace

ZV_FUZZ_TARGET(multipart) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Field name, file name and bytes, split at the first two NULs.
  size_t first = input.find('\0');
  size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  if (second == std::string_view::npos) return;
  std::string_view field = input.substr(0, first), file = input.substr(first + 1, second - first - 1);
  std::string_view bytes = input.substr(second + 1);
  // Names with line breaks are never written: the agent names its files.
  if (field.find_first_of("\r\n") != std::string_view::npos || file.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }

  zavivede::business::MultipartForm form(std::string(60, 'a'));
  form.startFilePart(field, file);
  form.append(bytes);
  form.close();
  const std::string& body = form.body();

  const std::string head = "--" + form.boundary() + "\r\nContent-Disposition: form-data; name=\"";
  if (body.rfind(head, 0) != 0) __builtin_trap();
  std::string readField, readFile;
  size_t at = readQuoted(body, head.size(), &readField);
  const std::string between = "; filename=\"";
  if (at == std::string::npos || body.compare(at, between.size(), between) != 0) __builtin_trap();
  at = readQuoted(body, at + between.size(), &readFile);
  const std::string type = "\r\nContent-Type: application/octet-stream\r\n\r\n";
  if (at == std::string::npos || body.compare(at, type.size(), type) != 0) __builtin_trap();
  if (readField != field || readFile != file) __builtin_trap();
  at += type.size();
  const std::string tail = "\r\n--" + form.boundary() + "--\r\n";
  if (body.size() != at + bytes.size() + tail.size()) __builtin_trap();
  if (body.compare(at, bytes.size(), bytes) != 0 || body.compare(at + bytes.size(), tail.size(), tail) != 0) {
    __builtin_trap();
  }
}
