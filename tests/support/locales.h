#pragma once

#include <locale.h>

#include <string>

namespace zavivede::testing {

// Whether the machine has the locale; scripts/deps.sh makes pt_BR.UTF-8.
inline bool isLocaleInstalled(const std::string& name) {
  locale_t made = ::newlocale(LC_MESSAGES_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (!made) return false;
  ::freelocale(made);
  return true;
}

}  // namespace zavivede::testing
