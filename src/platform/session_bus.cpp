#include "platform/session_bus.h"

#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace zavivede::platform {

std::optional<std::string> sessionBusLocation(const Environment& environment) {
  if (auto address = environment.find("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) {
    return std::string(*address);
  }
  auto runtime = environment.find("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return std::nullopt;
  std::string socket = std::string(*runtime) + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return socket;
}

std::optional<std::string> sessionBusAddress(const Environment& environment) {
  auto location = sessionBusLocation(environment);
  if (!location) return std::nullopt;
  if (auto address = environment.find("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return location;
  std::string out = "unix:path=";
  for (unsigned char c : *location) {
    // The bytes D-Bus lets stand unescaped in an address's value.
    bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 std::string_view("-_/.\\*").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02x}", c);
    }
  }
  return out;
}

Result<Bus> openSessionBus() {
  sd_bus* raw = nullptr;
  // sd-bus reads the same two variables, in the same order.
  int r = sd_bus_open_user_with_description(&raw, "zavivede");
  Bus bus(raw);
  if (r < 0) return std::unexpected(busFailure("connect to the session bus", r));
  return bus;
}

Error busFailure(std::string_view step, int result, const sd_bus_error* error) {
  if (error && sd_bus_error_is_set(error)) {
    return Error(fmt::format("{}: {}: {}", step, error->name, error->message ? error->message : ""));
  }
  return Error(fmt::format("{}: {}", step, std::strerror(-result)));
}

std::string busText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace zavivede::platform
