#pragma once

#include <locale.h>

#include <string>
#include <string_view>

namespace zavivede::testing {

// Whether the machine has the locale; scripts/deps.sh makes pt_BR.UTF-8.
inline bool isLocaleInstalled(const std::string& name) {
  locale_t made = ::newlocale(LC_MESSAGES_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (!made) return false;
  ::freelocale(made);
  return true;
}

// The characters of a UTF-8 text, as a reader counts them (not its bytes).
inline size_t charactersIn(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return count;
}

}  // namespace zavivede::testing
