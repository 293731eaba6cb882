/*
 * Launches a helper program under another user id through setpriv and reads back what it prints.
 * The constructor waits for a first line that must begin with "listening " and takes the port from
 * it; said() later returns the output after that line. Call unavailable() first where root or
 * setpriv may be missing.
 */
#include "kit/stranger_service.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace zavivede::testing {

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
}

std::optional<std::string> StrangerService::unavailable() {
  if (::geteuid() != 0) return "a service of another user needs root to start it";
  if (!std::filesystem::exists(kSetpriv)) return "a service of another user needs setpriv";
  return std::nullopt;
}

StrangerService::StrangerService(uint16_t port, bool accepting) {
  ProcessOptions options;
  options.program = kSetpriv;
  options.args = {"--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kUid), "--clear-groups",
                  std::string(ZV_TEST_HELPERS_DIR) + "/stranger_service", std::to_string(port)};
  if (!accepting) options.args.push_back("--no-accept");
  options.env = {"PATH=/usr/bin:/bin"};
  process_ = std::make_unique<ChildProcess>(options);
  if (!process_->waitForOut("\n")) throw std::runtime_error("the stranger's service says nothing: " + process_->err());
  std::string first = process_->out();
  if (!first.starts_with("listening ")) throw std::runtime_error("the stranger's service: " + first + process_->err());
  // The prefix is ten characters long and stoi stops at the newline, so "listening 8080\n" gives
  // 8080.
  port_ = static_cast<uint16_t>(std::stoi(first.substr(10)));
}

std::string StrangerService::said() const {
  std::string out = process_->out();
  return out.substr(out.find('\n') + 1);
}

}  // namespace zavivede::testing
