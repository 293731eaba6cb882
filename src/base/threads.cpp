#include "base/threads.h"

#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/console.h"

namespace zavivede {

void runGuarded(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& error) {
    console::log(fmt::format("{}: stopped by an unexpected error: {}", name, error.what()));
  } catch (...) {
    console::log(fmt::format("{}: stopped by an unexpected error", name));
  }
}

bool startThread(std::string name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] { runGuarded(name, body); }).detach();
    return true;
  } catch (const std::system_error& error) {
    console::log(fmt::format("{}: cannot start a thread: {}", name, error.what()));
    return false;
  }
}

}  // namespace zavivede
