#include "issuance/text_case.h"

#include <locale.h>
#include <wctype.h>

#include "base/text.h"

namespace zavivede::issuance {
namespace {

// The C library's UTF-8 character tables, opened once; without them only
// ASCII letters change case.
locale_t utf8Locale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t made = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return made;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return locale;
}

void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

template <class Map>
std::string mapText(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  locale_t locale = utf8Locale();
  for (size_t i = 0; i < text.size();) {
    unsigned code = 0;
    size_t length = utf8SequenceLength(text, i, &code);
    if (length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    unsigned mapped = code;
    if (code < 0x80 || !locale) {
      if (code < 0x80) mapped = static_cast<unsigned>(map(static_cast<wint_t>(code), static_cast<locale_t>(nullptr)));
    } else {
      mapped = static_cast<unsigned>(map(static_cast<wint_t>(code), locale));
    }
    appendUtf8(out, mapped);
    i += length;
  }
  return out;
}

wint_t upper(wint_t c, locale_t locale) {
  if (!locale) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  return towupper_l(c, locale);
}

wint_t lower(wint_t c, locale_t locale) {
  if (!locale) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  return towlower_l(c, locale);
}

}  // namespace

std::string toUpperText(std::string_view text) { return mapText(text, upper); }
std::string toLowerText(std::string_view text) { return mapText(text, lower); }

}  // namespace zavivede::issuance
