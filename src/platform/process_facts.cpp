#include "platform/process_facts.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>

#include "base/text.h"

namespace zavivede::platform {
namespace {

// The first `limit` bytes of a /proc file; none when it cannot be opened.
std::optional<std::string> readProcFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // In pieces: the socket tables are usually a few KiB, seldom the limit.
  std::string text;
  char piece[16 * 1024];
  while (text.size() < limit) {
    in.read(piece, static_cast<std::streamsize>(std::min(sizeof piece, limit - text.size())));
    text.append(piece, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  return text;
}

template <typename Number>
std::optional<Number> parseNumber(std::string_view text, int base = 10) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::string_view field : split(line, ' ')) {
    if (!field.empty()) fields.push_back(field);
  }
  return fields;
}

}  // namespace

// Only a plain process number may become part of a /proc path: "self", "..",
// or "1/root" would name something else.
bool isProcessId(std::string_view pid) {
  if (pid.empty() || pid.size() > 10 || pid.front() == '0') return false;
  return std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uid_t> processOwner(std::string_view pid) {
  if (!isProcessId(pid)) return std::nullopt;
  auto status = readProcFile("/proc/" + std::string(pid) + "/status", 64 * 1024);
  if (!status) return std::nullopt;
  for (std::string_view line : split(*status, '\n')) {
    if (!line.starts_with("Uid:")) continue;
    // Real, effective, saved and file-system user, separated by tabs.
    std::vector<std::string_view> ids;
    for (std::string_view id : split(line.substr(4), '\t')) {
      if (!trim(id).empty()) ids.push_back(trim(id));
    }
    if (ids.size() < 2) return std::nullopt;
    return parseNumber<uid_t>(ids[1]);
  }
  return std::nullopt;
}

std::optional<std::string> processExecutable(std::string_view pid) {
  if (!isProcessId(pid)) return std::nullopt;
  std::string link = "/proc/" + std::string(pid) + "/exe";
  std::string target(PATH_MAX, '\0');
  ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

std::optional<std::string> processName(std::string_view pid) {
  if (!isProcessId(pid)) return std::nullopt;
  auto name = readProcFile("/proc/" + std::string(pid) + "/comm", 64);
  if (!name) return std::nullopt;
  if (name->ends_with('\n')) name->pop_back();
  if (name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> processUserUnit(std::string_view pid) {
  if (!isProcessId(pid)) return std::nullopt;
  // "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-ZaVivede@autostart.service"
  auto groups = readProcFile("/proc/" + std::string(pid) + "/cgroup", 4096);
  if (!groups) return std::nullopt;
  for (std::string_view line : split(*groups, '\n')) {
    if (!line.starts_with("0::")) continue;
    size_t manager = line.find("/user@");
    size_t last = line.rfind('/');
    if (manager == std::string_view::npos || last <= manager) return std::nullopt;
    std::string_view unit = line.substr(last + 1);
    if (unit.ends_with(".service") || unit.ends_with(".scope")) return std::string(unit);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> processErrorTarget(std::string_view pid) {
  if (!isProcessId(pid)) return std::nullopt;
  std::string link = "/proc/" + std::string(pid) + "/fd/2";
  char target[PATH_MAX];
  ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(length));
}

std::vector<uid_t> listenerUidsIn(std::string_view table, unsigned port) {
  // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid ..."
  // with the local address as "0100007F:2710" (hex, the port after the colon)
  // and the state 0A for a listening socket.
  constexpr size_t kLocal = 1, kState = 3, kUid = 7;
  std::vector<uid_t> uids;
  for (std::string_view line : split(table, '\n')) {
    std::vector<std::string_view> fields = fieldsOf(line);
    if (fields.size() <= kUid || fields[kState] != "0A") continue;
    size_t colon = fields[kLocal].rfind(':');
    if (colon == std::string_view::npos) continue;
    auto localPort = parseNumber<unsigned>(fields[kLocal].substr(colon + 1), 16);
    auto uid = parseNumber<uid_t>(fields[kUid]);
    if (!localPort || *localPort != port || !uid) continue;
    if (std::find(uids.begin(), uids.end(), *uid) == uids.end()) uids.push_back(*uid);
  }
  return uids;
}

std::vector<uid_t> listenerUids(unsigned port) {
  std::vector<uid_t> uids;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // The tables grow with the machine's sockets; a few MiB hold tens of
    // thousands of them.
    auto table = readProcFile(path, 16 * 1024 * 1024);
    if (!table) continue;
    for (uid_t uid : listenerUidsIn(*table, port)) {
      if (std::find(uids.begin(), uids.end(), uid) == uids.end()) uids.push_back(uid);
    }
  }
  return uids;
}

}  // namespace zavivede::platform
