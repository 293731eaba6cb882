#include "platform/executable_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace zavivede::platform {

Result<std::string> executablePath() {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length < 0) return fail(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
  if (static_cast<size_t>(length) == sizeof buffer) return fail("readlink /proc/self/exe: path too long");
  std::string path(buffer, static_cast<size_t>(length));
  constexpr std::string_view kReplaced = " (deleted)";
  if (path.ends_with(kReplaced)) {
    std::string started = path.substr(0, path.size() - kReplaced.size());
    if (::access(started.c_str(), X_OK) == 0) return started;
  }
  return path;
}

}  // namespace zavivede::platform
