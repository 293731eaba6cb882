#include "base/threads.h"

#include <exception>

#include <fmt/format.h>

#include "base/console.h"
#include "base/translation.h"

namespace zavivede {

void runGuarded(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& error) {
    console::log(_f("{}: stopped by an unexpected error: {}", name, error.what()));
  } catch (...) {
    console::log(_f("{}: stopped by an unexpected error", name));
  }
}

}  // namespace zavivede
